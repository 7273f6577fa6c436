#!/bin/sh
# The long run of the mixed-load mount test by hand: worker processes in each of the three fake
# accounts for a long time, then every service compared with the workers' journals. The volume runs
# as the build's quillmere-fs in a process of its own (best a Release build), apart from the test
# process and its fake services; the test prints that process's memory, threads and open descriptors
# at the start, at their peak, at the end and after a minute of rest, and the volume's error lines.
# Needs /dev/fuse.
#
# Usage: bench/run-mixed-load.sh <build folder with quillmere-fs and tests/qm_fs_mount_tests>
#            [seconds, default 1200] [workers per account, default 4] [largest file in bytes, default 8388608]
#            [seed, default 33]
# QM_MIXED_LOAD_VOLUME names another quillmere-fs to run instead; set it empty to keep the volume
# inside the test process.
set -eu
build=${1:?usage: run-mixed-load.sh <build folder> [seconds] [workers per account] [largest size] [seed]}
build=$(cd "$build" && pwd)  # the test's temporary folders must be absolute
tests=$build/tests/qm_fs_mount_tests
[ -x "$tests" ] || { echo "build qm_fs_mount_tests in $build first" >&2; exit 2; }
[ -e /dev/fuse ] || { echo "no /dev/fuse here: the run needs FUSE" >&2; exit 77; }
volume=${QM_MIXED_LOAD_VOLUME-$build/quillmere-fs}
if [ -n "$volume" ]; then
  [ -x "$volume" ] || { echo "build quillmere-fs in $build first (or set QM_MIXED_LOAD_VOLUME)" >&2; exit 2; }
  volume=$(realpath "$volume")
fi
QM_MIXED_LOAD_VOLUME=$volume QM_MIXED_LOAD_SECONDS=${2:-1200} QM_MIXED_LOAD_WORKERS=${3:-4} \
  QM_MIXED_LOAD_LARGEST=${4:-8388608} QM_MIXED_LOAD_SEED=${5:-33} QM_TEST_TMP=${QM_TEST_TMP:-$build/test-tmp} \
  exec "$tests" --gtest_filter='MixedLoadMountTest.*'

#!/bin/sh
# Mounts quillmere-fs and unmounts it ROUNDS times in a row (300 by default), a quarter of the rounds
# each with the new files' uploads just finished, finished two seconds before, in flight and waiting
# for their quiet period at the unmount, and reports how many programs did not exit within seconds
# with status 0 (the mount tests' rounds test, which runs a few rounds in CI). A program still running
# at the limit is killed after its threads' stacks are added to its log; the failed rounds' logs are
# printed.
#
# Usage: [ROUNDS=n] bench/run-unmount-rounds.sh <build folder> [quillmere-fs of another build]
#        (needs /dev/fuse and root; the build's tests built, e.g. --target qm_fs_mount_tests)
set -eu
build=${1:?usage: run-unmount-rounds.sh <build folder> [quillmere-fs]}
tests="$build/tests/qm_fs_mount_tests"
[ -x "$tests" ] || { echo "build qm_fs_mount_tests in $build first" >&2; exit 2; }
[ $# -gt 1 ] && export QM_VOLUME_PROGRAM="$2"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
QM_UNMOUNT_ROUNDS=${ROUNDS:-300} QM_TEST_TMP=${QM_TEST_TMP:-$build/test-tmp} \
  "$tests" --gtest_filter='UnmountRoundsMountTest.*' --gtest_brief=1 || status=$?
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit ${status:-0}

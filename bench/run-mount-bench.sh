#!/bin/sh
# Runs qm_mount_bench: quillmere-fs mounted over a fake Dropbox account, with a private nginx on
# 127.0.0.1 in front of the service serving its large file (nginx, fio and rclone are installed here
# when missing; the benchmark needs them, the project does not). Needs /dev/fuse. Two runs: reads,
# listings, metadata operations and small new files over a 1 GiB file, then the memory of a fresh
# volume process reading a 4 GiB file. Everything lives in one temporary folder, which goes away at
# the end together with the mounts, the volume process and nginx, also on failure.
#
# Usage: bench/run-mount-bench.sh <build folder> [MiB of the large file, default 1024]
#            [MiB of the memory run's file, default 4096; 0 skips it] [rounds, default 5] [-o OPTION]...
#        e.g. small new files only, beside rclone: bench/run-mount-bench.sh build/release 1 0 5 --phases create
set -eu
build=${1:?usage: run-mount-bench.sh <build folder with bench/qm_mount_bench and quillmere-fs> [MiB] [MiB] [rounds]}
big_mib=${2:-1024}
huge_mib=${3:-4096}
rounds=${4:-5}
shift $(($# < 4 ? $# : 4))
bench=$build/bench/qm_mount_bench
fs=$build/quillmere-fs
[ -x "$bench" ] && [ -x "$fs" ] && [ -x "$build/bench/qm_passthrough_fs" ] ||
  { echo "build qm_mount_bench, qm_passthrough_fs and quillmere-fs in $build first" >&2; exit 2; }
[ -e /dev/fuse ] || { echo "no /dev/fuse here: the benchmark needs FUSE" >&2; exit 77; }

sudo_=""
[ "$(id -u)" -ne 0 ] && sudo_=sudo
if ! command -v fio >/dev/null 2>&1; then $sudo_ apt-get install -y --no-install-recommends fio; fi
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  # nginx-light has no sub_filter, which the benchmark's nginx needs.
  $sudo_ apt-get install -y --no-install-recommends nginx
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if ! command -v rclone >/dev/null 2>&1; then $sudo_ apt-get install -y --no-install-recommends rclone; fi

work=$(mktemp -d)
cleanup() {
  # The benchmark unmounts and stops nginx on its own; this is for a benchmark that was killed.
  if grep -qs " $work/run[12]/" /proc/mounts; then
    for point in "$work"/run1/mnt "$work"/run1/passthrough "$work"/run1/rclone "$work"/run1/rclone-writes \
      "$work"/run2/mnt; do
      fusermount3 -u -z "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
    done
  fi
  for pid in "$work"/run1/nginx/nginx.pid "$work"/run2/nginx/nginx.pid; do
    if [ -f "$pid" ]; then kill "$(cat "$pid")" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# nginx's workers run as an unprivileged user when started by root.
chmod 755 "$work"
mkdir -m 755 "$work/www"

# One run of the benchmark in a folder of its own, with accounts, tokens, upload records and logs of
# that run only (the XDG folders).
run() { # name file phases [bench options...]
  dir=$work/$1
  file=$2
  phases=$3
  shift 3
  mkdir -p "$dir/bin" "$dir/state/data" "$dir/state/cache" "$dir/state/config" "$dir/state/state"
  mkdir -m 700 "$dir/state/runtime"
  # A copy of the program, so that its bundle info (the fake service's addresses) can sit beside it.
  cp "$fs" "$dir/bin/quillmere-fs"
  status=0
  XDG_DATA_HOME=$dir/state/data XDG_CACHE_HOME=$dir/state/cache XDG_CONFIG_HOME=$dir/state/config \
    XDG_STATE_HOME=$dir/state/state XDG_RUNTIME_DIR=$dir/state/runtime \
    "$bench" --fs "$dir/bin/quillmere-fs" --work "$dir" --file "$file" --nginx "$nginx_bin" --rounds "$rounds" \
    --phases "$phases" "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    for log in "$dir"/logs/*.log "$dir"/nginx/error.log; do [ -f "$log" ] && { echo "== $log"; tail -n 30 "$log"; }; done
    exit "$status"
  fi
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
chmod 644 "$work/www/big.bin"
# The sequential reads' references: the minimal passthrough FUSE and rclone mount; rclone is also
# the small new files' reference.
references="--passthrough $build/bench/qm_passthrough_fs --rclone $(command -v rclone)"
# With perf, the small files' figures include the volume's futex calls, fsyncs and context switches.
if command -v perf >/dev/null 2>&1; then references="$references --perf $(command -v perf)"; fi
# shellcheck disable=SC2086 # the references are separate words
run run1 "$work/www/big.bin" read,random,list,ops,create $references "$@"
rm -f "$work/www/big.bin"
if [ "$huge_mib" -gt 0 ]; then
  echo "load average between: $(cut -d' ' -f1-3 /proc/loadavg)"
  head -c $((huge_mib * 1024 * 1024)) /dev/urandom >"$work/www/huge.bin"
  chmod 644 "$work/www/huge.bin"
  run run2 "$work/www/huge.bin" memory "$@"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

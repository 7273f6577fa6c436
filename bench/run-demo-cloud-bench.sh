#!/usr/bin/env bash
# The local demo cloud under the volume's load: mounts the demo (scripts/demo.sh) and, in each demo
# account, extracts a tar of 2,000 small files ROUNDS times (2 by default; the cloud grows by 2,000
# items each time) and clones a git repository into the volume, reading the CPU time of the demo cloud and of quillmere-fs
# around each workload (from /proc/<pid>/stat). The demo cloud should never be what a workload waits
# for: its CPU has to stay well below the volume's. Each workload is timed to the end of its uploads
# (until `quillmere uploads` reports none waiting). Needs /dev/fuse.
#
# Usage: [ROUNDS=n] bench/run-demo-cloud-bench.sh <build folder with quillmere, quillmere-fs, quillmere-demo-cloud>
#            [git repository to clone, default this project]
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: run-demo-cloud-bench.sh <build folder> [repository]}" && pwd)
repository=${2:-$project}
[[ -e /dev/fuse ]] || { echo "no /dev/fuse here: the benchmark needs FUSE" >&2; exit 77; }

work=$(mktemp -d)
mnt=$work/mnt
demo_pid=""
cleanup() {
  # demo.sh unmounts (letting uploads finish) and stops the demo cloud on TERM.
  if [[ -n $demo_pid ]] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    for ((i = 0; i < 900; i++)); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  grep -qs " $mnt " /proc/mounts && { fusermount3 -u -z "$mnt" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 2,000 files of 100 B to 8 KiB in 40 folders, the same bytes in every run (one process: thousands of
# small ones would take minutes on a loaded machine).
python3 - "$work/tree" <<'PYTHON'
import os, sys
root = sys.argv[1]
for d in range(40):
    os.makedirs(f"{root}/dir{d}")
    for f in range(50):
        size = 100 + (d * 50 + f) * 7919 % 8100
        line = f"dir{d} file{f}\n".encode()
        with open(f"{root}/dir{d}/file{f}.txt", "wb") as out:
            out.write((line * (size // len(line) + 1))[:size])
PYTHON
tar -cf "$work/small.tar" -C "$work/tree" .
git clone --quiet --bare "$repository" "$work/repo.git"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
bash "$project/scripts/demo.sh" --build-dir "$build" "$mnt" </dev/null >"$work/demo.log" 2>&1 &
demo_pid=$!
for ((i = 0; i < 1200; i++)); do
  grep -q 'Press Ctrl-C' "$work/demo.log" 2>/dev/null && break
  kill -0 "$demo_pid" 2>/dev/null || { cat "$work/demo.log" >&2; exit 1; }
  sleep 0.1
done
grep -q 'Press Ctrl-C' "$work/demo.log" || { cat "$work/demo.log" >&2; exit 1; }
cloud_pid=$(pgrep -P "$demo_pid" -f quillmere-demo-cloud || true)
fs_pid=$(pgrep -P "$demo_pid" -f quillmere-fs || true)
[[ -n $cloud_pid && -n $fs_pid ]] || { echo "could not find the demo's processes" >&2; exit 1; }
quillmere=$project/.quillmere-demo/quillmere

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
settle() {
  for ((i = 0; i < 3000; i++)); do
    "$quillmere" uploads 2>/dev/null | grep -q 'No uploads are waiting' && return 0
    sleep 0.1
  done
  echo "uploads did not finish within 300 seconds" >&2
  return 1
}
# One workload: prints its wall time, the time to its last upload, and both processes' CPU seconds.
measure() { # label command...
  local label=$1
  shift
  local cloud0 fs0 start middle end
  cloud0=$(ticks "$cloud_pid")
  fs0=$(ticks "$fs_pid")
  start=$(date +%s.%N)
  "$@"
  middle=$(date +%s.%N)
  settle
  end=$(date +%s.%N)
  awk -v l="$label" -v s="$start" -v m="$middle" -v e="$end" -v c=$(($(ticks "$cloud_pid") - cloud0)) \
    -v f=$(($(ticks "$fs_pid") - fs0)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "| %s | %.1f s | %.1f s | %.1f s | %.1f s | %.2f |\n", l, m - s, e - s, c / hz, f / hz, (f ? c / f : 0) }'
}

echo "| workload | command | to last upload | demo cloud CPU | quillmere-fs CPU | cloud / volume |"
echo "|---|---|---|---|---|---|"
mapfile -t accounts < <(ls -1 "$mnt")
for account in "${accounts[@]}"; do
  for ((round = 1; round <= ${ROUNDS:-2}; round++)); do
    mkdir "$mnt/$account/tar$round"
    measure "$account: tar -x, 2,000 files, round $round" tar -xf "$work/small.tar" -C "$mnt/$account/tar$round"
  done
  measure "$account: git clone" git clone --quiet "file://$work/repo.git" "$mnt/$account/clone"
  git -C "$mnt/$account/clone" status --porcelain | head -n 3
done
echo "items in the demo cloud at the end: about $((${#accounts[@]} * 2000 * ${ROUNDS:-2})) files from tar, plus the clones"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

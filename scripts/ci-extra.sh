#!/usr/bin/env bash
# The lock checks beside scripts/test.sh, in one clang++ configuration (build/ci-clang) with
# ThreadSanitizer and -Wthread-safety -Werror:
#  1. Lock rules: every source that sees an annotated lock (Platform/ThreadSafety.h, directly or
#     through other headers) is checked, so an access to QM_GUARDED_BY data without its mutex, or a
#     QM_REQUIRES call without it, fails. The sources of the ThreadSanitizer executables below are
#     checked as they are compiled; every other such source gets a -fsyntax-only pass, which runs the
#     same analysis without generating code.
#  2. ThreadSanitizer: the concurrency-heavy test executables below are built and run (token
#     manager, link cache, chunk cache, range copy, task pool, notifier, the volume tree, the
#     write-back, the FUSE adapter through real mounts).
#     tests/tsan.supp silences races inside uninstrumented libraries only.
#
# Usage: scripts/ci-extra.sh [thread-safety|tsan]   (both when no argument is given)
# JOBS sets the parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
what="${1:-all}"
build=build/ci-clang

# Executable and the test suites of it that run under ThreadSanitizer ("*" for all).
tsan_tests=(
  "qm_auth_tests:TokenManagerTest.*"
  "qm_content_tests:ContentLocationCacheTest.*:ChunkCacheTest.*:FetchExtentTest.*:RangeReadingTest.*:RangeCopyOverCurlTest.*"
  "qm_platform_tests:TaskTest.*:ManualSchedulerTest.*:ThreadSchedulerTest.*"
  "qm_platform_notify_tests:*"
  "qm_platform_fs_tests:*"
  "qm_fs_tree_tests:*"
  "qm_fs_writeback_tests:*"
  "qm_fs_volume_tests:*"
)

configure() {
  local options=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DQM_TSAN=ON
    -DQM_THREAD_SAFETY=ON -DQM_WERROR=ON -DQM_PCH=ON -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only)
  if command -v ld.lld >/dev/null; then options+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld); fi
  cmake -S . -B "$build" -G Ninja "${options[@]}"
}

tsan_targets() {
  for entry in "${tsan_tests[@]}"; do echo "${entry%%:*}"; done
}

build_tsan() {
  local targets
  mapfile -t targets < <(tsan_targets)
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
}

# -fsyntax-only with -Wthread-safety over every source of the compilation database that includes
# Platform/ThreadSafety.h (followed through the project's own quoted includes) and is not among
# the sources of the targets given.
check_lock_rules() {
  local compiled=()
  if (($#)); then
    mapfile -t compiled < <(ninja -C "$build" -t commands "$@" | grep -oE ' -c [^ ]+' | cut -c5-)
  fi
  # The precompiled headers the other sources are checked with.
  local pch
  mapfile -t pch < <(ninja -C "$build" -t targets all | grep -oE '^[^:]*cmake_pch\.hxx\.pch')
  ((${#pch[@]} == 0)) || ninja -C "$build" -j "$jobs" "${pch[@]}"
  COMPILED="$(printf '%s\n' "${compiled[@]}")" python3 - "$build" "$jobs" <<'PY'
import json, os, re, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

build, jobs = sys.argv[1], int(sys.argv[2])
compiled = {os.path.realpath(line) for line in os.environ["COMPILED"].split("\n") if line}
root = os.getcwd()
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
sees_locks = {}

def annotated(path, seen):
    if path in sees_locks:
        return sees_locks[path]
    if path in seen or not os.path.isfile(path):
        return False
    seen.add(path)
    with open(path, encoding="utf-8", errors="replace") as f:
        names = include.findall(f.read())
    found = False
    for name in names:
        if name == "Platform/ThreadSafety.h":
            found = True
            continue
        for base in (os.path.dirname(path), root):
            candidate = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(candidate):
                found = annotated(candidate, seen) or found
                break
    sees_locks[path] = found
    return found

def syntax_only(entry):
    args, kept, skip = shlex.split(entry["command"]), [], 0
    for arg in args:
        if skip:
            skip -= 1
        elif arg in ("-o", "-MF", "-MT"):
            skip = 1
        elif arg not in ("-MD", "-c"):
            kept.append(arg)
    if os.path.basename(kept[0]) == "ccache":
        kept = kept[1:]
    run = subprocess.run(kept + ["-fsyntax-only"], cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], run.returncode, run.stdout + run.stderr

with open(os.path.join(build, "compile_commands.json")) as f:
    entries = [e for e in json.load(f)
               if os.path.realpath(e["file"]) not in compiled and annotated(e["file"], set())]
print(f"== Lock rules: {len(entries)} more sources that see an annotated lock, checked with -fsyntax-only",
      flush=True)
failed = 0
with ThreadPoolExecutor(jobs) as pool:
    for source, code, output in pool.map(syntax_only, entries):
        if code or output:
            print(f"-- {os.path.relpath(source, root)}\n{output}", end="", flush=True)
        failed |= code != 0
sys.exit(failed)
PY
}

run_tsan() {
  # The suppressions name functions, so a report must be symbolized to be matched: llvm-14's symbolizer
  # is not on PATH under its plain name.
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 external_symbolizer_path=/usr/lib/llvm-14/bin/llvm-symbolizer"
  # libstdc++'s debug build (libstdc++6-12-dbg) names its frames, which the suppressions match.
  if [ -d /usr/lib/x86_64-linux-gnu/debug ]; then export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/debug; fi
  export QM_TEST_TMP="$PWD/$build/test-tmp"
  mkdir -p "$QM_TEST_TMP"
  local failed=0
  for entry in "${tsan_tests[@]}"; do
    local exe="${entry%%:*}" filter="${entry#*:}"
    echo "== ThreadSanitizer: $exe ($filter)"
    if ! "$build/tests/$exe" --gtest_filter="$filter" --gtest_brief=1; then failed=1; fi
  done
  return "$failed"
}

configure
case "$what" in
  thread-safety) check_lock_rules ;;
  tsan) build_tsan && run_tsan ;;
  all) build_tsan && check_lock_rules $(tsan_targets) && run_tsan ;;
  *) echo "usage: $0 [thread-safety|tsan]" >&2; exit 2 ;;
esac

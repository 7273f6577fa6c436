#!/usr/bin/env bash
# Two checks beside scripts/test.sh:
#  1. Lock rules: the libraries and every test built with clang++ and -Wthread-safety -Werror, so an
#     access to QM_GUARDED_BY data without its mutex, or a QM_REQUIRES call without it, fails the
#     build. Built only; scripts/test.sh runs the tests.
#  2. ThreadSanitizer: the concurrency-heavy test executables built with -fsanitize=thread and run
#     (token manager, link cache, chunk cache, range copy, task pool, notifier, the volume tree).
#     tests/tsan.supp silences races inside uninstrumented libraries only.
#
# Usage: scripts/ci-extra.sh [thread-safety|tsan]   (both when no argument is given)
# JOBS sets the build parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
what="${1:-all}"

thread_safety() {
  cmake -S . -B build/ci-thread-safety -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DQM_THREAD_SAFETY=ON -DQM_WERROR=ON "${launcher[@]}"
  cmake --build build/ci-thread-safety -j "$jobs"
}

# Executable and the test suites of it that run under ThreadSanitizer ("*" for all).
tsan_tests=(
  "qm_auth_tests:TokenManagerTest.*"
  "qm_content_tests:ContentLocationCacheTest.*:ChunkCacheTest.*:FetchExtentTest.*:RangeReadingTest.*:RangeCopyOverCurlTest.*"
  "qm_platform_tests:TaskTest.*"
  "qm_platform_notify_tests:*"
  "qm_fs_tree_tests:*"
)

tsan() {
  cmake -S . -B build/ci-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_TSAN=ON -DQM_WERROR=ON "${launcher[@]}"
  local targets=()
  for entry in "${tsan_tests[@]}"; do targets+=("${entry%%:*}"); done
  cmake --build build/ci-tsan -j "$jobs" --target "${targets[@]}"

  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1"
  # libstdc++'s debug build (libstdc++6-12-dbg) names its frames, which the suppressions match.
  if [ -d /usr/lib/x86_64-linux-gnu/debug ]; then export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/debug; fi
  export QM_TEST_TMP="$PWD/build/ci-tsan/test-tmp"
  mkdir -p "$QM_TEST_TMP"
  local failed=0
  for entry in "${tsan_tests[@]}"; do
    local exe="${entry%%:*}" filter="${entry#*:}"
    echo "== ThreadSanitizer: $exe ($filter)"
    if ! "build/ci-tsan/tests/$exe" --gtest_filter="$filter" --gtest_brief=1; then failed=1; fi
  done
  return "$failed"
}

case "$what" in
  thread-safety) thread_safety ;;
  tsan) tsan ;;
  all) thread_safety && tsan ;;
  *) echo "usage: $0 [thread-safety|tsan]" >&2; exit 2 ;;
esac

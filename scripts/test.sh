#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# every test, then checks the lock rules with clang (scripts/ci-extra.sh).
# On four or more cores (or with QM_CI_TSAN=1; QM_CI_TSAN=0 turns it off) it also builds and runs the
# concurrency-heavy tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# Set-up comes first: everything below, the layering check's git included, is installed by it.
bash scripts/setup.sh
bash scripts/check-layering.sh

# Line tables are all the sanitizers' reports need (-g1), and lld links the large test executables
# in half the time.
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
cmake --build build/ci
ctest --test-dir build/ci --output-on-failure --no-tests=error -j "$(nproc)"

# The ThreadSanitizer run adds about a fifth to the whole; on fewer than four cores that would take CI
# past its time budget, so there only the lock rules are checked unless QM_CI_TSAN=1 asks for it.
# A CPU quota (cgroup v2 cpu.max) counts too: nproc sees only the cores the process may run on.
cores="$(nproc)"
if [ -r /sys/fs/cgroup/cpu.max ] && read -r quota period < /sys/fs/cgroup/cpu.max && [ "$quota" != max ]; then
  allowed=$(((quota + period - 1) / period))
  if [ "$allowed" -lt "$cores" ]; then cores="$allowed"; fi
fi
tsan="${QM_CI_TSAN:-auto}"
if [ "$tsan" = auto ]; then
  if [ "$cores" -ge 4 ]; then tsan=1; else tsan=0; fi
fi
if [ "$tsan" = 1 ]; then
  bash scripts/ci-extra.sh
else
  echo "== ThreadSanitizer run skipped on $cores cores (QM_CI_TSAN=1 runs it)"
  bash scripts/ci-extra.sh thread-safety
fi

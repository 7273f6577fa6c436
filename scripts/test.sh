#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# every test, then checks the lock rules with clang (scripts/ci-extra.sh).
# QM_CI_TSAN=1 also builds and runs the concurrency-heavy tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/check-layering.sh

bash scripts/setup.sh
# Line tables are all the sanitizers' reports need (-g1), and lld links the large test executables
# in half the time.
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
cmake --build build/ci
ctest --test-dir build/ci --output-on-failure --no-tests=error -j "$(nproc)"

if [ "${QM_CI_TSAN:-0}" = 1 ]; then
  bash scripts/ci-extra.sh
else
  bash scripts/ci-extra.sh thread-safety
fi

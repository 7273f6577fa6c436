#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/check-layering.sh

bash scripts/setup.sh
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WERROR=ON
cmake --build build/ci
ctest --test-dir build/ci --output-on-failure --no-tests=error -j "$(nproc)"

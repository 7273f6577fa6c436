#!/usr/bin/env bash
# Sets up the machine, builds in release mode and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release
# Until the volume exists, the main job is the library's own self-check.
ctest --test-dir build/release --output-on-failure -j "$(nproc)"

#!/usr/bin/env bash
# The main job in one command: sets up the machine, builds in release mode, starts a local demo cloud
# (fake Google Drive, Dropbox and OneDrive services on 127.0.0.1), connects one account per service
# through the real browser sign-in and mounts the volume at ./Quillmere (or the folder given), until
# Ctrl-C. No cloud account and no internet needed. See scripts/demo.sh.
#
#   bash scripts/run.sh [--check] [MOUNTPOINT]
set -euo pipefail

arguments=()
for argument in "$@"; do
  case $argument in
    -*) arguments+=("$argument") ;;
    # A folder is taken relative to where the command was typed.
    *) arguments+=("$(realpath -m -- "$argument")") ;;
  esac
done
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF
targets=(quillmere quillmere-demo-cloud)
[[ -f QuillmereFS/main.cpp ]] && targets+=(quillmere-fs)
cmake --build build/release --target "${targets[@]}"
exec bash scripts/demo.sh --build-dir build/release ${arguments[@]+"${arguments[@]}"}

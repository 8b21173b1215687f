#!/usr/bin/env bash
# Builds Halvern (installing what it needs) and opens the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh app
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVERN_TESTS=OFF >/dev/null
cmake --build build --target halvern
exec build/halvern "$@"

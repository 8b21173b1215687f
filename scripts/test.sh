#!/usr/bin/env bash
# Builds Halvern with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# installing what the tests need. Ends with CTest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
BUILD_DIR=build-tests
# The fuzz targets are built a second time with Clang and libFuzzer; the tests then fuzz each for
# HALVERN_FUZZ_SECONDS seconds (20 unless set; 0 skips that build and runs the corpora only).
FUZZ_DIR=build-fuzz
FUZZ_SECONDS="${HALVERN_FUZZ_SECONDS:-20}"
fuzz_binaries=""
if [[ "$FUZZ_SECONDS" != 0 ]]; then
  cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVERN_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  cmake --build "$FUZZ_DIR" --target fuzzers -j "$(nproc)"
  fuzz_binaries="$PWD/$FUZZ_DIR/tests/fuzz"
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVERN_SANITIZE=ON -DHALVERN_TESTS=ON \
  -DHALVERN_FUZZ_BINARIES="$fuzz_binaries" -DHALVERN_FUZZ_SECONDS="$FUZZ_SECONDS" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A private D-Bus session with an unlocked keyring: the key store talks to a real Secret Service.
exec dbus-run-session -- bash -c '
  eval "$(echo "" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  ctest --test-dir "$0" --output-on-failure -j "$(nproc)"
' "$BUILD_DIR"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest
# (headless; the tests start their own Orthanc archive on 127.0.0.1).
#   scripts/test.sh [--sanitize] [ctest arguments]
# --sanitize builds into build-asan with AddressSanitizer and
# UndefinedBehaviorSanitizer (no benchmarks) and runs the suite there; any
# report fails its test. Slow: not part of the usual run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
if [ "${1:-}" = "--sanitize" ]; then
    shift
    build="$root/build-asan"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIN_SANITIZE=ON \
        -DQUORIN_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build" --parallel "$(nproc)"
    # Leaks are not faults here: the program keeps its globals to the end on purpose.
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
else
    "$root/scripts/build.sh"
    build="$root/build"
fi
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$(nproc)" "$@"

#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and AddressSanitizer into
# build-fuzz/ and runs each for SECONDS (default 60) on a copy of its seeds.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
secs=${1:-60}; shift || true
"$root/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORIN_BUILD_FUZZ=ON -DQUORIN_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    mapfile -t targets < <(cd "$root/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi
cmake --build "$root/build-fuzz" --target "${targets[@]}" --parallel "$(nproc)"
for t in "${targets[@]}"; do
    short=${t#fuzz_}
    work="$root/build-fuzz/corpus-$short"
    mkdir -p "$work"
    cp -n "$root/tests/fuzz/corpus/$short/"* "$work/" 2>/dev/null || true
    echo "== $t for ${secs}s"
    QT_QPA_PLATFORM=offscreen "$root/build-fuzz/tests/fuzz/$t" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=4096 "$work"
done

#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build, then the whole suite
# again under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Every package any step below needs, installed before the first test runs,
# so no test waits on apt while others run:
# nftables and iproute2: the slow test makes a peer vanish in a network namespace;
# tzdata, binutils and python3: the container image test lays out zone data and
# a stripped static binary; lintian, man-db and systemd: the package test checks
# the package, renders its manual pages and verifies its units; clang-14 and its
# run-time: the fuzzer; MinGW-w64, wine, zip and unzip: the Windows smoke test.
scripts/setup.sh nftables iproute2 tzdata binutils python3 lintian man-db systemd \
    clang-14 libclang-rt-14-dev g++-mingw-w64-x86-64-posix wine wine64 zip unzip

# The tests hold thousands of sockets open.
ulimit -n "$(ulimit -Hn)"

for preset in release asan tsan; do
    echo "=== $preset: build" >&2
    cmake --preset "$preset" -DMIRVANE_BUILD_TESTS=ON >/dev/null
    if ! cmake --build --preset "$preset" > "build/$preset/build.log" 2>&1; then
        cat "build/$preset/build.log"
        exit 1
    fi
    echo "=== $preset: test" >&2
    ctest --preset "$preset"
    cat "build/$preset/tests/stress-summary.txt"
done
scripts/fuzz.sh
scripts/windows-smoke.sh
echo "=== all tests passed" >&2

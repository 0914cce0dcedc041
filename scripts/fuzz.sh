#!/usr/bin/env bash
# Fuzzes the configuration parser for a bounded time: builds the libFuzzer
# target with clang (AddressSanitizer and UndefinedBehaviorSanitizer) in
# build/fuzz, apart from the gcc builds, seeds it with tests/fuzz/corpus and
# runs it. New inputs it finds stay in build/fuzz/corpus.
# Usage: scripts/fuzz.sh [seconds]   (default: FUZZ_SECONDS, else 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh clang-14 libclang-rt-14-dev

seconds=${1:-${FUZZ_SECONDS:-60}}
out=build/fuzz
mkdir -p "$out/corpus"

echo "=== fuzz: build" >&2
clang++-14 -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Wall -Wextra -Wpedantic -Werror -Isrc \
    tests/fuzz/config_parser_fuzz.cpp src/config/config_parser.cpp src/config/settings.cpp \
    -o "$out/config_parser_fuzz"

# Lines right at the length limit and just over it are where the reader
# changes its mind; they are too large to keep in the repository as seeds.
awk 'BEGIN { printf "forwarder1_target_ip="; for (i = 0; i < 65535 - 21; i++) printf "y"; printf "\n" }' \
    > "$out/corpus/seed_line_at_limit"
awk 'BEGIN { printf "forwarder0_enabled=false\n"; for (i = 0; i < 65536; i++) printf "x"; printf "\r\n" }' \
    > "$out/corpus/seed_line_over_limit"

echo "=== fuzz: run ${seconds}s" >&2
log="$out/fuzz.log"
if ! "$out/config_parser_fuzz" -max_total_time="$seconds" -max_len=140000 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -dict=tests/fuzz/config.dict -artifact_prefix="$out/" \
    "$out/corpus" tests/fuzz/corpus > "$log" 2>&1; then
    cat "$log"
    echo "=== fuzz: FAILED (reproducer saved as $out/crash-* or timeout-*)" >&2
    exit 1
fi
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|^#[0-9]+.*DONE' "$log" >&2 || true
echo "=== fuzz: passed" >&2

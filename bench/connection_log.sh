#!/usr/bin/env bash
# Measures what the connection log costs: the forwarder's CPU per new
# connection (wrk, one request per connection) with connection_log set and
# without it, in the same repetitions in rotating order (bench/bench.py pairs
# each side with a direct run); one table per engine, its last column log on
# divided by log off.
#
#   bash bench/connection_log.sh                # 5 repetitions, 5 s each
#   BENCH_REPS=9 bash bench/connection_log.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh python3 wrk nginx

echo "=== bench: building build/bench/mirvane and build/bench/mirvane_epoll" >&2
mkdir -p build/bench
cmake --preset release -B build/bench -DMIRVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j2 >build/bench/build.log 2>&1 || { cat build/bench/build.log; exit 1; }

# A side with the log on is the same binary started through a script that
# adds the key to the file the harness wrote; exec keeps the PID it measures.
wrappers=$(mktemp -d)
trap 'rm -rf "$wrappers"' EXIT
logged() {
    local script="$wrappers/$1"
    printf '#!/bin/sh\necho connection_log=connections.log >> transfer_config.txt\nexec %s\n' "$2" >"$script"
    chmod +x "$script"
    echo "$script"
}
ring=$root/build/bench/mirvane
epoll=$root/build/bench/mirvane_epoll

export BENCH_TESTS=${BENCH_TESTS:-close} BENCH_REPS=${BENCH_REPS:-5}
ulimit -n "$(ulimit -Hn)"
# One run per engine, so each table's ratio column is log on ÷ log off.
python3 bench/bench.py "io_uring=$ring" "io_uring+log=$(logged ring "$ring")"
python3 bench/bench.py "epoll=$epoll" "epoll+log=$(logged epoll "$epoll")"

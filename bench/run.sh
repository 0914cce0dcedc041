#!/usr/bin/env bash
# Benchmarks the release forwarder on loopback beside direct connections and
# prints a markdown table of figures. It asserts nothing. On Linux it measures
# both relay engines: io_uring (the product as built) and epoll (the binary
# with the epoll engine only, as the product runs where io_uring is refused).
#
#   bash bench/run.sh                               # 3 repetitions, 5 s per test, 5000 idle connections
#   BENCH_QUICK=1 bash bench/run.sh                 # 1 repetition, 2 s, 500 idle connections
#   MIRVANE_BIN=path/to/mirvane bash bench/run.sh   # that binary instead of building
#   bash bench/run.sh a=path/to/one b=path/to/other # those binaries, side by side
#   BENCH_JSON=out.json bash bench/run.sh > out.md   # also every raw figure, for bench/chart.py
#
# BENCH_REPS, BENCH_SECONDS and BENCH_IDLE override those counts; BENCH_PORT_BASE
# moves the ~200 local ports it uses (default 26400 and up). HAProxy, nginx (its
# stream module) and rinetd are measured in the same repetitions as yardsticks;
# BENCH_ANCHORS names which (default "haproxy nginx rinetd", none in quick mode;
# BENCH_ANCHORS= measures the forwarder alone).
# The first run installs iperf3, wrk, nginx, its stream module, haproxy and rinetd
# with apt-get (root or sudo); those packages may start their system services,
# which this does not use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh python3 iperf3 wrk nginx libnginx-mod-stream haproxy rinetd

binaries=("$@")
if [ ${#binaries[@]} -eq 0 ] && [ -n "${MIRVANE_BIN:-}" ]; then
    binaries=("$MIRVANE_BIN")
fi
if [ ${#binaries[@]} -eq 0 ]; then
    echo "=== bench: building build/bench/mirvane and build/bench/mirvane_epoll" >&2
    mkdir -p build/bench
    cmake --preset release -B build/bench -DMIRVANE_BUILD_TESTS=OFF >/dev/null
    if ! cmake --build build/bench -j2 >build/bench/build.log 2>&1; then
        cat build/bench/build.log
        exit 1
    fi
    binaries=("io_uring=$root/build/bench/mirvane")
    [ -x build/bench/mirvane_epoll ] && binaries+=("epoll=$root/build/bench/mirvane_epoll")
fi

if [ "${BENCH_QUICK:-0}" != 0 ]; then
    export BENCH_REPS=${BENCH_REPS:-1} BENCH_SECONDS=${BENCH_SECONDS:-2} BENCH_IDLE=${BENCH_IDLE:-500}
    export BENCH_ANCHORS=${BENCH_ANCHORS-}
fi
export BENCH_ANCHORS=${BENCH_ANCHORS-haproxy nginx rinetd}

# The idle test holds two sockets per connection here and two in the forwarder.
ulimit -n "$(ulimit -Hn)"

exec python3 bench/bench.py "${binaries[@]}"

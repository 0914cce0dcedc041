#!/usr/bin/env bash
# Sets up, builds the release binary and runs the forwarder in the current
# directory (where it reads or creates transfer_config.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake --preset release -S "$root" -DMIRVANE_BUILD_TESTS=OFF >/dev/null
cmake --build --preset release >/dev/null
exec "$root/build/release/mirvane"

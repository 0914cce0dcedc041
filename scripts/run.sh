#!/usr/bin/env bash
# Sets up, builds the release binary and runs the forwarder in the current
# directory (where it reads or creates transfer_config.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# Presets are read from the source directory; the forwarder runs here.
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target mirvane >/dev/null)
exec "$root/build/release/mirvane"

#!/usr/bin/env bash
# Cross-builds the Windows executable (preset "windows") and smoke-tests it
# under wine in a temporary wine prefix, against loopback only, with the
# unittest module tests/windows/smoke_test.py (its scenarios are listed there).
# Arguments go to unittest, e.g. `-v ConfiguredRun` runs one scenario.
# Wine's server for the prefix is stopped and the prefix removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$SECONDS

scripts/setup.sh g++-mingw-w64-x86-64-posix wine wine64 python3 iproute2

echo "=== windows: cross build" >&2
timeout 60 cmake --preset windows >/dev/null
mkdir -p build/windows
if ! timeout 240 cmake --build --preset windows >build/windows/build.log 2>&1; then
    cat build/windows/build.log
    exit 1
fi
exe="$root/build/windows/mirvane.exe"
echo "built $exe ($(stat -c %s "$exe") bytes, imports: $(x86_64-w64-mingw32-objdump -p "$exe" |
    sed -n 's/^\s*DLL Name: //p' | tr '\n' ' '))" >&2

work=$(mktemp -d /tmp/mirvane-windows-smoke.XXXXXX)
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No Mono/Gecko installers and no desktop menu entries in the throw-away prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "=== windows: wine prefix" >&2
boot_started=$SECONDS
timeout 120 wineboot -i >"$work/wineboot.log" 2>&1 || {
    cat "$work/wineboot.log"
    exit 1
}
echo "wine prefix ready in $((SECONDS - boot_started)) s ($(wine --version))" >&2

echo "=== windows: smoke test under wine" >&2
MIRVANE_EXE="$exe" timeout 150 python3 tests/windows/smoke_test.py "${@:--v}"

echo "=== windows: smoke test passed in $((SECONDS - started)) s" >&2

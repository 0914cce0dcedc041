#!/usr/bin/env bash
# Cross-builds the Windows zip (preset "windows", target windows_zip), unpacks
# it and smoke-tests the mirvane.exe from it under wine in a temporary wine
# prefix, against loopback only, with the unittest module
# tests/windows/smoke_test.py (its scenarios are listed there).
# Arguments go to unittest, e.g. `-v ConfiguredRun` runs one scenario.
# Wine's server for the prefix is stopped and the prefix removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$SECONDS

scripts/setup.sh g++-mingw-w64-x86-64-posix wine wine64 python3 iproute2 zip unzip

echo "=== windows: cross build" >&2
timeout 60 cmake --preset windows >/dev/null
mkdir -p build/windows
if ! timeout 240 cmake --build --preset windows --target windows_zip >build/windows/build.log 2>&1; then
    cat build/windows/build.log
    exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
zip_file="$root/build/windows/mirvane-$version-windows-x86_64.zip"

work=$(mktemp -d /tmp/mirvane-windows-smoke.XXXXXX)
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No Mono/Gecko installers and no desktop menu entries in the throw-away prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
    if [ -n "${keeper_fd:-}" ]; then exec {keeper_fd}>&-; fi
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# The program under test is the one users download: unpacked from the zip.
entries=$(unzip -Z1 "$zip_file")
expected_entries=$(printf '%s\n' mirvane.exe README.md README.zh-CN.md LICENSE transfer_config.example.txt)
if [ "$entries" != "$expected_entries" ]; then
    echo "FAIL: $zip_file holds:"$'\n'"$entries"$'\n'"expected:"$'\n'"$expected_entries" >&2
    exit 1
fi
unzip -q "$zip_file" -d "$work/unpacked"
exe="$work/unpacked/mirvane.exe"
echo "unpacked $exe from $(basename "$zip_file") ($(stat -c %s "$zip_file") bytes; exe $(stat -c %s "$exe") bytes," \
    "imports: $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' '))" >&2

echo "=== windows: wine prefix" >&2
boot_started=$SECONDS
timeout 120 wineboot -i >"$work/wineboot.log" 2>&1 || {
    cat "$work/wineboot.log"
    exit 1
}
echo "wine prefix ready in $((SECONDS - boot_started)) s ($(wine --version))" >&2

# Wine starts its service processes with the first program of a prefix and
# ends them when the last program ends; a program started just then can fail
# before it runs ("wine client error:0: recvmsg: Connection reset by peer").
# A command interpreter reading a pipe that stays empty until the end keeps
# them up between the scenarios.
mkfifo "$work/keeper"
wine cmd.exe <"$work/keeper" >"$work/keeper.log" 2>&1 &
keeper_pid=$!
exec {keeper_fd}>"$work/keeper"

echo "=== windows: smoke test under wine" >&2
MIRVANE_EXE="$exe" timeout 150 python3 tests/windows/smoke_test.py "${@:--v}"
# Without it the scenarios passed by luck; say so rather than pass quietly.
if ! kill -0 "$keeper_pid" 2>/dev/null; then
    echo "FAIL: the command interpreter that keeps wine's services up ended early:" >&2
    cat "$work/keeper.log" >&2
    exit 1
fi

echo "=== windows: smoke test passed in $((SECONDS - started)) s" >&2

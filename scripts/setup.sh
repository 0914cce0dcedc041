#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those missing.
# Usage: scripts/setup.sh [extra-package ...]
set -euo pipefail

packages=(cmake make g++ libasio-dev libgtest-dev liburing-dev "$@")
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive

# Another apt (unattended upgrades, on a machine just booted) may hold the
# package locks for minutes: wait for them, up to 10 minutes in all, rather
# than fail. dpkg's own lock has apt's timeout; the package lists' lock,
# which `apt-get update` takes, is waited for here.
lock_wait=600
started=$SECONDS
apt_get() {
    local output status
    while :; do
        status=0
        output=$($sudo apt-get -o DPkg::Lock::Timeout=$lock_wait "$@" 2>&1) || status=$?
        if [ "$status" -eq 0 ]; then
            return 0
        fi
        if ! grep -q "Could not get lock\|Unable to acquire the dpkg frontend lock\|Unable to lock" <<<"$output" ||
            [ $((SECONDS - started)) -ge $lock_wait ]; then
            printf '%s\n' "$output" >&2
            return "$status"
        fi
        echo "apt-get: waiting for another package manager to finish" >&2
        sleep 5
    done
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"

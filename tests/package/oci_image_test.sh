#!/usr/bin/env bash
# Builds the container image archive (an OCI image layout in a tar) from the
# static binary as scripts/release.sh does, and checks it without a container
# engine: two builds give the same bytes whatever the umask (and the same as
# the release's archive, when given); its config is the Dockerfile's (entry
# point, working directory and volume /data, TZ=UTC); its layer holds the
# binary, the zone data and /data, and is the root file system the
# Dockerfile's build stage lays out. Then, as root, it unpacks that root file
# system and starts the entry point there as a runtime would (chroot, the
# config's working directory and environment), relaying one connection on
# loopback, with the default zone (UTC) and with TZ=Asia/Shanghai, whose
# timestamps must be 8 hours ahead. Without root it says so and skips that.
#
# Usage: tests/package/oci_image_test.sh STATIC_BINARY [RELEASE_ARCHIVE]
# Needs python3, strip (binutils) and the zone data in /usr/share/zoneinfo (tzdata).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
builder="$source_dir/packaging/oci_image.py"
checker="$here/oci_image_check.py"
loopback="$here/../support/loopback.py"
static=${1:?usage: oci_image_test.sh STATIC_BINARY [RELEASE_ARCHIVE]}
release_archive=${2:-}
# Any fixed time; the release sets the commit's.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000}

work=$(mktemp -d "${TMPDIR:-/tmp}/mirvane-oci.XXXXXX")
started_pids=()
# Ends only the processes this script started, and removes its temp directory.
cleanup() {
    for pid in "${started_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Ends one process this script started, and forgets it, so that cleanup never
# signals its number once the system may have handed that to another process.
stop() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local pid remaining=()
    for pid in "${started_pids[@]}"; do
        [ "$pid" = "$1" ] || remaining+=("$pid")
    done
    started_pids=("${remaining[@]}")
}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
step() {
    echo "--- $*"
}

version=$(sed -n 's/^project(mirvane VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

# Runs packaging/oci_image.py COMMAND with the inputs the release gives it.
image() {
    python3 "$builder" "$1" --dockerfile "$source_dir/Dockerfile" --binary "$work/mirvane" \
        --license "$source_dir/LICENSE" --zoneinfo /usr/share/zoneinfo "${@:2}"
}

# The members of a directory tree with their type, mode and link target, and
# the checksums of its files.
tree_listing() {
    (cd "$1" && find . -printf '%P %y %m %l\n' | sort && find . -type f -exec sha256sum {} + | sort -k 2)
}

# Waits up to about ten seconds for a file to be non-empty.
wait_for_file() {
    for _ in $(seq 100); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

# Waits up to about ten seconds for a file to hold a text.
wait_for_text() {
    for _ in $(seq 100); do
        grep -qF "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Starts the image's entry point in the unpacked root with a configuration for
# slot 0 pointing at the echo server, the environment's TZ from ZONE (empty: the
# image's own), and checks the relay and that the timestamps are HOURS east of UTC.
run_container() {
    local root=$1 zone=$2 hours=$3 target_port=$4
    local listen_port console="$work/console-${zone//\//-}.txt"
    listen_port=$(python3 "$loopback" free-port)
    printf '%s\n' "forwarder0_listen_port=$listen_port" "forwarder0_target_ip=127.0.0.1" \
        "forwarder0_target_port=$target_port" "forwarder0_enabled=true" >"$root/data/transfer_config.txt"
    local overrides=()
    [ -z "$zone" ] || overrides=("TZ=$zone")
    python3 "$checker" run "$root" "$work/a.tar" "${overrides[@]}" >"$console" 2>&1 &
    local forwarder=$!
    started_pids+=("$forwarder")
    if ! wait_for_text "$console" "应用程序正在运行。关闭窗口即可终止。"; then
        fail "TZ='$zone': the entry point did not finish start-up:"$'\n'"$(cat "$console")"
        return
    fi
    sed 's/^/    /' "$console"
    grep -qF "转发器 1: 服务启动成功！监听 $listen_port -> 转发至 127.0.0.1:$target_port" "$console" ||
        fail "TZ='$zone': slot 0 did not start"
    python3 "$loopback" echo-check 127.0.0.1 "$listen_port" 262144 || fail "TZ='$zone': no echo over IPv4"
    python3 "$checker" clock "$console" "$hours" || fail "TZ='$zone': the timestamps are not UTC$(printf '%+d' "$hours")"
    stop "$forwarder"
}

main() {
    local started=$SECONDS
    strip --strip-all -o "$work/mirvane" "$static"

    step "two builds of the archive, umask 022 and 077"
    (umask 022 && image archive --version "$version" --output "$work/a.tar")
    (umask 077 && image archive --version "$version" --output "$work/b.tar")
    echo "$(stat -c %s "$work/a.tar") bytes, $(sha256sum "$work/a.tar" | cut -c 1-64)"
    cmp -s "$work/a.tar" "$work/b.tar" || fail "two builds of the archive differ"
    if [ -n "$release_archive" ]; then
        cmp -s "$work/a.tar" "$release_archive" || fail "the release's archive differs from a build of the same binary"
    fi

    step "the archive's layout, config and layer"
    python3 "$checker" check "$work/a.tar" "$work/mirvane" "$SOURCE_DATE_EPOCH" ||
        fail "the archive does not hold the image it should"
    local line
    for line in 'FROM scratch' 'COPY --from=build /image/ /' 'ENV TZ=UTC' 'VOLUME ["/data"]' 'WORKDIR /data' \
        'ENTRYPOINT ["/usr/bin/mirvane"]'; do
        grep -qxF "$line" "$source_dir/Dockerfile" || fail "the Dockerfile lacks the line '$line'"
    done

    step "the layer is the root file system the Dockerfile's build stage lays out"
    mkdir -p "$work/docker-root" "$work/root"
    image rootfs "$work/docker-root"
    python3 "$checker" unpack "$work/a.tar" "$work/root" || fail "the layer did not unpack"
    diff <(tree_listing "$work/docker-root") <(tree_listing "$work/root") >"$work/trees.diff" ||
        fail "the layer differs from the Dockerfile's root file system:"$'\n'"$(head -n 20 "$work/trees.diff")"

    step "the entry point in the unpacked root file system"
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: chroot needs root; the image's binary was not run"
    else
        python3 "$loopback" echo-server "$work/echo.port" 60 &
        started_pids+=($!)
        if wait_for_file "$work/echo.port"; then
            run_container "$work/root" "" 0 "$(cat "$work/echo.port")"
            run_container "$work/root" Asia/Shanghai 8 "$(cat "$work/echo.port")"
        else
            fail "the echo server did not start"
        fi
    fi

    echo "--- $((SECONDS - started)) s, $failures failure(s)"
    [ "$failures" -eq 0 ]
}

main "$@"

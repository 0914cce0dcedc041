#!/usr/bin/env bash
# Builds the Debian package from a release build, checks its control fields and
# files, its copyright file and changelog, runs lintian on it (no error, no
# warning and no hardening tag allowed), verifies the systemd units (the single
# one and the template, whose instances must each get their own directory), installs
# the package into a temp root and runs the packaged binary there once, end to
# end, against a loopback echo server, and renders both manual pages with man,
# which must not warn and must quote the program's texts exactly.
#
# Usage: tests/package/package_test.sh [release-build-dir]
# Without a build directory, a release build is configured and built in a temp
# directory first. Needs cmake/cpack, dpkg-deb and python3; installs lintian,
# man-db and systemd (for systemd-analyze) when missing; skips the checks that
# need systemd-analyze, saying so, where it is still missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
cpack=${CPACK:-cpack}
loopback="$here/../support/loopback.py"
quoted_texts="$here/quoted_texts.py"

work=$(mktemp -d "${TMPDIR:-/tmp}/mirvane-package.XXXXXX")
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

failures=0
# Records one failed check with its reason.
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Prints a step heading.
step() {
    echo "--- $*"
}

# Configures and builds a release build of the product in the temp directory.
build_release() {
    local build="$work/build"
    cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMIRVANE_BUILD_TESTS=OFF \
        >"$work/configure.log" || { cat "$work/configure.log" >&2; return 1; }
    cmake --build "$build" -j2 >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; return 1; }
    echo "$build"
}

# Builds the .deb from the build directory into the temp directory; prints its path.
build_package() {
    local build=$1
    (cd "$build" && timeout 300 "$cpack" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log" >&2; return 1; }
    local debs=("$work"/out/*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        echo "expected one .deb, found: ${debs[*]}" >&2
        return 1
    fi
    echo "${debs[0]}"
}

# The project version as CMakeLists.txt declares it.
project_version() {
    sed -n 's/^project(mirvane VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt"
}

# Checks the control fields, above all that the only run-time dependencies are
# the C and C++ run-time libraries.
check_control() {
    local deb=$1
    local field expected
    for field in Package:mirvane "Version:$(project_version)" Section:net \
        "Architecture:$(dpkg --print-architecture)"; do
        expected=${field#*:}
        [ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "$expected" ] ||
            fail "${field%%:*} is '$(dpkg-deb -f "$deb" "${field%%:*}")', expected '$expected'"
    done
    [[ "$(dpkg-deb -f "$deb" Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
        fail "Maintainer is not 'name <address>': $(dpkg-deb -f "$deb" Maintainer)"
    [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "Description is empty"

    local depends entry name has_libc=no
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    IFS=',' read -ra entries <<<"$depends"
    for entry in "${entries[@]}"; do
        name=$(echo "$entry" | sed 's/^ *//; s/ .*//')
        case "$name" in
            libc6) has_libc=yes ;;
            libstdc++6 | libgcc-s1) ;;
            *) fail "unexpected dependency '$entry'" ;;
        esac
    done
    [ "$has_libc" = yes ] || fail "Depends lacks libc6: '$depends'"
}

# Checks that the package holds exactly the binary, the units, the READMEs, the
# copyright file, the changelog and the manual pages, unpacked into root, and
# that they are the right ones.
check_files() {
    local deb=$1 root=$2
    local listed expected
    listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
    expected=$(printf '%s\n' ./usr/bin/mirvane ./usr/lib/systemd/system/mirvane.service \
        ./usr/lib/systemd/system/mirvane@.service \
        ./usr/share/doc/mirvane/README.md ./usr/share/doc/mirvane/README.zh-CN.md \
        ./usr/share/doc/mirvane/copyright ./usr/share/doc/mirvane/changelog.gz \
        ./usr/share/man/man1/mirvane.1.gz ./usr/share/man/zh_CN/man1/mirvane.1.gz | sort)
    [ "$listed" = "$expected" ] || fail "package files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$listed"))"

    dpkg-deb -x "$deb" "$root"
    [ -x "$root/usr/bin/mirvane" ] || fail "usr/bin/mirvane is missing or not executable"
    local unit
    for unit in mirvane.service mirvane@.service; do
        cmp -s "$source_dir/packaging/$unit" "$root/usr/lib/systemd/system/$unit" ||
            fail "the packaged $unit differs from packaging/$unit"
    done
    local readme
    for readme in README.md README.zh-CN.md; do
        cmp -s "$source_dir/$readme" "$root/usr/share/doc/mirvane/$readme" ||
            fail "usr/share/doc/mirvane/$readme differs from $readme"
    done
}

# Checks that the copyright file carries LICENSE's holder and text and names the
# maintainer, and that the changelog's latest entry is for the package's version.
check_debian_docs() {
    local deb=$1 root=$2 doc="$2/usr/share/doc/mirvane"
    local holder
    holder=$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")
    grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$doc/copyright" ||
        fail "copyright is not in the machine-readable format"
    grep -qxF "Upstream-Contact: $(dpkg-deb -f "$deb" Maintainer)" "$doc/copyright" ||
        fail "copyright's Upstream-Contact is not the maintainer: $(grep '^Upstream-Contact' "$doc/copyright")"
    grep -qx "Copyright: $holder" "$doc/copyright" || fail "copyright does not name '$holder'"
    grep -qx "License: Expat" "$doc/copyright" || fail "copyright does not give the Expat (MIT) licence"
    diff <(sed -n '/^Copyright (c) /,$p' "$source_dir/LICENSE" | tail -n +3) \
        <(sed -n '/^License: Expat$/,$p' "$doc/copyright" | tail -n +2 | sed 's/^ //; s/^\.$//') \
        >"$work/license.diff" || fail "copyright's licence text differs from LICENSE:"$'\n'"$(cat "$work/license.diff")"

    local head
    head=$(gzip -dc "$doc/changelog.gz" | head -n 1)
    [[ "$head" =~ ^mirvane\ \($(project_version)\)\ [a-z-]+\;\ urgency=[a-z]+$ ]] ||
        fail "changelog's latest entry is not for $(project_version): $head"
}

# Runs lintian on the package: any error or warning fails. Tags that are wrong
# for this package belong in its overrides file, each with a reason.
check_lintian() {
    local deb=$1 report status=0
    report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || status=$?
    echo "${report:-lintian: no findings}"
    [ "$status" -eq 0 ] || fail "lintian exited with $status"
    ! grep -qE '^[EW]: ' <<<"$report" || fail "lintian reports errors or warnings"
    # Built with Debian's hardening flags: not even an informational tag.
    ! grep -q 'hardening-' <<<"$report" || fail "lintian finds the binary not hardened"
}

# lintian's fortify heuristic aside, the binary must show fortification
# itself: a checked function, which only _FORTIFY_SOURCE brings in.
check_fortified() {
    local binary=$1 symbols
    # Read in full first: grep -q stops at the first match, and readelf then
    # dies of SIGPIPE, which pipefail would take for a failed check.
    symbols=$(readelf --dyn-syms -W "$binary")
    grep -qE ' UND __memcpy_chk@' <<<"$symbols" ||
        fail "usr/bin/mirvane calls no checked function: built without _FORTIFY_SOURCE"
}

# Renders both manual pages with man as lintian does and as a reader would:
# neither may print a warning, and each must quote the banner the binary
# printed (console), the first-run console text and the first-run file.
check_manual_pages() {
    local root=$1 console=$2
    local page warnings name
    for page in usr/share/man/man1/mirvane.1.gz usr/share/man/zh_CN/man1/mirvane.1.gz; do
        name=$(echo "$page" | tr / _)
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$root/$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man --warnings on $page:"$'\n'"$warnings"
        LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/$page" >"$work/$name.txt" 2>"$work/$name.err" ||
            fail "man -l $page failed"
        [ ! -s "$work/$name.err" ] || fail "man -l $page warns:"$'\n'"$(cat "$work/$name.err")"
        [ "$(wc -l <"$work/$name.txt")" -gt 100 ] || fail "man -l $page renders less than a page"
        python3 "$quoted_texts" man-page "$work/$name.txt" "$console" ||
            fail "$page does not quote the program's texts exactly"
    done
    python3 "$quoted_texts" example-config "$source_dir/packaging/transfer_config.example.txt" ||
        fail "packaging/transfer_config.example.txt is not the file a first run writes"
}

# Checks that an install into another prefix points the units at that prefix's binary.
check_prefix_install() {
    local build=$1 prefix="$work/prefix"
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
        { fail "cmake --install failed: $(cat "$work/install.log")"; return; }
    local name unit
    for name in mirvane.service mirvane@.service; do
        unit="$prefix/lib/systemd/system/$name"
        grep -qx "ExecStart=$prefix/bin/mirvane" "$unit" ||
            fail "$name installed under $prefix does not start $prefix/bin/mirvane"
        grep -qx "Documentation=file://$prefix/share/doc/mirvane/README.md" "$unit" ||
            fail "$name installed under $prefix does not link $prefix/share/doc/mirvane/README.md"
        # `systemctl reload` asks the forwarder to read its file again.
        grep -qxF 'ExecReload=/bin/kill -USR1 $MAINPID' "$unit" ||
            fail "$name installed under $prefix does not reload with SIGUSR1"
    done
    local file
    for file in bin/mirvane share/doc/mirvane/README.md share/doc/mirvane/README.zh-CN.md \
        share/doc/mirvane/copyright share/man/man1/mirvane.1.gz share/man/zh_CN/man1/mirvane.1.gz; do
        [ -f "$prefix/$file" ] || fail "cmake --install did not put $file under $prefix"
    done
}

# The settings of a unit file, without comments and blank lines.
unit_settings() {
    grep -vE '^[[:space:]]*(#|;|$)' "$1"
}

# Checks that the template differs from the single unit only where an instance
# must: its description and its state and working directory. Everything else,
# the hardening above all, is the same.
check_template_matches_unit() {
    local units=$1/usr/lib/systemd/system differences
    local instance_keys='^(Description|StateDirectory|WorkingDirectory)='
    differences=$(diff <(unit_settings "$units/mirvane.service" | grep -vE "$instance_keys") \
        <(unit_settings "$units/mirvane@.service" | grep -vE "$instance_keys")) ||
        fail "mirvane@.service differs from mirvane.service beyond the instance's directory:"$'\n'"$differences"
}

# The value of a unit's setting KEY (its last assignment).
unit_setting() {
    unit_settings "$1" | sed -n "s/^$2=//p" | tail -n 1
}

# Checks, from the template's own WorkingDirectory= line, that each instance
# works in a directory of its own named after it, and that the directory is the
# instance's state directory (the one place its dynamic user may write).
# systemd-analyze condition loads the unit as systemd would, specifiers
# resolved: a drop-in makes the working directory, moved under the temp
# directory, a condition, which must hold for the instance whose directory
# exists there and fail for another.
check_instance_directories() {
    local template=$1 dir="$work/template"
    local working state
    working=$(unit_setting "$template" WorkingDirectory)
    state=$(unit_setting "$template" StateDirectory)
    [ "$working" = "/var/lib/$state" ] ||
        fail "mirvane@.service works in '$working', not in its state directory /var/lib/$state"
    [[ "$working" == /var/lib/* ]] || { fail "mirvane@.service works outside /var/lib: '$working'"; return; }

    mkdir -p "$dir/mirvane@.service.d" "$work/state/mirvane/web"
    cp "$template" "$dir/mirvane@.service"
    printf '[Unit]\nConditionPathIsDirectory=%s\n' "$work/state/${working#/var/lib/}" \
        >"$dir/mirvane@.service.d/working-directory.conf"
    local instance expected output status
    for instance in web:0 db:1; do
        expected=${instance#*:}
        status=0
        output=$(SYSTEMD_UNIT_PATH=$dir systemd-analyze condition --unit="mirvane@${instance%%:*}.service" 2>&1) ||
            status=$?
        echo "$output"
        [ "$status" -eq "$expected" ] ||
            fail "mirvane@${instance%%:*}.service: its working directory does not resolve per instance"
    done
}

# Runs systemd-analyze verify on the packaged units, their ExecStart pointed at
# the unpacked binary (verify checks that the binary exists), the template
# both as such and as an instance. Any message fails.
verify_unit() {
    local root=$1
    check_template_matches_unit "$root"
    if ! command -v systemd-analyze >/dev/null; then
        echo "SKIP: systemd-analyze is not installed; the units and the instances' directories were not verified"
        return
    fi
    mkdir -p "$work/unit"
    local name
    for name in mirvane.service mirvane@.service; do
        # A unit missing from the package has failed the file check already.
        [ -f "$root/usr/lib/systemd/system/$name" ] || return 0
        sed "s#^ExecStart=/usr/bin/mirvane\$#ExecStart=$root/usr/bin/mirvane#" \
            "$root/usr/lib/systemd/system/$name" >"$work/unit/$name"
    done
    local unit messages
    for unit in mirvane.service mirvane@.service mirvane@web.service; do
        if ! messages=$(systemd-analyze verify --man=no "$work/unit/$unit" 2>&1) ||
            [ -n "$messages" ]; then
            fail "systemd-analyze verify $unit: $messages"
        else
            echo "systemd-analyze verify $unit: no findings"
        fi
    done
    check_instance_directories "$work/unit/mirvane@.service"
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
    local file=$1 text=$2
    for _ in $(seq 100); do
        grep -qF "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Starts the unpacked binary in an empty directory with a configuration for slot
# 0 pointing at a loopback echo server, and checks its lines and the echo.
run_installed_binary() {
    local root=$1
    local run="$work/run"
    mkdir -p "$run"

    python3 "$loopback" echo-server "$work/echo.port" 60 &
    started_pids+=($!)
    local listen_port target_port
    listen_port=$(python3 "$loopback" free-port)
    wait_for_file "$work/echo.port" ||
        { fail "the echo server did not start"; return; }
    target_port=$(cat "$work/echo.port")

    printf '%s\n' "forwarder0_listen_port=$listen_port" "forwarder0_target_ip=127.0.0.1" \
        "forwarder0_target_port=$target_port" "forwarder0_enabled=true" >"$run/transfer_config.txt"
    cp "$run/transfer_config.txt" "$work/config.before"

    (cd "$run" && exec "$root/usr/bin/mirvane") >"$work/console.txt" 2>&1 &
    local forwarder=$!
    started_pids+=("$forwarder")
    wait_for_text "$work/console.txt" "应用程序正在运行。关闭窗口即可终止。" ||
        { fail "the forwarder did not finish start-up:"$'\n'"$(cat "$work/console.txt")"; return; }
    sed 's/^/    /' "$work/console.txt"

    local line
    for line in "配置已从 transfer_config.txt 加载。" \
        "转发器 1: 服务启动成功！监听 $listen_port -> 转发至 127.0.0.1:$target_port" \
        "自动启动完成。成功启动 1 个转发服务。"; do
        grep -qE "^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] $line\$" \
            "$work/console.txt" || fail "console lacks the line '[timestamp] $line'"
    done

    python3 "$loopback" echo-check 127.0.0.1 "$listen_port" 262144 || fail "no echo over IPv4"
    if python3 "$loopback" has-ipv6; then
        python3 "$loopback" echo-check ::1 "$listen_port" 262144 || fail "no echo over IPv6"
    fi
    cmp -s "$work/config.before" "$run/transfer_config.txt" ||
        fail "the forwarder changed an existing transfer_config.txt"
    kill -0 "$forwarder" 2>/dev/null || fail "the forwarder ended by itself"
}

main() {
    local started=$SECONDS build=${1:-}
    # systemd brings systemd-analyze, which verifies the units.
    "$source_dir/scripts/setup.sh" lintian man-db systemd
    if [ -z "$build" ]; then
        step "configure and build a release build"
        build=$(build_release)
    fi
    build=$(cd "$build" && pwd)

    step "cpack -G DEB in $build"
    local deb
    deb=$(build_package "$build")
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

    step "control fields"
    check_control "$deb"
    step "files, unpacked with dpkg-deb -x"
    check_files "$deb" "$work/root"
    step "copyright and changelog"
    check_debian_docs "$deb" "$work/root"
    step "lintian"
    check_lintian "$deb"
    check_fortified "$work/root/usr/bin/mirvane"
    step "cmake --install into another prefix"
    check_prefix_install "$build"
    step "systemd units"
    verify_unit "$work/root"
    step "the packaged binary, end to end"
    run_installed_binary "$work/root"
    step "manual pages"
    check_manual_pages "$work/root" "$work/console.txt"

    echo "--- $((SECONDS - started)) s, $failures failure(s)"
    [ "$failures" -eq 0 ]
}

main "$@"

#!/usr/bin/env bash
# Builds a release of the commit checked out (HEAD) and writes it to dist/:
#   mirvane_<version>_<arch>.deb           the Debian package
#   mirvane-<version>-windows-x86_64.zip   the Windows program with the guides
#   mirvane-<version>-linux-x86_64.tar.gz  the fully static Linux program with the guides
#   mirvane-<version>-oci.tar              the container image of the Dockerfile, with
#                                          that program, as an OCI image layout
#   mirvane-<version>.tar.gz               the sources of that commit
#   SHA256SUMS                             the checksums of those five
# The sources are the commit's (git archive), unpacked into a fresh
# build/release-tree/, so neither uncommitted changes nor earlier builds can
# slip in. Both configurations are built there from scratch, and the package
# test, the container image test and the Windows smoke test must pass before
# dist/ is written. The image is written without a container engine.
# SOURCE_DATE_EPOCH is the commit's time: a second run on the same commit
# writes the same bytes.
#
# Usage: scripts/release.sh   (needs git; installs what it needs with apt-get)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$SECONDS

# dpkg-dev brings dpkg-shlibdeps, which works out the package's dependencies;
# without it the package falls back to a list given by hand. tzdata is the
# container image's zone data, and python3 writes the image.
scripts/setup.sh git gzip dpkg-dev binutils python3 tzdata

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release.sh: the working tree has uncommitted changes; a release is built from a" \
        "commit only, so commit or stash them first." >&2
    exit 1
fi
commit=$(git rev-parse HEAD)
version=$(sed -n 's/^project(mirvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
# CPack gives the members of the .deb the modes of the temp files it made them
# from, so the umask would otherwise show in the package's bytes.
umask 022
echo "=== release $version of $commit (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)" >&2

tree="$root/build/release-tree"
source="$tree/mirvane-$version"
tarball="mirvane-$version.tar.gz"
rm -rf "$tree" "$root/dist"
mkdir -p "$tree"

# git archive already writes what a reproducible tarball needs: entries sorted
# by path, each with the commit's time, owner root (0/0) and mode 0644 or 0755
# (tar.umask is set here, since a user's git configuration could change it).
# gzip -n leaves the name and time out of its header.
echo "=== source tarball" >&2
git -c tar.umask=0022 archive --format=tar --prefix="mirvane-$version/" "$commit" | gzip -9n >"$tree/$tarball"
tar -xzf "$tree/$tarball" -C "$tree"

echo "=== release build and Debian package" >&2
(
    cd "$source"
    cmake --preset release -DMIRVANE_BUILD_TESTS=OFF >/dev/null
    if ! cmake --build --preset release >"$tree/release-build.log" 2>&1; then
        cat "$tree/release-build.log" >&2
        exit 1
    fi
    cd build/release
    cpack -G DEB -B "$tree/deb" >"$tree/cpack.log" 2>&1 || { cat "$tree/cpack.log" >&2; exit 1; }
)
debs=("$tree"/deb/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one .deb, found: ${debs[*]}" >&2; exit 1; }

echo "=== static Linux tarball" >&2
linux_name="mirvane-$version-linux-x86_64"
linux_tarball="$linux_name.tar.gz"
static="$source/build/release/mirvane_static"
# Fully static: no program interpreter and no shared library to find.
# Read in full before grep -q, which would otherwise leave readelf to die of SIGPIPE.
segments=$(readelf -lW "$static")
dynamic=$(readelf -dW "$static")
if grep -q INTERP <<<"$segments" || grep -q NEEDED <<<"$dynamic"; then
    echo "release.sh: $static is not fully static" >&2
    exit 1
fi
mkdir -p "$tree/linux/$linux_name"
strip --strip-all -o "$tree/linux/$linux_name/mirvane" "$static"
chmod 0755 "$tree/linux/$linux_name/mirvane"
install -m 0644 "$source/LICENSE" "$source/README.md" "$source/README.zh-CN.md" \
    "$source/packaging/transfer_config.example.txt" "$tree/linux/$linux_name/"
# Sorted entries with the commit's time and owner root: the same bytes each run.
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -C "$tree/linux" -cf - "$linux_name" | gzip -9n >"$tree/$linux_tarball"

echo "=== container image archive" >&2
oci_archive="mirvane-$version-oci.tar"
python3 "$source/packaging/oci_image.py" archive --dockerfile "$source/Dockerfile" \
    --binary "$tree/linux/$linux_name/mirvane" --license "$source/LICENSE" \
    --zoneinfo /usr/share/zoneinfo --version "$version" --output "$tree/$oci_archive"

echo "=== package test" >&2
bash "$source/tests/package/package_test.sh" "$source/build/release"
echo "=== container image test" >&2
bash "$source/tests/package/oci_image_test.sh" "$static" "$tree/$oci_archive"

echo "=== Windows build and zip" >&2
(
    cd "$source"
    scripts/setup.sh g++-mingw-w64-x86-64-posix zip
    cmake --preset windows >/dev/null
    # Built here, without the smoke test's time limit for a build, which a
    # build from scratch on a busy machine can exceed; the smoke test then
    # finds the zip up to date.
    if ! cmake --build --preset windows --target windows_zip >"$tree/windows-build.log" 2>&1; then
        cat "$tree/windows-build.log" >&2
        exit 1
    fi
)
echo "=== Windows smoke test" >&2
bash "$source/scripts/windows-smoke.sh"
zip_file="$source/build/windows/mirvane-$version-windows-x86_64.zip"

mkdir -p "$root/dist"
cp "${debs[0]}" "$zip_file" "$tree/$tarball" "$tree/$linux_tarball" "$tree/$oci_archive" "$root/dist/"
(cd "$root/dist" && sha256sum -- *.deb *.zip *.tar.gz *.tar >SHA256SUMS)
echo "=== dist/ in $((SECONDS - started)) s:" >&2
(cd "$root/dist" && ls -l && cat SHA256SUMS)

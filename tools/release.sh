#!/usr/bin/env bash
# Builds the release archives into a directory (default: dist), one per
# target, named with the version: mevo-1.0.0-linux-x86_64.tar.gz and
# mevo-1.0.0-linux-arm64.tar.gz, and SHA256SUMS over them. mevo is a static
# PIE, stripped, so that one file runs on any Linux of its architecture; the
# arm64 one is cross-built with Debian's g++-aarch64-linux-gnu. Each archive
# holds one directory laid out as a prefix: bin/mevo, the manual page, the
# bash completion, mevo's licence, and LICENSE.glibc, the notice and licence
# of the C library linked in. The archives are reproducible: every file has
# the time of the last commit (or SOURCE_DATE_EPOCH), owner 0, a mode
# independent of the umask, in sorted order, and gzip stores no time.
set -euo pipefail
out=$(realpath -m "${1:-dist}")
cd "$(dirname "$0")/.."
mkdir -p "$out"
version=$(sed -n 's/^project(mevo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

# The target, the Debian package of the C library linked in, and CMake's
# arguments for it.
archive() {
    local arch=$1 libc=$2
    shift 2
    local build=build-release-$arch name=mevo-$version-linux-$arch
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMEVO_STATIC=ON -DMEVO_WERROR=ON -DMEVO_BUILD_TESTS=OFF "$@" >/dev/null
    cmake --build "$build" -j6 --target mevo
    rm -rf "${build:?}/$name"
    cmake --install "$build" --strip --prefix "$build/$name" --component Unspecified >/dev/null
    cat "/usr/share/doc/$libc/copyright" /usr/share/common-licenses/LGPL-2.1 >"$build/$name/share/doc/mevo/LICENSE.glibc"
    tar --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
        --mode=u=rwX,go=rX -C "$build" -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
}
archive x86_64 libc6-dev
archive arm64 libc6-dev-arm64-cross -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

(cd "$out" && sha256sum "mevo-$version-linux-x86_64.tar.gz" "mevo-$version-linux-arm64.tar.gz" >SHA256SUMS)
ls "$out"/mevo-"$version"-linux-*.tar.gz

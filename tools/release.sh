#!/usr/bin/env bash
# Builds the release binaries into a directory (default: dist): mevo as a
# static PIE, stripped, for x86-64 and arm64, named with the version
# (mevo-1.0.0-linux-x86_64), and their SHA256SUMS. The arm64 one is
# cross-built with Debian's g++-aarch64-linux-gnu. Static, they carry the C
# and C++ runtimes, so one file runs on any Linux of its architecture.
set -euo pipefail
out=$(realpath -m "${1:-dist}")
cd "$(dirname "$0")/.."
mkdir -p "$out"
version=$(sed -n 's/^project(mevo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

build() {
    local arch=$1
    shift
    cmake -S . -B "build-release-$arch" -DCMAKE_BUILD_TYPE=Release -DMEVO_STATIC=ON -DMEVO_WERROR=ON -DMEVO_BUILD_TESTS=OFF "$@" >/dev/null
    cmake --build "build-release-$arch" -j8 --target mevo
    cmake --install "build-release-$arch" --strip --prefix "build-release-$arch/staged" --component Unspecified >/dev/null
    cp "build-release-$arch/staged/bin/mevo" "$out/mevo-$version-linux-$arch"
}
build x86_64
build arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

(cd "$out" && sha256sum "mevo-$version-linux-x86_64" "mevo-$version-linux-arm64" >SHA256SUMS)
file "$out"/mevo-"$version"-linux-*

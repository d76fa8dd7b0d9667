#!/usr/bin/env bash
# Builds the release binaries into a directory (default: dist): mevo, fully
# static and stripped, for x86-64 and arm64, and their SHA256SUMS. The arm64
# one is cross-built with Debian's g++-aarch64-linux-gnu.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-dist}")
mkdir -p "$out"

build() {
    local arch=$1
    shift
    cmake -S . -B "build-release-$arch" -DCMAKE_BUILD_TYPE=Release -DMEVO_STATIC=ON -DMEVO_WERROR=ON -DMEVO_BUILD_TESTS=OFF "$@" >/dev/null
    cmake --build "build-release-$arch" -j"$(nproc)" --target mevo
    cmake --install "build-release-$arch" --strip --prefix "build-release-$arch/staged" --component Unspecified >/dev/null
    cp "build-release-$arch/staged/bin/mevo" "$out/mevo-linux-$arch"
}
build x86_64
build arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

(cd "$out" && sha256sum mevo-linux-x86_64 mevo-linux-arm64 >SHA256SUMS)
file "$out"/mevo-linux-*

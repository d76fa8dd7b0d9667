#!/usr/bin/env bash
# Builds the release set into a directory (default: dist): one archive per
# target, named with the version, mevo-1.0.0-linux-x86_64.tar.gz and
# mevo-1.0.0-linux-arm64.tar.gz, the source tarball mevo-1.0.0.tar.gz
# (tools/source-tarball.sh) they are built from, and SHA256SUMS over all
# three. mevo is a static PIE, stripped, so that one file runs on any Linux
# of its architecture; the arm64 one is cross-built with Debian's
# g++-aarch64-linux-gnu. Each archive holds one directory laid out as a
# prefix: bin/mevo, the manual page, the bash completion, and in
# share/doc/mevo mevo's licence, README.md, CHANGELOG.md, LICENSE.glibc, the
# notice and licence of the C library linked in, LICENSES, the SPDX
# expression of the binary (tools/static_licences.sh, which stops the
# release when the toolchain links in an object whose licence is not
# recorded), and BUILDINFO, the Debian packages and versions of the compiler
# and of the libraries linked in. The archives are reproducible: every file
# has the time of the last commit (or SOURCE_DATE_EPOCH), owner 0, a mode
# independent of the umask, in sorted order, and gzip stores no time.
set -euo pipefail
out=$(realpath -m "${1:-dist}")
cd "$(dirname "$0")/.."
mkdir -p "$out"
version=$(sed -n 's/^project(mevo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

# The Debian package that installed a file, and its version.
package_of() {
    local package
    package=$(dpkg-query -S "$(realpath "$1")" | cut -d ' ' -f 1)
    package=${package%:}
    echo "$package $(dpkg-query -W -f '${Version}' "$package")"
}

# What a build directory's binary was built with, as BUILDINFO records it:
# the compiler CMake found, and the libraries it links in.
buildinfo() {
    local build=$1 arch=$2 compiler compiler_package runtime libc
    compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake)
    compiler_package=$(package_of "$compiler")
    runtime=$(package_of "$("$compiler" -print-libgcc-file-name)")
    libc=$(package_of "$("$compiler" -print-file-name=libc.a)")
    echo "mevo $version linux-$arch, commit $(git rev-parse HEAD)"
    echo "compiler: $compiler_package"
    echo "compiler runtime, linked in: $runtime"
    echo "C library, linked in: $libc"
}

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
    local doc=$build/$name/share/doc/mevo licence
    buildinfo "$build" "$arch" >"$doc/BUILDINFO"
    licence=$(bash tools/static_licences.sh expression "$build" "$arch")
    printf '%s\n' "bin/mevo: $licence" "" \
        "mevo's own code is under MIT (LICENSE), the GNU C Library under the licences of LICENSE.glibc, GCC's runtime" \
        "under GPL-3.0-or-later WITH GCC-exception-3.1. packaging/linked-members in mevo-$version.tar.gz lists each" \
        "object of the toolchain linked in with its licence, and tools/static_licences.sh there how they were found." \
        >"$doc/LICENSES"
    # Debian's notice names the upstream version it was first written for.
    { printf '%s\n%s\n\n' "bin/mevo carries the GNU C Library in the version that BUILDINFO names; Debian's notice for it" \
             "(whose first line names an older version) and the GNU LGPL 2.1 follow."
      cat "/usr/share/doc/$libc/copyright" /usr/share/common-licenses/LGPL-2.1; } >"$doc/LICENSE.glibc"
    cp README.md CHANGELOG.md "$doc"
    tar --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
        --mode=u=rwX,go=rX -C "$build" -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
}
archive x86_64 libc6-dev
archive arm64 libc6-dev-arm64-cross -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
bash tools/source-tarball.sh "$out" >/dev/null

(cd "$out" && sha256sum "mevo-$version-linux-x86_64.tar.gz" "mevo-$version-linux-arm64.tar.gz" "mevo-$version.tar.gz" \
    >SHA256SUMS)
ls "$out"/mevo-"$version"-linux-*.tar.gz "$out/mevo-$version.tar.gz"

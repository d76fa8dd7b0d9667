#!/usr/bin/env bash
# Checks what `cmake --install` and `cpack -G DEB` make of a build directory.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/mevo share/man/man1/mevo.1 share/bash-completion/completions/mevo; do
    [[ -f $scratch/prefix/$file ]] || fail "cmake --install did not install $file"
done
echo "ok   cmake --install"

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/mevo_*_amd64.deb)
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/mevo ./usr/share/man/man1/mevo.1.gz ./usr/share/bash-completion/completions/mevo; do
    grep -q " $file\$" <<<"$contents" || fail "the package lacks $file"
done
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == mevo ]] || fail "Package is $(field Package)"
[[ $(field Version) =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "Version is $(field Version)"
[[ $(field Maintainer) == *@* ]] || fail "Maintainer is $(field Maintainer)"
[[ $(field Depends) == *libc6* ]] || fail "Depends is $(field Depends)"
[[ $(field Section) == admin ]] || fail "Section is $(field Section)"
[[ -n $(field Description) ]] || fail "no Description"
dpkg-deb -x "$deb" "$scratch/unpacked"
gzip -t "$scratch/unpacked/usr/share/man/man1/mevo.1.gz" || fail "the manual page is not gzip"
echo "ok   $(basename "$deb"): $(field Depends)"

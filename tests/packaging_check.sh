#!/usr/bin/env bash
# Checks what `cmake --install`, `cpack -G DEB` and `cpack -G RPM` make of a
# build directory: the files, the metadata, and lintian's verdict.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/mevo share/man/man1/mevo.1 share/bash-completion/completions/mevo share/doc/mevo/copyright \
            share/doc/mevo/changelog; do
    [[ -f $scratch/prefix/$file ]] || fail "cmake --install did not install $file"
done
echo "ok   cmake --install"

(cd "$build" && cpack -G "DEB;RPM" -B "$scratch/package" >/dev/null)
shipped=(/usr/bin/mevo /usr/share/man/man1/mevo.1.gz /usr/share/bash-completion/completions/mevo
         /usr/share/doc/mevo/copyright /usr/share/doc/mevo/changelog.gz)

deb=$(ls "$scratch"/package/mevo_*_amd64.deb)
contents=$(dpkg-deb -c "$deb")
for file in "${shipped[@]}"; do
    grep -q " \.$file\$" <<<"$contents" || fail "the .deb lacks $file"
done
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == mevo ]] || fail "Package is $(field Package)"
[[ $(field Version) =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "Version is $(field Version)"
[[ $(field Maintainer) == *@* ]] || fail "Maintainer is $(field Maintainer)"
[[ $(field Depends) == *libc6* ]] || fail "Depends is $(field Depends)"
[[ $(field Section) == admin ]] || fail "Section is $(field Section)"
[[ -n $(field Description) ]] || fail "no Description"
dpkg-deb -x "$deb" "$scratch/unpacked"
for file in usr/share/man/man1/mevo.1.gz usr/share/doc/mevo/changelog.gz; do
    gzip -t "$scratch/unpacked/$file" || fail "$file is not gzip"
done
echo "ok   $(basename "$deb"): $(field Depends)"

# Errors, warnings and informational tags alike; what is overridden says why.
tags=$(lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" 2>&1 |
       grep -v 'running with root privileges' || true)
[[ -z $tags ]] || fail "lintian: $tags"
echo "ok   lintian --pedantic --display-info"

rpm=$(ls "$scratch"/package/mevo-*.x86_64.rpm)
files=$(rpm -qlp "$rpm")
for file in "${shipped[@]}"; do
    grep -qx "$file" <<<"$files" || fail "the .rpm lacks $file"
done
info=$(rpm -qip "$rpm")
for expected in "Name        : mevo" "License     : MIT" "Architecture: x86_64"; do
    grep -qF "$expected" <<<"$info" || fail "the .rpm's header lacks '$expected'"
done
[[ $(rpm -qp --requires "$rpm") == *libc.so.6* ]] || fail "the .rpm does not require the C library"
echo "ok   $(basename "$rpm")"

#!/usr/bin/env bash
# Checks the packages as a distribution's reviewer would: what
# `cmake --install` installs from a build directory; the Debian source and
# binary packages from debian/ (dpkg-buildpackage, lintian --pedantic); the
# RPM from packaging/mevo.spec (tools/rpm.sh, rpmlint); and that two builds
# of the last commit, in different directories, give the same bytes.
set -euo pipefail
build=$1
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
version=$(sed -n 's/^project(mevo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/mevo share/man/man1/mevo.1 share/bash-completion/completions/mevo share/doc/mevo/LICENSE; do
    [[ -f $scratch/prefix/$file ]] || fail "cmake --install did not install $file"
done
echo "ok   cmake --install"

# The source tarball of the last commit as Debian's tools expect it, unpacked
# with debian/ added, and the source and binary packages built from it.
debian_build() {
    local where=$1
    mkdir -p "$where"
    bash tools/source-tarball.sh "$where" >/dev/null
    mv "$where/mevo-$version.tar.gz" "$where/mevo_$version.orig.tar.gz"
    tar -xzf "$where/mevo_$version.orig.tar.gz" -C "$where"
    git archive HEAD debian | tar -x -C "$where/mevo-$version"
    (cd "$where/mevo-$version" && dpkg-buildpackage -us -uc -j8 >"$where/build.log" 2>&1) ||
        { tail -n 40 "$where/build.log"; fail "dpkg-buildpackage in $where"; }
}
debian_build "$scratch/debian-a"
debian_build "$scratch/debian-b/elsewhere"
changes=$(ls "$scratch"/debian-a/mevo_*_"$arch".changes)
deb=$(ls "$scratch"/debian-a/mevo_*_"$arch".deb)
[[ -f $(ls "$scratch"/debian-a/mevo-dbgsym_*_"$arch".deb) ]] || fail "no dbgsym package"
grep -q '^[[] *PASSED *[]]' "$scratch/debian-a/build.log" || fail "the package build ran no unit tests"
echo "ok   dpkg-buildpackage: source, $(basename "$deb"), its dbgsym; the unit tests ran"

contents=$(dpkg-deb -c "$deb")
for file in /usr/bin/mevo /usr/share/man/man1/mevo.1.gz /usr/share/bash-completion/completions/mevo \
            /usr/share/doc/mevo/copyright /usr/share/doc/mevo/changelog.Debian.gz; do
    grep -q " \.$file\$" <<<"$contents" || fail "the .deb lacks $file"
done
depends=$(dpkg-deb -f "$deb" Depends)
# The C++ runtime as the system has it, so that its security updates reach mevo.
[[ $depends == *libstdc++6* ]] || fail "the .deb does not use the system's libstdc++: Depends is $depends"
echo "ok   $(basename "$deb"): $depends"

# Errors, warnings, informational and pedantic tags alike, on the source
# package and the binary ones; what is overridden says why.
tags=$(lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$changes" 2>&1 |
       grep -v 'running with root privileges' || true)
[[ -z $tags ]] || fail "lintian: $tags"
echo "ok   lintian --pedantic --display-info on the source and binary packages"

bash tools/rpm.sh "$scratch/rpm-a" >/dev/null 2>"$scratch/rpm-a.log" || { tail -n 40 "$scratch/rpm-a.log"; fail "rpmbuild"; }
git clone -q . "$scratch/clone"
bash "$scratch/clone/tools/rpm.sh" "$scratch/rpm-b" >/dev/null 2>&1 || fail "rpmbuild in a second clone"
rpm=$(ls "$scratch"/rpm-a/mevo-"$version"-*."$(uname -m)".rpm)
files=$(rpm -qlp "$rpm")
for file in /usr/bin/mevo /usr/share/man/man1/mevo.1.gz /usr/share/bash-completion/completions/mevo \
            /usr/share/licenses/mevo/LICENSE; do
    grep -qx "$file" <<<"$files" || fail "the .rpm lacks $file"
done
! grep -E 'lintian|changelog\.Debian|/usr/share/doc/mevo/(copyright|LICENSE)' <<<"$files" ||
    fail "the .rpm carries Debian's files or a second licence"
[[ $(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm") == *"l /usr/share/licenses/mevo/LICENSE"* ]] ||
    fail "the licence is not marked %license"
# Nothing newer than EL 8's glibc 2.28: the static binary needs none at all.
requires=$(rpm -qp --requires "$rpm")
! grep -E 'GLIBC_2\.(29|[3-9][0-9])|libstdc\+\+' <<<"$requires" || fail "the .rpm needs a newer C library: $requires"
rpm2cpio "$rpm" | (mkdir "$scratch/unpacked" && cd "$scratch/unpacked" && cpio -idm --quiet ./usr/bin/mevo)
[[ $(file "$scratch/unpacked/usr/bin/mevo") == *static-pie* ]] || fail "the .rpm's mevo is not a static PIE"
echo "ok   $(basename "$rpm"): $(tr '\n' ' ' <<<"$requires")"

rpmlint -c packaging/rpmlint.toml "$scratch"/rpm-a/*.rpm packaging/mevo.spec >"$scratch/rpmlint.log" 2>&1 ||
    { cat "$scratch/rpmlint.log"; fail "rpmlint"; }
grep -q ' 0 errors, 0 warnings' "$scratch/rpmlint.log" || { cat "$scratch/rpmlint.log"; fail "rpmlint warns"; }
echo "ok   rpmlint (its filters, in packaging/rpmlint.toml, say why)"

same() {
    local a=$1 b=$2 name
    for name in "${@:3}"; do
        cmp -s "$a/$name" "$b/$name" || fail "$name differs between two builds of the same commit"
        echo "ok   $name, built twice: $(sha256sum <"$a/$name" | cut -c1-16)"
    done
}
same "$scratch/debian-a" "$scratch/debian-b/elsewhere" \
    "mevo_$version-1_$arch.deb" "mevo-dbgsym_$version-1_$arch.deb" "mevo_$version-1.dsc"
same "$scratch/rpm-a" "$scratch/rpm-b" "$(basename "$rpm")" "mevo-$version-1.src.rpm"

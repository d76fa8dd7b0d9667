#!/usr/bin/env bash
# Checks the packages as a distribution's reviewer would: what
# `cmake --install` installs from a build directory; the Debian source and
# binary packages, built from a checkout as debian/ documents it
# (dpkg-buildpackage, blhc, lintian --pedantic), and the autopkgtests on the
# .deb's mevo; both RPMs from packaging/mevo.spec, the native one and the vendor one
# `--with static` (tools/rpm.sh, rpmlint); and that two builds of the last
# commit, in different directories, give the same bytes.
set -euo pipefail
build=$1
cd "$(dirname "$0")/.."
source tests/skip.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
version=$(sed -n 's/^project(mevo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/mevo share/man/man1/mevo.1 share/bash-completion/completions/mevo share/doc/mevo/LICENSE; do
    [[ -f $scratch/prefix/$file ]] || fail "cmake --install did not install $file"
done
[[ $("$scratch/prefix/bin/mevo" --version) == "mevo $version" ]] || fail "mevo --version does not say $version"
echo "ok   cmake --install"

# A clone of the last commit, its orig tarball beside it as the README says,
# and the source and binary packages built from the clone.
debian_build() {
    local where=$1
    mkdir -p "$where"
    git clone -q . "$where/mevo"
    bash "$where/mevo/tools/source-tarball.sh" --debian "$where" >/dev/null
    (cd "$where/mevo" && dpkg-buildpackage -us -uc -j6 >"$where/build.log" 2>&1) ||
        { tail -n 40 "$where/build.log"; fail "dpkg-buildpackage in $where"; }
}
debian_build "$scratch/debian-a"
debian_build "$scratch/debian-b/elsewhere"
changes=$(ls "$scratch"/debian-a/mevo_*_"$arch".changes)
deb=$(ls "$scratch"/debian-a/mevo_*_"$arch".deb)
[[ -f $(ls "$scratch"/debian-a/mevo-dbgsym_*_"$arch".deb) ]] || fail "no dbgsym package"
grep -q '^100% tests passed, 0 tests failed out of [1-9]' "$scratch/debian-a/build.log" ||
    fail "the package build ran no unit tests"
! grep -E 'Building CXX object tests/CMakeFiles/(e2e|crash)_tests' "$scratch/debian-a/build.log" ||
    fail "the package build compiles tests it does not run"
echo "ok   dpkg-buildpackage from a checkout: source, $(basename "$deb"), its dbgsym; the unit tests alone built and ran"
# Every compile and link line of the log carries the build flags and the
# hardening, as a reviewer's blhc sees them.
blhc --all "$scratch/debian-a/build.log" || fail "blhc on the Debian build log"
echo "ok   blhc --all on the Debian build log"

contents=$(dpkg-deb -c "$deb")
for file in /usr/bin/mevo /usr/share/man/man1/mevo.1.gz /usr/share/bash-completion/completions/mevo \
            /usr/share/doc/mevo/copyright /usr/share/doc/mevo/changelog.Debian.gz /usr/share/doc/mevo/README.md.gz; do
    grep -q " \.$file\$" <<<"$contents" || fail "the .deb lacks $file"
done
depends=$(dpkg-deb -f "$deb" Depends)
# Linked as the system links its packages, so that the C library's security
# updates reach mevo.
[[ $depends == *libc6* && $depends != *libstdc++* && $depends != *libgcc-s* ]] ||
    fail "the .deb does not depend on the system's C library alone: Depends is $depends"
echo "ok   $(basename "$deb"): $depends"

# Errors, warnings, informational and pedantic tags alike, on the source
# package and the binary ones; what is overridden says why.
tags=$(lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$changes" 2>&1 |
       grep -v 'running with root privileges' || true)
[[ -z $tags ]] || fail "lintian: $tags"
echo "ok   lintian --pedantic --display-info on the source and binary packages"

# The autopkgtest, on the .deb's mevo, where a tmpfs stands in for /etc in a
# private mount namespace.
# Without the rights for it, the rest still runs, and the whole is skipped.
dpkg-deb -x "$deb" "$scratch/deb-files"
# mevo needs the C library alone: no C++ runtime to load at every start.
needed=$(readelf -d "$scratch/deb-files/usr/bin/mevo" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[[ $needed == "libc.so.6 " ]] || fail "the .deb's mevo needs more than the C library: $needed"
[[ $("$scratch/deb-files/usr/bin/mevo" --version) == "mevo $version" ]] ||
    fail "the .deb's mevo does not say $version, the version of CMakeLists.txt"
echo "ok   the .deb's mevo needs $needed alone"
skipped=
if unshare --mount true 2>/dev/null; then
    status=0
    unshare --mount sh -c 'mount -t tmpfs tmpfs /etc && PATH="$0:$PATH" exec sh debian/tests/save' \
        "$scratch/deb-files/usr/bin" >"$scratch/autopkgtest.log" 2>&1 || status=$?
    case $status in
        0) echo "ok   debian/tests/save on the .deb's mevo: $(tail -n 1 "$scratch/autopkgtest.log")" ;;
        77) skipped=$(cat "$scratch/autopkgtest.log") ;;
        *) cat "$scratch/autopkgtest.log"; fail "debian/tests/save on the .deb's mevo" ;;
    esac
    # The end-to-end suite, against the .deb's mevo in place of /usr/bin/mevo.
    status=0
    MEVO_E2E_BINARY=$scratch/deb-files/usr/bin/mevo sh debian/tests/e2e >"$scratch/autopkgtest-e2e.log" 2>&1 ||
        status=$?
    case $status in
        0) echo "ok   debian/tests/e2e on the .deb's mevo: $(grep 'tests passed' "$scratch/autopkgtest-e2e.log")" ;;
        77) skipped="debian/tests/e2e: $(tail -n 1 "$scratch/autopkgtest-e2e.log")" ;;
        *) tail -n 60 "$scratch/autopkgtest-e2e.log"; fail "debian/tests/e2e on the .deb's mevo" ;;
    esac
else
    skipped="debian/tests/save and debian/tests/e2e need root for a private mount namespace"
fi
[[ -z $skipped || ${CI:-} != true ]] || skip "$skipped"

# The RPMs of one variant built twice, from two clones.
rpm_build() {
    local variant=$1
    shift
    bash tools/rpm.sh "$scratch/rpm-$variant-a" "$@" >/dev/null 2>"$scratch/rpm-$variant-a.log" ||
        { tail -n 40 "$scratch/rpm-$variant-a.log"; fail "rpmbuild $*"; }
    git clone -q . "$scratch/clone-$variant"
    bash "$scratch/clone-$variant/tools/rpm.sh" "$scratch/rpm-$variant-b" "$@" >/dev/null 2>&1 ||
        fail "rpmbuild $* in a second clone"
    for package in mevo mevo-debuginfo mevo-debugsource; do
        [[ -f $scratch/rpm-$variant-a/$package-$version-1.$(uname -m).rpm ]] || fail "rpmbuild $* made no $package"
    done
}
rpm_files() {
    local rpm=$1
    shift
    local files file
    files=$(rpm -qlp "$rpm")
    for file in /usr/bin/mevo /usr/share/man/man1/mevo.1.gz /usr/share/bash-completion/completions/mevo \
                /usr/share/licenses/mevo/LICENSE /usr/share/doc/mevo/README.md "$@"; do
        grep -qx "$file" <<<"$files" || fail "$rpm lacks $file"
    done
    ! grep -E 'lintian|changelog\.Debian|/usr/share/doc/mevo/(copyright|LICENSE)' <<<"$files" ||
        fail "$rpm carries Debian's files or a second licence"
    [[ $(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm") == *"l /usr/share/licenses/mevo/LICENSE"* ]] ||
        fail "the licence is not marked %license in $rpm"
}
unpacked_mevo() {
    rm -rf "$scratch/unpacked"
    mkdir "$scratch/unpacked"
    rpm2cpio "$1" | (cd "$scratch/unpacked" && cpio -idm --quiet ./usr/bin/mevo)
    file "$scratch/unpacked/usr/bin/mevo"
}

rpm_build native
rpm=$scratch/rpm-native-a/mevo-$version-1.$(uname -m).rpm
rpm_files "$rpm"
requires=$(rpm -qp --requires "$rpm")
grep -q '^libc\.so\.6' <<<"$requires" || fail "the native .rpm does not use the system's C library: $requires"
[[ $(unpacked_mevo "$rpm") == *"dynamically linked"* ]] || fail "the native .rpm's mevo is not linked dynamically"
[[ $("$scratch/unpacked/usr/bin/mevo" --version) == "mevo $version" ]] ||
    fail "the native .rpm's mevo does not say $version, the version of CMakeLists.txt"
echo "ok   $(basename "$rpm"), native, and its debuginfo and debugsource"

rpm_build static --with static
rpm=$scratch/rpm-static-a/mevo-$version-1.$(uname -m).rpm
rpm_files "$rpm" /usr/share/licenses/mevo/LICENSE.glibc
[[ $(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm") == *"l /usr/share/licenses/mevo/LICENSE.glibc"* ]] ||
    fail "the C library's licence is not marked %license"
# Nothing of the C library needed, so the package installs on EL 8's glibc
# 2.28 as on the newest; the one it carries, said.
requires=$(rpm -qp --requires "$rpm")
! grep -E '^lib|GLIBC_' <<<"$requires" || fail "the static .rpm needs a shared library: $requires"
[[ $(unpacked_mevo "$rpm") == *static-pie* ]] || fail "the static .rpm's mevo is not a static PIE"
glibc=$(dpkg-query -W -f '${Version}' libc6-dev)
rpm -qp --provides "$rpm" | grep -qxF "bundled(glibc) = $glibc" || fail "the static .rpm does not provide bundled(glibc) = $glibc"
echo "ok   $(basename "$rpm") --with static: a static PIE, bundled(glibc) = $glibc, its licence (checked by its build)"

for variant in native static; do
    rpmlint -c packaging/rpmlint.toml "$scratch/rpm-$variant-a"/*.rpm packaging/mevo.spec >"$scratch/rpmlint.log" 2>&1 ||
        { cat "$scratch/rpmlint.log"; fail "rpmlint on the $variant RPMs"; }
    grep -q ' 0 errors, 0 warnings' "$scratch/rpmlint.log" || { cat "$scratch/rpmlint.log"; fail "rpmlint warns on the $variant RPMs"; }
done
echo "ok   rpmlint on both (its filters, in packaging/rpmlint.toml, say why)"

same() {
    local a=$1 b=$2 name
    for name in "${@:3}"; do
        cmp -s "$a/$name" "$b/$name" || fail "$name differs between two builds of the same commit"
        echo "ok   $name, built twice: $(sha256sum <"$a/$name" | cut -c1-16)"
    done
}
same "$scratch/debian-a" "$scratch/debian-b/elsewhere" \
    "mevo_$version-1_$arch.deb" "mevo-dbgsym_$version-1_$arch.deb" "mevo_$version-1.dsc"
for variant in native static; do
    same "$scratch/rpm-$variant-a" "$scratch/rpm-$variant-b" "mevo-$version-1.$(uname -m).rpm" \
        "mevo-debuginfo-$version-1.$(uname -m).rpm" "mevo-debugsource-$version-1.$(uname -m).rpm" "mevo-$version-1.src.rpm"
done
[[ -z $skipped ]] || skip "$skipped"

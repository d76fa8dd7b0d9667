#!/usr/bin/env bash
# Writes the source tarball of the last commit, mevo-VERSION.tar.gz, into a
# directory (default: dist). Its bytes depend on the commit alone: git
# archive gives every file the commit's time, and its gzip stores no time.
# debian/ stays out, as distributions expect of an upstream tarball: Debian's
# source package brings its own. With --debian it is named as Debian's tools
# look for it beside the source tree: `bash tools/source-tarball.sh --debian ..`
# writes ../mevo_VERSION.orig.tar.gz, after which `dpkg-source -b .` and
# `dpkg-buildpackage` build the source package from the checkout.
set -euo pipefail
name_format=upstream
if [[ ${1:-} == --debian ]]; then
    name_format=debian
    shift
fi
out=$(realpath -m "${1:-dist}")
cd "$(dirname "$0")/.."
mkdir -p "$out"
version=$(sed -n 's/^project(mevo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
case $name_format in
    upstream) tarball=$out/mevo-$version.tar.gz ;;
    debian) tarball=$out/mevo_$version.orig.tar.gz ;;
esac
git archive --format=tar.gz --prefix="mevo-$version/" -o "$tarball" HEAD -- . ':(exclude)debian'
echo "$tarball"

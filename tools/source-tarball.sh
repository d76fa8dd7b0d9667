#!/usr/bin/env bash
# Writes the source tarball of the last commit, mevo-VERSION.tar.gz, into a
# directory (default: dist). Its bytes depend on the commit alone: git
# archive gives every file the commit's time, and its gzip stores no time.
# debian/ stays out, as distributions expect of an upstream tarball: Debian's
# source package brings its own.
set -euo pipefail
out=$(realpath -m "${1:-dist}")
cd "$(dirname "$0")/.."
mkdir -p "$out"
version=$(sed -n 's/^project(mevo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
git archive --format=tar.gz --prefix="mevo-$version/" -o "$out/mevo-$version.tar.gz" HEAD -- . ':(exclude)debian'
echo "$out/mevo-$version.tar.gz"

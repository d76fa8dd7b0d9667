#!/usr/bin/env bash
# Builds the source tarball of the last commit and, from it and
# packaging/mevo.spec, the binary and source RPMs into a directory (default:
# dist), as rpmbuild -ba does on an RPM distribution. On Debian (rpm's
# database there knows none of the build dependencies, which come from
# apt-get) the dependency check is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-dist}")
mkdir -p "$out"
version=$(sed -n 's/^project(mevo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
topdir=$(mktemp -d)
trap 'rm -rf "$topdir"' EXIT
mkdir -p "$topdir/SOURCES"
bash tools/source-tarball.sh "$topdir/SOURCES"

nodeps=()
[[ -s /var/lib/dpkg/status ]] && nodeps=(--nodeps)
rpmbuild -ba "${nodeps[@]}" --define "_topdir $topdir" --define "_smp_ncpus_max 8" packaging/mevo.spec
cp "$topdir"/RPMS/*/mevo-*"$version"-*.rpm "$topdir"/SRPMS/mevo-"$version"-*.src.rpm "$out"
ls "$out"/mevo-*"$version"-*.rpm

#!/usr/bin/env bash
# Installs the Debian (or Ubuntu) packages that one use of the project needs,
# skipping those already there:
#   tool   building mevo
#   tests  building mevo and running every test of `ctest`
#   ci     everything .ci/run does: sanitizers, fuzzing, packages, release,
#          ansible-test sanity
set -euo pipefail

tool=(cmake make g++)
tests=("${tool[@]}" libgtest-dev libgmock-dev mandoc man-db e2fsprogs xfsprogs btrfs-progs squashfs-tools
       libfuse3-dev pkg-config mount tmux ansible-core strace)
ci=("${tests[@]}" libbenchmark-dev clang libclang-rt-14-dev clang-format clang-tidy build-essential dpkg-dev debhelper
    blhc file lintian rpm elfutils rpmlint g++-aarch64-linux-gnu qemu-user git python3-venv pylint yamllint pycodestyle
    python3-voluptuous)

case ${1:-} in
    tool) wanted=("${tool[@]}") ;;
    tests) wanted=("${tests[@]}") ;;
    ci) wanted=("${ci[@]}") ;;
    *) echo "usage: $0 tool|tests|ci" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
((${#missing[@]})) || exit 0

as_root=()
if (($(id -u) != 0)); then
    command -v sudo >/dev/null || { echo "$0: run as root, or install sudo, to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
fi
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# ansible-test sanity on the Ansible collection, offline. ansible-test wants
# the collection at ansible_collections/NAMESPACE/NAME/ and fills one virtual
# environment for each test from PyPI; here the collection is copied into
# that layout and the environments are made from Debian's packages (see
# tools/packages.sh) before ansible-test looks for them. Then the module's
# syntax is checked for the oldest Python it declares, 3.6: with a Python 3.6
# interpreter where there is one, otherwise (Debian has none) by parsing it
# with feature_version=(3, 6).
# Argument: the work directory, emptied first (default build/ansible-sanity).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
work=$(realpath -m "${1:-build/ansible-sanity}")
collection=$work/ansible_collections/mevo/mevo
rm -rf "$work"
mkdir -p "$collection"
cp -a ansible/. "$collection/"
# A repository of its own: ansible-test lists the files of the nearest one,
# and in the enclosing one (this one) build/ is ignored.
git init -q "$collection"

# Python 3.6 is not Debian's: look for it on the caller's PATH and among
# pyenv's versions.
caller_path=$PATH
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
find_python() {
    local candidate
    for candidate in $(PATH=$caller_path command -v "python$1") "$pyenv_root"/versions/"$1".*/bin/"python$1"; do
        if [[ -x $candidate ]] && "$candidate" -c '' 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
}

# ansible-test keeps its environments under ~/.ansible/test. Debian's Python
# is the one that has Debian's packages, so no other may come first.
export HOME=$work/home
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
/usr/bin/python3 "$source/tools/ansible_sanity_venvs.py" "$version" "/usr/bin/python$version"

cd "$collection"
echo "== ansible-test sanity, Python $version"
ansible-test sanity --color no --python "$version"

oldest=3.6
interpreter=$(find_python "$oldest")
if [[ -n $interpreter ]]; then
    echo "== ansible-test sanity --test compile, Python $oldest ($interpreter)"
    ansible-test sanity --color no --test compile --python "$oldest" --python-interpreter "$interpreter"
else
    echo "== the syntax of Python $oldest, by ast.parse (no interpreter for $oldest)"
    find plugins -name '*.py' -print0 | xargs -0 /usr/bin/python3 -c '
import ast, sys
for path in sys.argv[2:]:
    with open(path, encoding="utf-8") as source:
        ast.parse(source.read(), path, feature_version=tuple(map(int, sys.argv[1].split("."))))
' "$oldest"
fi

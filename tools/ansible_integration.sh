#!/usr/bin/env bash
# ansible-test integration on the Ansible collection, offline, on this
# machine as root: its targets run real tasks against localhost with the mevo
# given (default build/mevo) first on PATH. They write /etc/mevo, so they run
# in a private mount namespace whose /etc is a scratch copy of the real one,
# which stays untouched. ansible-test wants the collection at
# ansible_collections/NAMESPACE/NAME/, where it is copied.
# Arguments: the mevo binary, and the work directory, emptied first (default
# build/ansible-integration).
set -euo pipefail
cd "$(dirname "$0")/.."
mevo=$(realpath "${1:-build/mevo}")
work=$(realpath -m "${2:-build/ansible-integration}")
collection=$work/ansible_collections/mevo/mevo
rm -rf "$work"
mkdir -p "$collection" "$work/bin" "$work/etc"
cp -a ansible/. "$collection/"
# A repository of its own: ansible-test lists the files of the nearest one,
# and in the enclosing one (this one) build/ is ignored.
git init -q "$collection"
cp "$mevo" "$work/bin/mevo"
cp -a /etc/. "$work/etc/"
rm -rf "$work/etc/mevo"

export HOME=$work/home PATH=$work/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd "$collection"
unshare --mount --propagation private sh -c 'mount --bind "$0/etc" /etc &&
    exec ansible-test integration --color no --local --allow-destructive --python-interpreter /usr/bin/python3' "$work"

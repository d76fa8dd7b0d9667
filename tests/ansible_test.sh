#!/usr/bin/env bash
# The Ansible module, against the real mevo and a real ansible-playbook, in a
# private mount namespace whose /etc is a temporary copy of the real one.
# Arguments: the source directory and the mevo binary.
set -u
# shellcheck source=tests/skip.sh
source "$(dirname "$0")/skip.sh"
[[ $(id -u) == 0 ]] || skip "needs root for a private mount namespace"
command -v ansible-playbook >/dev/null || skip "needs ansible-playbook (Debian's ansible-core)"
command -v strace >/dev/null || skip "needs strace, which makes mevo's flushes fail"
exec unshare --mount --propagation private /usr/bin/python3 "$1/tests/ansible_test.py" "$1" "$2"

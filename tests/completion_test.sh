#!/usr/bin/env bash
# The bash completion, sourced with prepared words against a temporary file.
set -u
completion=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=/dev/null
source "$completion"
_mevo_config_file=$scratch/mevo.conf

failures=0
expect() {
    local description=$1 expected=$2
    shift 2
    # The line as typed, and its words as bash splits them: at "=" too.
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    local words=() word
    for word in "$@"; do
        while [[ $word == *=* ]]; do
            [[ -n ${word%%=*} ]] && words+=("${word%%=*}")
            words+=("=")
            word=${word#*=}
        done
        words+=("$word")
    done
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _mevo
    local actual="${COMPREPLY[*]}"
    if [[ $actual != "$expected" ]]; then
        printf 'FAIL %s: expected [%s], got [%s]\n' "$description" "$expected" "$actual"
        failures=$((failures + 1))
    else
        printf 'ok   %s\n' "$description"
    fi
}

expect "command word" "config" mevo ""
expect "command word prefix" "config" mevo co
expect "the option for a dash" "--version" mevo -
expect "nothing after the option" "" mevo --version ""
expect "no keys without a file" "" mevo config ""

printf '# type=old\n type = v2board\r\nserver_type=v2ray\nbroken\n\n=x\nnode_id=1\ntype=again' >"$_mevo_config_file"
expect "keys of the file" "node_id= server_type= type=" mevo config ""
expect "keys by prefix" "server_type=" mevo config a=1 se
expect "nothing while typing a value" "" mevo config type=v
expect "nothing for a value that looks like a key" "" mevo config type=s
expect "nothing right after the =" "" mevo config type=
expect "nothing for another command" "" mevo show ""

chmod 000 "$_mevo_config_file"
if [[ ! -r $_mevo_config_file ]]; then
    expect "no keys from an unreadable file" "" mevo config ""
fi

((failures == 0)) && echo "completion: all passed"
exit $((failures > 0))

#!/usr/bin/env bash
# The bash completion as a person meets it: an interactive bash in a real
# pseudo-terminal (tmux), keys typed, Tab pressed, the screen read back.
set -u
completion=$1
# shellcheck source=tests/skip.sh
source "$(dirname "$0")/skip.sh"
command -v tmux >/dev/null || skip "needs tmux"
scratch=$(mktemp -d)
socket=$scratch/tmux
trap 'tmux -S "$socket" kill-server 2>/dev/null; rm -rf "$scratch"' EXIT
printf '# type=old\ntype = v2board\nserver_type=v2ray\nnode_id=1\n' >"$scratch/mevo.conf"

# tmux runs the session's command with its default shell, which is the
# account's login shell unless it is told otherwise; that may be nologin. Its
# own configuration names bash, and keeps the user's out.
printf 'set-option -g default-shell %s\n' "$(command -v bash)" >"$scratch/tmux.conf"
tmux -S "$socket" -f "$scratch/tmux.conf" new-session -d -x 120 -y 10 \
    "env -i HOME=$scratch TERM=screen PS1='$ ' bash --norc --noprofile -i"
# Keys typed before bash has drawn its prompt may be lost on a busy machine.
for _ in $(seq 300); do
    tmux -S "$socket" capture-pane -p | grep -q '^\$' && break
    sleep 0.1
done
tmux -S "$socket" send-keys "source $completion; _mevo_config_file=$scratch/mevo.conf; clear" Enter

failures=0
# Types keys, presses Tab twice, types "|" (so that a space that completion
# added shows), and expects the line to read line then.
expect() {
    local description=$1 typed=$2 line="$3|" screen=""
    tmux -S "$socket" send-keys C-u "$typed" Tab Tab "|"
    for _ in $(seq 300); do
        sleep 0.1
        screen=$(tmux -S "$socket" capture-pane -p | grep '^\$ ' | tail -n 1)
        [[ $screen == "\$ $line" ]] && break
    done
    if [[ $screen == "\$ $line" ]]; then
        printf 'ok   %s\n' "$description"
    else
        printf 'FAIL %s: expected [$ %s], got [%s]\n' "$description" "$line" "$screen"
        failures=$((failures + 1))
    fi
    tmux -S "$socket" send-keys C-u C-l
}

expect "command word" "mevo co" "mevo config "
expect "a key at the start of a word" "mevo config se" "mevo config server_type="
expect "no key for a value" "mevo config type=s" "mevo config type=s"
expect "nothing right after the =" "mevo config type=" "mevo config type="
expect "keys after a setting" "mevo config a=1 no" "mevo config a=1 node_id="

((failures == 0)) && echo "completion in a terminal: all passed"
exit $((failures > 0))

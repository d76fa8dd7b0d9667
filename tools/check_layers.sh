#!/usr/bin/env bash
# The layers of mevo's code, each a folder with one rule: a file may include
# the headers of its own layer and of the layers below it, never one above
# it, nor anything outside them (tests/, bench/):
#   util/base/                   the basic types (Expected, Error, String, ...)
#   util/system/                 the system layer: one wrapper per system call,
#                                descriptors, signals, the process, writing
#   util/save/, util/file.*      the save: the walk, the target, the lock, the
#                                old text, the strategies of a replacement
#   util/config/                 the configuration: its path, parsing, rewrite
#   main.cpp, command_config.*   the front end
# Checks the files git tracks, from the top of the checkout; prints each
# include that breaks its file's rule and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The rank of a path's layer, or nothing for a path of none.
layer() {
    case $1 in
    util/base/*) echo 1 ;;
    util/system/*) echo 2 ;;
    util/save/* | util/file.h | util/file.cpp) echo 3 ;;
    util/config/*) echo 4 ;;
    main.cpp | command_config.h | command_config.cpp) echo 5 ;;
    esac
}

broken=0
while IFS= read -r file; do
    rank=$(layer "$file")
    [[ -n $rank ]] || continue
    while IFS=: read -r line included; do
        included_rank=$(layer "$included")
        if [[ -z $included_rank || $included_rank -gt $rank ]]; then
            echo "$file:$line: includes $included, which its layer may not"
            broken=1
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done < <(git ls-files -- '*.h' '*.cpp')
exit "$broken"

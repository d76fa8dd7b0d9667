#!/usr/bin/env bash
# Times `mevo config kMID=new` against the least an atomic rewrite must do
# (bench/bound_rewrite.cpp, built here, from a mapping and from a read into
# memory), cp, sed -i, an awk rewrite, a Python script and, where installed,
# the INI editor crudini, on generated files of 20 to 10,000,000 lines, and
# prints a table of medians, ratios and peak memory. Runs as root in a
# private mount namespace: /etc/mevo is a tmpfs there (or, with --disk, a
# directory on the repository's file system), and the machine's /etc is
# never written.
#
#   bench/compare.sh [--disk] [--runs N] [--sizes "20 100000 1000000 10000000"]
#   bench/compare.sh --pairs N    # only the 20-line saves, N pairs against /bin/true
#
# MEVO names the binary to measure (default: build/mevo); MEVO_ALSO adds
# other builds beside it, as space-separated NAME=PATH (e.g. an older
# commit's binary), each a row of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MEVO=${MEVO:-$root/build/mevo}
export MEVO_BENCH_ROOT=$root
bound_dir=$(mktemp -d)
trap 'rm -rf "$bound_dir"' EXIT
export BOUND=$bound_dir/bound_rewrite
c++ -std=c++20 -O2 -static-libstdc++ -static-libgcc -o "$BOUND" "$root/bench/bound_rewrite.cpp"
export SAVE_CALLS=$bound_dir/save_calls
c++ -std=c++20 -O2 -static-libstdc++ -static-libgcc -o "$SAVE_CALLS" "$root/bench/save_calls.cpp"
unshare --mount --propagation private python3 "$root/bench/compare.py" "$@"

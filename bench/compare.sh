#!/usr/bin/env bash
# Times `mevo config kMID=new` against cp, sed -i, an awk rewrite, a Python
# script and, where installed, the INI editor crudini, on generated files of
# 20 to 10,000,000 lines, and prints a table of medians, ratios and peak
# memory. Runs as root in a private mount namespace: /etc/mevo is a tmpfs
# there (or, with --disk, a directory on the repository's file system), and
# the machine's /etc is never written.
#
#   bench/compare.sh [--disk] [--runs N] [--sizes "20 100000 1000000 10000000"]
#
# MEVO names the binary to measure (default: build/mevo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MEVO=${MEVO:-$root/build/mevo}
export MEVO_BENCH_ROOT=$root
exec unshare --mount --propagation private python3 "$root/bench/compare.py" "$@"

#!/usr/bin/env bash
# Puts each end-to-end test of tests/e2e_<guarantee>[_<means>]_test.cpp in the
# suite of its guarantee: TEST_F(EndToEnd, X) becomes TEST_F(<Guarantee>, X).
# Safe to run again, on tests added later.
set -euo pipefail
cd "$(dirname "$0")/.."
for file in tests/e2e_*_test.cpp; do
    guarantee=$(basename "$file" _test.cpp)
    guarantee=${guarantee#e2e_}
    guarantee=${guarantee%%_*}
    sed -i "s/^TEST_F(EndToEnd, /TEST_F(${guarantee^}, /" "$file"
done

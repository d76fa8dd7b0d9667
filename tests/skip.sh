# Sourced by the shell tests: skip REASON reports the test as skipped (exit
# 77, which ctest counts as skipped), or as failed where CI=true, so that a
# CI run never passes without it.
skip() {
    if [[ ${CI:-} == true ]]; then
        echo "FAIL: cannot run under CI=true: $*"
        exit 1
    fi
    echo "SKIPPED: $*"
    exit 77
}

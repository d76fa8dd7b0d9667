#!/usr/bin/env bash
# The manual page as man shows it, in the C locale (ASCII) and in UTF-8:
# no troff warning, no line over 80 columns, and each Chinese message there
# in a form that the locale can show (its characters, or their code points).
set -u
page=$1
# shellcheck source=tests/skip.sh
source "$(dirname "$0")/skip.sh"
command -v man >/dev/null && command -v nroff >/dev/null || skip "needs man-db and groff"
failures=0
check() {
    if eval "$2"; then
        printf 'ok   %s\n' "$1"
    else
        printf 'FAIL %s\n' "$1"
        failures=$((failures + 1))
    fi
}

long=$(awk 'length > 80' "$page")
check "no source line over 80 bytes" '[[ -z $long ]] || { echo "$long"; false; }'
for locale in C C.UTF-8; do
    warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)
    text=$(LC_ALL=$locale MANWIDTH=80 man -l "$page" 2>/dev/null)
    check "$locale: no troff warning" '[[ -z $warnings ]] || { echo "$warnings"; false; }'
    width=$(LC_ALL=$locale wc -L <<<"$text")
    check "$locale: at most 80 columns (widest: $width)" '((width <= 80))'
    if [[ $locale == C ]]; then
        read='<U+8BFB><U+53D6><U+914D><U+7F6E><U+6587><U+4EF6><U+5931><U+8D25>: error'
        save='<U+4FDD><U+5B58><U+914D><U+7F6E><U+6587><U+4EF6><U+5931><U+8D25>: error'
        folder='<U+521B><U+5EFA><U+6587><U+4EF6><U+5939>'
    else
        read='读取配置文件失败: error' save='保存配置文件失败: error' folder='创建文件夹'
    fi
    for message in "$read" "$save" "$folder"; do
        check "$locale: shows $message" 'grep -qF -- "$message" <<<"$text"'
    done
done
((failures == 0)) && echo "manual page: all passed"
exit $((failures > 0))

#!/usr/bin/env bash
# Checks the C and C++ files git tracks under the given paths (all of them
# by default) against .clang-format and .clang-tidy, and fails on any
# difference or finding, counting the findings by check:
#
#   cmake -S . -B build -DMEVO_BUILD_TESTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
#   bash tools/style_check.sh build tests/
#
# clang-tidy reads how each file is compiled from the build directory's
# compile_commands.json, so it checks the .cpp and .c files that build
# compiles, and the headers among the given files through them.
set -euo pipefail
build=${1:?usage: tools/style_check.sh BUILD-DIRECTORY [PATH...]}
shift
cd "$(dirname "$0")/.."
[[ -f $build/compile_commands.json ]] ||
    { echo "no $build/compile_commands.json: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON"; exit 1; }
mapfile -t files < <(git ls-files -- "${@:-.}" | grep -E '\.(c|cpp|h)$')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

echo "== clang-format"
layout=0
for file in "${files[@]}"; do
    changed=$(clang-format --style=file "$file" | diff "$file" - | grep -c '^<' || true)
    if ((changed > 0)); then
        echo "$file: $changed lines laid out otherwise"
        layout=$((layout + changed))
    fi
done
echo "$layout lines laid out otherwise than .clang-format says"
((layout == 0)) || failed=1

echo "== clang-tidy"
# clang-tidy 14 knows GCC's -std=c++23 by its older name only.
sed 's/-std=c++23/-std=c++2b/g' "$build/compile_commands.json" >"$scratch/compile_commands.json"
mapfile -t compiled < <(for file in "${files[@]}"; do
    [[ $file == *.h ]] || ! grep -qF "\"file\": \"$PWD/$file\"" "$scratch/compile_commands.json" || echo "$file"
done)
headers=$(printf '%s\n' "${files[@]}" | grep '\.h$' | sed 's/[.]/\\./g' | paste -sd '|' || true)
printf '%s\0' "${compiled[@]}" |
    xargs -0 -r -n1 -P "${STYLE_JOBS:-6}" clang-tidy -p "$scratch" --quiet --header-filter="/(${headers:-^$})$" \
        >"$scratch/tidy.log" 2>/dev/null || true
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$scratch/tidy.log" | sort -u || true)
[[ -z $findings ]] || echo "$findings"
echo "$(grep -c . <<<"$findings" || true) findings in ${#compiled[@]} compiled files, by check:"
grep -oE '\[[a-z0-9.-]+(,-warnings-as-errors)?\]$' <<<"$findings" | sed 's/,-warnings-as-errors//' | sort | uniq -c |
    sort -rn || true
[[ -z $findings ]] || failed=1
exit "$failed"

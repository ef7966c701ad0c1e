#!/usr/bin/env bash
# The C and C++ sources in the layout .clang-format describes, with
# clang-format 14 (Debian's clang-format-14; other versions lay some lines
# out differently).
#   scripts/format.sh --check   names each file that is not so laid out, with
#                               the lines that would change; status 1 if any
#   scripts/format.sh --apply   lays every file out so, in place
# Only files git knows are looked at (generated and third-party files are not in it).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
if [ "$mode" != --check ] && [ "$mode" != --apply ]; then
    echo "usage: scripts/format.sh --check | --apply" >&2
    exit 2
fi
format=""
for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" --version | grep -q 'version 14\.'; then
        format=$candidate
        break
    fi
done
if [ -z "$format" ]; then
    echo "skipped: clang-format 14 is not installed (Debian: apt-get install --no-install-recommends clang-format-14)" >&2
    exit 77
fi

mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
if [ "$mode" = --apply ]; then
    "$format" -i --style=file "${files[@]}"
    exit 0
fi

unformatted=0
changed=0
for f in "${files[@]}"; do
    if ! diff_out=$("$format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -); then
        unformatted=$((unformatted + 1))
        changed=$((changed + $(awk '/^[-+]/ && !/^(---|\+\+\+) /' <<<"$diff_out" | wc -l)))
        printf '%s\n' "$diff_out"
    fi
done
if [ "$unformatted" -gt 0 ]; then
    echo "$unformatted of ${#files[@]} files are not laid out as .clang-format says ($changed lines would change):" \
         "scripts/format.sh --apply lays them out" >&2
    exit 1
fi
echo "all ${#files[@]} files are laid out as .clang-format says"

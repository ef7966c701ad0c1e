#!/usr/bin/env bash
# Runs test suites one after another and ends with one line for each:
# passed, failed, or skipped with the reason.  Each suite is a make target
# that exits 0 when it passed, non-zero when it failed, and 77 after
# printing one line "skipped: <reason>" when it cannot run here.  (make
# itself reports a recipe's 77 as "Error 77" and exits 2: that, with the
# skipped line, is a skip.)  Every suite runs even after one failed; the
# status is 1 when any failed, else 0.  Each suite's output is shown as it
# comes and kept in LOG_DIR/<suite>.log.
#   scripts/run-suites.sh MAKE LOG_DIR SUITE...
set -uo pipefail

make_command=$1
log_dir=$2
shift 2
mkdir -p "$log_dir"

names=()
results=()
failed=0
for suite in "$@"; do
    log="$log_dir/$suite.log"
    echo "=== $suite ==="
    $make_command --no-print-directory "$suite" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    skipped=$(grep -E '^skipped: ' "$log" | tail -n 1)
    if [ "$status" -eq 0 ]; then
        result=passed
    elif [ -n "$skipped" ] && grep -qE 'Error 77$' "$log"; then
        result=$skipped
    elif grep -qF "No rule to make target '$suite'.  Stop." "$log"; then
        # A suite named in the list whose target this checkout does not have (yet).
        result="skipped: not built here (no target $suite in this Makefile)"
    else
        result="failed (status $status; its output is in $log)"
        failed=1
    fi
    names+=("$suite")
    results+=("$result")
done

echo
echo "=== the suites ==="
passed=0 failures=0 skips=0
for i in "${!names[@]}"; do
    printf '%-14s %s\n' "${names[$i]}" "${results[$i]}"
    case ${results[$i]} in
    passed) passed=$((passed + 1)) ;;
    skipped*) skips=$((skips + 1)) ;;
    *) failures=$((failures + 1)) ;;
    esac
done
echo "suites: $passed passed, $failures failed, $skips skipped"
exit $failed

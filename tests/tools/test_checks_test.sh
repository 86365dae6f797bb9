#!/usr/bin/env bash
# The checks of scripts/test on made-up inputs: a timed-test pattern whose test was renamed is found, and a
# GoogleTest log that ran nothing counts 0. Usage: test_checks_test.sh SOURCE_DIR
set -uo pipefail
source "$1/scripts/test-checks.sh" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {  # what got want
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1: got [$2], want [$3]"
    failures=$((failures + 1))
  fi
}

# --gtest_list_tests output, with a typed suite and a parameterized test.
cat >"$work/list" <<'EOF'
RelayLogin.
  OtherTrafficRestartsTheWaitOnce
  ChallengeFirst
BootSessionTest.
  FailedImportAsksTheNextCandidate
Codec/0.  # TypeParam = int
  RoundTrip
Table.
  Case/3  # GetParam() = 3
EOF
gtest_names <"$work/list" >"$work/names"
expect "names" "$(tr '\n' ' ' <"$work/names")" \
  "RelayLogin.OtherTrafficRestartsTheWaitOnce RelayLogin.ChallengeFirst BootSessionTest.FailedImportAsksTheNextCandidate Codec/0.RoundTrip Table.Case/3 "
expect "a renamed test is left over" \
  "$(unmatched_patterns "$work/names" 'RelayLogin.OtherTrafficRestartsTheWait' 'BootSessionTest.*' 'Codec/*.RoundTrip' \
    'Table.Case/?' 'Gone.*' | tr '\n' ' ')" \
  "RelayLogin.OtherTrafficRestartsTheWait Gone.* "
expect "every pattern matches" "$(unmatched_patterns "$work/names" 'RelayLogin.*' 'BootSessionTest.*')" ""

# Logs of a --gtest_brief=1 run: one whose filter matched nothing, one with passed and skipped tests.
printf '[==========] 0 tests from 0 test suites ran. (0 ms total)\n[  PASSED  ] 0 tests.\n' >"$work/empty.log"
cat >"$work/ran.log" <<'EOF'
[==========] 4 tests from 2 test suites ran. (12 ms total)
[  PASSED  ] 3 tests.
[  SKIPPED ] 1 test.
EOF
expect "a log that ran nothing" "$(gtest_log_count "$work/empty.log")" 0
expect "a log of passed and skipped tests" "$(gtest_log_count "$work/ran.log")" 4
expect "a log that is missing" "$(gtest_log_count "$work/none.log" 2>/dev/null)" 0

[ $failures = 0 ] && echo "scripts/test checks: all passed"
exit $((failures > 0))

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

# A fuzz stage's CTest log: one target passed, one crashed with a sanitizer's report, one timed out without a report.
cat >"$work/fuzz.log" <<'EOF2'
      Start 1282: fuzz_backup_auto
      Start 1283: fuzz_lan
 1/3 Test #1282: fuzz_backup_auto .................   Passed   21.15 sec
 2/3 Test #1283: fuzz_lan .........................***Failed    3.02 sec
INFO: Seed: 1234
==77==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011
    #0 0x55d1 in __asan_memcpy (/b/fuzz_lan+0x1)
    #1 0x55d2 in qv::sync::lan::decode_hello(std::span<unsigned char const>) /w/core/sync/lan/hello.cpp:41:7
    #2 0x55d3 in LLVMFuzzerTestOneInput /w/tests/fuzz/lan.cpp:20:3
SUMMARY: AddressSanitizer: heap-buffer-overflow /w/core/sync/lan/hello.cpp:41:7 in qv::sync::lan::decode_hello
artifact_prefix='./'; Test unit written to ./crash-0a1b
Base64: AAEC
      Start 1284: fuzz_pairing
 3/3 Test #1284: fuzz_pairing .....................***Timeout 120.01 sec
INFO: Seed: 99

67% tests passed, 2 tests failed out of 3
EOF2
expect "the failed fuzz targets" "$(fuzz_failures "$work/fuzz.log")" \
  "fuzz_lan: AddressSanitizer: heap-buffer-overflow /w/core/sync/lan/hello.cpp:41:7 in qv::sync::lan::decode_hello; at qv::sync::lan::decode_hello(std::span<unsigned char const>) /w/core/sync/lan/hello.cpp:41:7; input (base64) AAEC
fuzz_pairing: no sanitizer report"

[ $failures = 0 ] && echo "scripts/test checks: all passed"
exit $((failures > 0))

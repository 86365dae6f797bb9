# Sourced by scripts/test (and by its own test, tests/tools/test_checks_test.sh): the checks that keep a stage from
# passing with nothing run.

# The full names (Suite.Test) in the output of a GoogleTest binary's --gtest_list_tests, read on stdin.
gtest_names() {
  awk '/^[^ ]/ { suite = $1; next } /^  [^ ]/ { print suite $1 }'
}

# Each filter pattern (GoogleTest's * and ?) that matches none of the names in the file, one a line.
unmatched_patterns() {  # names_file pattern...
  local names=$1 pattern name found
  shift
  for pattern in "$@"; do
    found=0
    while IFS= read -r name; do
      # shellcheck disable=SC2053  # the pattern is matched as a glob
      if [[ $name == $pattern ]]; then
        found=1
        break
      fi
    done <"$names"
    [ $found = 1 ] || echo "$pattern"
  done
}

# How many tests a GoogleTest log says ran: those passed and those skipped.
gtest_log_count() {  # log
  sed -nE 's/^\[  (PASSED  |SKIPPED )\] ([0-9]+) tests?.*/\2/p' "$1" | awk '{n += $1} END {print n + 0}'
}

# One line for each fuzz target that failed in a CTest --output-on-failure log: its name, what the sanitizer or
# libFuzzer said of it (the SUMMARY line), the first frame of this tree's code, and the input that broke it (libFuzzer
# prints it in base64 when it is short), so that the run's closing lines alone tell what broke and how to repeat it.
fuzz_failures() {  # log
  awk '
    function flush() {
      if (name != "") print name ": " (summary != "" ? summary : "no sanitizer report") (frame != "" ? "; at " frame : "") \
        (input != "" ? "; input (base64) " input : "")
      name = ""; summary = ""; frame = ""; input = ""
    }
    function cut(text) { return length(text) > 240 ? substr(text, 1, 240) "…" : text }
    / Test +#[0-9]+: / { flush(); if ($0 ~ /\*\*\*/) { name = $4; failed = 1 } else failed = 0; next }
    /^ *Start +[0-9]+: / { flush(); failed = 0; next }
    !failed { next }
    /^SUMMARY: / && summary == "" { summary = cut(substr($0, 10)) }
    /^ +#[0-9]+ 0x[0-9a-f]+ in / && frame == "" && $0 ~ /\/(core|src|relay|tests)\// { sub(/^ +#[0-9]+ 0x[0-9a-f]+ in /, ""); frame = cut($0) }
    /^Base64: / && input == "" { input = cut(substr($0, 9)) }
    END { flush() }
  ' "$1"
}

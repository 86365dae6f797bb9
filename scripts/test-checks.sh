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

# Sourced by the suites that count their checks: `check NAME COMMAND...` runs
# COMMAND in a subshell that stops at its first failing command (which it
# would not do as the condition of an if); its output, kept in "$work/log",
# is shown only when it fails. The sourcing script sets `work` to a folder of
# its own and ends with `checks_done`.

passed=0
failed=0

check() {
  local name=$1 status
  shift
  set +e
  (
    set -e
    "$@"
  ) >"$work/log" 2>&1
  status=$?
  set -e
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    sed 's/^/    /' "$work/log"
  fi
}

# The totals, in the closing line that test runners look for; fails when any
# check failed.
checks_done() {
  echo "$passed passed, $failed failed${1:+ $1}"
  [ "$failed" = 0 ]
}

#!/usr/bin/env bash
# The bash completion of tickmint, sourced into a plain bash as
# bash-completion would load it: `complete -p` names its function, a table of
# command lines gives the words each completes to, and every option that a
# command's --help lists is offered for that command.
# With LIBRARY, the cases run with bash-completion's own functions loaded
# first, as in an interactive shell of a Debian system.
#   bash check_bash_completion.sh COMPLETION_FILE TICKMINT_PROGRAM [LIBRARY]
completion=$1
program=$2
failed=0

if [ -n "${3:-}" ]; then
  # shellcheck source=/dev/null
  . "$3" || exit 1
fi
# shellcheck source=/dev/null
. "$completion" || exit 1
set -uo pipefail
registered=$(complete -p tickmint 2>&1)
if [ "$registered" != "complete -F _tickmint tickmint" ]; then
  echo "FAILED: complete -p tickmint gives: $registered"
  failed=1
fi

# The words that completing LINE (the cursor at its end) offers, one a line,
# sorted. The line is split as bash splits it, "=" being a word of its own.
complete_line() {
  local line=$1
  line=$(sed -E 's/(--[a-z-]+)=/\1 = /g' <<<"$line")
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$1
  COMP_POINT=${#1}
  COMPREPLY=()
  # bash-completion's helpers, called outside a real completion, say so
  # on standard error; what they complete is unchanged.
  _tickmint tickmint "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u
}

expect() {
  local line=$1 want=$2 got
  got=$(complete_line "$line" | tr '\n' ' ')
  got=${got% }
  if [ "$got" != "$want" ]; then
    echo "FAILED: '$line' completes to '$got', not '$want'"
    failed=1
  fi
}

# Expects WORD among the words that LINE completes to.
expect_has() {
  local line=$1 word=$2
  if ! complete_line "$line" | grep -qxF -- "$word"; then
    echo "FAILED: '$line' does not offer '$word'"
    failed=1
  fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/ca.pem" "$scratch/cert.pem"
SCRATCH_VARIABLE_1=set

expect "tickmint " "--help --version -V -h decode fleet lease next"
expect "tickmint de" "decode"
expect "tickmint next --w" "--worker-id"
expect "tickmint next -w 6" "6 60 61 62 63"
expect "tickmint next --worker-id=6" "6 60 61 62 63"
expect "tickmint next -n " ""
expect "tickmint decode --layout 1" "1+21 1+3 10+10 12+10 16+6 19+3"
expect "tickmint decode --layout=6" "6+12 6+6"
expect "tickmint lease --wait=" "false true"
expect "tickmint lease --cacert $scratch/c" "$scratch/ca.pem $scratch/cert.pem"
expect "tickmint lease --password-env SCRATCH_VARIABLE_" "SCRATCH_VARIABLE_1"
expect "tickmint lease --ttl 10s --wor" "--worker-id --workers"
expect "tickmint lease --ttl=10s --q" "--quiet"
expect "tickmint lease --wait --m" "--max-skew --metrics-file"
expect "tickmint lease -- tickmint-no-such-com" ""
expect_has "tickmint lease -- bas" "bash"
expect_has "tickmint lease --ttl 10s -- bash $scratch/c" "$scratch/ca.pem"
expect_has "tickmint lease --quiet bas" "bash"
expect "tickmint lease --wait bash --w" ""
expect "tickmint fleet " "--help -h release status"
expect "tickmint fleet status --j" "--json"
expect "tickmint fleet status --w" "--workers"
expect "tickmint fleet release 6" "6 60 61 62 63"
expect "tickmint fleet release --t" "--timeout"
expect "tickmint lease --quiet=" "false true"
expect "tickmint fleet release --prefix 6" ""
expect "tickmint frobnicate --" ""
unset SCRATCH_VARIABLE_1

# Every option of every command's --help, offered after "tickmint COMMAND -":
# those of the usage lines and those that start a line of the option list.
options_of_help() {
  local help
  help=$("$program" "$@" --help 2>/dev/null)
  {
    grep -E '^ +-' <<<"$help" | sed -E 's/^ +//; s/  .*//'
    grep -E '^(Usage:| +tickmint )' <<<"$help" | grep -oE '\[--?[a-zA-Z][a-z-]*' | tr -d '['
  } | grep -oE '(^|[ ,])--?[a-zA-Z][a-zA-Z-]*' | sed -E 's/^[ ,]//' | sort -u
}
for command in $("$program" --help | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p'); do
  lines=("tickmint $command -")
  [ "$command" = fleet ] && lines=("tickmint fleet status -" "tickmint fleet release -")
  offered=$(for line in "${lines[@]}"; do complete_line "$line"; done | sort -u)
  [ "$command" = fleet ] && offered=$(printf '%s\n%s\n' "$offered" "$(complete_line "tickmint fleet -")" | sort -u)
  listed=$(options_of_help "$command")
  if [ -z "$listed" ]; then
    echo "FAILED: no options read from tickmint $command --help: $listed"
    failed=1
  fi
  for option in $listed; do
    if ! grep -qxF -- "$option" <<<"$offered"; then
      echo "FAILED: tickmint $command --help lists $option, which completion does not offer"
      failed=1
    fi
  done
  expect_has "tickmint " "$command"
done

if [ "$failed" = 0 ]; then echo "bash completion: all cases pass"; fi
exit "$failed"

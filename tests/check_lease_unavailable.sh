#!/usr/bin/env bash
# A tickmint command built without etcd support (the Python and Node.js
# packages' command, tickmint.exe): `lease` and `fleet` each exit with the
# status of the wrapper's own failure, 125, after one line on standard error
# that names the Debian package that has them, and print nothing else.
#   check_lease_unavailable.sh COMMAND [ARG]...
set -uo pipefail
failed=0
for subcommand in lease fleet; do
  out=$("$@" "$subcommand" -- true 2>"${TMPDIR:-/tmp}/lease_unavailable.$$" </dev/null)
  status=$?
  err=$(cat "${TMPDIR:-/tmp}/lease_unavailable.$$")
  rm -f "${TMPDIR:-/tmp}/lease_unavailable.$$"
  expected="tickmint $subcommand: this tickmint was built without etcd support; the Debian package tickmint has it (apt-get install tickmint)"
  if [ "$status" = 125 ] && [ "$err" = "$expected" ] && [ -z "$out" ]; then
    echo "ok $subcommand: status 125, one line naming the Debian package"
  else
    echo "FAILED $subcommand: status $status, standard error '$err', standard output '$out'"
    failed=1
  fi
done
exit "$failed"

#!/usr/bin/env bash
# Checks the npm tarball in OUTDIR as a user meets it:
#
#   bash bindings/node/test/check_packages.sh OUTDIR
#
# Installed into a fresh project from the tarball (koffi and TypeScript from
# the registry), with no library anywhere and an empty environment, the
# package loads the copy that it carries for this platform, gives ids,
# decodes them and survives a worker id that the library would refuse, both
# through require and through an ESM import; its types compile under
# `tsc --strict`; and its bin, as node_modules/.bin/tickmint and through
# `npx --no -- tickmint`, runs the command that it carries, which passes the
# command's table of cases (tests/run_cli_cases.py); lease and fleet name
# the Debian package that has them.
# Installed again with the registry out of reach (a closed loopback port;
# koffi from npm's cache), it installs, and npm's log of its requests names
# no tickmint package: nothing that anyone could publish under such a name
# is ever fetched in its place.
set -euo pipefail
outdir=$(cd "${1:?usage: check_packages.sh OUTDIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/deps.sh"
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || tickmint_require_packages nodejs npm

version=$(sed -n 's/^project(tickmint VERSION \([0-9.]*\).*/\1/p' "$here/../../../CMakeLists.txt")
cpu=$(node -p process.arch)
tickmint="$outdir/tickmint-$version.tgz"
[ -f "$tickmint" ] || { echo "check_packages: no $tickmint" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export npm_config_cache="${npm_config_cache:-${HOME:-$work}/.npm}"

cd "$work"
echo '{ "name": "tickmint-check", "version": "0.0.0", "private": true }' >package.json
npm install --no-audit --no-fund --loglevel=error "$tickmint" typescript@5.9.3 2>&1 |
  grep -v 'install-scripts' || true
[ -f "node_modules/tickmint/native/linux-$cpu/libtickmint.so.1" ] || { echo "check_packages: no library for linux-$cpu in the package" >&2; exit 1; }
echo "ok: npm installed tickmint from its tarball, with the library for linux-$cpu"

# The same checks through require and through import.
cat >checks.cjs <<'JS'
'use strict';
const fs = require('node:fs');
const path = require('node:path');

module.exports = function check(tickmint, version) {
  const installed = JSON.parse(fs.readFileSync(require.resolve('tickmint/package.json'), 'utf8')).version;
  if (installed !== version) throw new Error(`tickmint ${installed}, not ${version}`);
  const first = tickmint.nextId();
  const fields = tickmint.decode(first);
  if (typeof first !== 'bigint' || fields.workerId !== 1 || fields.sequence !== 5) throw new Error(`${first}`);
  try {
    tickmint.setWorkerId(64);
    throw new Error('setWorkerId(64) was not refused');
  } catch (error) {
    if (!(error instanceof RangeError)) throw error;
  }
  const after = tickmint.nextId();
  if (!(after > first)) throw new Error(`${after} after ${first}`);
  const maps = fs.readFileSync('/proc/self/maps', 'utf8').split('\n');
  const mapped = new Set(maps.filter((line) => line.includes('libtickmint')).map((line) => line.split(/\s+/).pop()));
  const bundled = path.resolve('node_modules/tickmint/native', `linux-${process.arch}`, 'libtickmint.so.1');
  if (mapped.size !== 1 || !mapped.has(fs.realpathSync(bundled))) throw new Error(`loaded ${[...mapped]}`);
  return `${first} ${fields.time.toISOString()} ${after}`;
};
JS
cat >use.cjs <<'JS'
console.log('require:', require('./checks.cjs')(require('tickmint'), process.argv[2]));
JS
cat >use.mjs <<'JS'
import check from './checks.cjs';
import tickmint, { nextId, decode } from 'tickmint';
if (nextId !== tickmint.nextId || decode !== tickmint.decode) throw new Error('named exports differ');
console.log('import:', check(tickmint, process.argv[2]));
JS
node=$(command -v node)
env -i "$node" use.cjs "$version"
env -i "$node" use.mjs "$version"
echo "ok: with an empty environment, require and import both give ids, decode them and survive setWorkerId(64)"

cat >types.mts <<'TS'
import * as tickmint from 'tickmint';
import { decode, nextId, setOptions, setWorkerId, TickmintError, type DecodedId } from 'tickmint';

const id: bigint = nextId();
const fields: DecodedId = decode(id, 6, 6);
const kind: 'ordinary' | 'rollback' = fields.kind;
const text: string = tickmint.nextIdString();
setWorkerId(3);
setWorkerId(3n);
setOptions(10, 10);
const when: Date = decode(text).time;
const error: Error = new TickmintError('x');
console.log(kind, when, error, tickmint.BASE_TIME_MS + fields.tick);
TS
"$node" node_modules/typescript/bin/tsc --strict --noEmit --module nodenext --moduleResolution nodenext \
  --target es2020 types.mts
echo "ok: the types compile under tsc --strict"

# The command that the package carries, as npx runs it from the project.
drawn=$(env -i PATH="$(dirname "$node"):/usr/bin:/bin" npx --no -- tickmint next -n 2 -w 7 |
  env -i PATH="$(dirname "$node"):/usr/bin:/bin" npx --no -- tickmint decode)
echo "$drawn"
[ "$(grep -c ' worker_id=7 ' <<<"$drawn")" = 2 ]
echo "ok: npx --no -- tickmint next and decode draw and decode ids"
[ "$(npx --no -- tickmint --version)" = "tickmint $version" ]
echo "ok: npx --no -- tickmint --version is the command's"

# The command's table of cases, through the bin itself and through npx,
# whose Node.js process starts the bin: it has replaced closed standard
# streams with /dev/null, and libuv resets every signal to its default in
# the processes it starts, before the command runs.
cases="$here/../../../tests/run_cli_cases.py"
static="the command is linked statically and so loads no libfaketime (LD_PRELOAD)"
clock_skips=(--skip "JustOverADayAheadGetsTheNote=$static" --skip "JustUnderADayAheadGetsNoNote=$static")
python3 "$cases" "${clock_skips[@]}" -- "$work/node_modules/.bin/tickmint"
echo "ok: node_modules/.bin/tickmint passes the command's cases"
closed="npx's Node.js opens /dev/null on a closed standard stream before it starts the command"
python3 "$cases" "${clock_skips[@]}" \
  --skip "NextToAClosedPipeWithSigpipeIgnored=npx starts the command with SIGPIPE at its default" \
  --skip "DecodeFromAClosedStandardInput=$closed" --skip "DecodeToAClosedStandardOutput=$closed" \
  --skip "NextToAClosedStandardOutput=$closed" -- npx --no -- tickmint
echo "ok: npx --no -- tickmint passes the command's cases"
bash "$here/../../../tests/check_lease_unavailable.sh" "$work/node_modules/.bin/tickmint"

# The registry out of reach, twice: npm offline, with what it has cached
# (koffi, from the install above); and npm with every request sent through a
# proxy on a loopback port that nobody listens on, so that any request it
# makes fails and is logged ("npm http fetch GET ... ECONNREFUSED").
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
for how in --offline "--prefer-offline --proxy=http://127.0.0.1:$closed_port --https-proxy=http://127.0.0.1:$closed_port"; do
  rm -rf "$work/offline" && mkdir "$work/offline" && cd "$work/offline"
  echo '{ "name": "tickmint-offline", "version": "0.0.0", "private": true }' >package.json
  # shellcheck disable=SC2086
  if ! npm install --no-audit --no-fund $how --loglevel=http "$tickmint" >npm.log 2>&1; then
    cat npm.log >&2
    echo "check_packages: with npm install $how the tarball does not install" >&2
    exit 1
  fi
  if grep -i 'tickmint' npm.log | grep -iE 'fetch|GET |ENOTCACHED|ECONNREFUSED'; then
    echo "check_packages: with npm install $how npm asked for a tickmint package (above)" >&2
    exit 1
  fi
done
"$node" -e 'const t = require("tickmint"); if (t.decode(t.nextId()).workerId !== 1) process.exit(1)'
echo "ok: with the registry out of reach it installs, asks for no tickmint package, and gives ids"
echo "check_packages: passed"

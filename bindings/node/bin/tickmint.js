#!/usr/bin/env node
'use strict';
// `npx tickmint next|decode`: the tickmint command's next and decode, with
// its options, output, messages and exit statuses, tested against the
// command's own cases (tests/data/cli_cases.json). Options are read as the
// command reads them (GNU getopt_long): they may come after the ids, long
// ones may be shortened to any unique start, and `--` ends them. Standard
// output is written in blocks (each line at once on a terminal) with
// fs.writeSync; a write that fails stops the command with exit status 1, a
// closed pipe included (Node.js ignores SIGPIPE), as the command does when
// SIGPIPE is ignored.

const fs = require('node:fs');
const tty = require('node:tty');
const tickmint = require('../index.js');

const EXIT_OK = 0;
const EXIT_FAILURE = 1; // the library failed, or standard output could not be written
const EXIT_USAGE = 2; // bad usage or bad input

const QUOTED_BYTES = 40;
const LONGEST_ID_TEXT = 64;
const LARGEST_ID = (1n << 63n) - 1n;
const MS_PER_DAY = 86400000n;
// An id read under another layout than its own decodes without complaint,
// but mostly to a time far from the clock (a 10+10 id read as 6+6 lies in
// the 38th century); ids are drawn on the clock, so one that lies more than
// this far ahead of it gets a note.
const FAR_AHEAD_MS = MS_PER_DAY;
const OUTPUT_BLOCK = 8192;
const BLANKS = new Set([0x20, 0x09, 0x0d]);

const MAIN_HELP = `Usage: tickmint COMMAND [OPTION]... [ARGUMENT]...
Draws unique, time-ordered 64-bit ids from the tickmint library and
decodes them.

Commands:
  next     draw ids from the library and print them
  decode   print the tick, time, worker id, sequence and kind of ids

  -h, --help     print this help and exit
  -V, --version  print the version and exit

'tickmint COMMAND --help' describes a command.
`;

const NEXT_HELP = `Usage: tickmint next [-n COUNT] [-w N] [--json]
Draws COUNT ids from the tickmint library and prints one per line.

  -n, --count=COUNT      how many ids to draw (default 1)
  -w, --worker-id=N      draw them as worker N (0 to 63, layout 6+6);
                         without it the library's first-use worker id 1
      --json             print each id as a JSON object, as decode --json
  -h, --help             print this help and exit

The ids come from the library itself, so the command pauses as the library
does: 0.5 s to create the generator and 0.5 s more for --worker-id. A
millisecond holds 59 ids; faster draws borrow up to 2000 ms ahead of the
clock, and once that is spent the next id waits about 2 s for the clock.
Two processes with the same worker id can draw the same ids.

Exit status: 0 when every id was printed, 1 when the library failed (an
id of another worker than -w asked for included) or the output could not
be written, 2 for bad usage.
`;

const DECODE_HELP = `Usage: tickmint decode [-l W+S] [--json] [ID...]
Prints one line per id: the id, its tick (milliseconds since
2020-02-19T18:20:02.000Z), its UTC time, worker id, sequence value and
kind (ordinary, or rollback for sequence values 1 to 4). Without an ID it
reads ids from standard input, one per line.

  -l, --layout=W+S       the layout the ids were drawn under: W bits of
                         worker id, S bits of sequence (default 6+6)
      --json             print one JSON object per id with the keys id (a
                         string), tick, unix_ms, time, worker_id, sequence
                         and kind
  -h, --help             print this help and exit

An id is 1 to 9223372036854775807 in decimal digits; blanks before and
after it are ignored, in arguments and on standard input alike, and
blank lines of standard input are skipped. An argument or line of more
than 64 bytes is refused. Ids given as arguments are all checked before
anything is printed; on standard input each line is printed as it is
read, up to the first bad one.

An id whose time lies more than a day ahead of the clock gets one note on
standard error, since an id drawn under another layout decodes so; the
output and the exit status stay the same.

Exit status: 0 when every id was printed, 1 when the output could not be
written, 2 for bad usage or an id that is not one.
`;

// The C library's texts for the errors that reading and writing meet;
// libuv's own are lower case and worded otherwise.
const ERROR_TEXTS = {
  EBADF: 'Bad file descriptor',
  EIO: 'Input/output error',
  EISDIR: 'Is a directory',
  ENOSPC: 'No space left on device',
  EPIPE: 'Broken pipe',
  EDQUOT: 'Disk quota exceeded',
  EFBIG: 'File too large',
  EINVAL: 'Invalid argument',
  ECONNRESET: 'Connection reset by peer',
};

function errorText(error) {
  if (ERROR_TEXTS[error.code]) return ERROR_TEXTS[error.code];
  const libuv = /^[A-Z0-9]+: ([^,]*)/.exec(error.message);
  const text = libuv ? libuv[1] : error.message;
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// Ends the command with an exit status, after its report.
class Stop extends Error {
  constructor(status) {
    super(`exit ${status}`);
    this.status = status;
  }
}

function hex(byte) {
  return `\\x${byte.toString(16).padStart(2, '0')}`;
}

// `text` (a Buffer) in single quotes, every byte that is not printable ASCII
// as \xNN, at most its first 40 bytes.
function quoted(text) {
  let shown = '';
  for (const byte of text.subarray(0, QUOTED_BYTES)) {
    shown += byte >= 0x20 && byte < 0x7f && byte !== 0x5c ? String.fromCharCode(byte) : hex(byte);
  }
  return `'${shown}'${text.length > QUOTED_BYTES ? '...' : ''}`;
}

// Waits a millisecond, for a descriptor that said EAGAIN.
function pause() {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
}

function writeAll(fd, buffer) {
  for (let offset = 0; offset < buffer.length; ) {
    try {
      offset += fs.writeSync(fd, buffer, offset);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      pause();
    }
  }
}

// Standard output, written in blocks; a failed write is reported once and
// stops the command.
class Output {
  constructor(command) {
    this.command = command;
    this.pending = [];
    this.size = 0;
    this.atOnce = tty.isatty(1);
  }

  write(text) {
    this.pending.push(text);
    this.size += text.length;
    if (this.atOnce || this.size >= OUTPUT_BLOCK) this.flush();
  }

  take() {
    const text = this.pending.join('');
    this.pending = [];
    this.size = 0;
    return Buffer.from(text, 'latin1');
  }

  flush() {
    try {
      writeAll(1, this.take());
    } catch (error) {
      report(this.command, `standard output: ${errorText(error)}`);
      throw new Stop(EXIT_FAILURE);
    }
  }
}

let output = null;

// Writes "tickmint COMMAND: MESSAGE" on one line to standard error, after
// what standard output holds.
function report(command, message) {
  if (output !== null && output.size > 0) {
    try {
      writeAll(1, output.take());
    } catch {
      // reported by the write that follows, if any
    }
  }
  let line = command ? `tickmint ${command}: ` : 'tickmint: ';
  for (const c of message) {
    const code = c.charCodeAt(0);
    line += code < 0x20 || code === 0x7f ? hex(code) : c;
  }
  writeAll(2, Buffer.from(`${line}\n`, 'utf8'));
}

function usageError(command, message) {
  report(command, message);
  return new Stop(EXIT_USAGE);
}

class BadOption extends Error {}

// The options in the order given, each as { option, value, named }; then
// the operands, each as a Buffer. Bad usage is thrown (BadOption) where
// getopt_long would return it.
function* readOptions(args, options) {
  const operands = [];
  let index = 0;
  while (index < args.length) {
    const argument = args[index++];
    if (argument.equals(Buffer.from('--'))) {
      operands.push(...args.slice(index));
      break;
    }
    if (argument[0] !== 0x2d || argument.length === 1) {
      operands.push(argument);
    } else if (argument[1] === 0x2d) {
      const [option, value, next] = longOption(args, index, options);
      index = next;
      yield { option, value, named: `--${option.name}` };
    } else {
      for (const [letter, option, value, next] of shortOptions(args, index, options)) {
        index = next;
        yield { option, value, named: `-${letter}` };
      }
    }
  }
  for (const operand of operands) yield operand;
}

function longOption(args, index, options) {
  const argument = args[index - 1];
  const text = argument.subarray(2).toString('latin1');
  const equals = text.indexOf('=');
  const name = equals < 0 ? text : text.slice(0, equals);
  const exact = options.filter((option) => option.name === name);
  const matches = exact.length > 0 ? exact : options.filter((option) => option.name.startsWith(name));
  if (matches.length !== 1 || (equals >= 0 && !matches[0].takesValue)) {
    throw new BadOption(`unknown option ${quoted(argument)}`);
  }
  const option = matches[0];
  if (!option.takesValue) return [option, null, index];
  if (equals >= 0) return [option, argument.subarray(2 + equals + 1), index];
  if (index < args.length) return [option, args[index], index + 1];
  throw new BadOption(`option ${quoted(argument)} needs a value`);
}

function* shortOptions(args, index, options) {
  const argument = args[index - 1];
  for (let position = 1; position < argument.length; position++) {
    const byte = argument[position];
    const letter = String.fromCharCode(byte);
    const option = options.find((candidate) => candidate.short === letter);
    if (!option) {
      // A byte with no printable name is shown as the whole argument.
      const named = byte > 0x20 && byte < 0x7f ? Buffer.from([0x2d, byte]) : argument;
      throw new BadOption(`unknown option ${quoted(named)}`);
    }
    if (!option.takesValue) {
      yield [letter, option, null, index];
    } else if (position + 1 < argument.length) {
      yield [letter, option, argument.subarray(position + 1), index];
      return;
    } else if (index < args.length) {
      yield [letter, option, args[index], index + 1];
      return;
    } else {
      throw new BadOption(`option ${quoted(Buffer.from([0x2d, byte]))} needs a value`);
    }
  }
}

// Hands each option to `take`, prints the help for --help, and gives the
// operands.
function parse(command, args, options, take, help) {
  const operands = [];
  try {
    for (const parsed of readOptions(args, options)) {
      if (Buffer.isBuffer(parsed)) {
        operands.push(parsed);
      } else if (parsed.option.name === 'help') {
        output.write(help);
        output.flush();
        throw new Stop(EXIT_OK);
      } else {
        try {
          take(parsed.option, parsed.value);
        } catch (error) {
          if (!(error instanceof RangeError)) throw error;
          throw usageError(command, `${parsed.named}: ${error.message}`);
        }
      }
    }
  } catch (error) {
    if (error instanceof BadOption) throw usageError(command, error.message);
    throw error;
  }
  return operands;
}

// `text` (a Buffer) as a number from min to max (BigInts), or a RangeError
// with the message for it.
function parseDecimal(text, min, max, noun = 'number') {
  if (text.length === 0 || !text.every((byte) => byte >= 0x30 && byte <= 0x39)) {
    throw new RangeError(`${quoted(text)} is not a decimal ${noun}`);
  }
  const value = BigInt(text.toString('latin1'));
  if (value < min || value > max) throw new RangeError(`${quoted(text)} is out of range (${min} to ${max})`);
  return value;
}

function parseLayout(text) {
  const plus = text.indexOf(0x2b);
  let layout;
  try {
    if (plus < 0) throw new RangeError();
    layout = [text.subarray(0, plus), text.subarray(plus + 1)].map((part) => Number(parseDecimal(part, 0n, 255n)));
  } catch {
    throw new RangeError(`${quoted(text)} is not W+S, such as 6+6`);
  }
  const [w, s] = layout;
  // The layouts that SetOptions accepts.
  if (w < 1 || s < 3 || s > 21 || w + s > 22) {
    throw new RangeError(
      `${quoted(text)} is not a layout the library accepts (1 or more worker id bits, ` +
        '3 to 21 sequence bits, 22 at most together)',
    );
  }
  return layout;
}

// The proleptic Gregorian date `days` after 1970-01-01, for any day count
// (H. Hinnant's civil_from_days, on 400-year eras).
function civilFromDays(days) {
  const shifted = days + 719468;
  const era = Math.floor(shifted / 146097);
  const dayOfEra = shifted - era * 146097;
  const yearOfEra =
    Math.floor((dayOfEra - Math.floor(dayOfEra / 1460) + Math.floor(dayOfEra / 36524) - Math.floor(dayOfEra / 146096)) / 365);
  const dayOfYear = dayOfEra - (365 * yearOfEra + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100));
  const monthFromMarch = Math.floor((5 * dayOfYear + 2) / 153);
  const day = dayOfYear - Math.floor((153 * monthFromMarch + 2) / 5) + 1;
  const month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  return [yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day];
}

const two = (n) => String(n).padStart(2, '0');

// Such as 2020-02-19T18:20:02.000Z; years past 9999 carry a '+'. unixMs is
// a BigInt, never below the base time.
function iso8601Utc(unixMs) {
  const [year, month, day] = civilFromDays(Number(unixMs / MS_PER_DAY));
  const ms = Number(unixMs % MS_PER_DAY);
  const shownYear = year > 9999 ? `+${year}` : String(year).padStart(4, '0');
  const clock = `${two(Math.floor(ms / 3600000))}:${two(Math.floor(ms / 60000) % 60)}:${two(Math.floor(ms / 1000) % 60)}`;
  return `${shownYear}-${two(month)}-${two(day)}T${clock}.${String(ms % 1000).padStart(3, '0')}Z`;
}

// The id's line as decode prints it, and its time in Unix ms.
function lineFor(id, [w, s], json) {
  const tick = id >> BigInt(w + s);
  const unixMs = tick + tickmint.BASE_TIME_MS;
  const workerId = (id >> BigInt(s)) & ((1n << BigInt(w)) - 1n);
  const sequence = id & ((1n << BigInt(s)) - 1n);
  const kind = sequence > 0n && sequence < 5n ? 'rollback' : 'ordinary';
  const time = iso8601Utc(unixMs);
  const line = json
    ? `{"id":"${id}","tick":${tick},"unix_ms":${unixMs},"time":"${time}","worker_id":${workerId},` +
      `"sequence":${sequence},"kind":"${kind}"}\n`
    : `id=${id} tick=${tick} time=${time} worker_id=${workerId} sequence=${sequence} kind=${kind}\n`;
  return [line, unixMs];
}

const NEXT_OPTIONS = [
  { name: 'count', short: 'n', takesValue: true },
  { name: 'worker-id', short: 'w', takesValue: true },
  { name: 'json', short: '', takesValue: false },
  { name: 'help', short: 'h', takesValue: false },
];

const DECODE_OPTIONS = [
  { name: 'layout', short: 'l', takesValue: true },
  { name: 'json', short: '', takesValue: false },
  { name: 'help', short: 'h', takesValue: false },
];

function runNext(args) {
  const request = { count: 1n, workerId: null, json: false };
  const operands = parse(
    'next',
    args,
    NEXT_OPTIONS,
    (option, value) => {
      if (option.name === 'count') request.count = parseDecimal(value, 1n, (1n << 64n) - 1n);
      else if (option.name === 'worker-id') request.workerId = Number(parseDecimal(value, 0n, 63n));
      else request.json = true;
    },
    NEXT_HELP,
  );
  if (operands.length > 0) throw usageError('next', `unexpected argument ${quoted(operands[0])}`);
  for (let i = 0n; i < request.count; i++) {
    let id;
    try {
      if (i === 0n && request.workerId !== null) tickmint.setWorkerId(request.workerId);
      id = tickmint.nextId();
    } catch (error) {
      if (!(error instanceof tickmint.TickmintError)) throw error;
      output.flush();
      // A library that returned 0 has reported why on standard error.
      if (!error.message.startsWith('tickmint: NextId failed;')) writeAll(2, Buffer.from(`${error.message}\n`));
      return EXIT_FAILURE;
    }
    const drawnAs = Number((id >> 6n) & 63n);
    if (request.workerId !== null && drawnAs !== request.workerId) {
      report(
        'next',
        `the library drew id ${id} as worker ${drawnAs}, not as worker ${request.workerId}; the worker id was not set`,
      );
      return EXIT_FAILURE;
    }
    output.write(request.json ? lineFor(id, [6, 6], true)[0] : `${id}\n`);
  }
  output.flush();
  return EXIT_OK;
}

function stripBlanks(text) {
  let start = 0;
  let end = text.length;
  while (start < end && BLANKS.has(text[start])) start++;
  while (end > start && BLANKS.has(text[end - 1])) end--;
  return text.subarray(start, end);
}

function parseId(text) {
  if (text.length > LONGEST_ID_TEXT) {
    throw new RangeError(`${quoted(text)} is too long for an id (more than ${LONGEST_ID_TEXT} bytes)`);
  }
  return parseDecimal(stripBlanks(text), 1n, LARGEST_ID, 'id');
}

// Prints ids' lines, and one note the first time an id lies far ahead of
// the clock.
function decoder(layout, json) {
  let noted = false;
  return (id) => {
    const [line, unixMs] = lineFor(id, layout, json);
    output.write(line);
    // The clock is read for each id, so that a decode that runs for days at
    // the end of a pipe holds each id against the time it arrives.
    if (!noted && unixMs - BigInt(Date.now()) > FAR_AHEAD_MS) {
      noted = true;
      report(
        'decode',
        `note: id ${id} lies more than a day ahead of the clock under the layout ${layout[0]}+${layout[1]}; ` +
          'if it was drawn under another layout, give that with --layout W+S',
      );
    }
  };
}

// Standard input's lines without their newlines, read as they come; of a
// line longer than an id can be, only its first 65 bytes.
function* inputLines() {
  const block = Buffer.alloc(65536);
  let pending = Buffer.alloc(0);
  for (;;) {
    let count;
    try {
      count = fs.readSync(0, block, 0, block.length, null);
    } catch (error) {
      if (error.code === 'EAGAIN') {
        pause();
        continue;
      }
      if (error.code === 'EOF') {
        count = 0;
      } else {
        report('decode', `standard input: ${errorText(error)}`);
        throw new Stop(EXIT_FAILURE);
      }
    }
    pending = Buffer.concat([pending, block.subarray(0, count)]);
    for (;;) {
      const newline = pending.subarray(0, LONGEST_ID_TEXT + 1).indexOf(0x0a);
      if (newline >= 0) {
        yield pending.subarray(0, newline);
        pending = pending.subarray(newline + 1);
      } else if (pending.length > LONGEST_ID_TEXT) {
        yield pending.subarray(0, LONGEST_ID_TEXT + 1);
        return; // decoding stops there; the rest stays unread
      } else {
        break;
      }
    }
    if (count === 0) {
      if (pending.length > 0) yield pending;
      return;
    }
  }
}

function runDecode(args) {
  const request = { layout: [6, 6], json: false };
  const operands = parse(
    'decode',
    args,
    DECODE_OPTIONS,
    (option, value) => {
      if (option.name === 'layout') request.layout = parseLayout(value);
      else request.json = true;
    },
    DECODE_HELP,
  );
  const print = decoder(request.layout, request.json);
  if (operands.length > 0) {
    const ids = operands.map((operand) => {
      try {
        return parseId(operand);
      } catch (error) {
        throw usageError('decode', error.message);
      }
    });
    ids.forEach(print);
  } else {
    let number = 0;
    for (const line of inputLines()) {
      number++;
      if (line.length <= LONGEST_ID_TEXT && stripBlanks(line).length === 0) continue;
      let id;
      try {
        id = parseId(line);
      } catch (error) {
        throw usageError('decode', `standard input line ${number}: ${error.message}`);
      }
      print(id);
    }
  }
  output.flush();
  return EXIT_OK;
}

const COMMANDS = { next: runNext, decode: runDecode };

// Runs `tickmint ARGS...` and gives its exit status.
function main(argv) {
  const args = argv.map((argument) => Buffer.from(argument, 'utf8'));
  const command = argv[0] ?? '';
  output = new Output(Object.hasOwn(COMMANDS, command) ? command : '');
  try {
    if (argv.length === 0) throw usageError('', "no command given; 'tickmint --help' lists the commands");
    if (['-h', '--help', '-V', '--version'].includes(command)) {
      const { version } = require('../package.json');
      output.write(command === '-h' || command === '--help' ? MAIN_HELP : `tickmint ${version}\n`);
      output.flush();
      return EXIT_OK;
    }
    if (!Object.hasOwn(COMMANDS, command)) {
      const what = command.startsWith('-') ? 'unknown option ' : 'unknown command ';
      throw usageError('', `${what}${quoted(args[0])}; 'tickmint --help' lists the commands`);
    }
    return COMMANDS[command](args.slice(1));
  } catch (error) {
    if (error instanceof Stop) return error.status;
    throw error;
  }
}

process.exitCode = main(process.argv.slice(2));

#!/usr/bin/env bash
# Runs the ReadCalls cases of the test program under strace and checks the
# system calls the module makes on each file they read (the files whose
# names hold "read-calls-"), from its open to its close: nothing but the
# open, reads, at most one examination (fstat) and the close, and no call
# that changes or asks the file's flags (fcntl). An examination only where
# the length is needed: the decode of an image large enough to read ahead
# in the host's buffer ("-lines" in its name). No read that finds the end
# (a read of nothing) but in a file that ends before its image ("-cut"),
# once an open; and for a small file ("-small") exactly one read, so that
# a query and a decode cost the six calls of two opens, reads and closes:
# Exits 77, which the test takes as skipped, where strace is missing or
# cannot trace (a container that refuses ptrace).
set -u
usage="usage: check-read-calls.sh TEST_PROGRAM"
case ${1:-} in
  -h | --help) echo "$usage"; exit 0 ;;
  "" | -*) echo "check-read-calls.sh: ${1:-no test program given}" >&2; echo "$usage" >&2; exit 2 ;;
esac
program=$1
if ! command -v strace >/dev/null || ! strace -o /dev/null true 2>/dev/null; then
  echo "check-read-calls.sh: strace is missing or cannot trace here: skipped"
  exit 77
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
strace -qq -s 0 -e trace=%desc,%file -e signal=none -o "$log" "$program" --gtest_filter='ReadCalls.*' || exit 1
python3 - "$log" <<'PYTHON'
import re, sys

opened = re.compile(r'^open(?:at)?\(.*"([^"]*read-calls-[^"]*)", (O_RDONLY[^)]*)\)\s*= (\d+)$')
on_descriptor = re.compile(r'^(\w+)\((\d+)(?:,(.*))?\)\s*= (-?\d+)')
watched = {}  # descriptor -> the file's record
files = []
problems = []
for line in open(sys.argv[1]):
    line = line.rstrip('\n')
    match = opened.match(line)
    if match:
        name = match.group(1)
        decode = any(earlier['name'] == name for earlier in files)  # the host queries first
        record = {'name': name, 'decode': decode, 'calls': ['open'], 'examined': False, 'ends': 0, 'position': 0}
        watched[int(match.group(3))] = record
        files.append(record)
        continue
    match = on_descriptor.match(line)
    if not match or int(match.group(2)) not in watched:
        continue
    call, descriptor, arguments, result = match.group(1), int(match.group(2)), match.group(3) or '', int(match.group(4))
    record = watched[descriptor]
    record['calls'].append(call)
    where = record['name'] + ': '
    if call in ('fstat', 'newfstatat', 'statx'):
        if record['examined']:
            problems.append(where + 'examined twice')
        record['examined'] = True
    elif call in ('read', 'pread64', 'preadv', 'preadv2'):
        if result == 0:
            record['ends'] += 1
            if '-cut' not in record['name'] or record['ends'] > 1:
                problems.append(where + 'a %s that found the end, at offset %d' % (call, record['position']))
        if call == 'read':
            record['position'] += max(result, 0)
    elif call == 'close':
        del watched[descriptor]
    else:
        problems.append(where + 'a call of ' + call)
for record in files:
    calls = record['calls']
    where = record['name'] + ': '
    if calls[-1] != 'close':
        problems.append(where + 'not closed')
    needs_length = record['decode'] and '-lines' in record['name']
    if record['examined'] != needs_length:
        problems.append(where + ('the decode not examined before its read into the host\'s buffer' if needs_length
                                 else ('the decode' if record['decode'] else 'the query') + ' examined'))
    if '-small' in record['name'] and calls != ['open', 'read', 'close']:
        problems.append(where + 'calls %s, not open, read, close' % ', '.join(calls))
names = {record['name'] for record in files}
if len(names) < 5 or len(files) != 2 * len(names):
    problems.append('saw %d opens of %d files, not a query and a decode of each of the five' % (len(files), len(names)))
for record in files:
    print('%s: %s' % (record['name'], ', '.join(record['calls'])))
for problem in problems:
    print('check-read-calls.sh: ' + problem)
sys.exit(1 if problems else 0)
PYTHON

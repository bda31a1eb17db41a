#!/usr/bin/env bash
# Runs the ReadCalls cases of the test program under strace and checks the
# system calls the module makes on each file they read (the files whose
# names hold "read-calls-"), from its open to its close: one examination
# (fstat) and no call that changes or asks the file's flags (fcntl); no read
# at or past the length that examination gave; nothing but the open, the
# examination, reads and the close; and for a small file ("-small" in its
# name) exactly one read, so that a query and a decode cost six calls and
# two examinations:
#   check-read-calls.sh TEST_PROGRAM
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
size = re.compile(r'st_size=(\d+)')
watched = {}  # descriptor -> the file's record
files = []
problems = []
for line in open(sys.argv[1]):
    line = line.rstrip('\n')
    match = opened.match(line)
    if match:
        record = {'name': match.group(1), 'calls': ['open'], 'length': None, 'position': 0}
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
        found = size.search(arguments)
        if record['length'] is not None:
            problems.append(where + 'examined twice')
        record['length'] = int(found.group(1)) if found else None
    elif call == 'read':
        if record['length'] is None or record['position'] >= record['length']:
            problems.append(where + 'read at offset %d, the length being %s' % (record['position'], record['length']))
        record['position'] += max(result, 0)
    elif call in ('pread64', 'preadv', 'preadv2'):
        offset = int(arguments.rsplit(',', 1)[1])
        if record['length'] is None or offset >= record['length']:
            problems.append(where + '%s at offset %d, the length being %s' % (call, offset, record['length']))
    elif call == 'close':
        del watched[descriptor]
    else:
        problems.append(where + 'a call of ' + call)
for record in files:
    calls = record['calls']
    where = record['name'] + ': '
    if calls[-1] != 'close':
        problems.append(where + 'not closed')
    if 'fstat' not in calls and 'newfstatat' not in calls and 'statx' not in calls:
        problems.append(where + 'not examined')
    if '-small' in record['name'] and len(calls) != 4:
        problems.append(where + 'calls %s, not open, fstat, read, close' % ', '.join(calls))
names = {record['name'] for record in files}
if len(names) < 5 or len(files) != 2 * len(names):
    problems.append('saw %d opens of %d files, not a query and a decode of each of the five' % (len(files), len(names)))
for record in files:
    print('%s: %s' % (record['name'], ', '.join(record['calls'])))
for problem in problems:
    print('check-read-calls.sh: ' + problem)
sys.exit(1 if problems else 0)
PYTHON

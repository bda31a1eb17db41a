#!/usr/bin/env bash
# Checks that THIRD-PARTY-NOTICES.txt speaks for everything the shipped
# programs carry of other people's code: reads the linker's map of each
# program (what it took from which library) and fails on a library that has
# no notice, or whose notice is missing from the file.
#
# usage: check-notices.sh THIRD-PARTY-NOTICES.txt MAP...
set -euo pipefail

usage="usage: $0 THIRD-PARTY-NOTICES.txt LINKER_MAP..."
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  echo "$usage"
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "$usage" >&2
  exit 2
fi
for file in "$@"; do
  [ -f "$file" ] || { echo "notices check: no such file: $file" >&2; exit 2; }
done

python3 - "$@" <<'PY'
import os, re, sys

notices_path, maps = sys.argv[1], sys.argv[2:]
notices = open(notices_path, encoding="utf-8").read().replace("\r\n", "\n")

# Each part of the toolchain linked in, the libraries and objects it comes
# as, and the heading of its notice. The import libraries of system DLLs
# are mingw-w64's too: small stubs, and some of the C runtime's helpers.
parts = {
    "1. mingw-w64 runtime": {"dllcrt2.o", "crt2.o", "crt2u.o", "libmingw32.a", "libmingwex.a", "libmoldname.a",
                             "libmsvcrt.a", "libkernel32.a"},
    "2. winpthreads": {"libpthread.a", "libwinpthread.a"},
    "3. GCC runtime libraries": {"crtbegin.o", "crtend.o", "libgcc.a", "libgcc_eh.a", "libstdc++.a"},
}
part_of = {name: part for part, names in parts.items() for name in names}

failures = 0
for map_path in maps:
    program = os.path.splitext(os.path.basename(map_path))[0]
    text = open(map_path, encoding="utf-8", errors="replace").read()
    included, _, rest = text.partition("\nDiscarded input sections")
    # Archive members that were taken, and objects that were always loaded;
    # relative paths are the build's own libraries.
    used = set(re.findall(r"^(/\S+?\.a)\(", included, re.M))
    used |= set(re.findall(r"^LOAD (/\S+\.o)$", rest, re.M))
    if not used:
        print("FAILED: %s: the map names no library; is it a linker map?" % map_path)
        failures += 1
    for path in sorted(used):
        name = os.path.basename(path)
        part = part_of.get(name)
        if part is None:
            print("FAILED: %s carries code of %s, for which no notice is known" % (program, path))
            failures += 1
        elif not re.search(r"^" + re.escape(part), notices, re.M):
            print("FAILED: %s carries %s, but %s has no part '%s'" % (program, name, notices_path, part))
            failures += 1
print("notices check: %s" % ("passed" if failures == 0 else "%d failed" % failures))
sys.exit(1 if failures else 0)
PY

#!/usr/bin/env python3
"""The benchmark's tables in docs/performance.md, made from the outputs that
scripts/bench.sh keeps (native-memory.txt, native-disk.txt,
windows-memory.txt and windows-disk.txt in build/bench-results/):

    bench-tables.py [--write] [RESULTS_FOLDER]

prints the tables; with --write it puts them into docs/performance.md
between its two marker lines, in place of the last run's. Each table is
the benchmark's own, under a line naming the program, the storage and the
memory state; the last sets the DLL's ratios to the floor against the
native module's.
"""
import os
import sys

BEGIN = "<!-- bench tables: begin (scripts/bench-tables.py --write replaces everything up to the end mark) -->"
END = "<!-- bench tables: end -->"
PROGRAMS = [("native", "Natively"), ("windows", "The DLL under Wine")]
STORAGES = [("memory", "files in memory-backed storage"), ("disk", "files in the disk file system's page cache")]
COMBINED_COLUMNS = [("memory", "warm", "memory-backed, warm"), ("disk", "warm", "disk cache, warm"),
                    ("memory", "fresh", "memory-backed, fresh"), ("disk", "fresh", "disk cache, fresh")]


def read_tables(path):
    """{(kind, memory): [table lines]}: kind "Reading", "Writing" or "Fill rows"."""
    tables, current = {}, None
    with open(path, encoding="utf-8", errors="replace") as text:
        for line in text:
            line = line.rstrip("\n")
            if line.endswith(":") and ", median" in line and ", memory " in line:
                kind = line.split(",", 1)[0]
                memory = line[:-1].rsplit(", memory ", 1)[1]
                current = tables.setdefault((kind, memory), [])
            elif current is not None and line.startswith("|"):
                current.append(line)
            elif current is not None and current and not line.strip():
                current = None
    return tables


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def ratios(table, case):
    """(page / floor, page+16 / floor) of one case, None where absent."""
    header = cells(table[0])
    for line in table[2:]:
        row = dict(zip(header, cells(line)))
        if row.get("case") == case:
            return tuple(number(row.get(column)) for column in ("page / floor", "page+16 / floor"))
    return (None, None)


def number(cell):
    try:
        return float(cell)
    except (TypeError, ValueError):
        return None


def difference(dll, native):
    if dll is None or native is None:
        return "-"
    gap = round(dll - native, 2)
    return f"{gap + 0.0:+.2f}"  # + 0.0: no "-0.00"


def section(title, table):
    return [f"{title}:", ""] + table + [""]


def all_tables(results):
    outputs = {}
    for program, _ in PROGRAMS:
        for storage, _ in STORAGES:
            path = os.path.join(results, f"{program}-{storage}.txt")
            if os.path.exists(path):
                outputs[program, storage] = read_tables(path)
    if not outputs:
        sys.exit(f"bench-tables.py: no output of scripts/bench.sh in {results}")
    lines = []
    for program, program_text in PROGRAMS:
        for storage, storage_text in STORAGES:
            tables = outputs.get((program, storage))
            if tables is None:
                continue
            for memory in ("warm", "fresh"):
                if ("Reading", memory) in tables:
                    lines += section(f"{program_text}, {storage_text}, reading, {memory} memory",
                                     tables["Reading", memory])
            # Writing and filling do not read the files, so one storage
            # shows them; saving does not depend on the memory state.
            if storage != "memory":
                continue
            writing = tables.get(("Writing", "warm")) or tables.get(("Writing", "fresh"))
            if writing:
                lines += section(f"{program_text}, {storage_text}, writing", writing)
            for memory in ("warm", "fresh"):
                if ("Fill rows", memory) in tables:
                    lines += section(f"{program_text}, {storage_text}, fill rows, {memory} memory",
                                     tables["Fill rows", memory])
    lines += combined(outputs)
    return lines


def combined(outputs):
    base = outputs.get(("native", "memory"), {}).get(("Reading", "warm"))
    if not base or not any(program == "windows" for program, _ in outputs):
        return []
    lines = ["The DLL against the native module, reading: DLL minus native of `ours /",
             "floor`, at `page / page+16`, each against its own program's floor on the",
             "same storage:", "",
             "| case |" + "".join(f" {label} |" for _, _, label in COMBINED_COLUMNS),
             "|---|" + "---:|" * len(COMBINED_COLUMNS)]
    for line in base[2:]:
        case = cells(line)[0]
        row = []
        for storage, memory, _ in COMBINED_COLUMNS:
            native = outputs.get(("native", storage), {}).get(("Reading", memory))
            dll = outputs.get(("windows", storage), {}).get(("Reading", memory))
            if not native or not dll:
                row.append("-")
                continue
            pairs = zip(ratios(dll, case), ratios(native, case))
            row.append(" / ".join(difference(mine, theirs) for mine, theirs in pairs))
        lines.append(f"| {case} | " + " | ".join(row) + " |")
    return lines + [""]


def write_into(document, lines):
    with open(document, encoding="utf-8") as text:
        old = text.read().split("\n")
    if BEGIN not in old or END not in old:
        sys.exit(f"bench-tables.py: {document} lacks the marker lines {BEGIN!r} and {END!r}")
    start, stop = old.index(BEGIN), old.index(END)
    with open(document, "w", encoding="utf-8") as text:
        text.write("\n".join(old[: start + 1] + [""] + lines + old[stop:]))


def main(argv):
    arguments = argv[1:]
    if arguments in (["--help"], ["-h"]):
        sys.stdout.write(__doc__)
        return 0
    write = bool(arguments) and arguments[0] == "--write"
    if write:
        arguments = arguments[1:]
    if len(arguments) > 1 or (arguments and arguments[0].startswith("-")):
        sys.stderr.write(__doc__)
        return 2
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    results = arguments[0] if arguments else os.path.join(top, "build", "bench-results")
    lines = all_tables(results)
    if write:
        document = os.path.join(top, "docs", "performance.md")
        write_into(document, lines)
        print(f"bench-tables.py: the tables of {document} are now those of {results}")
    else:
        print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

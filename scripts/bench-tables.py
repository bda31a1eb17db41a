#!/usr/bin/env python3
"""The benchmark's tables in docs/performance.md, made from the outputs that
scripts/bench.sh keeps (native-memory.txt, native-disk.txt,
windows-memory.txt and windows-disk.txt in build/bench-results/):

usage: bench-tables.py [--write [--into FILE]] [RESULTS_FOLDER]

prints the tables; with --write it puts them into docs/performance.md (or
FILE) between its two marker lines, in place of the last run's, and only
from a full run: it refuses, naming what is missing, when an output or a
table that the document holds is not in the run. Each table is the
benchmark's own, under a line naming the program, the storage, the memory
and the cache state; the last sets the DLL's ratios to the floor against
the native module's.
"""
import os
import sys

BEGIN = "<!-- bench tables: begin (scripts/bench-tables.py --write replaces everything up to the end mark) -->"
END = "<!-- bench tables: end -->"
PROGRAMS = [("native", "Natively"), ("windows", "The DLL under Wine")]
STORAGES = [("memory", "files in memory-backed storage"), ("disk", "files in the disk file system's page cache")]
STATES = [(memory, cache) for memory in ("warm", "fresh") for cache in ("cold", "warm")]
COMBINED_COLUMNS = [(storage, memory, cache, f"{label}, {memory} memory, caches {cache}")
                    for memory, cache in STATES
                    for storage, label in (("memory", "memory-backed"), ("disk", "disk cache"))]


def read_tables(path):
    """{(kind, memory, cache): [table lines]}: kind "Reading", "Writing", "Fill rows" or "Plain text"."""
    tables, current = {}, None
    with open(path, encoding="utf-8", errors="replace") as text:
        for line in text:
            line = line.rstrip("\n")
            if line.endswith(":") and ", median" in line and ", memory " in line and ", caches " in line:
                kind = line.split(",", 1)[0]
                memory, cache = line[:-1].rsplit(", memory ", 1)[1].split(", caches ")
                current = tables.setdefault((kind, memory, cache), [])
            elif current is not None and line.startswith("|"):
                current.append(line)
            elif current is not None and current and not line.strip():
                current = None
    return tables


def wanted_tables():
    """Every ((program, storage), (kind, memory, cache)) a full run gives;
    writing, which does not depend on the states, is taken from any one."""
    wanted = []
    for program, _ in PROGRAMS:
        for storage, _ in STORAGES:
            for memory, cache in STATES:
                wanted.append(((program, storage), ("Reading", memory, cache)))
                if storage == "memory":
                    wanted.append(((program, storage), ("Fill rows", memory, cache)))
            wanted.append(((program, storage), ("Writing", None, None)))
    return wanted


def missing_tables(outputs):
    missing = []
    for key, (kind, memory, cache) in wanted_tables():
        name = f"{key[0]}-{key[1]}.txt"
        if key not in outputs:
            if name not in missing:
                missing.append(name)
            continue
        if memory is None:
            if not any(table_kind == kind for table_kind, _, _ in outputs[key]):
                missing.append(f"{name}: {kind.lower()}")
        elif (kind, memory, cache) not in outputs[key]:
            missing.append(f"{name}: {kind.lower()}, memory {memory}, caches {cache}")
    return missing


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def worst_ratio(table, case):
    """The worst placement's ours / floor of one case, None where absent."""
    header = cells(table[0])
    for line in table[2:]:
        row = dict(zip(header, cells(line)))
        if row.get("case") == case:
            return number(row.get("worst / floor"))
    return None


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


def read_outputs(results):
    outputs = {}
    for program, _ in PROGRAMS:
        for storage, _ in STORAGES:
            path = os.path.join(results, f"{program}-{storage}.txt")
            if os.path.exists(path):
                outputs[program, storage] = read_tables(path)
    if not outputs:
        sys.exit(f"bench-tables.py: no output of scripts/bench.sh in {results}")
    return outputs


def all_tables(outputs):
    lines = []
    for program, program_text in PROGRAMS:
        for storage, storage_text in STORAGES:
            tables = outputs.get((program, storage))
            if tables is None:
                continue
            for memory, cache in STATES:
                if ("Reading", memory, cache) in tables:
                    lines += section(f"{program_text}, {storage_text}, reading, {memory} memory, caches {cache}",
                                     tables["Reading", memory, cache])
            # Saving does not depend on the memory state; it writes to each
            # storage, where the disk's syncs weigh (its protocol floor
            # syncs as the save does).
            writing = next((table for (kind, _, _), table in tables.items() if kind == "Writing"), None)
            if writing:
                lines += section(f"{program_text}, {storage_text}, writing", writing)
            # Filling does not read the files, so one storage shows it.
            if storage != "memory":
                continue
            for memory, cache in STATES:
                if ("Fill rows", memory, cache) in tables:
                    lines += section(f"{program_text}, {storage_text}, fill rows, {memory} memory, caches {cache}",
                                     tables["Fill rows", memory, cache])
            # The plain-text tables, where the run has them.
            for memory, cache in STATES:
                if ("Plain text", memory, cache) in tables:
                    lines += section(f"{program_text}, {storage_text}, plain text, {memory} memory, caches {cache}",
                                     tables["Plain text", memory, cache])
    lines += combined(outputs)
    return lines


def combined(outputs):
    base = next((outputs.get(("native", "memory"), {}).get(("Reading", memory, cache))
                 for memory, cache in STATES if ("Reading", memory, cache) in outputs.get(("native", "memory"), {})),
                None)
    if not base or not any(program == "windows" for program, _ in outputs):
        return []
    lines = ["The DLL against the native module, reading: DLL minus native of `worst /",
             "floor`, each against its own program's fastest floor on the same storage:", "",
             "| case |" + "".join(f" {label} |" for _, _, _, label in COMBINED_COLUMNS),
             "|---|" + "---:|" * len(COMBINED_COLUMNS)]
    for line in base[2:]:
        case = cells(line)[0]
        row = []
        for storage, memory, cache, _ in COMBINED_COLUMNS:
            native = outputs.get(("native", storage), {}).get(("Reading", memory, cache))
            dll = outputs.get(("windows", storage), {}).get(("Reading", memory, cache))
            if not native or not dll:
                row.append("-")
                continue
            row.append(difference(worst_ratio(dll, case), worst_ratio(native, case)))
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


def usage_error(why):
    sys.stderr.write(f"bench-tables.py: {why}\n\n" + __doc__)
    return 2


def main(argv):
    arguments = argv[1:]
    if any(argument in ("--help", "-h") for argument in arguments):
        sys.stdout.write(__doc__)
        return 0
    write, document, folders = False, None, []
    while arguments:
        argument = arguments.pop(0)
        if argument == "--write":
            write = True
        elif argument == "--into":
            if not arguments:
                return usage_error("--into needs a file")
            document = arguments.pop(0)
        elif argument.startswith("-"):
            return usage_error(f"unknown option {argument}")
        else:
            folders.append(argument)
    if len(folders) > 1:
        return usage_error("one results folder at most")
    if document is not None and not write:
        return usage_error("--into goes with --write")
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    results = folders[0] if folders else os.path.join(top, "build", "bench-results")
    outputs = read_outputs(results)
    lines = all_tables(outputs)
    if not write:
        print("\n".join(lines))
        return 0
    missing = missing_tables(outputs)
    if missing:
        sys.stderr.write(f"bench-tables.py: {results} is not a full run of scripts/bench.sh, so the tables are "
                         "left as they are; it lacks:\n" + "".join(f"  {item}\n" for item in missing))
        return 1
    document = document or os.path.join(top, "docs", "performance.md")
    write_into(document, lines)
    print(f"bench-tables.py: the tables of {document} are now those of {results}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

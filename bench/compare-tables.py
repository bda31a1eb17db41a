#!/usr/bin/env python3
"""The DLL against the native module: reads the output of one native and one
Windows run of pnm_bench (same files, same storage) and prints, for every
case of every table and every host placement both measured, our ratio to
the floor in each and the difference, DLL minus native.

usage: compare-tables.py NATIVE.txt WINDOWS.txt
"""
import sys


def read_tables(path):
    """{table title: {case: {column: cell}}}, and each table's case order."""
    tables, order = {}, {}
    title, header = None, None
    with open(path, encoding="utf-8", errors="replace") as text:
        for line in text:
            line = line.rstrip("\n")
            if line.endswith(":") and ", median" in line:
                title, header = line[:-1], None
                tables[title], order[title] = {}, []
            elif title is not None and line.startswith("| case |"):
                header = [cell.strip() for cell in line.strip("|").split("|")]
            elif title is not None and header and line.startswith("| ") and not line.startswith("|---"):
                cells = [cell.strip() for cell in line.strip("|").split("|")]
                tables[title][cells[0]] = dict(zip(header, cells))
                order[title].append(cells[0])
            elif not line.strip() and header:
                title, header = None, None
    return tables, order


def number(cell):
    try:
        return float(cell)
    except (TypeError, ValueError):
        return None


def main(argv):
    if any(argument in ("--help", "-h") for argument in argv[1:]):
        sys.stdout.write(__doc__)
        return 0
    unknown = [argument for argument in argv[1:] if argument.startswith("-")]
    if unknown or len(argv) != 3:
        why = f"unknown option {unknown[0]}" if unknown else "two outputs, native then Windows"
        sys.stderr.write(f"compare-tables.py: {why}\n\n" + __doc__)
        return 2
    native, order = read_tables(argv[1])
    windows, _ = read_tables(argv[2])
    for title, cases in native.items():
        if title not in windows:
            continue
        ratios = [column for column in next(iter(cases.values()), {}) if column.endswith(" / floor")]
        ratios = [column for column in ratios if any(column in row for row in windows[title].values())]
        if not ratios:
            continue
        names = [column[: -len(" / floor")].split(" ", 1)[-1] for column in ratios]
        print(f"\nDLL under Wine against the native module, ours / floor; {title.split(',')[0]}, "
              f"memory {title.rsplit('memory ', 1)[-1]}:\n")
        print("| case |" + "".join(f" {name}: native | DLL | DLL - native |" for name in names))
        print("|---|" + "---:|" * (3 * len(names)))
        for case in order[title]:
            if case not in windows[title]:
                continue
            cells = []
            for column in ratios:
                mine, theirs = number(cases[case].get(column)), number(windows[title][case].get(column))
                gap = f"{theirs - mine:+.2f}" if mine is not None and theirs is not None else "-"
                cells += [cases[case].get(column, "-"), windows[title][case].get(column, "-"), gap]
            print(f"| {case} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

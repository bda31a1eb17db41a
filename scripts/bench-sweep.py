#!/usr/bin/env python3
"""How long a save takes in a folder that someone filled with names.

Saves a small image again and again over one file, first in an empty
folder, then in folders holding a FIFO at the saving user's first fixed
temporary name (which makes every save list the folder for what killed
saves left) and COUNT files named like temporary ones, and prints
the time of a save in each, in milliseconds. A save looks at no more than
a bounded number of entries, so from some count on its time stops
growing. The native module is loaded as the host loads it and called
through its save export (ctypes); wall-clock times, so on a shared machine
compare the rows of one run only.

usage: scripts/bench-sweep.py [--module PATH] [--dir FOLDER] [--counts N,N,...] [--saves N]
  --module PATH   the module (default build/native/bin/QEL_PNM.so; scripts/build.sh native makes it)
  --dir FOLDER    where the folders are made (default a fresh one under build/, removed after)
  --counts LIST   the numbers of planted names, comma-separated (default 1000,10000,100000)
  --saves N       timed saves in each folder (default 30)
  --help          this text
"""
import ctypes
import os
import shutil
import statistics
import sys
import tempfile
import time

# As PlatformShared.h and PlatformLinux.cpp name temporary files.
PREFIX, SUFFIX, DIGITS = ".QEL_PNM-", ".tmp", 16
MASK = (1 << 64) - 1
FORMAT_INFO_SIZE = 712


def usage(stream):
    stream.write(__doc__[__doc__.index("usage:"):])


def wrong(text):
    sys.stderr.write("bench-sweep.py: %s\n" % text)
    usage(sys.stderr)
    sys.exit(2)


def split_mix(value):
    value = (value + 0x9E3779B97F4A7C15) & MASK
    value = ((value ^ (value >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    value = ((value ^ (value >> 27)) * 0x94D049BB133111EB) & MASK
    return value ^ (value >> 31)


def temporary_name(number):
    return PREFIX + "".join("0123456789abcdef"[(number >> (4 * i)) & 15] for i in range(DIGITS)) + SUFFIX


def fixed_name(owner, attempt):
    return temporary_name(split_mix((split_mix(owner ^ 0x514E4D50) + attempt) & MASK))


def parse(arguments):
    options = {"module": "build/native/bin/QEL_PNM.so", "dir": None, "counts": [1000, 10000, 100000], "saves": 30}
    i = 0
    while i < len(arguments):
        option = arguments[i]
        if option in ("--help", "-h"):
            usage(sys.stdout)
            sys.exit(0)
        if option not in ("--module", "--dir", "--counts", "--saves"):
            wrong("unknown option '%s'" % option)
        if i + 1 >= len(arguments):
            wrong("%s needs a value" % option)
        value = arguments[i + 1]
        if option == "--counts":
            if not all(part.isdigit() for part in value.split(",")):
                wrong("--counts takes whole numbers separated by commas, not '%s'" % value)
            options["counts"] = [int(part) for part in value.split(",")]
        elif option == "--saves":
            if not value.isdigit() or int(value) == 0:
                wrong("--saves takes a positive number, not '%s'" % value)
            options["saves"] = int(value)
        else:
            options[option[2:]] = value
        i += 2
    return options


class Saver:
    """The module's save export and one small image, as a host holds them."""

    def __init__(self, module):
        self.encode = ctypes.CDLL(os.path.abspath(module)).Dll_EncodeFormat
        self.encode.restype = ctypes.c_int32
        width, height = 64, 64
        self.info = ctypes.create_string_buffer(FORMAT_INFO_SIZE)
        for offset, value in ((0, FORMAT_INFO_SIZE), (4, width), (8, height), (12, 24)):
            self.info[offset:offset + 4] = value.to_bytes(4, "little")
        stride = (width * 3 + 3) & ~3
        self.pixels = ctypes.create_string_buffer(bytes(i % 251 for i in range(stride * height)))

    def save(self, path):
        text = ctypes.create_string_buffer(path.encode("utf-16-le") + b"\0\0")
        return self.encode(text, self.info, self.pixels, None)


def time_saves(saver, folder, saves):
    target = os.path.join(folder, "image.ppm")
    if saver.save(target) != 0:
        sys.exit("bench-sweep.py: a save in %s failed" % folder)
    times = []
    for _ in range(saves):
        start = time.perf_counter()
        result = saver.save(target)
        times.append((time.perf_counter() - start) * 1000)
        if result != 0:
            sys.exit("bench-sweep.py: a save in %s returned %d" % (folder, result))
    return statistics.median(times), max(times)


def plant(folder, count):
    """What another user plants; run by root, the files are given to nobody, as his would be (a sweep
    never looks into them); otherwise they are the user's own and hold a byte, which no save leaves."""
    os.mkfifo(os.path.join(folder, fixed_name(os.geteuid(), 0)))
    for i in range(count):
        number = split_mix(i + 1) | (1 << 63)
        planted = os.open(os.path.join(folder, temporary_name(number)), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        if os.geteuid() == 0:
            os.fchown(planted, 65534, 65534)
        else:
            os.write(planted, b"x")
        os.close(planted)


def main():
    options = parse(sys.argv[1:])
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    if not os.path.exists(options["module"]):
        wrong("no module at %s (scripts/build.sh native makes it)" % options["module"])
    saver = Saver(options["module"])
    made = None
    if options["dir"] is None:
        os.makedirs("build", exist_ok=True)
        made = tempfile.mkdtemp(prefix="bench-sweep.", dir="build")
        base = made
    else:
        base = options["dir"]
        os.makedirs(base, exist_ok=True)
    try:
        print("| folder | median ms per save | slowest ms |")
        print("|---|---:|---:|")
        empty = os.path.join(base, "empty")
        os.mkdir(empty)
        median, slowest = time_saves(saver, empty, options["saves"])
        print("| empty | %.3f | %.3f |" % (median, slowest))
        shutil.rmtree(empty)
        for count in options["counts"]:
            folder = os.path.join(base, "planted-%d" % count)
            os.mkdir(folder)
            plant(folder, count)
            median, slowest = time_saves(saver, folder, options["saves"])
            print("| a FIFO at a fixed name and %d files named like temporaries | %.3f | %.3f |" %
                  (count, median, slowest))
            sys.stdout.flush()
            shutil.rmtree(folder)
    finally:
        if made is not None:
            shutil.rmtree(made, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a seed corpus for one fuzz target: make-seeds.py TARGET FOLDER.

fuzz_decode gets small PNM files of every kind, at every interesting maximum
value, with comments in odd places (inside numbers too), CR and CR LF line
ends, and truncations; fuzz_header gets the same files behind its two control
bytes (read-ahead size, reader mix); fuzz_encode gets host records with
buffers and palettes. Standard library only; the output is deterministic.
"""
import hashlib
import os
import struct
import sys

MAX_VALUES = [0, 1, 15, 255, 256, 1000, 65535, 65536, 2**31 - 1, -2**31]


def sample_bytes(max_value):
    bits = abs(max_value).bit_length()
    return (bits + 7) // 8


def raster(magic, width, height, max_value):
    """A raster that matches the header, with varied sample values."""
    channels = 3 if magic in (b"P3", b"P6") else 1
    count = width * height * channels
    top = abs(max_value)
    values = [(i * 37 + 11) % (top + 1) if top else 0 for i in range(count)]
    if magic == b"P1":
        return b"".join(b"%d " % (v % 2) for v in values) + b"\n"
    if magic == b"P4":
        return bytes((0x5A + 17 * i) % 256 for i in range(((width + 7) // 8) * height))
    if magic in (b"P2", b"P3"):
        sign = b"-" if max_value < 0 else b""
        return b" ".join(sign + b"%d" % v if v and i % 3 == 0 else b"%d" % v
                         for i, v in enumerate(values)) + b"\n"
    size = sample_bytes(max_value)
    return b"".join(v.to_bytes(size, "big") if size else b"" for v in values)


def header(magic, width, height, max_value):
    if magic in (b"P1", b"P4"):
        return magic + b"\n%d %d\n" % (width, height)
    return magic + b"\n%d %d\n%d\n" % (width, height, max_value)


def decode_seeds():
    files = []
    for magic in (b"P1", b"P4"):
        for width, height in ((1, 1), (3, 2), (10, 2), (17, 3)):
            files.append(header(magic, width, height, 1) + raster(magic, width, height, 1))
    for magic in (b"P2", b"P3", b"P5", b"P6"):
        for max_value in MAX_VALUES:
            files.append(header(magic, 3, 2, max_value) + raster(magic, 3, 2, max_value))
    # Comments in odd places: before each field, inside numbers, after the
    # maximum value, with CR, LF and CR LF ends, and empty ones.
    files += [
        b"P5\n# a comment\n2 1\n255\n\x01\x02",
        b"P5 2# split\n0 1 2# here too\r55\n" + bytes(range(20)),
        b"P6 1 1 255#\n\x01\x02\x03",
        b"P6 1 1 255#\r\n\x01\x02\x03",
        b"P2\r\n2 2\r\n255\r\n1 2\r\n3 4\r\n",
        b"P3#\r1#\r1#\r255#\r\n1 2 3\n",
        b"P1#\n#\n2 2 #x\n1#\n0 0#\n1",
        b"P2 2 1 -255\n-1 -2147483648 ",
        b"P2 2 1 255\n+1 -1 ",
        b"P5\t2\x0b1\x0c255\r\x01\x02",
        b"P4 8 1\n#comment\xff\n\xff",
    ]
    # Plain bitmaps long enough for blocks of digits, packed and with a
    # comment across a block's edge; tall rasters of one to three bytes a
    # line, whose rows are filled a block of rows at a time.
    packed = bytes(b"01"[(i * 7 // 3) % 2] for i in range(40 * 6))
    files += [b"P1\n40 6\n" + packed, b"P1 40 6\n" + packed[:30] + b"#a\r\n" + packed[30:]]
    for magic, width, max_value in ((b"P5", 1, 255), (b"P6", 1, 255), (b"P4", 8, 1), (b"P4", 20, 1),
                                    (b"P5", 1, 65535), (b"P5", 2, 65535)):
        files.append(header(magic, width, 70, max_value) + raster(magic, width, 70, max_value))
    # Sizes that are zero, negative or wrap the row arithmetic.
    files += [
        b"P6 0 0 255\n", b"P5 -1 5 255\n", b"P4 5 -1\n", b"P1 -2147483648 1\n",
        b"P6 178956970 1 255\n", b"P4 4294967295 1\n", b"P5 65536 65537 255\n",
        b"P5 99999999999 1 255\n", b"P7 1 1 255\n", b"P0 1 1\n", b" P3 1 1 255\n",
    ]
    # Truncations of a few of them.
    whole = header(b"P3", 2, 2, 65535) + raster(b"P3", 2, 2, 65535)
    files += [whole[:n] for n in range(0, len(whole), 3)]
    whole = header(b"P6", 2, 2, 255) + raster(b"P6", 2, 2, 255)
    files += [whole[:n] for n in (2, 5, 9, 12, 14, 17, 20)]
    # Plain bodies long enough for the plain kernels' 16- and 32-byte
    # blocks, with what they leave to the exact reader among them.
    body = b"1 22 333 4444 55555 666666 0007\r\n8\t9\x0b10\x0c11 12#c\n13 1#in\n4 -5 +6 x7 4294967301 "
    files += [b"P2 8 8 255\n" + body * 3, b"P3 4 4 65535\n" + body * 3, b"P2 9 9 -1000\n" + body * 3]
    return files


def header_seeds():
    # Read-ahead sizes 1, 2, 3, 7 and 64; reader mixes 0 to 3.
    return [bytes([ahead - 1, mix]) + f
            for i, f in enumerate(decode_seeds())
            for ahead, mix in (((1, 0), (2, 1), (3, 2), (7, 3), (64, 5))[i % 5],)]


def encode_seeds():
    seeds = []
    for depth_index, depth in enumerate((1, 4, 8, 16, 24, 32)):
        for width, height in ((1, 1), (3, 2), (10, 3)):
            palette = bytes(range(256)) * 3 if depth <= 8 else b""
            record = bytes([depth_index]) + struct.pack(">HB", width, height)
            seeds.append(record + palette[: 3 << depth if depth <= 8 else 0] + bytes(range(7, 250, 3)))
    # A black-then-white and a white-then-black bitmap palette.
    seeds.append(bytes([0]) + struct.pack(">HB", 10, 2) + b"\0\0\0\xff\xff\xff" + b"\xf0\x0f\xaa\x55")
    seeds.append(bytes([0]) + struct.pack(">HB", 10, 2) + b"\xff\xff\xff\0\0\0" + b"\xf0\x0f\xaa\x55")
    # Raw records: sizes and depths outside what an image has.
    for width, height, depth in ((-1, 1, 24), (1, -1, 1), (2**31 - 1, 1, 1), (178956971, 1, 24),
                                 (1, 1, 0), (1, 1, 2), (1, 1, 33), (0, 5, 8)):
        seeds.append(b"\x80" + struct.pack(">Iiii", 712, width, height, depth) + b"\x11" * 32)
    return seeds


SEEDS = {"fuzz_decode": decode_seeds, "fuzz_header": header_seeds, "fuzz_encode": encode_seeds}


def main():
    usage = "usage: make-seeds.py {%s} FOLDER" % ",".join(SEEDS)
    if sys.argv[1:] in (["--help"], ["-h"]):
        print(usage)
        return 0
    # An option it does not know is not a folder (name such a folder ./-x).
    unknown = [argument for argument in sys.argv[1:] if argument.startswith("-")]
    if unknown:
        sys.stderr.write("make-seeds.py: unknown option: %s\n%s\n" % (unknown[0], usage))
        return 2
    if len(sys.argv) != 3 or sys.argv[1] not in SEEDS:
        sys.stderr.write(usage + "\n")
        return 2
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    for seed in SEEDS[sys.argv[1]]():
        name = "seed-" + hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(folder, name), "wb") as out:
            out.write(seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes small sample PNM images of every kind into a folder.

    make-samples.py FOLDER

Bitmaps (P1, P4), graymaps (P2, P5) and pixmaps (P3, P6), plain and raw;
graymaps and pixmaps at maximum values 1, 15, 255, 1000 and 65535. Every
file has a comment line after its magic. The content is deterministic
(gradients and patterns), 17 x 11 pixels: an odd width gives bitmap rows
unused bits and host rows fill bytes.
"""

import os
import sys

WIDTH = 17
HEIGHT = 11
MAX_VALUES = (1, 15, 255, 1000, 65535)
PLAIN_LINE = 70  # netpbm keeps plain lines this short


def bitmap_bit(x, y):
    """1 is black: a diagonal band over a checkerboard of 3 x 3 cells."""
    return 1 if abs(x - 2 * y) <= 2 or ((x // 3) + (y // 3)) % 2 == 0 else 0


def gray_sample(x, y, max_value):
    """A horizontal ramp from 0 to max_value, shifted down each line."""
    return (x * max_value // (WIDTH - 1) + y * max_value // (2 * (HEIGHT - 1))) % (max_value + 1)


def colour_samples(x, y, max_value):
    """Red ramps left to right, green top to bottom, blue is a checkerboard."""
    red = x * max_value // (WIDTH - 1)
    green = y * max_value // (HEIGHT - 1)
    blue = max_value if (x + y) % 2 == 0 else max_value // 3
    return (red, green, blue)


def raster_samples(kind, max_value):
    """The samples in file order, top line first."""
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if kind == "bitmap":
                yield bitmap_bit(x, y)
            elif kind == "gray":
                yield gray_sample(x, y, max_value)
            else:
                yield from colour_samples(x, y, max_value)


def plain_raster(samples):
    lines, line = [], ""
    for sample in samples:
        word = str(sample)
        if line and len(line) + 1 + len(word) > PLAIN_LINE:
            lines.append(line)
            line = word
        else:
            line = line + " " + word if line else word
    lines.append(line)
    return ("\n".join(lines) + "\n").encode("ascii")


def raw_bitmap_raster():
    rows = bytearray()
    for y in range(HEIGHT):
        row = bytearray((WIDTH + 7) // 8)
        for x in range(WIDTH):
            if bitmap_bit(x, y):
                row[x // 8] |= 0x80 >> (x % 8)
        rows += row
    return bytes(rows)


def raw_raster(samples, max_value):
    width = 1 if max_value < 256 else 2
    return b"".join(sample.to_bytes(width, "big") for sample in samples)


MAGICS = {("bitmap", "plain"): "P1", ("gray", "plain"): "P2", ("colour", "plain"): "P3",
          ("bitmap", "raw"): "P4", ("gray", "raw"): "P5", ("colour", "raw"): "P6"}
EXTENSIONS = {"bitmap": "pbm", "gray": "pgm", "colour": "ppm"}


def sample_file(kind, encoding, max_value):
    """The file name and bytes of one sample."""
    magic = MAGICS[(kind, encoding)]
    if kind == "bitmap":
        name = "bitmap-%s.%s" % (encoding, EXTENSIONS[kind])
        header = "%s\n# sample %s, %d x %d\n%d %d\n" % (magic, name, WIDTH, HEIGHT, WIDTH, HEIGHT)
        raster = raw_bitmap_raster() if encoding == "raw" else plain_raster(raster_samples(kind, 1))
    else:
        name = "%s-%d-%s.%s" % (kind, max_value, encoding, EXTENSIONS[kind])
        header = "%s\n# sample %s, %d x %d, maximum value %d\n%d %d\n%d\n" % (
            magic, name, WIDTH, HEIGHT, max_value, WIDTH, HEIGHT, max_value)
        samples = raster_samples(kind, max_value)
        raster = raw_raster(samples, max_value) if encoding == "raw" else plain_raster(samples)
    return name, header.encode("ascii") + raster


def all_samples():
    for encoding in ("plain", "raw"):
        yield sample_file("bitmap", encoding, 1)
        for kind in ("gray", "colour"):
            for max_value in MAX_VALUES:
                yield sample_file(kind, encoding, max_value)


USAGE = "usage: make-samples.py FOLDER"


def main(arguments):
    if arguments[1:] in (["--help"], ["-h"]):
        print(USAGE)
        return 0
    # Anything that looks like an option is one this script does not know,
    # not a folder to write into (name such a folder ./-x).
    unknown = [argument for argument in arguments[1:] if argument.startswith("-")]
    if unknown:
        sys.stderr.write("make-samples.py: unknown option: %s\n%s\n" % (unknown[0], USAGE))
        return 2
    if len(arguments) != 2:
        sys.stderr.write(USAGE + "\n")
        return 2
    folder = arguments[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in all_samples():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

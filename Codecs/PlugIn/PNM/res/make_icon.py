#!/usr/bin/env python3
"""Writes QEL_PNM.ico, the module's icon group 101.

The glyph is a framed picture holding a 3 x 3 grid of squares, one column
per member of the family: black and white for bitmaps, a grey ramp for
graymaps, red, green and blue for pixmaps. The same drawing is rendered at
each size, so the six images agree.

The icon is committed beside this script, so the build needs no Python:
run it again only after changing the artwork (python3 make_icon.py [OUT]).
Standard library only; the output is byte-for-byte reproducible.
"""

import struct
import sys
from pathlib import Path

TRANSPARENT = None
FRAME = (0x33, 0x33, 0x33)
PAPER = (0xFF, 0xFF, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)
BLACK = (0x00, 0x00, 0x00)
CELL_OUTLINE = (0xA0, 0xA0, 0xA0)

# grid[row][column], top row first.
GRID = [
    [BLACK, (0x40, 0x40, 0x40), (0xE0, 0x20, 0x20)],
    [WHITE, (0x90, 0x90, 0x90), (0x20, 0xB0, 0x30)],
    [BLACK, (0xD8, 0xD8, 0xD8), (0x20, 0x50, 0xE0)],
]

# (size, bits per pixel), in the order the icon directory lists them.
IMAGES = [(48, 8), (32, 8), (16, 8), (48, 32), (32, 24), (16, 32)]


def render(size):
    """Returns size rows of size (r, g, b) or TRANSPARENT, top row first."""
    margin = size // 16          # clear space around the frame
    border = max(1, size // 24)  # frame thickness
    gap = max(1, size // 24)     # space between the squares
    pad = size // 24             # space between the squares and the frame
    pixels = [[TRANSPARENT] * size for _ in range(size)]

    def fill(x0, y0, x1, y1, colour):
        for y in range(y0, y1):
            for x in range(x0, x1):
                pixels[y][x] = colour

    fill(margin, margin, size - margin, size - margin, FRAME)
    inner0, inner1 = margin + border, size - margin - border
    fill(inner0, inner0, inner1, inner1, PAPER)

    span = inner1 - inner0
    cell = (span - 2 * gap - 2 * pad) // 3
    start = inner0 + (span - (3 * cell + 2 * gap)) // 2
    for row in range(3):
        for column in range(3):
            x0 = start + column * (cell + gap)
            y0 = start + row * (cell + gap)
            colour = GRID[row][column]
            if colour == WHITE and cell >= 3:
                # A white square on white paper needs an outline to show.
                fill(x0, y0, x0 + cell, y0 + cell, CELL_OUTLINE)
                fill(x0 + 1, y0 + 1, x0 + cell - 1, y0 + cell - 1, colour)
            else:
                fill(x0, y0, x0 + cell, y0 + cell, colour)
    return pixels


def padded(row_bytes):
    """Pads a BMP row to a multiple of four bytes."""
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def and_mask(pixels):
    """The 1-bit transparency mask, bottom row first: 1 where transparent."""
    size = len(pixels)
    out = bytearray()
    for row in reversed(pixels):
        bits = bytearray((size + 7) // 8)
        for x, pixel in enumerate(row):
            if pixel is TRANSPARENT:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += padded(bytes(bits))
    return bytes(out)


def bmp_image(size, bpp):
    """One icon image: BITMAPINFOHEADER, palette, colour rows, AND mask."""
    pixels = render(size)
    palette = b""
    colour_rows = bytearray()
    if bpp == 8:
        # Transparent pixels take index 0 (black); the AND mask hides them.
        colours = [BLACK]
        for row in pixels:
            for pixel in row:
                if pixel is not TRANSPARENT and pixel not in colours:
                    colours.append(pixel)
        assert len(colours) <= 256
        index = {colour: i for i, colour in enumerate(colours)}
        colours += [BLACK] * (256 - len(colours))
        palette = b"".join(bytes((b, g, r, 0)) for r, g, b in colours)
        for row in reversed(pixels):
            colour_rows += padded(bytes(0 if p is TRANSPARENT else index[p] for p in row))
    else:
        for row in reversed(pixels):
            line = bytearray()
            for pixel in row:
                r, g, b = BLACK if pixel is TRANSPARENT else pixel
                line += bytes((b, g, r))
                if bpp == 32:
                    line.append(0 if pixel is TRANSPARENT else 0xFF)
            colour_rows += padded(bytes(line))
    mask = and_mask(pixels)
    # The height counts the colour image and the mask together.
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bpp, 0,
                         len(colour_rows) + len(mask), 0, 0, 0, 0)
    return header + palette + bytes(colour_rows) + mask


def icon_file():
    images = [(size, bpp, bmp_image(size, bpp)) for size, bpp in IMAGES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = len(out) + 16 * len(images)
    for size, bpp, data in images:
        # A colour count of 0 means 256 or more, or no palette at all.
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, bpp, len(data), offset)
        offset += len(data)
    for _, _, data in images:
        out += data
    return bytes(out)


USAGE = "usage: make_icon.py [OUT.ico]  (default: QEL_PNM.ico beside this script)"


def main():
    if sys.argv[1:] in (["--help"], ["-h"]):
        print(USAGE)
        return 0
    # An option it does not know is not a file name (name such a file ./-x).
    unknown = [argument for argument in sys.argv[1:] if argument.startswith("-")]
    if unknown or len(sys.argv) > 2:
        what = "unknown option: %s" % unknown[0] if unknown else "one file name at most"
        sys.stderr.write("make_icon.py: %s\n%s\n" % (what, USAGE))
        return 2
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("QEL_PNM.ico")
    target.write_bytes(icon_file())
    return 0


if __name__ == "__main__":
    sys.exit(main())

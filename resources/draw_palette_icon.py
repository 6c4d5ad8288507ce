#!/usr/bin/env python3
"""Draws the palette icon: two red vertex dots in opposite corners, each with
a yellow, dark-outlined arrowhead pointing along the diagonal to the centre.
Writes a 16x16, 8-bit, 256-colour uncompressed BMP."""
import struct
import sys

SIZE = 16
GREY, RED, YELLOW, DARK = 0, 1, 2, 3
PALETTE = [(192, 192, 192), (220, 0, 0), (255, 230, 0), (48, 48, 48)]


def arrowhead(pixels, tip, direction):
    """Fills a triangle whose tip points along direction (a unit diagonal)."""
    dx, dy = direction
    length = 4.5
    filled = set()
    for y in range(SIZE):
        for x in range(SIZE):
            # Distance back from the tip along the arrow, and across it.
            rx, ry = x + 0.5 - tip[0], y + 0.5 - tip[1]
            back = -(rx * dx + ry * dy)
            across = abs(rx * -dy + ry * dx)
            if 0.0 <= back <= length and across <= back * 0.85:
                filled.add((x, y))
    for (x, y) in filled:
        pixels[y][x] = YELLOW
    for (x, y) in filled:
        for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
            if 0 <= nx < SIZE and 0 <= ny < SIZE and (nx, ny) not in filled and pixels[ny][nx] == GREY:
                pixels[ny][nx] = DARK


def draw():
    pixels = [[GREY] * SIZE for _ in range(SIZE)]
    d = 0.7071067811865476
    # Top right and bottom left, in rows from the top.
    arrowhead(pixels, (7.5, 8.0), (-d, d))
    arrowhead(pixels, (8.5, 8.0), (d, -d))
    for x, y in ((13, 1), (14, 1), (13, 2), (14, 2), (1, 13), (2, 13), (1, 14), (2, 14)):
        pixels[y][x] = RED
    return pixels


def bmp(pixels):
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    colours += b"\0" * (1024 - len(colours))
    rows = b"".join(bytes(pixels[y]) for y in reversed(range(SIZE)))  # bottom-up
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 8, 0, len(rows), 2835, 2835, 256, 0)
    offset = 14 + len(info) + len(colours)
    header = struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset)
    return header + info + colours + rows


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "palette_icon.bmp"
    with open(out, "wb") as f:
        f.write(bmp(draw()))

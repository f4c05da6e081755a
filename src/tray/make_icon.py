#!/usr/bin/env python3
"""Draws the tray's icon and writes it as an ICO file and as a C++ source holding its PNG.

The icon is 32x32 with an alpha channel, stored as PNG inside the ICO container: a teal rounded
square carrying a white block "W". Edges are anti-aliased by sampling each pixel on a grid.

    make_icon.py <out.ico> <out.cpp>
"""

import struct
import sys
import zlib

SIZE = 32
TEAL = (20, 184, 166)
WHITE = (255, 255, 255)
CORNER_RADIUS = 6.0
SAMPLES = 8  # per side of a pixel

# The letter as four strokes through five points, in pixel units.
LETTER = [(7.0, 9.0), (11.0, 24.0), (16.0, 13.0), (21.0, 24.0), (25.0, 9.0)]
STROKE_HALF_WIDTH = 1.9


def inside_rounded_square(x, y):
    r = CORNER_RADIUS
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def distance_to_segment(px, py, a, b):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return ((px - ax - t * dx) ** 2 + (py - ay - t * dy) ** 2) ** 0.5


def on_letter(x, y):
    return any(
        distance_to_segment(x, y, LETTER[i], LETTER[i + 1]) <= STROKE_HALF_WIDTH
        for i in range(len(LETTER) - 1)
    )


def pixel(px, py):
    """RGBA of one pixel: the share of samples in the square sets alpha, in the letter the white."""
    square = letter = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if inside_rounded_square(x, y):
                square += 1
                if on_letter(x, y):
                    letter += 1
    if square == 0:
        return (0, 0, 0, 0)
    white = letter / square
    rgb = tuple(round(t + (w - t) * white) for t, w in zip(TEAL, WHITE))
    return rgb + (round(255 * square / SAMPLES**2),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for rgba in row for v in rgba) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(image):
    directory = struct.pack("<HHH", 0, 1, 1)
    # Width and height 32, no palette, one plane, 32 bits per pixel, then size and offset.
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def cpp_source(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + " ".join(f"0x{b:02x}," for b in data[i:i + 16]))
    return ("// Drawn by src/tray/make_icon.py at build time.\n\n"
            '#include "tray/tray_app.hpp"\n\n'
            "namespace wm::tray {\nnamespace {\n\n"
            "const uint8_t kIcon[] = {\n" + "\n".join(lines) + "\n};\n\n"
            "}  // namespace\n\n"
            "std::span<const uint8_t> IconPNG() { return kIcon; }\n\n"
            "}  // namespace wm::tray\n")


def main():
    if len(sys.argv) != 3:
        sys.exit("uso: make_icon.py <saída.ico> <saída.cpp>")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    image = png(SIZE, SIZE, rows)
    with open(sys.argv[1], "wb") as out:
        out.write(ico(image))
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write(cpp_source(image))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws the program's icon, a thermal label printer with a label coming out,
and writes it as program.ico: one 64 x 64 image, 32 bits per pixel with alpha.
With --attention it draws the same glyph with a red mark (the notification-area
entry's look while something needs the user) and writes attention.ico.

Usage: make_icon.py [--attention] [OUTPUT.ico] [--preview PREVIEW.png]
Only the standard library is needed; edges are smoothed by 4 x 4 supersampling.
"""
import struct
import sys
import zlib
from pathlib import Path

SIZE = 64
SUB = 4  # samples per pixel along each axis


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


# Bars of the label's barcode: (left, width), in pixels.
BARS = [(21, 1.5), (23.5, 1), (25.5, 2.5), (29, 1), (31, 1.5), (33.5, 2.5), (37, 1), (39, 1.5), (41.5, 1)]

# Back to front; every layer is (shape, (red, green, blue, alpha)).
LAYERS = [
    (rounded_rect(5, 29, 59, 58, 6), (0x2E, 0x3A, 0x4B, 255)),     # printer body
    (rounded_rect(5, 29, 59, 38, 4), (0x4A, 0x5B, 0x73, 255)),     # lid
    (rect(14, 35, 50, 38), (0x14, 0x1A, 0x22, 255)),                # paper slot
    (rect(16, 6, 48, 37), (0xFF, 0xFF, 0xFF, 255)),                 # label
    (rect(16, 6, 48, 10), (0xE6, 0x4A, 0x19, 255)),                 # the label's heat-printed band
] + [
    (rect(left, 13, left + width, 28), (0x10, 0x10, 0x10, 255)) for left, width in BARS
] + [
    (rect(21, 30, 43, 32), (0x9A, 0xA0, 0xA8, 255)),                # printed text line
    (circle(50, 48, 3), (0x3C, 0xD0, 0x6A, 255)),                   # ready light
    (rect(10, 46, 30, 49), (0x5F, 0x70, 0x88, 255)),                # front panel groove
]

# The attention mark, over the label's top right corner: a red disc in a white
# ring, big enough to read at 16 x 16, with a white exclamation mark.
ATTENTION_LAYERS = [
    (circle(47, 17, 16), (0xFF, 0xFF, 0xFF, 255)),
    (circle(47, 17, 13.5), (0xD3, 0x1F, 0x1F, 255)),
    (rounded_rect(45, 7, 49, 21, 1.5), (0xFF, 0xFF, 0xFF, 255)),
    (circle(47, 25.5, 2.2), (0xFF, 0xFF, 0xFF, 255)),
]


def draw(layers=LAYERS):
    """Rows from the top; each pixel (red, green, blue, alpha), straight alpha."""
    pixels = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(SUB):
                for sx in range(SUB):
                    x = px + (sx + 0.5) / SUB
                    y = py + (sy + 0.5) / SUB
                    colour = None
                    for shape, fill in layers:
                        if shape(x, y):
                            colour = fill
                    if colour:
                        a = colour[3] / 255.0
                        acc[0] += colour[0] * a
                        acc[1] += colour[1] * a
                        acc[2] += colour[2] * a
                        acc[3] += a
            n = SUB * SUB
            alpha = acc[3] / n
            if alpha <= 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(acc[i] / n / alpha) for i in range(3)) + (round(alpha * 255),))
        pixels.append(row)
    return pixels


def ico_bytes(pixels):
    xor = bytearray()
    for row in reversed(pixels):  # bottom-up, as in a BMP
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = ((SIZE + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + mask
    directory = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', SIZE % 256, SIZE % 256, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def png_bytes(pixels):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    raw = b''.join(b'\0' + bytes(c for px in row for c in px) for row in pixels)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def main(argv):
    output = None
    preview = None
    attention = False
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == '--preview':
            preview = Path(args.pop(0))
        elif arg == '--attention':
            attention = True
        else:
            output = Path(arg)
    if output is None:
        output = Path(__file__).with_name('attention.ico' if attention else 'program.ico')
    pixels = draw(LAYERS + ATTENTION_LAYERS if attention else LAYERS)
    output.write_bytes(ico_bytes(pixels))
    if preview:
        preview.write_bytes(png_bytes(pixels))


if __name__ == '__main__':
    main(sys.argv[1:])

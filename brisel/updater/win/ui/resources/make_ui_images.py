#!/usr/bin/env python3
"""Draws the progress dialog's pictures into OUTPUT_DIR:

  updater.ico            the window icon: 16, 32 and 48 pixels, each with 4
                         and 8 bits per pixel (a ring in the product's blue)
  error.bmp              100 x 60, 24 bits: the error picture
  background_light.png   496 x 282, 24 bits: the light dialog background
  background_dark.png    496 x 282, 24 bits: the dark dialog background

The backgrounds ship compressed (the program decodes them into 24-bit
bitmaps); with --bitmaps they are also written as the .bmp files they
decode to, for the tests to compare with.

Usage: make_ui_images.py OUTPUT_DIR [--bitmaps]
"""
import math
import os
import struct
import sys
import zlib

BLUE = (26, 115, 232)


def bmp_rows(width, height, pixel):
    """Bottom-up rows of 24-bit BGR pixels, each padded to 4 bytes."""
    pad = (4 - width * 3 % 4) % 4
    rows = []
    for y in reversed(range(height)):
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        rows.append(bytes(row) + b'\0' * pad)
    return b''.join(rows)


def write_bmp(path, width, height, pixel):
    data = bmp_rows(width, height, pixel)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(data),
                       2835, 2835, 0, 0)
    header = struct.pack('<2sIHHI', b'BM', 14 + len(info) + len(data), 0, 0,
                         14 + len(info))
    with open(path, 'wb') as f:
        f.write(header + info + data)


def png_filtered_row(row, previous):
    """The row with the PNG filter (of the five, for 3-byte pixels) that
    leaves the smallest sum of magnitudes, the usual choice."""
    def paeth(a, b, c):
        p = a + b - c
        pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
        if pa <= pb and pa <= pc:
            return a
        return b if pb <= pc else c

    n = len(row)
    left = [row[i - 3] if i >= 3 else 0 for i in range(n)]
    up_left = [previous[i - 3] if i >= 3 else 0 for i in range(n)]
    candidates = [
        row,
        bytes((row[i] - left[i]) & 255 for i in range(n)),
        bytes((row[i] - previous[i]) & 255 for i in range(n)),
        bytes((row[i] - (left[i] + previous[i]) // 2) & 255
              for i in range(n)),
        bytes((row[i] - paeth(left[i], previous[i], up_left[i])) & 255
              for i in range(n)),
    ]
    cost = [sum(b if b < 128 else 256 - b for b in c) for c in candidates]
    kind = cost.index(min(cost))
    return bytes((kind,)) + candidates[kind]


def write_png(path, width, height, pixel):
    """An 8-bit RGB PNG, rows top-down, compressed as far as zlib goes."""
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data)))

    raw = bytearray()
    previous = bytes(width * 3)
    for y in range(height):
        row = bytes(c for x in range(width) for c in pixel(x, y))
        raw += png_filtered_row(row, previous)
        previous = row
    header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) +
                chunk(b'IDAT', zlib.compress(bytes(raw), 9)) +
                chunk(b'IEND', b''))


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def background(base, accent):
    """A flat field with a soft band of the accent along the bottom."""
    def pixel(x, y):
        t = max(0.0, (y - 200) / 82.0)
        return mix(base, accent, 0.35 * t * t)
    return pixel


def error_picture(x, y):
    cx, cy, r = 50, 30, 24
    d = math.hypot(x - cx, y - cy)
    if d > r:
        return (251, 251, 251)
    # A red disc with a white exclamation mark.
    if abs(x - cx) <= 2 and (cy - 14 <= y <= cy + 4 or cy + 9 <= y <= cy + 13):
        return (255, 255, 255)
    return (217, 48, 37)


def icon_image(size, bits):
    """One icon image: palette, XOR bitmap and AND mask."""
    colours = 1 << bits
    palette = [(0, 0, 0), BLUE, (255, 255, 255)]
    palette += [(0, 0, 0)] * (colours - len(palette))
    inside = []
    for y in range(size):
        for x in range(size):
            d = math.hypot(x + 0.5 - size / 2, y + 0.5 - size / 2)
            inside.append(1 if size * 0.22 <= d <= size * 0.46 else 0)
    row_bits = size * bits
    row_bytes = (row_bits + 31) // 32 * 4
    xor = bytearray()
    for y in reversed(range(size)):
        row = 0
        for x in range(size):
            row = (row << bits) | (1 if inside[y * size + x] else 0)
        row <<= row_bytes * 8 - row_bits
        xor += row.to_bytes(row_bytes, 'big')
    mask_bytes = (size + 31) // 32 * 4
    mask = bytearray()
    for y in reversed(range(size)):
        row = 0
        for x in range(size):
            row = (row << 1) | (0 if inside[y * size + x] else 1)
        row <<= mask_bytes * 8 - size
        mask += row.to_bytes(mask_bytes, 'big')
    pal = b''.join(bytes((b, g, r, 0)) for r, g, b in palette)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, bits, 0,
                         len(xor) + len(mask), 0, 0, colours, 0)
    return header + pal + bytes(xor) + bytes(mask), colours


def write_icon(path, depths=(4, 8)):
    """The ring at 16, 32 and 48 pixels, in each colour depth of `depths`."""
    images = [icon_image(size, bits) for size in (16, 32, 48)
              for bits in depths]
    sizes = [size for size in (16, 32, 48) for _ in depths]
    bits = [b for _ in (16, 32, 48) for b in depths]
    offset = 6 + 16 * len(images)
    directory = b''
    for (data, colours), size, depth in zip(images, sizes, bits):
        directory += struct.pack('<BBBBHHII', size, size,
                                 colours if colours < 256 else 0, 0, 1, depth,
                                 len(data), offset)
        offset += len(data)
    with open(path, 'wb') as f:
        f.write(struct.pack('<HHH', 0, 1, len(images)) + directory +
                b''.join(data for data, _ in images))


BACKGROUNDS = {
    'background_light': background((251, 251, 251), (211, 227, 253)),
    'background_dark': background((32, 32, 32), (40, 60, 100)),
}


def main():
    out = sys.argv[1]
    bitmaps = sys.argv[2:] == ['--bitmaps']
    os.makedirs(out, exist_ok=True)
    write_icon(os.path.join(out, 'updater.ico'))
    write_bmp(os.path.join(out, 'error.bmp'), 100, 60, error_picture)
    for name, pixel in BACKGROUNDS.items():
        write_png(os.path.join(out, name + '.png'), 496, 282, pixel)
        if bitmaps:
            write_bmp(os.path.join(out, name + '.bmp'), 496, 282, pixel)


if __name__ == '__main__':
    main()

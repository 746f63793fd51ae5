#!/usr/bin/env python3
"""Draws the progress dialog's pictures into OUTPUT_DIR:

  updater.ico            the window icon: 16, 32 and 48 pixels, each with 4
                         and 8 bits per pixel (a ring in the product's blue)
  error.bmp              100 x 60, 24 bits: the error picture
  background_light.bmp   496 x 282, 24 bits: the light dialog background
  background_dark.bmp    496 x 282, 24 bits: the dark dialog background

Usage: make_ui_images.py OUTPUT_DIR
"""
import math
import os
import struct
import sys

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


def write_icon(path):
    images = [icon_image(size, bits) for size in (16, 32, 48)
              for bits in (4, 8)]
    sizes = [size for size in (16, 32, 48) for _ in (4, 8)]
    bits = [b for _ in (16, 32, 48) for b in (4, 8)]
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


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_icon(os.path.join(out, 'updater.ico'))
    write_bmp(os.path.join(out, 'error.bmp'), 100, 60, error_picture)
    write_bmp(os.path.join(out, 'background_light.bmp'), 496, 282,
              background((251, 251, 251), (211, 227, 253)))
    write_bmp(os.path.join(out, 'background_dark.bmp'), 496, 282,
              background((32, 32, 32), (40, 60, 100)))


if __name__ == '__main__':
    main()

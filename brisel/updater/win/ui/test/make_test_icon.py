#!/usr/bin/env python3
"""Writes a 32 x 32 icon of one colour (a 32-bit image and its mask)."""
import struct
import sys

size = 32
pixels = bytes([0x30, 0x80, 0xe0, 0xff]) * (size * size)  # BGRA
mask = bytes(size * size // 8)
header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0,
                     len(pixels) + len(mask), 0, 0, 0, 0)
image = header + pixels + mask
icon = struct.pack('<HHH', 0, 1, 1) + struct.pack(
    '<BBBBHHII', size, size, 0, 0, 1, 32, len(image), 6 + 16) + image
with open(sys.argv[1], 'wb') as f:
    f.write(icon)

#!/usr/bin/env python3
"""Draws the metainstaller's splash pictures into OUTPUT_DIR:

  splash.png    400 x 240, 24 bits: the product's blue with a lighter ring
  vantrel.ico   the window icon (the progress dialog's ring, 16 colours)

The splash ships compressed (the program decodes it into a 24-bit bitmap);
with --bitmaps it is also written as splash.bmp, the bitmap it decodes to,
for the tests to compare with.

Usage: make_splash_images.py OUTPUT_DIR [--bitmaps]
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', 'ui', 'resources'))
import make_ui_images  # noqa: E402

WIDTH, HEIGHT = 400, 240


def splash(x, y):
    d = math.hypot(x - WIDTH / 2, y - HEIGHT / 2)
    if 50 <= d <= 70:
        return (255, 255, 255)
    t = y / HEIGHT
    return make_ui_images.mix(make_ui_images.BLUE, (13, 71, 161), t)


def main():
    out = sys.argv[1]
    bitmaps = sys.argv[2:] == ['--bitmaps']
    os.makedirs(out, exist_ok=True)
    make_ui_images.write_png(os.path.join(out, 'splash.png'), WIDTH, HEIGHT,
                             splash)
    if bitmaps:
        make_ui_images.write_bmp(os.path.join(out, 'splash.bmp'), WIDTH,
                                 HEIGHT, splash)
    # The ring has two colours, which the 16-colour images hold as they are;
    # 256-colour copies would only add their palettes.
    make_ui_images.write_icon(os.path.join(out, 'vantrel.ico'), depths=(4,))


if __name__ == '__main__':
    main()

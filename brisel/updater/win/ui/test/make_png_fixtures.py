#!/usr/bin/env python3
"""Writes the PNG pictures at the decoder's limits into OUTPUT_DIR:

  widest.png     1024 x 1, the widest picture the program decodes
  too_wide.png   1025 x 1
  too_tall.png   1 x 1025

Usage: make_png_fixtures.py OUTPUT_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', 'resources'))
import make_ui_images  # noqa: E402


def pattern(x, y):
    return (x % 256, y % 256, 128)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, width, height in (('widest', 1024, 1), ('too_wide', 1025, 1),
                                ('too_tall', 1, 1025)):
        make_ui_images.write_png(os.path.join(out, name + '.png'), width,
                                 height, pattern)


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Turns encoding_accuracy's output into the Markdown table of
docs/encoding-detection.md.

Usage: wine encoding_accuracy.exe SAMPLES | format_accuracy.py
"""
import sys


def percent(part, whole):
    return '%.1f%%' % (100.0 * part / whole) if whole else '-'


def main():
    rows = [line.rstrip('\n').split('\t') for line in sys.stdin if line.strip()]
    print('| Encoding | Samples | Names: exact | Names: as reported | Names: '
          'family | Text: exact | Text: as reported | Text: family | '
          'Most frequent other answer (names) |')
    print('|---|---|---|---|---|---|---|---|---|')
    by_encoding = {}
    for name, kind, samples, exact, reported, family, other, count in rows:
        by_encoding.setdefault(name, {})[kind] = (
            int(samples), int(exact), int(reported), int(family), other,
            int(count))
    for name, kinds in by_encoding.items():
        names = kinds.get('names', (0, 0, 0, 0, '-', 0))
        text = kinds.get('text', (0, 0, 0, 0, '-', 0))
        other = '%s (%d)' % (names[4], names[5]) if names[5] else '-'
        print('| %s | %d + %d | %s | %s | %s | %s | %s | %s | %s |' % (
            name, names[0], text[0], percent(names[1], names[0]),
            percent(names[2], names[0]), percent(names[3], names[0]),
            percent(text[1], text[0]), percent(text[2], text[0]),
            percent(text[3], text[0]), other))


if __name__ == '__main__':
    main()

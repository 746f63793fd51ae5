#!/usr/bin/env python3
"""The string-table generator: what it writes, and what it refuses."""

import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, 'make_string_table.py')
MESSAGE_IDS = os.path.join(HERE, '..', 'message_ids.h')
sys.path.insert(0, HERE)
import make_string_table as generator  # noqa: E402


def english_lines():
    with open(os.path.join(HERE, 'en-us.txt'), encoding='utf-8') as f:
        return f.read().split('\n')[:62]


def translated(code, lines):
    """A stand-in translation that passes every check."""
    out = []
    for line in lines:
        base_id, text = line.split('\t', 1)
        if int(base_id) not in generator.NAME_SLOTS:
            text = f'[{code}] {text}'
        out.append(f'{base_id}\t{text}')
    return out


class Table:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.files = {}
        english = english_lines()
        for code in generator.LANGUAGES:
            self.files[code] = (english if code in ('en-us', 'en-gb')
                                else translated(code, english))

    def write(self):
        for name in os.listdir(self.dir.name):
            os.remove(os.path.join(self.dir.name, name))
        for code, lines in self.files.items():
            data = lines if isinstance(lines, bytes) else (
                '\n'.join(lines) + '\n').encode('utf-8')
            with open(os.path.join(self.dir.name, code + '.txt'), 'wb') as f:
                f.write(data)

    def run(self, extra=()):
        self.write()
        output = os.path.join(self.dir.name, 'out.rc')
        result = subprocess.run(
            [sys.executable, SCRIPT, '--data', self.dir.name, '--output',
             output, *extra], capture_output=True, text=True, timeout=60)
        return result, output


def read_rc(path):
    strings = {}
    with open(path, encoding='ascii') as f:
        for line in f:
            m = re.match(r'^  (\d+) L"(.*)"$', line.rstrip('\n'))
            if m:
                text = re.sub(r'\\x([0-9a-f]{4})',
                              lambda g: chr(int(g.group(1), 16)), m.group(2))
                strings[int(m.group(1))] = text
    return strings


class GeneratorTest(unittest.TestCase):
    def test_writes_every_slot_in_language_order(self):
        table = Table()
        self.addCleanup(table.dir.cleanup)
        table.files['de'] = [l.replace('[de]', 'Ä"\\\u2013')
                             for l in table.files['de']]
        result, output = table.run()
        self.assertEqual(result.returncode, 0, result.stderr)
        strings = read_rc(output)
        self.assertEqual(sorted(strings), list(range(1600, 6436)))
        self.assertEqual(strings[1693], 'Installation complete')
        self.assertEqual(strings[1690], 'Ä"\\\u2013 Installation complete')
        with open(output, encoding='ascii') as f:
            f.read()  # Everything but plain ASCII is escaped.

    def test_refuses_damaged_tables(self):
        def replace(code, index, text):
            def change(table):
                lines = list(table.files[code])
                base_id = lines[index].split('\t')[0]
                lines[index] = f'{base_id}\t{text}'
                table.files[code] = lines
            return change

        def drop(code):
            return lambda table: table.files.pop(code)

        def set_bytes(code, data):
            return lambda table: table.files.__setitem__(code, data)

        de_bytes = ('\n'.join(translated('de', english_lines())) +
                    '\n').encode('utf-8')
        cases = [
            ('de: missing', drop('de')),
            ('xx: not a language of the table',
             lambda t: t.files.__setitem__('xx',
                                           translated('xx', english_lines()))),
            ('de 1600: placeholders differ', replace('de', 0, 'Fehler')),
            ('de 2926: placeholders differ', replace('de', 17, 'F $1. $1')),
            ('de 2458: placeholders differ', replace('de', 11, 'C $1 $x.')),
            ('de 4252: product name lost', replace('de', 34, 'Dienst')),
            ('de 1678: en-us text',
             replace('de', 1, 'Installation complete')),
            ('de 1678: empty text', replace('de', 1, '  ')),
            ('de 1678: control character', replace('de', 1, 'a\x07b')),
            ('de 1756: control character', replace('de', 2, 'a\u2028b')),
            ('de: 61 lines', lambda t: t.files.__setitem__(
                'de', t.files['de'][:61])),
            ('de:2: need "1678', lambda t: t.files.__setitem__(
                'de', [t.files['de'][0]] + ['9999\tx'] + t.files['de'][2:])),
            ('de: starts with a byte-order mark',
             set_bytes('de', b'\xef\xbb\xbf' + de_bytes)),
            ('de: unreadable',
             set_bytes('de', de_bytes.replace(b'[de]', b'\xff'))),
            ('de 1600: control character',
             set_bytes('de', de_bytes.replace(b'\n', b'\r\n'))),
        ]
        for expected, damage in cases:
            with self.subTest(expected):
                table = Table()
                self.addCleanup(table.dir.cleanup)
                damage(table)
                result, output = table.run()
                self.assertEqual(result.returncode, 1, expected)
                self.assertIn(f'make_string_table: {expected}', result.stderr)
                self.assertFalse(os.path.exists(output))

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def test_random_damage_never_passes_unnoticed_or_crashes(self):
        rng = random.Random(20261217)
        good = ('\n'.join(translated('fi', english_lines())) +
                '\n').encode('utf-8')
        for _ in range(3000):
            data = bytearray(good)
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(data))
                op = rng.randrange(3)
                if op == 0:
                    data[at] = rng.randrange(256)
                elif op == 1:
                    del data[at]
                else:
                    data.insert(at, rng.choice(b'\t\n$0123456789\x00\xc3'))
            path = os.path.join(self.dir.name, 'fi.txt')
            with open(path, 'wb') as f:
                f.write(bytes(data))
            problems = []
            texts = generator.read_language(path, problems)
            # Each input gets a verdict: stated problems, or all 62 texts.
            if not problems:
                self.assertIsNotNone(texts)
                self.assertEqual(sorted(texts), generator.BASE_IDS)
            os.remove(path)

    def test_writes_only_the_chosen_messages_in_every_language(self):
        table = Table()
        self.addCleanup(table.dir.cleanup)
        whole, whole_output = table.run()
        self.assertEqual(whole.returncode, 0, whole.stderr)
        everything = read_rc(whole_output)
        result, output = table.run([
            '--message-ids', MESSAGE_IDS, '--messages',
            'kMsgSetupError,kMsgProductName'])
        self.assertEqual(result.returncode, 0, result.stderr)
        strings = read_rc(output)
        chosen = list(range(2614, 2614 + 78)) + list(range(2926, 2926 + 78))
        self.assertEqual(sorted(strings), chosen)
        self.assertEqual(strings, {i: everything[i] for i in chosen})
        self.assertEqual(strings[2926 + 15], 'Setup error: $1. $2')

    def test_refuses_a_wrong_choice_of_messages(self):
        with open(MESSAGE_IDS, encoding='utf-8') as f:
            ids = f.read()
        short_ids = os.path.join(self.dir.name, 'short_ids.h')
        with open(short_ids, 'w', encoding='utf-8') as f:
            f.write(ids.replace(
                'inline constexpr uint32_t kMsgHelp = 3316;\n', ''))
        cases = [
            ('kMsgNothing: not a message', MESSAGE_IDS,
             'kMsgSetupError,kMsgNothing'),
            ('kMsgHelp: named twice', MESSAGE_IDS, 'kMsgHelp,kMsgHelp'),
            ('--messages names no message', MESSAGE_IDS, ','),
            ('does not name each message of the table once', short_ids,
             'kMsgSetupError'),
        ]
        for expected, header, names in cases:
            with self.subTest(expected):
                table = Table()
                self.addCleanup(table.dir.cleanup)
                result, output = table.run(
                    ['--message-ids', header, '--messages', names])
                self.assertEqual(result.returncode, 1, expected)
                self.assertIn(expected, result.stderr)
                self.assertFalse(os.path.exists(output))
        table = Table()
        self.addCleanup(table.dir.cleanup)
        result, _ = table.run(['--messages', 'kMsgHelp'])
        self.assertEqual(result.returncode, 2)
        self.assertIn('--messages goes with --message-ids', result.stderr)

    def test_marked_table_holds_each_code(self):
        with tempfile.TemporaryDirectory() as d:
            output = os.path.join(d, 'codes.rc')
            subprocess.run([sys.executable, SCRIPT, '--mark-codes', '--output',
                            output], check=True, timeout=60)
            strings = read_rc(output)
        self.assertEqual(len(strings), 62 * 78)
        self.assertEqual(strings[1600], 'af')
        self.assertEqual(strings[1690], 'de')
        self.assertEqual(strings[6435], 'zu')


if __name__ == '__main__':
    unittest.main()

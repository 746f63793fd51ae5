#!/usr/bin/env python3
"""Writes the updater's string table as a resource script.

The table holds 62 messages in 78 languages: the string of a message in a
language has the id base id + the language's offset, so each message takes
78 consecutive ids in the order of LANGUAGES. Every language is one UTF-8
file <code>.txt of 62 lines "<base id>\\t<text>" in base-id order.

  make_string_table.py --data DIR --output FILE.rc
                       [--message-ids HEADER --messages NAME,...]
      The real table. Refuses (exit 1, every problem listed) a missing or
      unknown file, a wrong id or line count, a changed placeholder, a lost
      product name, control characters, and a text copied from en-us where a
      translation belongs. With --messages, only the named messages (their
      names in HEADER, message_ids.h), each in every language under the same
      ids: the table of a program that shows only those.
  make_string_table.py --mark-codes --output FILE.rc
      A table for tests of the language choice: every string is its
      language's code.
"""

import argparse
import os
import re
import sys

# Sorted by code; the position is the language's offset.
LANGUAGES = [
    'af', 'am', 'as', 'az', 'be', 'bg', 'bn', 'bs', 'ca', 'cs', 'cy', 'da',
    'de', 'el', 'en-gb', 'en-us', 'es', 'es-419', 'et', 'eu', 'fi', 'fil',
    'fr', 'fr-ca', 'gl', 'gu', 'hi', 'hr', 'hu', 'hy', 'id', 'is', 'it', 'ja',
    'ka', 'kk', 'km', 'kn', 'ko', 'ky', 'lo', 'lt', 'lv', 'mk', 'ml', 'mn',
    'mr', 'ms', 'my', 'ne', 'nl', 'no', 'or', 'pa', 'pl', 'pt-br', 'pt-pt',
    'ro', 'ru', 'si', 'sk', 'sl', 'sq', 'sr', 'sr-latn', 'sv', 'sw', 'ta',
    'te', 'th', 'tr', 'uk', 'uz', 'vi', 'zh-cn', 'zh-hk', 'zh-tw', 'zu',
]
BASE_IDS = [1600 + 78 * k for k in range(62)]
FALLBACK = 'en-us'
# English variants legitimately share most texts with en-us.
ENGLISH = {'en-gb'}
# Slots whose en-us text is a name, which every language keeps as it is.
NAME_SLOTS = {2614}
PRODUCT_NAME = 'Varnel'
PLACEHOLDER = re.compile(r'\$[0-9]')

assert LANGUAGES == sorted(LANGUAGES) and len(LANGUAGES) == 78


def read_language(path, problems):
    """The 62 texts of one file by base id, or None after noting problems."""
    code = os.path.basename(path)[:-len('.txt')]
    try:
        with open(path, 'rb') as f:
            data = f.read().decode('utf-8')
    except (OSError, UnicodeDecodeError) as error:
        problems.append(f'{code}: unreadable: {error}')
        return None
    if data.startswith('\ufeff'):
        problems.append(f'{code}: starts with a byte-order mark')
        return None
    lines = data.split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    if len(lines) != len(BASE_IDS):
        problems.append(f'{code}: {len(lines)} lines, need {len(BASE_IDS)}')
        return None
    texts = {}
    for number, (line, base_id) in enumerate(zip(lines, BASE_IDS), 1):
        head, tab, text = line.partition('\t')
        if not tab or head != str(base_id):
            problems.append(f'{code}:{number}: need "{base_id}<tab>text"')
            continue
        if not text.strip():
            problems.append(f'{code} {base_id}: empty text')
        elif any(ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0 or c in '\u2028\u2029'
                 for c in text):
            problems.append(f'{code} {base_id}: control character')
        texts[base_id] = text
    return texts if len(texts) == len(BASE_IDS) else None


def dollar_signs(text):
    """The placeholders of a text, and whether any other "$" remains."""
    found = sorted(PLACEHOLDER.findall(text))
    return found, PLACEHOLDER.sub('', text).count('$')


def check_translation(code, texts, english, problems):
    for base_id in BASE_IDS:
        text, source = texts[base_id], english[base_id]
        if dollar_signs(text) != dollar_signs(source):
            problems.append(f'{code} {base_id}: placeholders differ from en-us')
        if PRODUCT_NAME in source and PRODUCT_NAME not in text:
            problems.append(f'{code} {base_id}: product name lost')
        if (text == source and code not in ENGLISH and
                base_id not in NAME_SLOTS):
            problems.append(f'{code} {base_id}: en-us text, not a translation')


def load_table(data_dir):
    problems = []
    present = {f[:-len('.txt')] for f in os.listdir(data_dir)
               if f.endswith('.txt')}
    for code in sorted(present - set(LANGUAGES)):
        problems.append(f'{code}: not a language of the table')
    for code in LANGUAGES:
        if code not in present:
            problems.append(f'{code}: missing')
    table = {}
    for code in LANGUAGES:
        if code in present:
            texts = read_language(os.path.join(data_dir, code + '.txt'),
                                  problems)
            if texts is not None:
                table[code] = texts
    english = table.get(FALLBACK)
    if english is not None:
        for code, texts in table.items():
            if code != FALLBACK:
                check_translation(code, texts, english, problems)
    return table, problems


MESSAGE_ID = re.compile(
    r'^inline constexpr uint32_t (kMsg\w+) = (\d+);$', re.MULTILINE)


def read_message_ids(path, problems):
    """{name: base id} of the message-id header; it names every message."""
    try:
        with open(path, encoding='utf-8') as f:
            ids = {name: int(value) for name, value in MESSAGE_ID.findall(
                f.read())}
    except (OSError, UnicodeDecodeError) as error:
        problems.append(f'{path}: unreadable: {error}')
        return {}
    if sorted(ids.values()) != BASE_IDS:
        problems.append(f'{path}: does not name each message of the table '
                        'once')
    return ids


def chosen_messages(names, ids, problems):
    """The base ids of the named messages, in table order."""
    chosen = set()
    for name in names:
        if name not in ids:
            problems.append(f'{name}: not a message')
        elif ids[name] in chosen:
            problems.append(f'{name}: named twice')
        else:
            chosen.add(ids[name])
    if not names:
        problems.append('--messages names no message')
    return [base_id for base_id in BASE_IDS if base_id in chosen]


def rc_literal(text):
    """A wide resource-script literal; everything but plain ASCII escaped."""
    out = []
    data = text.encode('utf-16-le')
    for i in range(0, len(data), 2):
        value = data[i] | data[i + 1] << 8
        if 0x20 <= value < 0x7f and chr(value) not in '"\\':
            out.append(chr(value))
        else:
            out.append('\\x%04x' % value)
    return 'L"' + ''.join(out) + '"'


def write_rc(path, strings):
    lines = ['// Generated by make_string_table.py; edit the language files.',
             'LANGUAGE 0x09, 0x01', 'STRINGTABLE', 'BEGIN']
    for string_id, text in strings:
        lines.append(f'  {string_id} {rc_literal(text)}')
    lines.append('END')
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='ascii', newline='\n') as f:
        f.write('\n'.join(lines) + '\n')
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--data')
    parser.add_argument('--mark-codes', action='store_true')
    parser.add_argument('--output', required=True)
    parser.add_argument('--message-ids')
    parser.add_argument('--messages')
    args = parser.parse_args()
    if args.mark_codes == bool(args.data):
        parser.error('give exactly one of --data and --mark-codes')
    if (args.messages is None) != (args.message_ids is None) or (
            args.messages is not None and args.mark_codes):
        parser.error('--messages goes with --message-ids and --data')
    strings = []
    if args.mark_codes:
        for base_id in BASE_IDS:
            for offset, code in enumerate(LANGUAGES):
                strings.append((base_id + offset, code))
    else:
        table, problems = load_table(args.data)
        messages = BASE_IDS
        if args.messages is not None:
            ids = read_message_ids(args.message_ids, problems)
            names = [name for name in args.messages.split(',') if name]
            messages = chosen_messages(names, ids, problems)
        if problems:
            for problem in problems:
                print(f'make_string_table: {problem}', file=sys.stderr)
            return 1
        for base_id in messages:
            for offset, code in enumerate(LANGUAGES):
                strings.append((base_id + offset, table[code][base_id]))
    write_rc(args.output, strings)
    return 0


if __name__ == '__main__':
    sys.exit(main())

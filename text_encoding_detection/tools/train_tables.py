#!/usr/bin/env python3
"""Trains the encoding detector's statistics from Debian packages' text.

Usage:
  train_tables.py --source-dir text_encoding_detection --work-dir DIR

Run install_corpus_packages.sh first. The corpus is the localized text of
the manual pages and of the ISO code lists' message catalogs (turned back
into text with msgunfmt), plus file-name-like samples made from their
words, converted with iconv (uconv where glibc lacks a charset) into every
candidate encoding that can hold the language. Binary samples come from
system files.

Every unit of text (one manual page, one catalog message) falls into the
training or the held-out half by a hash of its name, so the split is the
same on every run. The tool writes:
  encoding_prob_table.cc, most_likely_rank_table.cc, latin_trigram_table.cc
      the constant tables, indexed by rank as the detector expects;
  tools/corpus_manifest.txt
      the package versions, the split rule and the sample counts;
  test/data/heldout_names.bin
      held-out name samples of the encodings the unzip service acts on;
  WORK_DIR/heldout_all.bin
      held-out samples of every encoding, for the accuracy table.
"""
import argparse
import collections
import gzip
import hashlib
import math
import os
import random
import re
import struct
import subprocess
import sys

# rank: (encoding value, iconv name or special source). The rank order is
# the detector's; ranks without a source keep empty tables.
RANKS = [
    (24, 'ascii'), (0, 'ISO-8859-1'), (22, 'UTF-8'), (14, 'GB2312'),
    (27, 'WINDOWS-1252'), (16, 'EUC-KR'), (11, 'SHIFT_JIS'), (10, 'EUC-JP'),
    (13, 'BIG5'), (1, 'ISO-8859-2'), (26, 'WINDOWS-1251'),
    (35, 'WINDOWS-1256'), (29, 'WINDOWS-1250'), (8, 'ISO-8859-9'),
    (33, 'ISO-8859-11'), (30, 'ISO-8859-15'), (32, 'WINDOWS-1257'),
    (36, 'WINDOWS-1255'), (25, 'KOI8-R'), (45, 'GBK'), (6, 'ISO-8859-7'),
    (12, 'ISO-2022-JP'), (31, 'WINDOWS-1254'), (41, 'WINDOWS-1253'),
    (21, 'CP932'), (7, 'ISO-8859-8'), (28, 'KOI8-U'), (4, 'ISO-8859-5'),
    (34, 'WINDOWS-874'), (43, 'ISO-8859-13'), (3, 'ISO-8859-4'),
    (53, 'MACINTOSH'), (46, 'GB18030'), (39, 'IBM852'), (5, 'ISO-8859-6'),
    (47, 'BIG5-HKSCS'), (42, 'IBM866'), (57, 'UTF-16BE'), (2, 'ISO-8859-3'),
    (58, 'UTF-16LE'), (62, 'uconv:HZ'), (40, 'CSN_369103'),
    (44, 'ISO-2022-KR'), (9, 'ISO-8859-10'), (54, 'UTF-7'),
    (48, 'ISO-2022-CN'), (20, 'CP950'), (52, None), (55, None), (56, None),
    (49, None), (50, None), (51, None), (15, 'EUC-CN'), (18, 'euc-mixed'),
    (19, 'EUC-TW'), (59, 'UTF-32BE'), (60, 'UTF-32LE'), (61, 'binary'),
    (63, 'utf8utf8'), (64, None), (65, None), (66, None), (67, None),
    (68, None), (69, None), (63, 'utf8utf8'),
]
NUM_RANKS = len(RANKS)
assert NUM_RANKS == 67

LATIN1 = ['ISO-8859-1', 'WINDOWS-1252', 'ISO-8859-15', 'MACINTOSH']
LATIN2 = ['ISO-8859-2', 'WINDOWS-1250', 'IBM852']
BALTIC = ['ISO-8859-13', 'WINDOWS-1257', 'ISO-8859-4', 'ISO-8859-10']
CYRILLIC = ['ISO-8859-5', 'WINDOWS-1251', 'IBM866']
UNICODE = ['UTF-8', 'UTF-16BE', 'UTF-16LE', 'UTF-32BE', 'UTF-32LE', 'UTF-7',
           'utf8utf8']
# language: the encodings its text is converted into (besides UNICODE).
LANGUAGES = {
    'de': LATIN1, 'fr': LATIN1, 'es': LATIN1, 'it': LATIN1, 'nl': LATIN1,
    'da': LATIN1 + ['ISO-8859-10'], 'sv': LATIN1 + ['ISO-8859-10'],
    'fi': LATIN1 + ['ISO-8859-10'], 'nb': LATIN1 + ['ISO-8859-10'],
    'pt_BR': LATIN1, 'id': LATIN1, 'is': LATIN1 + ['ISO-8859-10'],
    'pl': LATIN2 + ['ISO-8859-13'], 'cs': LATIN2 + ['CSN_369103'],
    'sk': LATIN2 + ['CSN_369103'], 'hu': LATIN2, 'ro': LATIN2,
    'sl': LATIN2, 'hr': LATIN2,
    'mt': ['ISO-8859-3'], 'eo': ['ISO-8859-3'],
    'lt': BALTIC, 'lv': BALTIC, 'et': BALTIC + ['ISO-8859-15'],
    'tr': ['ISO-8859-9', 'WINDOWS-1254', 'ISO-8859-3'],
    'ru': CYRILLIC + ['KOI8-R'], 'uk': CYRILLIC + ['KOI8-U'],
    'be': CYRILLIC + ['KOI8-U'], 'bg': CYRILLIC + ['KOI8-R'],
    'mk': CYRILLIC, 'sr': CYRILLIC,
    'el': ['ISO-8859-7', 'WINDOWS-1253'],
    'he': ['ISO-8859-8', 'WINDOWS-1255'],
    'ar': ['ISO-8859-6', 'WINDOWS-1256'], 'fa': ['WINDOWS-1256'],
    'th': ['ISO-8859-11', 'WINDOWS-874'],
    'ja': ['SHIFT_JIS', 'CP932', 'EUC-JP', 'ISO-2022-JP', 'euc-mixed'],
    'zh_CN': ['GB2312', 'EUC-CN', 'GBK', 'GB18030', 'uconv:HZ',
              'ISO-2022-CN', 'euc-mixed'],
    'zh_TW': ['BIG5', 'CP950', 'BIG5-HKSCS', 'EUC-TW', 'ISO-2022-CN'],
    'ko': ['EUC-KR', 'ISO-2022-KR', 'euc-mixed'],
    'vi': [], 'en': ['ascii'],
}
MANPAGE_PACKAGES = {
    'ja': 'manpages-ja', 'zh_CN': 'manpages-zh', 'zh_TW': 'manpages-zh',
    'ru': 'manpages-ru', 'de': 'manpages-de', 'fr': 'manpages-fr',
    'pl': 'manpages-pl', 'cs': 'manpages-cs', 'da': 'manpages-da',
    'el': 'manpages-el', 'es': 'manpages-es', 'fi': 'manpages-fi',
    'hu': 'manpages-hu', 'it': 'manpages-it', 'mk': 'manpages-mk',
    'nl': 'manpages-nl', 'ro': 'manpages-ro', 'sv': 'manpages-sv',
    'uk': 'manpages-uk', 'tr': 'manpages-tr', 'pt_BR': 'manpages-pt-br',
    'vi': 'manpages-vi', 'sr': 'manpages-sr', 'nb': 'manpages-nb',
    'id': 'manpages-id', 'en': 'manpages',
}
# The unzip service acts on these answers; their held-out names are kept
# with the tests.
SERVICE_ENCODINGS = {'SHIFT_JIS': 11, 'CP932': 11, 'IBM866': 42,
                     'UTF-8': 22, 'ascii': 24}
EXTENSIONS = ['txt', 'pdf', 'docx', 'xlsx', 'jpg', 'png', 'csv', 'zip',
              'html', 'xml', 'mp3', 'log', 'ini', 'json', 'exe', 'dll', 'md']

# Bytes per language and encoding that feed the tables; enough for stable
# pair statistics without letting one language swamp its family.
TRAIN_CHARS_PER_LANGUAGE = 600_000
TEXT_SAMPLE_BYTES = (1_000, 8_000)
NAME_SAMPLES = 120
TEXT_SAMPLES = 12
# Held-out names per encoding the unzip service acts on, kept with the
# tests.
SERVICE_NAMES_KEPT = 200
# Points per bit of log-probability, and the probability that scores 0.
POINTS_PER_BIT = 16
FLOOR_BITS = 20

INTERESTING = re.compile(rb'[\x00-\x08\x0b\x0e-\x1f\x7f-\xff].', re.DOTALL)


def held_out(unit_name):
    """One unit in ten is held out, chosen by a hash of its name."""
    return hashlib.sha1(unit_name.encode('utf-8')).digest()[0] % 10 == 0


def package_version(name):
    out = subprocess.run(['dpkg-query', '-W', '-f=${Version}', name],
                         capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


def package_files(name):
    out = subprocess.run(['dpkg', '-L', name], capture_output=True,
                         text=True, check=True)
    return [line for line in out.stdout.splitlines() if os.path.isfile(line)]


ROFF_ESCAPES = re.compile(
    r'\\f(\[[^\]]*\]|\(..|.)|\\\(..|\\\[[^\]]*\]|\\s[+-]?\d+|\\[*n]\(?..'
    r'|\\.')


def strip_roff(text):
    lines = []
    for line in text.splitlines():
        if line.startswith(('.\\"', "'\\\"", '.\\}')):
            continue
        if line.startswith(('.', "'")):
            parts = line.split(None, 1)
            line = parts[1] if len(parts) > 1 else ''
        line = ROFF_ESCAPES.sub(' ', line).replace('"', '')
        line = re.sub(r'[ \t]+', ' ', line).strip()
        if line:
            lines.append(line)
    return '\n'.join(lines)


def manpage_units(lang):
    package = MANPAGE_PACKAGES.get(lang)
    if not package or not package_version(package):
        return []
    prefix = '/usr/share/man/' if lang == 'en' else '/usr/share/man/%s/' % lang
    units = []
    for path in sorted(package_files(package)):
        if not path.startswith(prefix) or not path.endswith('.gz'):
            continue
        if lang == 'en' and not re.match(r'/usr/share/man/man\d/', path):
            continue
        with gzip.open(path, 'rb') as f:
            text = strip_roff(f.read().decode('utf-8', 'ignore'))
        if lang == 'en':
            text = text.encode('ascii', 'ignore').decode('ascii')
        units.append((path, text))
    return units


def catalog_units(lang):
    units = []
    directory = '/usr/share/locale/%s/LC_MESSAGES' % lang
    owned = set(package_files('iso-codes'))
    if not os.path.isdir(directory):
        return units
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if path not in owned or not name.startswith('iso_'):
            continue
        po = subprocess.run(['msgunfmt', path], capture_output=True,
                            text=True, check=True).stdout
        for index, message in enumerate(parse_msgstrs(po)):
            units.append(('%s#%d' % (path, index), message))
    return units


def parse_msgstrs(po):
    messages, current, in_str = [], [], False
    for line in po.splitlines():
        if line.startswith('msgstr '):
            in_str, current = True, [line[7:]]
        elif line.startswith('"') and in_str:
            current.append(line)
        else:
            if in_str and current:
                text = ''.join(eval_po_string(s) for s in current)
                if text:
                    messages.append(text)
            in_str, current = False, []
    if in_str and current:
        text = ''.join(eval_po_string(s) for s in current)
        if text:
            messages.append(text)
    return messages


def eval_po_string(quoted):
    body = quoted.strip()[1:-1]
    return body.replace('\\n', '\n').replace('\\t', '\t').replace(
        '\\"', '"').replace('\\\\', '\\')


def language_units(lang):
    units = manpage_units(lang)
    if lang != 'en':
        units += catalog_units(lang)
    return units


def convert(text_bytes, target):
    """UTF-8 bytes in the target encoding; characters it lacks are dropped."""
    if target == 'ascii':
        return text_bytes.decode('utf-8').encode('ascii', 'ignore')
    if target == 'utf8utf8':
        once = convert(text_bytes, 'UTF-8')
        return run_iconv(once, 'WINDOWS-1252', 'UTF-8')
    if target == 'euc-mixed':
        return None
    if target.startswith('uconv:'):
        out = subprocess.run(
            ['uconv', '-f', 'UTF-8', '-t', target[6:], '--callback', 'skip'],
            input=text_bytes, capture_output=True)
        return out.stdout
    if target == 'UTF-8':
        return text_bytes
    return run_iconv(text_bytes, 'UTF-8', target)


def run_iconv(data, source, target):
    out = subprocess.run(['iconv', '-c', '-f', source, '-t', target],
                         input=data, capture_output=True)
    return out.stdout


def unit_size(target):
    if target.startswith('UTF-16'):
        return 2
    if target.startswith('UTF-32'):
        return 4
    return 1


def split_encoded(data, target, parts):
    """Splits converted text at its encoded line feeds into `parts` pieces
    of about equal size."""
    size = unit_size(target)
    if size == 1:
        lines = data.split(b'\n')
    else:
        lf = '\n'.encode(target.lower()[:-2] + '-' + target.lower()[-2:])
        lines, start = [], 0
        for i in range(0, len(data) - size + 1, size):
            if data[i:i + size] == lf:
                lines.append(data[start:i])
                start = i + size
        lines.append(data[start:])
    return lines


def count_pairs(data, counts):
    for m in INTERESTING.finditer(data):
        pair = m.group(0)
        counts[pair[0] * 256 + pair[1]] += 1


def words_of(text):
    return [w for w in re.findall(r'\w{2,}', text) if not w.isdigit()]


def make_names(words, rng, count):
    """File-name-like samples: joined paths of the language's words."""
    samples = []
    if not words:
        return samples
    for _ in range(count):
        target = rng.randint(20, 500)
        names = []
        length = 0
        folder = rng.choice(words)
        while length < target:
            form = rng.randrange(5)
            w = [rng.choice(words) for _ in range(3)]
            ext = rng.choice(EXTENSIONS)
            if form == 0:
                name = '%s/%s_%s.%s' % (folder, w[0], w[1], ext)
            elif form == 1:
                name = '%s %s.%s' % (w[0], w[1], ext)
            elif form == 2:
                name = '%s/%s/%s-%d.%s' % (folder, w[0], w[1],
                                           rng.randint(1, 99), ext)
            elif form == 3:
                name = '%s/' % w[2]
                folder = w[2]
            else:
                name = '%s%s.%s' % (w[0], w[2], ext)
            names.append(name)
            length += len(name.encode('utf-8'))
        samples.append(''.join(names))
    return samples


def make_texts(units, rng, count):
    texts = []
    joined = '\n'.join(text for _, text in units)
    if not joined:
        return texts
    for _ in range(count):
        size = rng.randint(*TEXT_SAMPLE_BYTES)
        start = rng.randrange(max(1, len(joined) - size))
        texts.append(joined[start:start + size].replace('\n', ' '))
    return texts


def binary_files():
    paths = []
    for directory in ['/usr/bin', '/usr/lib/x86_64-linux-gnu']:
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                paths.append(path)
    for root in ['/usr/share/doc', '/usr/share/icons']:
        for dirpath, _, names in sorted(os.walk(root)):
            for name in sorted(names):
                if name.endswith(('.gz', '.png', '.svgz')):
                    paths.append(os.path.join(dirpath, name))
    return paths


class Corpus:
    def __init__(self, rng):
        self.rng = rng
        self.pairs = [collections.Counter() for _ in range(NUM_RANKS)]
        self.train_bytes = collections.Counter()
        self.trigrams = {f: collections.Counter() for f in (1, 2, 3)}
        self.heldout = []  # (encoding value, kind, source target, bytes)
        self.stats = []

    def ranks_of(self, target):
        return [r for r, (_, t) in enumerate(RANKS) if t == target]

    def add_training(self, target, data):
        for rank in self.ranks_of(target):
            count_pairs(data, self.pairs[rank])
            self.train_bytes[rank] += len(data)


def trigram_family(target):
    if target in ('ISO-8859-1', 'WINDOWS-1252', 'ISO-8859-15'):
        return 1
    if target in ('ISO-8859-2', 'WINDOWS-1250'):
        return 2
    if target in ('ISO-8859-13', 'WINDOWS-1257', 'ISO-8859-4'):
        return 3
    return 0


def trigram_class(byte):
    if 0x41 <= byte <= 0x5A:
        return byte - 0x40
    if 0x61 <= byte <= 0x7A:
        return byte - 0x60
    if byte < 0x80:
        return 0
    if byte in (0x81, 0x91, 0xA1, 0xB1) or 0xC1 <= byte <= 0xC4 or \
            0xE1 <= byte <= 0xE4:
        return 27
    if 0xC9 <= byte <= 0xCB or 0xE9 <= byte <= 0xEB:
        return 28
    if 0xCC <= byte <= 0xCE or 0xEC <= byte <= 0xEE:
        return 29
    if byte in (0x88, 0x98, 0xA8, 0xB8) or 0xD3 <= byte <= 0xD6 or \
            0xD9 <= byte <= 0xDC or 0xF3 <= byte <= 0xF6 or \
            0xF9 <= byte <= 0xFC:
        return 30
    return 31


CLASS_OF = bytes(trigram_class(b) for b in range(256))


def count_trigrams(data, counter):
    classes = data.translate(CLASS_OF)
    for i in range(len(classes) - 2):
        c1, c2, c3 = classes[i], classes[i + 1], classes[i + 2]
        if c1 >= 27 or c2 >= 27 or c3 >= 27:
            counter[(c1 * 32 + c2) * 32 + c3] += 1


def gather(corpus, source_dir):
    rng = corpus.rng
    for lang in sorted(LANGUAGES):
        units = language_units(lang)
        train = [(n, t) for n, t in units if not held_out(n)]
        test = [(n, t) for n, t in units if held_out(n)]
        train_text = '\n'.join(t for _, t in train)[:TRAIN_CHARS_PER_LANGUAGE]
        train_words = words_of(train_text)
        test_words = words_of('\n'.join(t for _, t in test))
        names_train = make_names(train_words, rng, 400)
        names_test = make_names(test_words, rng, NAME_SAMPLES)
        texts_test = make_texts(test, rng, TEXT_SAMPLES)
        targets = list(LANGUAGES[lang])
        if lang != 'en':
            targets += UNICODE
        corpus.stats.append((lang, len(train), len(test), len(train_text)))
        print('%s: %d training units, %d held out, %d characters' %
              (lang, len(train), len(test), len(train_text)), file=sys.stderr)
        source = (train_text + '\n' + '\n'.join(names_train)).encode('utf-8')
        for target in targets:
            if target == 'euc-mixed':
                continue
            data = convert(source, target)
            corpus.add_training(target, data)
            family = trigram_family(target)
            if family:
                count_trigrams(data, corpus.trigrams[family])
            encoding = next(e for e, t in RANKS if t == target)
            for kind, samples in ((0, names_test), (1, texts_test)):
                if not samples:
                    continue
                joined = '\n'.join(samples).encode('utf-8')
                pieces = split_encoded(convert(joined, target), target,
                                       len(samples))
                for piece in pieces:
                    if kind == 0 and not 20 <= len(piece) <= 500:
                        continue
                    if not piece:
                        continue
                    label = encoding
                    if target != 'ascii' and max(piece) < 0x80 and \
                            unit_size(target) == 1 and target != 'UTF-7' \
                            and not target.startswith(('ISO-2022', 'uconv')):
                        label = 24
                    corpus.heldout.append((label, kind, target, piece))
    # The generic EUC rank learns from the EUC encodings of all three
    # languages together.
    mixed = corpus.ranks_of('euc-mixed')
    for rank in mixed:
        for source in ('EUC-JP', 'EUC-KR', 'GB2312'):
            corpus.pairs[rank].update(corpus.pairs[corpus.ranks_of(source)[0]])
    # Binary data: one file in ten held out, the rest trained on.
    files = binary_files()
    rng.shuffle(files)
    binary_rank = corpus.ranks_of('binary')[0]
    trained = held = 0
    for path in files:
        with open(path, 'rb') as f:
            data = f.read(32 * 1024)
        if len(data) < 4096:
            continue
        if held_out(path):
            if held < 60:
                start = rng.randrange(0, max(1, len(data) - 1024))
                corpus.heldout.append((61, 1, 'binary', data[start:start + 4096]))
                corpus.heldout.append((61, 0, 'binary', data[:rng.randint(20, 500)]))
                held += 1
        elif trained < 600:
            count_pairs(data, corpus.pairs[binary_rank])
            corpus.train_bytes[binary_rank] += len(data)
            trained += 1
    corpus.stats.append(('binary', trained, held, 0))


def log2(x):
    return math.log(x, 2)


def clamp(v, lo, hi):
    return max(lo, min(hi, int(round(v))))


def build_prob_entry(counts):
    """The five parts of one rank's table from its pair counts."""
    first = [0] * 256
    second = [0] * 256
    cells = [0] * 256
    detail = [[0] * 1024 for _ in range(4)]
    total = sum(counts.values())
    if total == 0:
        return first, second, cells, detail, 0
    cell_counts = collections.Counter()
    first_counts = collections.Counter()
    second_counts = collections.Counter()
    for pair, n in counts.items():
        a, b = pair >> 8, pair & 0xFF
        cell_counts[(a & 0xF0) | (b >> 4)] += n
        first_counts[a ^ (b & 0x80)] += n
        second_counts[b] += n
    # A nibble pair seen too rarely to be told from a stray conversion is
    # taken as impossible.
    min_cell = max(1, total // 200_000)
    live = {c for c, n in cell_counts.items() if n >= min_cell}
    smoothing = 0.5
    live_pairs = 256 * len(live)
    denominator = total + smoothing * live_pairs

    def target(a, b):
        p = (counts.get(a * 256 + b, 0) + smoothing) / denominator
        return POINTS_PER_BIT * (log2(p) + FLOOR_BITS)

    # First and second bytes carry a quarter of the weight of their marginal
    # log-probability; the cell and detailed score carry the rest.
    quarter = POINTS_PER_BIT / 4.0
    for index in range(256):
        n = first_counts.get(index, 0)
        if n:
            first[index] = clamp(quarter * (log2(n / total) + 12), 0, 60)
        n = second_counts.get(index, 0)
        if n:
            second[index] = clamp(quarter * (log2(n / total) + 12), 0, 60)
    residual_sum = [[0.0] * 1024 for _ in range(4)]
    residual_weight = [[0.0] * 1024 for _ in range(4)]
    default_sum = default_weight = 0.0
    for cell in live:
        share = cell_counts[cell] / total
        value = clamp(POINTS_PER_BIT / 2.0 * (log2(share) + 14), 2, 120)
        cells[cell] = value | 1
    for cell in live:
        a_hi, b_hi = cell & 0xF0, (cell & 0x0F) << 4
        for a in range(a_hi, a_hi + 16):
            for b in range(b_hi, b_hi + 16):
                n = counts.get(a * 256 + b, 0)
                weight = n + smoothing * 0.1
                res = target(a, b) - first[a ^ (b & 0x80)] - second[b] - \
                    cells[cell]
                table = (b >> 5) & 3
                index = ((a & 0x1F) << 5) | (b & 0x1F)
                residual_sum[table][index] += weight * res
                residual_weight[table][index] += weight
                default_sum += weight * res
                default_weight += weight
    for t in range(4):
        for i in range(1024):
            if residual_weight[t][i]:
                detail[t][i] = clamp(residual_sum[t][i] / residual_weight[t][i],
                                     0, 255)
    default = clamp(default_sum / default_weight, 0, 255) if default_weight \
        else 0
    return first, second, cells, detail, default


def byte_list(values):
    while values and values[-1] == 0:
        values = values[:-1]
    return ','.join(str(v) for v in values)


def wrap(text, indent='    ', width=79):
    out, line = [], indent
    for item in text.split(','):
        piece = item + ','
        if len(line) + len(piece) > width:
            out.append(line.rstrip())
            line = indent
        line += piece
    if line.strip():
        out.append(line.rstrip())
    return '\n'.join(out)


HEADER = ('// Generated by text_encoding_detection/tools/train_tables.py from '
          'Debian\n// packages\' text (tools/corpus_manifest.txt); do not '
          'edit.\n')


def entry_source(entry):
    first, second, cells, detail, default = entry
    lines = ['{']
    for part in (first, second, cells):
        lines.append('    {')
        body = byte_list(part)
        if body:
            lines.append(wrap(body, ' ' * 8))
        lines.append('    },')
    lines.append('    {')
    for table in detail:
        lines.append('        {')
        body = byte_list(table)
        if body:
            lines.append(wrap(body, ' ' * 12))
        lines.append('        },')
    lines.append('    },')
    lines.append('    %d,' % default)
    lines.append('}')
    return '\n'.join(lines)


def write_prob_table(corpus, path):
    """Ranks whose statistics came out the same (a code page and its
    superset over text that uses only the common part) share one entry."""
    lines = [HEADER, '#include "text_encoding_detection/encoding_prob_table.h"',
             '', 'namespace text_encoding_detection {', '', 'namespace {', '']
    entries, names, sources = [], [], {}
    for rank in range(NUM_RANKS):
        entry = build_prob_entry(corpus.pairs[rank])
        entries.append(entry)
        source = entry_source(entry) if any(entry[2]) else '{}'
        if source not in sources:
            name = 'kEntry%d' % len(sources)
            sources[source] = name
            lines.append('// First of rank %d (encoding %d).' %
                         (rank, RANKS[rank][0]))
            lines.append('const EncodingProbEntry %s = %s;' % (name, source))
            lines.append('')
        names.append(sources[source])
    lines += ['}  // namespace', '',
              'const EncodingProbEntry* const '
              'kEncodingProbTable[kNumRankedEncodings] = {']
    for rank in range(NUM_RANKS):
        lines.append('    &%s,  // Rank %d: encoding %d.' %
                     (names[rank], rank, RANKS[rank][0]))
    lines += ['};', '', '}  // namespace text_encoding_detection', '']
    with open(path, 'w') as f:
        f.write('\n'.join(lines))
    return entries


def pair_score(entry, a, b):
    first, second, cells, detail, default = entry
    cell = cells[(a & 0xF0) | (b >> 4)]
    if not cell:
        return None
    extra = detail[(b >> 5) & 3][((a & 0x1F) << 5) | (b & 0x1F)] \
        if cell & 1 else default
    return cell + first[a ^ (b & 0x80)] + second[b] + extra


def write_most_likely(corpus, path):
    """For each pair, the rank in which it is most frequent relative to that
    rank's pair total."""
    binary_rank = corpus.ranks_of('binary')[0]
    totals = [sum(c.values()) for c in corpus.pairs]
    table = [0] * 65536
    for a in range(256):
        if not (a < 0x09 or a == 0x0B or 0x0E <= a <= 0x1F or a >= 0x7F):
            continue
        for b in range(256):
            pair = a * 256 + b
            best, best_share = binary_rank, 0.0
            for rank in range(NUM_RANKS):
                n = corpus.pairs[rank].get(pair, 0)
                if not n or RANKS[rank][1] in (None, 'euc-mixed'):
                    continue
                share = n / totals[rank]
                if share > best_share:
                    best, best_share = rank, share
            table[pair] = best
    lines = [HEADER, '#include "text_encoding_detection/most_likely_rank_table.h"',
             '', 'namespace text_encoding_detection {', '',
             'const uint8_t kMostLikelyRankTable[65536] = {']
    for a in range(256):
        row = table[a * 256:(a + 1) * 256]
        if not any(row) and a not in (0,):
            lines.append('    // %02X: none' % a)
        lines.append(wrap(','.join(str(v) for v in row)))
    lines += ['};', '', '}  // namespace text_encoding_detection', '']
    with open(path, 'w') as f:
        f.write('\n'.join(lines))


def write_trigrams(corpus, path):
    totals = {f: max(1, sum(c.values())) for f, c in corpus.trigrams.items()}
    table = [0] * 1024
    for key in set().union(*[set(c) for c in corpus.trigrams.values()]):
        shares = {f: corpus.trigrams[f].get(key, 0) / totals[f]
                  for f in (1, 2, 3)}
        counts = {f: corpus.trigrams[f].get(key, 0) for f in (1, 2, 3)}
        best = max(shares, key=lambda f: shares[f])
        others = max(v for f, v in shares.items() if f != best)
        # Only a trigram clearly typical of one family votes.
        if counts[best] >= 20 and shares[best] >= 4 * others:
            c12, c3 = key // 32, key % 32
            table[c12] |= best << (2 * c3)
    lines = [HEADER, '#include "text_encoding_detection/latin_trigram_table.h"',
             '', 'namespace text_encoding_detection {', '',
             'const uint64_t kLatinTrigramTable[1024] = {']
    body = ','.join('0x%xull' % v if v else '0' for v in table)
    lines.append(wrap(body))
    lines += ['};', '', '}  // namespace text_encoding_detection', '']
    with open(path, 'w') as f:
        f.write('\n'.join(lines))


def write_samples(samples, path):
    with open(path, 'wb') as f:
        f.write(b'EDS1')
        for encoding, kind, _, data in samples:
            f.write(struct.pack('<BBI', encoding, kind, len(data)))
            f.write(data)


def write_manifest(corpus, path):
    packages = sorted(set(MANPAGE_PACKAGES.values()) |
                      {'iso-codes', 'gettext', 'icu-devtools', 'libc-bin'})
    lines = ['# The corpus behind the committed tables (train_tables.py).', '',
             '## Packages', '']
    for name in packages:
        lines.append('%s %s' % (name, package_version(name) or '(absent)'))
    lines += ['', '## Split',
              '',
              'A unit (a manual page by path, a catalog message by path#index,',
              'a system file by path) is held out when the first byte of the',
              'SHA-1 of its name is 0 modulo 10.',
              '', '## Units per language (training, held out, training '
              'characters)', '']
    for lang, train, test, chars in corpus.stats:
        lines.append('%s %d %d %d' % (lang, train, test, chars))
    lines += ['', '## Training bytes per rank', '']
    for rank in range(NUM_RANKS):
        if corpus.train_bytes[rank]:
            lines.append('rank %d (encoding %d, %s): %d bytes, %d pairs' % (
                rank, RANKS[rank][0], RANKS[rank][1], corpus.train_bytes[rank],
                sum(corpus.pairs[rank].values())))
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--source-dir', required=True)
    parser.add_argument('--work-dir', required=True)
    args = parser.parse_args()
    os.makedirs(args.work_dir, exist_ok=True)
    corpus = Corpus(random.Random(60))
    gather(corpus, args.source_dir)
    src = args.source_dir
    write_prob_table(corpus, os.path.join(src, 'encoding_prob_table.cc'))
    write_most_likely(corpus, os.path.join(src, 'most_likely_rank_table.cc'))
    write_trigrams(corpus, os.path.join(src, 'latin_trigram_table.cc'))
    write_manifest(corpus, os.path.join(src, 'tools', 'corpus_manifest.txt'))
    write_samples(corpus.heldout, os.path.join(args.work_dir, 'heldout_all.bin'))
    # A name without a byte from 0x80 is 7-bit ASCII whatever it was meant
    # to be; the ASCII samples come from English words.
    service, per_target = [], collections.Counter()
    candidates = list(corpus.heldout)
    random.Random(42).shuffle(candidates)
    for e, k, t, d in candidates:
        if k == 0 and t in SERVICE_ENCODINGS and (e != 24 or t == 'ascii') \
                and per_target[t] < SERVICE_NAMES_KEPT:
            per_target[t] += 1
            service.append((SERVICE_ENCODINGS[t], k, t, d))
    write_samples(service, os.path.join(src, 'test', 'data',
                                        'heldout_names.bin'))
    print('held out: %d samples, %d service names' %
          (len(corpus.heldout), len(service)), file=sys.stderr)


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Makes the archives and xz files of the unzip service's tests.

Usage: make_unzip_fixtures.py OUTPUT_DIR

The xz files are made by Debian's xz, the plain zip archive by Debian's zip;
the archives with legacy code-page names and the scrambled copy by python3.
"""
import os
import random
import subprocess
import sys
import zipfile

# The service's ArchiveScrambleKey: byte n is XORed with entry n mod 32.
SCRAMBLE_KEY = bytes([
    0x5a, 0x3c, 0x96, 0xe1, 0x0f, 0x7b, 0xc2, 0x48, 0xa5, 0x1d, 0x63,
    0xf0, 0x2e, 0x84, 0xd9, 0x37, 0xbc, 0x01, 0x6e, 0x92, 0x4d, 0xf7,
    0x18, 0xab, 0x75, 0xc6, 0x29, 0x8f, 0xe3, 0x50, 0x0a, 0xb4])

CP932_NAMES = ['資料/報告書_2024年度.xlsx', '資料/会議の議事録.docx',
               '写真/京都旅行/金閣寺.jpg', '説明書.txt',
               'プログラム/設定ファイル.ini']
CP866_NAMES = ['Документы/Отчёт за март.doc', 'Документы/Договор поставки.pdf',
               'Фотографии/Москва зимой.jpg', 'Прочти меня.txt',
               'Программа/настройки.ini']


class RawNameInfo(zipfile.ZipInfo):
    """Stores the name in a legacy code page, with no UTF-8 flag."""

    name_encoding = 'utf-8'

    def _encodeFilenameFlags(self):
        return self.filename.encode(self.name_encoding), \
            self.flag_bits & ~0x800


def run(*args, **kwargs):
    subprocess.run(args, check=True, **kwargs)


def make_xz(out):
    rng = random.Random(42)
    # Text that compresses, with a random tail that does not, over several
    # 64 KiB input buffers and 256 KiB output buffers.
    words = ['update', 'archive', 'worker', 'patch', 'stream', 'block']
    text = ' '.join(rng.choice(words) for _ in range(120000)).encode()
    text += bytes(rng.getrandbits(8) for _ in range(200000))
    with open(os.path.join(out, 'payload.bin'), 'wb') as f:
        f.write(text)
    for name, args in [('crc32', ['--check=crc32']),
                       ('crc64', ['--check=crc64']),
                       ('sha256', ['--check=sha256']),
                       ('blocks', ['--block-size=100000'])]:
        with open(os.path.join(out, 'payload.bin'), 'rb') as src, \
                open(os.path.join(out, name + '.xz'), 'wb') as dst:
            run('xz', '-c', '-q', *args, stdin=src, stdout=dst)
    whole = open(os.path.join(out, 'crc64.xz'), 'rb').read()
    with open(os.path.join(out, 'truncated.xz'), 'wb') as f:
        f.write(whole[:len(whole) // 2])
    with open(os.path.join(out, 'small.txt'), 'wb') as f:
        f.write(b'a small file under one input buffer\n')
    with open(os.path.join(out, 'small.txt'), 'rb') as src, \
            open(os.path.join(out, 'small.xz'), 'wb') as dst:
        run('xz', '-c', '-q', stdin=src, stdout=dst)
    open(os.path.join(out, 'empty.xz'), 'wb').close()


def make_zips(out):
    tree = os.path.join(out, 'tree')
    os.makedirs(os.path.join(tree, 'a', 'b'), exist_ok=True)
    with open(os.path.join(tree, 'top.txt'), 'w') as f:
        f.write('top level\n' * 10)
    with open(os.path.join(tree, 'a', 'b', 'c.txt'), 'w') as f:
        f.write('nested entry\n' * 300)
    path = os.path.join(out, 'nested.zip')
    if os.path.exists(path):
        os.remove(path)
    run('zip', '-q', '-r', path, 'top.txt', 'a', cwd=tree)
    data = open(path, 'rb').read()
    with open(os.path.join(out, 'nested.scrambled'), 'wb') as f:
        f.write(bytes(b ^ SCRAMBLE_KEY[i % 32] for i, b in enumerate(data)))

    for name, names, encoding in [('cp932.zip', CP932_NAMES, 'cp932'),
                                  ('cp866.zip', CP866_NAMES, 'cp866')]:
        with zipfile.ZipFile(os.path.join(out, name), 'w',
                             zipfile.ZIP_DEFLATED) as archive:
            for entry in names:
                info = RawNameInfo(entry, date_time=(2024, 3, 1, 12, 0, 0))
                info.name_encoding = encoding
                archive.writestr(info, entry.encode('utf-8') * 4)
    with zipfile.ZipFile(os.path.join(out, 'no_entries.zip'), 'w'):
        pass
    with open(os.path.join(out, 'not_a_zip.bin'), 'wb') as f:
        f.write(b'this is not an archive\n' * 40)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    make_xz(out)
    make_zips(out)
    with open(os.path.join(out, 'stamp'), 'w'):
        pass


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Makes the archive and gzip fixtures of the zip reader and gzip tests.

Usage: make_fixtures.py OUTPUT_DIR

Real archives come from Info-ZIP zip, 7-Zip and gzip; archives that no tool
writes on purpose (bad checksums, invalid times, odd name fields) are written
here byte by byte with struct, so each shows one fault.
"""
import gzip
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

# 2021-03-04 05:06:08 UTC; even seconds survive the two-second DOS time.
FIXED_TIME = 1614834368
DOS_TIME = (5 << 11) | (6 << 5) | (8 // 2)
DOS_DATE = ((2021 - 1980) << 9) | (3 << 5) | 4


def run(cmd, cwd, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    subprocess.run(cmd, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def make_tree(tree):
    shutil.rmtree(tree, ignore_errors=True)
    write(os.path.join(tree, 'hello.txt'), b'Hello, zip!\n')
    write(os.path.join(tree, 'docs', 'readme.txt'),
          b''.join(b'Line %d of the readme.\n' % i for i in range(1, 200)))
    os.makedirs(os.path.join(tree, 'empty'))
    rng = random.Random(1604)
    write(os.path.join(tree, 'big.bin'),
          bytes(rng.getrandbits(8) for _ in range(20 * 1024)))
    write(os.path.join(tree, 'gr\u00fc\u00dfe.txt'), b'Unicode name\n')
    for root, dirs, files in os.walk(tree):
        for name in dirs + files:
            os.utime(os.path.join(root, name), (FIXED_TIME, FIXED_TIME))


def chunk_pattern(size):
    """A linear congruential byte sequence, as the tests make it."""
    out = bytearray(size)
    x = 12345
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0x7fffffff
        out[i] = (x >> 16) & 0xff
    return bytes(out)


class Entry:
    """One entry of a hand-made archive."""

    def __init__(self, name, data=b'', method=8, crc=None, dos_time=DOS_TIME,
                 dos_date=DOS_DATE, extra=b'', flag=0, size=None):
        self.name = name if isinstance(name, bytes) else name.encode('utf-8')
        self.data = data
        # The uncompressed size the headers record.
        self.size = len(data) if size is None else size
        self.method = method
        self.crc = zlib.crc32(data) if crc is None else crc
        self.dos_time = dos_time
        self.dos_date = dos_date
        self.extra = extra
        self.flag = flag


def unicode_path_field(stored_name, utf8_name, version=1, crc=None,
                       length=None):
    """Info-ZIP's Unicode Path extra field (0x7075)."""
    if crc is None:
        crc = zlib.crc32(stored_name)
    body = struct.pack('<BI', version, crc) + utf8_name.encode('utf-8')
    if length is not None:
        body = body[:length]
    return struct.pack('<HH', 0x7075, len(body)) + body


def aes_entry(name, data, password, crc=None):
    """An AE-1 entry (the CRC-32 kept), AES-256 over deflated data, as
    WinZip's AES format lays it out; 7-Zip writes AE-2 only."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.hmac import HMAC
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    plain = c.compress(data) + c.flush()
    salt = bytes(range(16))
    keys = PBKDF2HMAC(hashes.SHA1(), 66, salt, 1000).derive(password)
    block = Cipher(algorithms.AES(keys[:32]), modes.ECB()).encryptor()
    stream = b''.join(block.update((i + 1).to_bytes(16, 'little'))
                      for i in range((len(plain) + 15) // 16))
    cipher = bytes(a ^ b for a, b in zip(plain, stream))
    mac = HMAC(keys[32:64], hashes.SHA1())
    mac.update(cipher)
    payload = salt + keys[64:] + cipher + mac.finalize()[:10]
    extra = struct.pack('<HHH2sBH', 0x9901, 7, 1, b'AE', 3, 8)
    return Entry(name, payload, method=99, size=len(data), extra=extra,
                 flag=1, crc=zlib.crc32(data) if crc is None else crc)


def write_zip(path, entries):
    out = bytearray()
    central = bytearray()
    for e in entries:
        if e.method == 8:
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            payload = c.compress(e.data) + c.flush()
        else:
            payload = e.data
        offset = len(out)
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, e.flag, e.method,
                           e.dos_time, e.dos_date, e.crc, len(payload),
                           e.size, len(e.name), len(e.extra))
        out += e.name + e.extra + payload
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20,
                               e.flag, e.method, e.dos_time, e.dos_date, e.crc,
                               len(payload), e.size, len(e.name),
                               len(e.extra), 0, 0, 0, 0, offset)
        central += e.name + e.extra
    cd_offset = len(out)
    out += central
    out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries),
                       len(entries), len(central), cd_offset, 0)
    write(path, bytes(out))


def zipcrypto_checks(path, password):
    """For each traditionally encrypted entry, whether the password passes the
    one check byte of its 12-byte header: a wrong password does so by chance
    once in 256 headers, which the header alone cannot tell apart."""
    keys = [0x12345678, 0x23456789, 0x34567890]

    def crc_byte(crc, b):
        return zlib.crc32(bytes([b]), crc ^ 0xffffffff) ^ 0xffffffff

    def update(b):
        keys[0] = crc_byte(keys[0], b)
        keys[1] = ((keys[1] + (keys[0] & 0xff)) * 134775813 + 1) & 0xffffffff
        keys[2] = crc_byte(keys[2], keys[1] >> 24)

    with open(path, 'rb') as f:
        data = f.read()
    passes = []
    for info in zipfile.ZipFile(path).infolist():
        if not info.flag_bits & 0x1:
            continue
        keys[:] = [0x12345678, 0x23456789, 0x34567890]
        for b in password:
            update(b)
        name_len, extra_len = struct.unpack_from('<HH', data,
                                                 info.header_offset + 26)
        start = info.header_offset + 30 + name_len + extra_len
        plain = 0
        for c in data[start:start + 12]:
            k = (keys[2] | 2) & 0xffff
            plain = c ^ (((k * (k ^ 1)) >> 8) & 0xff)
            update(plain)
        if info.flag_bits & 0x8:
            check = (info._raw_time >> 8) & 0xff
        else:
            check = (info.CRC >> 24) & 0xff
        passes.append(plain == check)
    return passes


def make_encrypted(dest, make, wrong_passwords=(b'wrong', b'')):
    """Makes a traditionally encrypted archive whose random headers refuse
    each of the tests' wrong passwords at the check byte."""
    for _ in range(64):
        if os.path.exists(dest):
            os.remove(dest)
        make()
        if not any(any(zipcrypto_checks(dest, p)) for p in wrong_passwords):
            return
    sys.exit('no header of ' + dest + ' refused the wrong passwords')


def make_zips(out, tree):
    # Info-ZIP, with the DOS times taken in UTC.
    env = {'TZ': 'UTC', 'LC_ALL': 'C.UTF-8'}
    names = ['hello.txt', 'docs', 'empty', 'big.bin', 'gr\u00fc\u00dfe.txt']
    for target, extra in (('info_zip.zip', []), ('zip64.zip', ['-fz'])):
        dest = os.path.join(out, target)
        if os.path.exists(dest):
            os.remove(dest)
        run(['zip', '-q', '-r'] + extra + [dest] + names, tree, env)

    # 7-Zip's two kinds of encryption.
    seven = shutil.which('7zz') or shutil.which('7z')
    dest = os.path.join(out, 'zipcrypto.zip')
    make_encrypted(dest, lambda: run(
        [seven, 'a', '-tzip', '-bd', '-bso0', '-psecret', '-mem=ZipCrypto',
         dest, 'hello.txt'], tree))
    dest = os.path.join(out, 'aes.zip')
    if os.path.exists(dest):
        os.remove(dest)
    run([seven, 'a', '-tzip', '-bd', '-bso0', '-psecret', '-mem=AES256', dest,
         'hello.txt'], tree)
    # Larger entries, deflated over several reads: AES-128 by 7-Zip, and
    # Info-ZIP's traditional encryption, which checks the password against
    # the DOS time when the sizes follow the data.
    dest = os.path.join(out, 'aes128_big.zip')
    if os.path.exists(dest):
        os.remove(dest)
    run([seven, 'a', '-tzip', '-bd', '-bso0', '-psecret', '-mem=AES128',
         dest, 'big.bin', 'docs/readme.txt'], tree)
    dest = os.path.join(out, 'info_zip_crypt.zip')
    make_encrypted(dest, lambda: run(
        ['zip', '-q', '-P', 'secret', dest, 'big.bin', 'docs/readme.txt'],
        tree, env))

    # python3 zipfile: no entries, and names that reach outside.
    zipfile.ZipFile(os.path.join(out, 'empty.zip'), 'w').close()
    with zipfile.ZipFile(os.path.join(out, 'traversal.zip'), 'w') as z:
        z.writestr('../evil.txt', b'up one\n')
        z.writestr('good.txt', b'good\n')
    with zipfile.ZipFile(os.path.join(out, 'dir_dotdot.zip'), 'w') as z:
        z.writestr('first.txt', b'first\n')
        z.writestr('dir/..', b'')
        z.writestr('last.txt', b'last\n')
    with zipfile.ZipFile(os.path.join(out, 'odd_names.zip'), 'w') as z:
        for name in ('C:\\x.txt', '/etc/x', 'a/../b', 'dir/', 'a\x01b.txt'):
            z.writestr(zipfile.ZipInfo(name, (2021, 3, 4, 5, 6, 8)), b'odd\n')

    # Components that Win32 path handling shortens into "." or "..", and
    # device names; "safe.txt" is the one entry that may be written.
    reduced = ['.. /evil1.txt', '... /evil2.txt', '.. ./evil3.txt',
               'sub/.. ', 'sub/. .', '....', 'CON', 'sub/NUL.txt',
               'aux.txt/x.txt', 'COM1', 'lpt9.log', 'CONOUT$', 'con .txt',
               'safe.txt']
    write_zip(os.path.join(out, 'windows_reduced.zip'),
              [Entry(n, b'data of ' + n.encode() + b'\n') for n in reduced])

    readme = b''.join(b'Line %d of the readme.\n' % i for i in range(1, 200))
    write_zip(os.path.join(out, 'aes1.zip'),
              [aes_entry('docs/readme.txt', readme, b'secret')])
    write_zip(os.path.join(out, 'aes1_bad_crc.zip'),
              [aes_entry('docs/readme.txt', readme, b'secret', crc=0x1234)])

    write_zip(os.path.join(out, 'bad_crc.zip'), [
        Entry('ok.txt', b'ok\n'),
        Entry('bad.txt', b'checksum does not match\n' * 50, crc=0x12345678),
        Entry('after.txt', b'after\n'),
    ])
    # Data that ends before the size the headers record: a deflate stream
    # whose checksum matches what it holds, and stored bytes with the
    # checksum of the whole text.
    whole = b'The whole text of the entry.\n' * 40
    write_zip(os.path.join(out, 'short_data.zip'), [
        Entry('ok.txt', b'ok\n'),
        Entry('short_deflate.txt', whole[:300], size=len(whole)),
        Entry('short_stored.txt', whole[:300], method=0,
              crc=zlib.crc32(whole), size=len(whole)),
        Entry('after.txt', b'after\n'),
    ])

    # Entries of the sizes around the reader's 8 KiB writes and 64 KiB
    # reads, stored and deflated, of bytes that deflate hardly shrinks
    # (see chunk_pattern in the tests).
    with zipfile.ZipFile(os.path.join(out, 'chunk_sizes.zip'), 'w') as z:
        for size in (0, 1, 8191, 8192, 8193, 65535, 65536, 65537, 200003):
            for method, kind in ((zipfile.ZIP_STORED, 'stored'),
                                 (zipfile.ZIP_DEFLATED, 'deflated')):
                info = zipfile.ZipInfo('%s_%d.bin' % (kind, size),
                                       (2021, 3, 4, 5, 6, 8))
                info.compress_type = method
                z.writestr(info, chunk_pattern(size))
    # Data that holds more than the recorded size: the output stops there,
    # and the checksum of what came out decides.
    longer = b'More text than the headers record.\n' * 30
    write_zip(os.path.join(out, 'long_data.zip'), [
        Entry('long_deflate.txt', longer, size=100,
              crc=zlib.crc32(longer[:100])),
        Entry('long_stored.txt', longer, method=0, size=100,
              crc=zlib.crc32(longer[:100])),
        Entry('long_bad_crc.txt', longer, size=100, crc=zlib.crc32(longer)),
    ])

    # bzip2 entries, which the reader does not decode: by Info-ZIP, and by
    # python3's zipfile between two entries it can read.
    dest = os.path.join(out, 'bzip2_info_zip.zip')
    if os.path.exists(dest):
        os.remove(dest)
    run(['zip', '-q', '-Z', 'bzip2', dest, 'docs/readme.txt'], tree, env)
    with zipfile.ZipFile(os.path.join(out, 'bzip2_mixed.zip'), 'w') as z:
        for name, data, method in (
                ('first.txt', b'first\n', zipfile.ZIP_DEFLATED),
                ('bzip2.txt', b'bzip2 data\n' * 100, zipfile.ZIP_BZIP2),
                ('last.txt', b'last\n', zipfile.ZIP_DEFLATED)):
            info = zipfile.ZipInfo(name, (2021, 3, 4, 5, 6, 8))
            info.compress_type = method
            z.writestr(info, data)

    write_zip(os.path.join(out, 'bad_time.zip'), [
        Entry('month13.txt', b'x\n', dos_date=(41 << 9) | (13 << 5) | 4),
        Entry('day0.txt', b'y\n', dos_date=(41 << 9) | (3 << 5) | 0),
        Entry('hour25.txt', b'z\n', dos_time=(25 << 11)),
    ])
    write_zip(os.path.join(out, 'stored.zip'), [
        Entry('stored.txt', b'not compressed\n', method=0),
    ])

    stored = b'cafe.txt'
    write_zip(os.path.join(out, 'unicode_path.zip'), [
        Entry(stored, b'unicode\n',
              extra=unicode_path_field(stored, 'caf\u00e9.txt')),
        Entry(b'mismatch.txt', b'mismatch\n',
              extra=unicode_path_field(b'other.txt', 'ignored.txt')),
        Entry(b'version2.txt', b'v2\n',
              extra=unicode_path_field(b'version2.txt', 'skipped.txt',
                                       version=2)),
        Entry(b'x/y', b'unsafe utf-8\n',
              extra=unicode_path_field(b'x/y', 'x/..')),
    ])
    write_zip(os.path.join(out, 'unicode_short.zip'), [
        Entry(b'short.txt', b'short\n',
              extra=unicode_path_field(b'short.txt', 'short.txt', length=3)),
    ])
    write_zip(os.path.join(out, 'shift_jis.zip'), [
        Entry('\u65e5\u672c\u8a9e.txt'.encode('shift_jis'), b'sjis\n'),
        Entry(b'bad\xff\xfe.txt', b'invalid bytes\n'),
    ])


def make_gzips(out):
    text = b''.join(b'Line %d of the numbered text.\n' % i
                    for i in range(1, 3001))
    write(os.path.join(out, 'text.txt'), text)
    with open(os.path.join(out, 'text.txt.gz'), 'wb') as f:
        subprocess.run(['gzip', '-c', '-n', os.path.join(out, 'text.txt')],
                       stdout=f, check=True)
    small = text[:4096]
    write(os.path.join(out, 'small.txt'), small)
    write(os.path.join(out, 'small.python.gz'), gzip.compress(small, mtime=0))
    body = gzip.compress(text, mtime=0)
    write(os.path.join(out, 'text.python.gz'), body)
    crc, size = struct.unpack('<II', body[-8:])
    write(os.path.join(out, 'bad_crc.gz'),
          body[:-8] + struct.pack('<II', crc ^ 1, size))
    write(os.path.join(out, 'bad_length.gz'),
          body[:-8] + struct.pack('<II', crc, size + 1))
    # The trailer claims almost 4 GiB for a few kilobytes of data.
    write(os.path.join(out, 'forged_length.gz'),
          body[:-8] + struct.pack('<II', crc, 0xFFFFFFF0))
    write(os.path.join(out, 'truncated.gz'), body[:len(body) // 2])
    write(os.path.join(out, 'text.zlib'), zlib.compress(text))
    # Bytes after the first member: a second member, as `cat a.gz b.gz`
    # makes, and zero padding.
    with open(os.path.join(out, 'two_members.gz'), 'wb') as f:
        for name in ('text.txt', 'small.txt'):
            f.flush()
            subprocess.run(['gzip', '-c', '-n', os.path.join(out, name)],
                           stdout=f, check=True)
    write(os.path.join(out, 'padded.gz'), body + bytes(8))


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, 'tree')
    make_tree(tree)
    make_zips(out, tree)
    make_gzips(out)
    write(os.path.join(out, 'stamp'), b'')


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Reads an encrypted file by its layout, apart from the code that wrote it.

usage: read_encrypted_file.py METADATA_KEY_HEX MASK_HEX FILE OUTPUT

The metadata block (16384 bytes: nonce, AES-256-GCM of 16356 bytes, tag)
holds S (big-endian), version 1, the header (protobuf, read here by hand),
and the HMAC-SHA256 of the first S - 32 bytes under the per-file key, which
the test provider wrapped by XOR with MASK. Block-mode data is AES-256-GCM-SIV
per 4096-byte block (nonce: base nonce, first 8 bytes XOR the index, little
endian); stream-mode data is AES-256-CTR from the base nonce. OUTPUT gets
one "name value" line per finding, or "ERROR ..." / "SKIP ...".
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCMSIV
except ImportError:
    AESGCMSIV = None


def varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def fields(data):
    """(field number, value) pairs: ints for varints, bytes otherwise."""
    at = 0
    while at < len(data):
        key, at = varint(data, at)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, at = varint(data, at)
        elif kind == 2:
            length, at = varint(data, at)
            value = data[at:at + length]
            at += length
        else:
            raise ValueError("wire type %d" % kind)
        yield number, value


def read(metadata_key, mask, data):
    out = []
    block = data[:16384]
    plain = AESGCM(metadata_key).decrypt(block[:12], block[12:], None)
    size, version = struct.unpack(">II", plain[:8])
    out.append("size %d" % size)
    out.append("version %d" % version)
    if plain[size:] != bytes(len(plain) - size):
        raise ValueError("padding is not zero")
    header = dict()
    keys = []
    for number, value in fields(plain[8:size - 32]):
        if number == 3:
            for _, entry in fields(value):
                entry = dict(fields(entry))
                local = dict(fields(dict(fields(entry.get(2, b""))).get(1, b"")))
                keys.append((entry.get(1, 0), local.get(2, b"")))
        else:
            header[number] = value
    mode = header.get(6, 0)
    out.append("mode %d" % mode)
    out.append("file_size %d" % header.get(1, 0))
    out.append("user_id %s" % header.get(4, b"").decode())
    provider, wrapped = keys[0]
    out.append("provider %d" % provider)
    key = bytes(b ^ mask for b in wrapped)
    mac = hmac.new(key, plain[:size - 32], hashlib.sha256).digest()
    out.append("hmac %s" % ("ok" if mac == plain[size - 32:size] else "bad"))
    nonce = header.get(2, b"")
    body = data[16384:]
    if mode == 0:
        if AESGCMSIV is None:
            return ["SKIP python3-cryptography has no AES-GCM-SIV"]
        length = header.get(1, 0)
        text = b""
        for index in range((length + 4095) // 4096):
            counter = struct.unpack("<Q", nonce[:8])[0] ^ index
            block_nonce = struct.pack("<Q", counter) + nonce[8:]
            sealed = body[4112 * index:4112 * (index + 1)]
            text += AESGCMSIV(key).decrypt(block_nonce, sealed, None)
        text = text[:length]
    else:
        decryptor = Cipher(algorithms.AES(key), modes.CTR(nonce)).decryptor()
        text = decryptor.update(body) + decryptor.finalize()
    out.append("data %s" % text.hex())
    return out


def main():
    metadata_key = bytes.fromhex(sys.argv[1])
    mask = int(sys.argv[2], 16)
    with open(sys.argv[3], "rb") as f:
        data = f.read()
    try:
        lines = read(metadata_key, mask, data)
    except Exception as error:  # Any failure is the answer.
        lines = ["ERROR %s" % (error or type(error).__name__)]
    output = sys.argv[4]
    with open(output + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()

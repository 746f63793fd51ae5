#!/usr/bin/env python3
"""Opens an installer-data file as an application installer does.

usage: open_installer_data.py KEY_HEX FILE OUTPUT

The file must be the envelope 74 30 30 FF, SHA-256 of the key, a 12-byte
nonce and the AES-256-GCM seal of the data. OUTPUT gets "OK " and the hex
of the plaintext, or "ERROR " and what is wrong.
"""
import hashlib
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def open_envelope(key, data):
    if data[:4] != b"\x74\x30\x30\xff":
        raise ValueError("wrong magic")
    if data[4:36] != hashlib.sha256(key).digest():
        raise ValueError("sealed by another key")
    return AESGCM(key).decrypt(data[36:48], data[48:], None)


def main():
    key = bytes.fromhex(sys.argv[1])
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    try:
        answer = "OK " + open_envelope(key, data).hex()
    except Exception as error:  # Any failure is the answer.
        answer = "ERROR %s" % (error or type(error).__name__)
    output = sys.argv[3]
    with open(output + ".tmp", "w") as f:
        f.write(answer)
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes mldsa44_vectors.inc: ML-DSA-44 verification cases for the tests.

Inputs (outside vectors, not made by this system):
  mldsa_nist_siggen_44_tests.txt  NIST ACVP signature-generation cases:
                                  expanded secret key, message, signature.
  mldsa-44-signed-data.pem        one SubjectPublicKeyInfo, message and
                                  signature.

The NIST cases are signatures of the scheme's internal interface: they sign
the message itself, where pure ML-DSA signs 0, the context length, the
context and then the message. So each case also carries its message
representative mu = SHAKE256(SHAKE256(pk, 64) || M', 64), with M' the
message for the NIST cases and 0 || 0 || message for the pure case, which
lets a test check the signatures below the pure interface.

The NIST cases carry no public key. It follows from the secret key: the
key holds rho, s1, s2 and t0, and the public key is rho with
t1 = (A*s1 + s2 - t0) / 2^13, where A is expanded from rho. The secret key
also holds tr, the 64-byte SHAKE256 of the public key, so every derived
key is checked against the secret key before it is written.

Usage: generate_mldsa44_vectors.py TESTDATA_DIR > mldsa44_vectors.inc
"""

import base64
import hashlib
import re
import sys

Q = 8380417
N = 256
K = 4
L = 4
D = 13
ETA = 2
ZETA = 1753

# The fixed DER header of an ML-DSA-44 SubjectPublicKeyInfo (1,334 bytes):
# SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.3.17 } BIT STRING { 0, key } }.
SPKI_PREFIX = bytes.fromhex(
    "30820532" "300b0609608648016503040311" "0382052100")


def bit_reverse8(value):
    return int(f"{value:08b}"[::-1], 2)


ZETAS = [pow(ZETA, bit_reverse8(m), Q) for m in range(N)]


def ntt(poly):
    w = list(poly)
    m = 0
    length = 128
    while length >= 1:
        start = 0
        while start < N:
            m += 1
            z = ZETAS[m]
            for j in range(start, start + length):
                t = z * w[j + length] % Q
                w[j + length] = (w[j] - t) % Q
                w[j] = (w[j] + t) % Q
            start += 2 * length
        length //= 2
    return w


def inverse_ntt(poly):
    w = list(poly)
    m = N
    length = 1
    while length < N:
        start = 0
        while start < N:
            m -= 1
            z = Q - ZETAS[m]
            for j in range(start, start + length):
                t = w[j]
                w[j] = (t + w[j + length]) % Q
                w[j + length] = (t - w[j + length]) * z % Q
            start += 2 * length
        length *= 2
    inverse_n = pow(N, Q - 2, Q)
    return [x * inverse_n % Q for x in w]


def rejection_ntt_poly(seed):
    """Uniform coefficients below q from SHAKE128, three bytes each."""
    size = 3 * 300
    while True:
        stream = hashlib.shake_128(seed).digest(size)
        coefficients = []
        for i in range(0, size - 2, 3):
            value = stream[i] | stream[i + 1] << 8 | (stream[i + 2] & 0x7F) << 16
            if value < Q:
                coefficients.append(value)
                if len(coefficients) == N:
                    return coefficients
        size *= 2


def unpack_bits(data, bits):
    value = int.from_bytes(data, "little")
    mask = (1 << bits) - 1
    return [(value >> (bits * i)) & mask for i in range(len(data) * 8 // bits)]


def pack_bits(values, bits):
    value = 0
    for i, v in enumerate(values):
        value |= v << (bits * i)
    return value.to_bytes(len(values) * bits // 8, "little")


def public_key_from_secret_key(sk):
    assert len(sk) == 2560, len(sk)
    rho, tr = sk[0:32], sk[64:128]
    offset = 128
    s1 = []
    for _ in range(L):
        s1.append([(ETA - c) % Q for c in unpack_bits(sk[offset:offset + 96], 3)])
        offset += 96
    s2 = []
    for _ in range(K):
        s2.append([(ETA - c) % Q for c in unpack_bits(sk[offset:offset + 96], 3)])
        offset += 96
    t0 = []
    half = 1 << (D - 1)
    for _ in range(K):
        t0.append([(half - c) % Q for c in unpack_bits(sk[offset:offset + 416], 13)])
        offset += 416
    assert offset == len(sk)

    s1_hat = [ntt(p) for p in s1]
    public_key = bytearray(rho)
    for r in range(K):
        accumulated = [0] * N
        for s in range(L):
            a_hat = rejection_ntt_poly(rho + bytes([s, r]))
            for i in range(N):
                accumulated[i] = (accumulated[i] + a_hat[i] * s1_hat[s][i]) % Q
        t = inverse_ntt(accumulated)
        t1 = []
        for i in range(N):
            value = (t[i] + s2[r][i] - t0[r][i]) % Q
            assert value % (1 << D) == 0, "t0 does not match the key"
            t1.append(value >> D)
        public_key += pack_bits(t1, 10)
    public_key = bytes(public_key)
    assert len(public_key) == 1312
    assert hashlib.shake_256(public_key).digest(64) == tr, "tr does not match"
    return public_key


def pem_blocks(text):
    blocks = {}
    for label, body in re.findall(
            r"-----BEGIN ([A-Z ]+)-----\n(.*?)-----END \1-----", text, re.S):
        blocks[label] = base64.b64decode("".join(body.split()))
    return blocks


def c_hex(data):
    """Hexadecimal text in C string pieces of 64 digits."""
    text = data.hex()
    pieces = [text[i:i + 64] for i in range(0, len(text), 64)] or [""]
    return "\n".join(f'    "{piece}"' for piece in pieces)


def main():
    testdata = sys.argv[1]
    with open(f"{testdata}/mldsa_nist_siggen_44_tests.txt") as f:
        text = f.read()
    cases = []
    current = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, _, value = line.partition(":")
        current[key.strip()] = bytes.fromhex(value.strip())
        if len(current) == 3:
            cases.append(current)
            current = {}
    assert not current and cases

    with open(f"{testdata}/mldsa-44-signed-data.pem") as f:
        blocks = pem_blocks(f.read())
    spki = blocks["PUBLIC KEY"]
    signature_bits = blocks["SIGNATURE"]
    # The signature is a DER BIT STRING: tag, two length bytes after 0x82,
    # and the unused-bits byte, which must be zero.
    assert signature_bits[:2] == b"\x03\x82" and signature_bits[4] == 0
    signature = signature_bits[5:]
    assert len(spki) == 1334 and spki[:len(SPKI_PREFIX)] == SPKI_PREFIX
    assert len(signature) == 2420

    out = sys.stdout
    out.write("// Generated by generate_mldsa44_vectors.py; do not edit.\n")
    out.write("// ML-DSA-44 cases: NIST ACVP signature generation (public keys\n")
    out.write("// derived from the secret keys), then one SubjectPublicKeyInfo\n")
    out.write("// case. Each, in hexadecimal: raw 1,312-byte public key,\n")
    out.write("// message, 2,420-byte signature, message representative;\n")
    out.write("// then whether it signs through the internal interface.\n")
    for case in cases + [{"pk": spki[len(SPKI_PREFIX):],
                          "message": blocks["DATA"],
                          "signature": signature}]:
        internal = "pk" not in case
        pk = public_key_from_secret_key(case["sk"]) if internal else case["pk"]
        signed = case["message"] if internal else b"\0\0" + case["message"]
        tr = hashlib.shake_256(pk).digest(64)
        mu = hashlib.shake_256(tr + signed).digest(64)
        out.write("{\n" + c_hex(pk) + ",\n")
        out.write(c_hex(case["message"]) + ",\n")
        out.write(c_hex(case["signature"]) + ",\n")
        out.write(c_hex(mu) + ",\n")
        out.write(f"    {'true' if internal else 'false'},\n}},\n")


if __name__ == "__main__":
    main()

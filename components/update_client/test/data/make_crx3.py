#!/usr/bin/python3
"""Makes the CRX3 fixtures of the update client's tests.

  make_crx3.py OUT_DIR
  make_crx3.py --package OUT.crx3 NAME=FILE...

The second form packs the files (each stored under NAME in the archive) into
one CRX3 signed by a fresh ECDSA key, for tests that install a package.

Keys are made afresh on every run and only their public halves (DER
SubjectPublicKeyInfo, "<name>.der") are written; the payloads are made by
Info-ZIP zip; the header is serialized by python3-protobuf and the proofs are
signed by python3-cryptography (RSA PKCS#1 v1.5 and ECDSA P-256, SHA-256).
"""

import gzip
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives.asymmetric import ec, rsa

_TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                      "..", "..", "tools", "update_service")
sys.path.insert(0, _TOOLS)
from crx3 import CrxFileHeader, make_crx, public_der  # noqa: E402


def make_zip(work, files, name):
    """files: {relative path: bytes}; zipped by Info-ZIP zip."""
    root = os.path.join(work, name)
    for path, data in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    out = os.path.join(work, name + ".zip")
    subprocess.run(["zip", "-q", "-r", "-X", out, "."], cwd=root, check=True)
    with open(out, "rb") as f:
        return f.read()


def make_package(out, entries):
    files = {}
    for entry in entries:
        name, path = entry.split("=", 1)
        with open(path, "rb") as f:
            files[name] = f.read()
    key = ec.generate_private_key(ec.SECP256R1())
    with tempfile.TemporaryDirectory() as work:
        archive = make_zip(work, files, "package")
    crx = make_crx(archive, [key], key)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out + ".tmp", "wb") as f:
        f.write(crx)
    os.replace(out + ".tmp", out)


def main():
    if sys.argv[1] == "--package":
        make_package(sys.argv[2], sys.argv[3:])
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    keys = {
        "rsa": rsa.generate_private_key(public_exponent=65537, key_size=2048),
        "ec": ec.generate_private_key(ec.SECP256R1()),
        "other": rsa.generate_private_key(public_exponent=65537,
                                          key_size=2048),
        "publisher": rsa.generate_private_key(public_exponent=65537,
                                              key_size=2048),
        "secondary": ec.generate_private_key(ec.SECP256R1()),
        "alternate": ec.generate_private_key(ec.SECP256R1()),
    }
    for name, key in keys.items():
        with open(os.path.join(out, name + ".der"), "wb") as f:
            f.write(public_der(key))

    work = tempfile.mkdtemp()
    try:
        payload = make_zip(work, {"manifest.json": b'{"version": "1.0"}\n',
                                  "bin/app.txt": b"application 1.0\n"},
                           "payload")
        payload_v2 = make_zip(
            work, {"manifest.json": b'{"version": "2.0"}\n',
                   "bin/app.txt": b"application 2.0\n"}, "payload_v2")
        # A file zip deflates, for patches that puff the archive.
        notes = b"".join(b"line %d of the notes\n" % i for i in range(400))
        deflated = make_zip(work, {"manifest.json": b'{"version": "1.0"}\n',
                                   "bin/app.txt": b"application 1.0\n",
                                   "bin/notes.txt": notes}, "deflated")
        deflated_v2 = make_zip(
            work, {"manifest.json": b'{"version": "2.0"}\n',
                   "bin/app.txt": b"application 2.0\n",
                   "bin/notes.txt": notes.replace(b"line 7 ", b"row 7 ")},
            "deflated_v2")
        own_metadata = make_zip(
            work, {"manifest.json": b"{}\n",
                   "_metadata/verified_contents.json": b"package's own\n"},
            "own_metadata")
    finally:
        shutil.rmtree(work)
    vc = gzip.compress(b'[{"verified": "contents"}]')
    k = keys
    fixtures = {
        "rsa.crx3": make_crx(payload, [k["rsa"]], k["rsa"]),
        "rsa_v2.crx3": make_crx(payload_v2, [k["rsa"]], k["rsa"]),
        "deflated.crx3": make_crx(deflated, [k["rsa"]], k["rsa"]),
        "deflated_v2.crx3": make_crx(deflated_v2, [k["rsa"]], k["rsa"]),
        "other_key.crx3": make_crx(payload, [k["other"]], k["other"]),
        "ec.crx3": make_crx(payload, [k["ec"]], k["ec"]),
        "two_proofs.crx3": make_crx(payload, [k["rsa"], k["ec"]], k["rsa"]),
        "delta.crx3": make_crx(payload, [k["rsa"]], k["rsa"], magic=b"CrOD"),
        "publisher.crx3": make_crx(payload, [k["rsa"], k["publisher"]],
                                   k["rsa"]),
        "secondary.crx3": make_crx(payload, [k["rsa"], k["secondary"]],
                                   k["rsa"]),
        "alternate.crx3": make_crx(payload, [k["rsa"], k["alternate"]],
                                   k["rsa"]),
        "bad_second_signature.crx3": make_crx(payload, [k["rsa"], k["ec"]],
                                              k["rsa"], corrupt=(1,)),
        "bad_signature.crx3": make_crx(payload, [k["rsa"]], k["rsa"],
                                       corrupt=(0,)),
        "no_proof.crx3": make_crx(payload, [], k["rsa"]),
        "id_mismatch.crx3": make_crx(payload, [k["rsa"]], k["other"]),
        "eocd_in_header.crx3": make_crx(payload, [k["rsa"]], k["rsa"],
                                        padding_bytes=b"xxPK\x05\x06yy"),
        "zip64_locator_in_header.crx3": make_crx(
            payload, [k["rsa"]], k["rsa"], padding_bytes=b"PK\x06\x07"),
        "unknown_field.crx3": make_crx(payload, [k["rsa"]], k["rsa"],
                                       padding_bytes=b"ignored"),
        "verified_contents.crx3": make_crx(payload, [k["rsa"]], k["rsa"],
                                           verified_contents=vc),
        "corrupt_verified_contents.crx3": make_crx(
            payload, [k["rsa"]], k["rsa"], verified_contents=b"not gzip"),
        "own_metadata.crx3": make_crx(own_metadata, [k["rsa"]], k["rsa"],
                                      verified_contents=vc),
        "bad_archive.crx3": make_crx(b"this is no zip archive", [k["rsa"]],
                                     k["rsa"]),
    }
    # A proof by an EC key in the RSA field: the key is of the wrong type.
    wrong_type = make_crx(payload, [k["ec"]], k["ec"])
    header = CrxFileHeader()
    size = struct.unpack("<I", wrong_type[8:12])[0]
    header.ParseFromString(wrong_type[12:12 + size])
    moved = header.sha256_with_rsa.add()
    moved.CopyFrom(header.sha256_with_ecdsa[0])
    del header.sha256_with_ecdsa[:]
    header_bytes = header.SerializeToString()
    fixtures["wrong_key_type.crx3"] = (
        b"Cr24" + struct.pack("<II", 3, len(header_bytes)) + header_bytes +
        wrong_type[12 + size:])

    for name, data in fixtures.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    with open(os.path.join(out, "payload.zip"), "wb") as f:
        f.write(payload)
    # An xz-compressed package (made by xz) and a damaged copy of it.
    xz = subprocess.run(["xz", "-c", "-9", os.path.join(out, "rsa.crx3")],
                        check=True, stdout=subprocess.PIPE).stdout
    with open(os.path.join(out, "rsa.crx3.xz"), "wb") as f:
        f.write(xz)
    with open(os.path.join(out, "truncated.xz"), "wb") as f:
        f.write(xz[:len(xz) // 2])
    make_damaged_xz(out)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


def lzma2_chunks(xz):
    """(offset, header length, packed length) of each LZMA2 chunk of the
    first block of a one-block xz stream."""
    at = 12 + (xz[12] + 1) * 4  # After the stream and block headers.
    chunks = []
    while xz[at] != 0:
        control = xz[at]
        if control in (1, 2):
            header, packed = 3, (xz[at + 1] << 8 | xz[at + 2]) + 1
        else:
            header = 6 if control >= 0xC0 else 5
            packed = (xz[at + 3] << 8 | xz[at + 4]) + 1
        chunks.append((at, header, packed))
        at += header + packed
    return chunks


def make_damaged_xz(out):
    """Damaged copies of a stream made by xz that spans several LZMA2 chunks
    and more than one read of the decoder's 64 KiB input buffer."""
    rng = random.Random(37)
    words = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(6))
             for _ in range(4096)]
    text = b" ".join(rng.choice(words) for _ in range(120000))
    plain = os.path.join(out, "chunks.txt")
    with open(plain, "wb") as f:
        f.write(text)
    xz = subprocess.run(["xz", "-c", "-6", "--check=crc64", plain],
                        check=True, stdout=subprocess.PIPE).stdout
    chunks = lzma2_chunks(xz)
    assert len(chunks) >= 3 and len(xz) > 3 * 65536, (len(chunks), len(xz))
    damaged = {}
    for name, (at, header, packed) in (("first", chunks[0]),
                                       ("middle", chunks[len(chunks) // 2]),
                                       ("last", chunks[-1])):
        # Chunks that claim more packed or unpacked bytes than they hold.
        more = bytearray(xz)
        more[at + 3] |= 0xC0
        damaged["packed_%s.xz" % name] = more
        more = bytearray(xz)
        more[at] |= 0x1F
        damaged["unpacked_%s.xz" % name] = more
        # Bits flipped in the chunk header.
        for bit in range(8):
            flipped = bytearray(xz)
            flipped[at + bit % header] ^= 1 << bit
            damaged["flip%d_%s.xz" % (bit, name)] = flipped
        # Half of the chunk's data cut out, the rest of the stream kept.
        cut_from = at + header + packed // 4
        damaged["cut_%s.xz" % name] = (xz[:cut_from] +
                                       xz[cut_from + packed // 2:])
        # The stream ending inside the chunk.
        damaged["ends_in_%s.xz" % name] = xz[:at + header + packed // 2]
    names = []
    for name, data in sorted(damaged.items()):
        if bytes(data) == xz:
            continue
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        names.append(name)
    with open(os.path.join(out, "chunks.xz"), "wb") as f:
        f.write(xz)
    with open(os.path.join(out, "damaged_xz.txt"), "w") as f:
        f.write("\n".join(names) + "\n")


if __name__ == "__main__":
    main()

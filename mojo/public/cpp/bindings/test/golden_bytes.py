#!/usr/bin/env python3
"""Writes the wire bytes of the encoding's examples with Python's struct
module, as a C++ table the serialization tests compare their output with.
The bytes are built here from the layout alone, independently of the
bindings' own writer.

Usage: golden_bytes.py OUTPUT.inc
"""
import struct
import sys


def pad8(data):
    return data + b"\0" * (-len(data) % 8)


def byte_array(data):
    return pad8(struct.pack("<II", 8 + len(data), len(data)) + data)


def union(tag, data8):
    return struct.pack("<II", 16, tag) + data8


def pointer(distance):
    return struct.pack("<Q", distance)


def header_v3(name, flags):
    # num_bytes, version, interface_id, name, flags, trace_nonce (masked),
    # request_id, payload (24: right after the header), payload_interface_ids,
    # creation_time_us (not sampled).
    return struct.pack("<IIIIIIQQQq", 56, 3, 0, name, flags, 0, 0, 24, 0, 0)


def header_v1(name, flags, request_id):
    return struct.pack("<IIIIIIQ", 32, 1, 0, name, flags, 0, request_id)


def value_int(value):
    return union(2, struct.pack("<iI", value, 0))


def dictionary_a_to_1():
    # The union at 0 points to the record at 16.
    out = union(6, pointer(8))
    # Record {16, 0} at 16; its map at 32.
    out += struct.pack("<II", 16, 0) + pointer(8)
    # Map {24, 0} at 32: keys at 56 (field at 40), values at 88 (field at 48).
    out += struct.pack("<II", 24, 0) + pointer(56 - 40) + pointer(88 - 48)
    # Key array {16, 1} at 56, its string at 72.
    out += struct.pack("<II", 16, 1) + pointer(72 - 64)
    out += byte_array(b"a")
    # Value array {24, 1} at 88 with the integer 1.
    out += struct.pack("<II", 24, 1) + value_int(1)
    return out


def empty_list():
    out = union(7, pointer(8))
    out += struct.pack("<II", 16, 0) + pointer(8)
    out += struct.pack("<II", 8, 0)
    return out


def file_record(index, asynchronous):
    # A pointer field, then the record {16, 0} with the handle index and
    # the async flag.
    return (pointer(8) + struct.pack("<II", 16, 0) +
            struct.pack("<IB3x", index, 1 if asynchronous else 0))


def file_path(units):
    encoded = units.encode("utf-16-le")
    array = struct.pack("<II", 8 + len(encoded), len(units)) + encoded
    return struct.pack("<II", 16, 0) + pointer(8) + pad8(array)


CASES = [
    ("HeaderName5Flags1", header_v3(5, 1)),
    ("HeaderVersion1", header_v1(7, 2, 0x1122334455667788)),
    ("StringAbc", byte_array(b"abc")),
    ("EmptyString", byte_array(b"")),
    ("ValueInt7", value_int(7)),
    ("ValueTrue", union(1, struct.pack("<B7x", 1))),
    ("ValueFalse", union(1, struct.pack("<8x"))),
    ("ValueDouble", union(3, struct.pack("<d", 1.5))),
    ("DictionaryAto1", dictionary_a_to_1()),
    ("EmptyList", empty_list()),
    ("NullFile", pointer(0)),
    ("AsyncFile", file_record(0, True)),
    ("SyncFile", file_record(0, False)),
    ("FilePath", file_path("C:\\a")),
]


def main():
    lines = ["// Written by golden_bytes.py; do not edit."]
    for name, data in CASES:
        lines.append('{"%s", "%s"},' % (name, data.hex().upper()))
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Reads a minidump as an outside reader does and describes it.

usage: check_minidump.py MINIDUMP OUTPUT

Writes "key value" lines to OUTPUT (moved into place whole): the signature,
the number of streams, the exception code and thread of the exception
stream, and whether that thread is in the thread list; "ERROR ..." when
the file is not a well-formed minidump.
"""
import os
import struct
import sys

THREAD_LIST_STREAM = 3
EXCEPTION_STREAM = 6


def describe(data):
    out = []
    if len(data) < 32:
        raise ValueError("shorter than a header")
    signature, version, count, directory = struct.unpack_from("<4sIII", data)
    if signature != b"MDMP":
        raise ValueError("bad signature %r" % signature)
    out.append("signature MDMP")
    out.append("version 0x%x" % (version & 0xFFFF))
    if directory + 12 * count > len(data):
        raise ValueError("stream directory beyond the file")
    streams = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        if rva + size > len(data):
            raise ValueError("stream %d beyond the file" % kind)
        streams[kind] = (size, rva)
    out.append("streams %d" % count)
    threads = []
    if THREAD_LIST_STREAM in streams:
        size, rva = streams[THREAD_LIST_STREAM]
        (n,) = struct.unpack_from("<I", data, rva)
        if 4 + 48 * n > size:
            raise ValueError("thread list beyond its stream")
        threads = [struct.unpack_from("<I", data, rva + 4 + 48 * i)[0]
                   for i in range(n)]
    out.append("threads %d" % len(threads))
    if EXCEPTION_STREAM in streams:
        size, rva = streams[EXCEPTION_STREAM]
        if size < 8 + 152:
            raise ValueError("exception stream too short")
        thread_id, _ = struct.unpack_from("<II", data, rva)
        code, _flags, _record, address = struct.unpack_from("<IIQQ", data,
                                                            rva + 8)
        out.append("exception_code 0x%08x" % code)
        out.append("exception_thread_listed %s" %
                   ("yes" if thread_id in threads else "no"))
        out.append("exception_address_set %s" %
                   ("yes" if address else "no"))
    else:
        out.append("exception none")
    return out


if __name__ == "__main__":
    try:
        with open(sys.argv[1], "rb") as f:
            lines = describe(f.read())
    except Exception as e:  # The test reads the verdict from the file.
        lines = ["ERROR %r" % e]
    with open(sys.argv[2] + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(sys.argv[2] + ".tmp", sys.argv[2])

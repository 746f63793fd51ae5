#!/usr/bin/env python3
"""Tests of deliverable_sizes.py: the map's shares and the budget check."""

import os
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deliverable_sizes  # noqa: E402

_MAP = """\
Archive member included to satisfy reference by file (symbol)

deps/lib/libcrypto.a(bcm.cc.obj)
                              base/libbase_core.a(sha1.cc.obj) (SHA1)

Discarded input sections

 .text          0x0000000000000000      0x900 base/libbase_core.a(dead.cc.obj)

Linker script and memory map

                0x0000000140000000                __image_base__ = 0x140000000

.text           0x0000000140001000     0x3000
 *(.text)
 .text          0x0000000140001000      0x100 base/libbase_core.a(sha1.cc.obj)
 .text._ZN4base12VeryLongNameOfAFunctionThatWrapsEv
                0x0000000140001100      0x200 base/libbase_core.a(sha1.cc.obj)
                0x0000000140001100                base::VeryLongName()
 .text          0x0000000140001300     0x1000 /root/.cache/x/deps-1/lib/libcrypto.a(bcm.cc.obj)
 .text          0x0000000140002300       0x40 crypto/libcrypto.a(signature.cc.obj)
 .text          0x0000000140002340       0x20 x/CMakeFiles/Morvish.dir/main.cc.obj
 .text          0x0000000140002360       0x30 /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++.a(locale.o)

.rdata          0x0000000140004000      0x600
 .rdata         0x0000000140004000      0x500 /root/.cache/x/deps-1/lib/libsicuuc.a(uidna.cpp.obj)
 .rdata         0x0000000140004500        0x0 base/libbase_core.a(empty.cc.obj)

.bss            0x0000000140005000     0x8000
 .bss           0x0000000140005000     0x8000 base/libbase_core.a(sha1.cc.obj)

.debug_info     0x0000000140010000    0x10000
 .debug_info    0x0000000140010000    0x10000 base/libbase_core.a(sha1.cc.obj)
"""


# lld's map names members without their archive: two util.cc.obj here (the
# updater's and base's), told apart by the symbol map's ARCHIVE:MEMBER.
_LLD_MAP = """\
Address  Size     Align Out     In      Symbol
00001000 00003000  4096 .text
00001000 00000100    16         /usr/lib/gcc/x86_64-w64-mingw32/12-posix/../../../../x86_64-w64-mingw32/lib/crt2.o:(.text)
00001100 00000200    16         util.cc.obj:(.text$_ZN7updater4WorkEv)
00001100 00000000     0                 updater::Work()
00001300 00000080    16         util.cc.obj:(.text$_ZN4base4UtilEv)
00001300 00000000     0                 base::Util()
00001380 00001000    16         bcm.cc.obj:(.text$SHA1_Init)
00001380 00000000     0                 SHA1_Init
00002380 00000040    16         signature.cc.obj:(.text$_ZN6crypto4SignEv)
00002380 00000000     0                 crypto::Sign()
000023c0 00000020    16         x/CMakeFiles/Morvish.dir/main.cc.obj:(.text)
000023e0 00000030    16         locale.o:(.text)
00002410 00000010    16         libkernel32s00123.o:(.text)
00002420 00000010    16         gone.cc.obj:(.text)
00004000 00000600  4096 .rdata
00004000 00000500    16         uidna.ao:(.rdata)
00004500 00000060    16         util.cc.obj:(.rdata)
00004600 00000100  4096 .rsrc
00004600 00000100    16         internal .obj file created from .res files:(.rsrc$02)
00005000 00008000  4096 .bss
00005000 00008000    16         util.cc.obj:(.bss)
00010000 00000200  4096 .pdata
00010000 0000000c     4         util.cc.obj:(.pdata$_ZN4base4UtilEv)
00011000 00010000     1 .debug_info
00011000 00010000     1         util.cc.obj:(.debug_info)
"""
_LLD_SYMBOLS = """\
 Morvish

 Preferred load address is 0000000180000000

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:00000000       mainCRTStartup             0000000180001000     crt2.o
 0001:00000100       _ZN7updater4WorkEv         0000000180001100 f   libupdater_foundation:util.cc.obj
 0001:00000300       _ZN4base4UtilEv            0000000180001300 f   libbase_core:util.cc.obj
 0001:00000380       SHA1_Init                  0000000180001380 f   libcrypto:bcm.cc.obj
 0001:00001380       _ZN6crypto4SignEv          0000000180002380 f   libcrypto:signature.cc.obj
 0001:000013e0       _ZNSt6locale5classicEv     00000001800023e0 f   libstdc++:locale.o
 0001:00001410       Sleep                      0000000180002410     libkernel32:libkernel32s00123.o
 0003:00000000       _ZN4base5tableE            0000000180004000     libsicuuc:uidna.ao
"""

def _pe(sections, symbols=0):
    """A minimal PE image: (name, bytes) sections after the headers, and a
    symbol table of `symbols` entries plus a string table for long names."""
    header_size = 0x40 + 24 + 40 * len(sections)
    body = b""
    entries = b""
    strings = b""
    offset = (header_size + 0x1FF) & ~0x1FF
    for name, content in sections:
        encoded = name.encode()
        if len(encoded) > 8:
            raw = b"/%d" % (4 + len(strings))
            strings += encoded + b"\0"
        else:
            raw = encoded
        entries += struct.pack("<8sIIIIIIHHI", raw.ljust(8, b"\0"),
                               len(content), 0, len(content),
                               offset + len(body), 0, 0, 0, 0, 0)
        body += content
    symbols_at = offset + len(body)
    coff = struct.pack("<HHIIIHH", 0x8664, len(sections), 0, symbols_at,
                       symbols, 0, 0x22)
    head = (b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40) + b"PE\0\0" +
            coff + entries)
    head = head.ljust(offset, b"\0")
    table = b"\0" * 18 * symbols + struct.pack("<I", 4 + len(strings)) + \
        strings
    return head + body + table


def _debuglink(name, crc):
    link = name.encode() + b"\0"
    link = link.ljust((len(link) + 3) & ~3, b"\0")
    return link + struct.pack("<I", crc)


class LibrarySizesTest(unittest.TestCase):

    def test_counts_loaded_sections_by_library(self):
        sizes = deliverable_sizes.library_sizes(_MAP)
        self.assertEqual(sizes["base_core"], 0x300)  # long name included
        self.assertEqual(sizes["BoringSSL"], 0x1000)
        self.assertEqual(sizes["crypto"], 0x40)  # the tree's own crypto
        self.assertEqual(sizes["Morvish"], 0x20)
        self.assertEqual(sizes["libstdc++"], 0x30)
        self.assertEqual(sizes["ICU"], 0x500)
        # Neither .bss, nor debug sections, nor what was discarded.
        self.assertEqual(sum(sizes.values()), 0x300 + 0x1000 + 0x40 + 0x20 +
                         0x30 + 0x500)

    def test_counts_an_lld_map_by_the_archives_of_its_symbol_map(self):
        sizes = deliverable_sizes.library_sizes(_LLD_MAP, _LLD_SYMBOLS)
        # The updater's util.cc.obj by its symbol; its literals after it go
        # with the member name's last archive, base's.
        self.assertEqual(sizes["updater_foundation"], 0x200)
        self.assertEqual(sizes["base_core"], 0x80 + 0x60 + 0xc)
        self.assertEqual(sizes["BoringSSL"], 0x1000)
        self.assertEqual(sizes["crypto"], 0x40)  # the tree's own crypto
        self.assertEqual(sizes["Morvish"], 0x20)
        self.assertEqual(sizes["libstdc++"], 0x30)
        self.assertEqual(sizes["system import libraries"], 0x10)
        self.assertEqual(sizes["mingw-w64 runtime"], 0x100)
        self.assertEqual(sizes["members without a kept symbol"], 0x10)
        self.assertEqual(sizes["ICU"], 0x500)
        self.assertEqual(sizes["resources"], 0x100)
        # Neither .bss nor debug sections.
        self.assertEqual(sum(sizes.values()), 0x200 + 0x80 + 0x60 + 0xc +
                         0x1000 + 0x40 + 0x20 + 0x30 + 0x10 + 0x100 + 0x10 +
                         0x500 + 0x100)

    def test_an_lld_map_needs_its_symbol_map(self):
        with self.assertRaises(SystemExit):
            deliverable_sizes.library_sizes(_LLD_MAP)

    def test_rejects_a_file_without_a_memory_map(self):
        with self.assertRaises(SystemExit):
            deliverable_sizes.library_sizes("not a map\n")


class CheckTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def shipped(self, name, text=b"\x90" * 64):
        debug = self.write(name + ".debug", b"symbols and lines")
        with open(debug, "rb") as f:
            crc = zlib.crc32(f.read())
        return self.write(name, _pe([(".text", text), (
            ".gnu_debuglink", _debuglink(name + ".debug", crc))]))

    def test_split_file_within_budget_passes(self):
        path = self.shipped("updater.exe")
        size = os.path.getsize(path)
        self.assertEqual(
            deliverable_sizes.check({"updater": size}, [("updater", path)]),
            [])

    def test_failures(self):
        shipped = self.shipped("a.exe")
        size = os.path.getsize(shipped)
        symbols = self.write("b.exe", _pe([(".text", b"\x90")], symbols=3))
        debug = self.write("c.exe", _pe([(".text", b"\x90"),
                                         (".debug_info", b"\0" * 8)]))
        missing_debug = self.write(
            "d.exe", _pe([(".text", b"\x90"),
                          (".gnu_debuglink", _debuglink("gone.debug", 1))]))
        self.write("e.exe.debug", b"other bytes")
        wrong_crc = self.write(
            "e.exe", _pe([(".text", b"\x90"),
                          (".gnu_debuglink", _debuglink("e.exe.debug", 7))]))
        cases = [
            ("over budget", {"a": size - 1}, shipped,
             f"a: {size:,} bytes is 1 bytes over its budget of {size - 1:,}"),
            ("no budget", {}, shipped, "a: no budget"),
            ("no file", {"a": 10}, shipped + ".gone", "does not exist"),
            ("symbol table", {"a": 10**6}, symbols,
             "ships a symbol table of 3 entries"),
            ("debug sections", {"a": 10**6}, debug,
             "ships debug sections .debug_info"),
            ("debug file gone", {"a": 10**6}, missing_debug,
             "gone.debug does not exist"),
            ("debug file changed", {"a": 10**6}, wrong_crc, "not 00000007"),
            ("not a PE image", {"a": 10**6},
             self.write("f.exe", b"plain text file"), "not a PE image"),
        ]
        for what, budgets, path, expected in cases:
            with self.subTest(what):
                failures = deliverable_sizes.check(budgets, [("a", path)])
                self.assertTrue(any(expected in f for f in failures),
                                failures)

    def test_reads_budgets(self):
        path = self.write("budgets.txt", b"# comment\nupdater 100  # x\n\n")
        self.assertEqual(deliverable_sizes.read_budgets(path),
                         {"updater": 100})
        bad = self.write("bad.txt", b"updater many\n")
        with self.assertRaises(SystemExit):
            deliverable_sizes.read_budgets(bad)


if __name__ == "__main__":
    unittest.main()

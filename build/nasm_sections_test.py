#!/usr/bin/env python3
"""Tests of the assembler step of BoringSSL's NASM sources
(scripts/deps/nasm_sections/nasm-sections): where it cuts a file, what lld
keeps of the object it makes (an unreferenced function goes, with its unwind
entries and what only it calls; a referenced one stays with its own), that
its check refuses an object that differs from the file's, and, with
--crypto, what a program that hashes with SHA-1 keeps of the built library's
assembly. Nothing runs under Wine: the answers are in lld's maps and the
linked program's unwind table.

Usage: nasm_sections_test.py [--cxx COMPILER] [--crypto LIBCRYPTO] [unittest args]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The other assembler step's tests, for their temporary-folder fixture and
# the tools they link with.
comdat_test = SourceFileLoader(
    "section_comdat_test", os.path.join(ROOT, "build", "section_comdat_test.py")).load_module()
step = SourceFileLoader(
    "nasm_sections", os.path.join(ROOT, "scripts", "deps", "nasm_sections", "nasm-sections")
).load_module()
STEP = step.__file__
LLD_SPECS, OBJDUMP, CXX = comdat_test.LLD_SPECS, comdat_test.OBJDUMP, comdat_test.CXX
NASM = "nasm"
CRYPTO = None

# A file as BoringSSL's generator writes them: functions with unwind
# entries and a shared handler, file-local helpers, a constant table, and an
# entry point that falls through into the code after it.
ASSEMBLY = r"""
default	rel
%define XMMWORD
%define _CET_ENDBR
section	.text code align=64

global	kept_function

ALIGN	16
kept_function:
	mov	QWORD[8+rsp],rdi	;WIN64 prologue
	mov	rax,rsp
$L$SEH_begin_kept_function:
	mov	rdi,rcx
_CET_ENDBR
	push	rbx
$L$kept_body:
	lea	rax,[table]
	mov	eax,DWORD[rax]
	call	shared_helper
	add	eax,edi
	pop	rbx
	mov	rdi,QWORD[8+rsp]
	ret
$L$SEH_end_kept_function:

global	dropped_function

ALIGN	32
dropped_function:
	mov	QWORD[8+rsp],rdi	;WIN64 prologue
	mov	rax,rsp
$L$SEH_begin_dropped_function:
	mov	rdi,rcx
	push	rbx
	call	only_from_dropped
	call	shared_helper
	lea	rbx,[table]
	add	eax,DWORD[4+rbx]
	pop	rbx
	mov	rdi,QWORD[8+rsp]
	ret
$L$SEH_end_dropped_function:

global	falls_through

ALIGN	16
falls_through:
	mov	eax,ecx
	add	eax,7
after_the_entry:
	add	eax,1
	ret

ALIGN	16
only_from_dropped:
	mov	eax,DWORD[table+8]
	ret

ALIGN	64
shared_helper:
	mov	eax,DWORD[table+12]
	add	eax,1
	ret

section	.rdata rdata align=8
ALIGN	64
table:
	DD	1,2,3,4
section	.text code align=64

EXTERN	__imp_RtlVirtualUnwind

ALIGN	16
se_handler:
	mov	eax,1
	ret

section	.pdata rdata align=4
ALIGN	4
	DD	$L$SEH_begin_kept_function wrt ..imagebase
	DD	$L$SEH_end_kept_function wrt ..imagebase
	DD	$L$SEH_info_kept_function wrt ..imagebase
	DD	$L$SEH_begin_dropped_function wrt ..imagebase
	DD	$L$SEH_end_dropped_function wrt ..imagebase
	DD	$L$SEH_info_dropped_function wrt ..imagebase
section	.xdata rdata align=8
ALIGN	8
$L$SEH_info_kept_function:
	DB	9,0,0,0
	DD	se_handler wrt ..imagebase
	DD	$L$kept_body wrt ..imagebase,$L$SEH_end_kept_function wrt ..imagebase
$L$SEH_info_dropped_function:
	DB	9,0,0,0
	DD	se_handler wrt ..imagebase
"""

# The same functions with their unwind entries in two runs, as the
# generator writes a file's second group of functions: the kept function
# has two entries (its prologue, then its body), one in each run.
TWO_RUNS = ASSEMBLY[:ASSEMBLY.index("section\t.pdata")] + r"""
section	.pdata rdata align=4
ALIGN	4
	DD	$L$SEH_begin_kept_function wrt ..imagebase
	DD	$L$kept_body wrt ..imagebase
	DD	$L$SEH_info_kept_prologue wrt ..imagebase
section	.xdata rdata align=8
ALIGN	8
$L$SEH_info_kept_prologue:
	DB	1,0,0,0
section	.pdata rdata align=4
ALIGN	4
	DD	$L$kept_body wrt ..imagebase
	DD	$L$SEH_end_kept_function wrt ..imagebase
	DD	$L$SEH_info_kept_function wrt ..imagebase
	DD	$L$SEH_begin_dropped_function wrt ..imagebase
	DD	$L$SEH_end_dropped_function wrt ..imagebase
	DD	$L$SEH_info_dropped_function wrt ..imagebase
section	.xdata rdata align=8
ALIGN	4
$L$SEH_info_kept_function:
	DB	9,0,0,0
	DD	se_handler wrt ..imagebase
$L$SEH_info_dropped_function:
	DB	9,0,0,0
	DD	se_handler wrt ..imagebase
"""

MAIN = r"""
extern "C" int kept_function(int);
extern "C" int falls_through(int);
int main(int argc, char**) { return kept_function(argc) + falls_through(argc); }
"""


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def map_sections(path, member):
    """The input sections of `member` that lld's map places in the output."""
    found = set()
    with open(path) as f:
        for line in f:
            m = re.search(r"%s:\((\S+)\)$" % re.escape(member), line.strip())
            if m:
                found.add(m.group(1))
    return found


class Step(comdat_test.Compiled):
    """Each case in a temporary folder of its own (path, write)."""

    def assemble(self, text, name="functions"):
        source = self.write(name + ".asm", text)
        output = self.path(name + ".obj")
        result = subprocess.run([STEP, NASM, "-f", "win64", "-o", output, source],
                                capture_output=True, text=True)
        return result, output

    def test_each_function_gets_a_section_of_its_own(self):
        result, output = self.assemble(ASSEMBLY)
        self.assertEqual(result.returncode, 0, result.stderr)
        obj = step.read(output)
        sections = {s.name: s for s in obj.sections}
        self.assertEqual(sorted(sections), sorted([
            ".text$kept_function", ".text$dropped_function", ".text$falls_through",
            ".text$only_from_dropped", ".text$shared_helper", ".text$se_handler",
            ".rdata", ".pdata$kept_function", ".pdata$dropped_function",
            ".xdata$kept_function", ".xdata$dropped_function"]))
        # The entry that falls through keeps the code after it.
        labels = {s.name: s for s in obj.labels()}
        self.assertEqual(labels["after_the_entry"].section,
                         sections[".text$falls_through"].number)
        for section in obj.sections:
            self.assertTrue(section.flags & step.IMAGE_SCN_LNK_COMDAT, section.name)
            aux = obj.section_symbol(section).at + 18
            selection, parent = obj.data[aux + 14], obj.data[aux + 12]
            if section.name.startswith((".pdata$", ".xdata$")):
                self.assertEqual(selection, step.SELECT_ASSOCIATIVE, section.name)
                owner = ".text$" + section.name.split("$", 1)[1]
                self.assertEqual(parent, sections[owner].number, section.name)
            else:
                self.assertEqual(selection, step.SELECT_NODUPLICATES, section.name)
        # The strictest alignment inside a piece is its section's.
        self.assertEqual(sections[".text$dropped_function"].alignment, 32)
        self.assertEqual(sections[".text$shared_helper"].alignment, 64)

    def test_unwind_entries_in_two_runs_join_their_function(self):
        result, output = self.assemble(TWO_RUNS)
        self.assertEqual(result.returncode, 0, result.stderr)
        sections = {s.name: s for s in step.read(output).sections}
        self.assertEqual(len(sections[".pdata$kept_function"].data), 24)
        self.assertEqual(len(sections[".xdata$kept_function"].data), 12)
        self.assertEqual(len(sections[".pdata$dropped_function"].data), 12)

    def test_lld_drops_an_unreferenced_function_and_keeps_a_referenced_one(self):
        result, obj = self.assemble(ASSEMBLY)
        self.assertEqual(result.returncode, 0, result.stderr)
        main = self.write("main.cc", MAIN)
        run([CXX, "-O2", "-c", main, "-o", self.path("main.o")])
        run([CXX, "-specs=" + LLD_SPECS, "-Wl,--gc-sections",
             "-Wl,-Map," + self.path("program.map"), "-o", self.path("program.exe"),
             self.path("main.o"), obj])
        kept = map_sections(self.path("program.map"), "functions.obj")
        self.assertEqual(kept, {
            ".text$kept_function", ".text$shared_helper", ".text$se_handler",
            ".text$falls_through", ".rdata", ".pdata$kept_function",
            ".xdata$kept_function"})
        # The program's unwind table has the kept function's entry, as its
        # labels are placed in the program (its symbol table keeps them).
        program = self.path("program.exe")
        symbols = run([OBJDUMP, "-t", program]).stdout
        self.assertNotIn("dropped_function", symbols)
        bases = {}
        for line in run([OBJDUMP, "-h", program]).stdout.splitlines():
            f = line.split()
            if len(f) >= 4 and f[0].isdigit():
                bases[int(f[0]) + 1] = int(f[3], 16)
        where = {}
        for m in re.finditer(r"\(sec\s+(\d+)\).* 0x([0-9a-f]+) (\S+)$", symbols, re.M):
            where[m.group(3)] = bases[int(m.group(1))] + int(m.group(2), 16)
        entry = "%016x %016x %016x" % (where["L$SEH_begin_kept_function"],
                                       where["L$SEH_end_kept_function"],
                                       where["L$SEH_info_kept_function"])
        table = run([OBJDUMP, "-x", program]).stdout
        self.assertIn(entry, re.sub(r"[ \t]+", " ", table))

    def test_the_same_object_without_the_step_keeps_everything(self):
        # What the step is for: the plain object links whole.
        source = self.write("plain.asm", ASSEMBLY)
        run([NASM, "-f", "win64", "-o", self.path("plain.obj"), source])
        main = self.write("main.cc", MAIN)
        run([CXX, "-O2", "-c", main, "-o", self.path("main.o")])
        run([CXX, "-specs=" + LLD_SPECS, "-Wl,--gc-sections",
             "-Wl,-Map," + self.path("plain.map"), "-o", self.path("plain.exe"),
             self.path("main.o"), self.path("plain.obj")])
        self.assertEqual(map_sections(self.path("plain.map"), "plain.obj"),
                         {".text", ".rdata", ".pdata", ".xdata"})

    def test_a_file_it_cannot_cut_fails_without_an_object(self):
        cases = {
            # An unwind entry for code before any function.
            "entry outside a function": ASSEMBLY.replace(
                "\tDD\t$L$SEH_begin_kept_function wrt ..imagebase",
                "\tDD\ttable wrt ..imagebase"),
            # A short jump from one piece into another can only be reached
            # within one section.
            "short jump between pieces": ASSEMBLY.replace(
                "\tmov\teax,DWORD[table+8]\n\tret",
                "\tmov\teax,DWORD[table+8]\n\tjmp\tSHORT shared_helper"),
            # Unwind information that no entry names.
            "stray unwind information": ASSEMBLY + "$L$SEH_info_nothing:\n\tDB\t1,0,0,0\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                result, output = self.assemble(text, "bad")
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("nasm-sections", result.stderr + result.stdout)
                self.assertFalse(os.path.exists(output))

    def test_the_check_refuses_an_object_that_differs(self):
        source = self.write("functions.asm", ASSEMBLY)
        whole_path = self.path("whole.obj")
        run([NASM, "-f", "win64", "-o", whole_path, source])
        result, output = self.assemble(ASSEMBLY)
        self.assertEqual(result.returncode, 0, result.stderr)
        whole, good = step.read(whole_path), step.read(output)
        step.check(whole, good, {})
        # One byte of code changed, a relocation moved, a label moved.

        def changed(edit):
            obj = step.read(output)
            edit(obj, {s.name: s for s in obj.sections})
            return obj

        def code(obj, sections):
            section = sections[".text$kept_function"]
            data = bytearray(section.data)
            data[3] ^= 0x40
            section.data = bytes(data)

        def relocation(obj, sections):
            section = sections[".text$dropped_function"]
            at, symbol, kind = section.relocations[0]
            section.relocations[0] = (at + 1, symbol, kind)

        def label(obj, sections):
            moved = {s.name: s for s in obj.labels()}["L$kept_body"]
            moved.value += 1

        for edit in (code, relocation, label):
            with self.subTest(edit.__name__):
                with self.assertRaises(step.Failure):
                    step.check(whole, changed(edit), {})


class Library(unittest.TestCase):
    """The built library: a program that hashes with SHA-1 keeps SHA-1's
    assembly and no other file's functions."""

    def test_sha1_keeps_only_its_own_assembly(self):
        if not CRYPTO:
            self.skipTest("no --crypto library given")
        with tempfile.TemporaryDirectory() as tmp:
            main = os.path.join(tmp, "main.cc")
            with open(main, "w") as f:
                f.write('#include <stddef.h>\n#include <stdint.h>\n'
                        'extern "C" uint8_t* SHA1(const uint8_t*, size_t, uint8_t*);\n'
                        "int main(int argc, char** argv) {\n"
                        "  uint8_t out[20];\n"
                        "  SHA1(reinterpret_cast<const uint8_t*>(argv[0]), argc, out);\n"
                        "  return out[0];\n}\n")
            program, map_file = os.path.join(tmp, "sha1.exe"), os.path.join(tmp, "sha1.map")
            run([CXX, "-O2", "-specs=" + LLD_SPECS, "-Wl,--gc-sections",
                 "-Wl,-Map," + map_file, "-o", program, main, CRYPTO, "-lws2_32"])
            assembly = {}
            with open(map_file) as f:
                for line in f:
                    m = re.search(r"\(?([\w.-]+-win\.asm\.obj)\)?:\((\S+)\)$", line.strip())
                    if m:
                        assembly.setdefault(m.group(1), set()).add(m.group(2))
            self.assertIn("sha1-x86_64-win.asm.obj", assembly)
            self.assertIn(".text$sha1_block_data_order_nohw",
                          assembly["sha1-x86_64-win.asm.obj"])
            others = {m: s for m, s in assembly.items()
                      if m != "sha1-x86_64-win.asm.obj"
                      and any(n.startswith(".text$") for n in s)}
            self.assertEqual(others, {})


def main():
    global CXX, CRYPTO
    parser = argparse.ArgumentParser()
    parser.add_argument("--cxx", default=CXX)
    parser.add_argument("--crypto")
    args, rest = parser.parse_known_args()
    CXX, CRYPTO = args.cxx, args.crypto
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()

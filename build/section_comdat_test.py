#!/usr/bin/env python3
"""Tests of the libraries' and the release objects' assembler step
(scripts/deps/section_comdat/zembla-comdat-as): which sections it marks,
where it moves the jump tables of switches, and what lld keeps of objects
made with it. The assembly comes from the real cross compiler and the
programs are linked by lld as the deliverables are; with --wine the linked
program runs too.

Usage: section_comdat_test.py [--cxx COMPILER] [--wine WRAPPER] [unittest args]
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
STEP_DIR = os.path.join(ROOT, "scripts", "deps", "section_comdat")
STEP = os.path.join(STEP_DIR, "zembla-comdat-as")
LLD_SPECS = os.path.join(ROOT, "build", "lld.specs")
OBJDUMP = "x86_64-w64-mingw32-objdump"
NM = "x86_64-w64-mingw32-nm"
CXX = "x86_64-w64-mingw32-g++-posix"
WINE = None

step = SourceFileLoader("zembla_comdat_as", STEP).load_module()

# Switches of every kind the step meets: a global function, a file-local
# one (inlined into its caller, which then owns the table), an inline
# function that GCC itself makes COMDAT, and data of other
# kinds that GCC also puts into plain .rdata (strings, a double).
SWITCHES = r"""
int g1(int); int g2(int); int g3(int); int g4(int); int g5(int); int g6(int);
int Global(int x) {
  switch (x) {
    case 0: return g1(x); case 1: return g2(x + 3); case 2: return g3(x * 7);
    case 3: return g4(x - 1); case 4: return g5(x); case 5: return g6(x + 9);
    case 7: return 11;
  }
  return -1;
}
static int Local(int x) {
  switch (x) {
    case 0: return g1(x); case 1: return g2(x + 3); case 2: return g3(x * 7);
    case 3: return g4(x - 1); case 4: return g5(x); case 5: return g6(x + 9);
  }
  return -1;
}
int CallsLocal(int x) { return Local(x) + Local(x + 1); }
__attribute__((noinline)) inline int Inline(int x) {
  switch (x) {
    case 0: return g1(x); case 1: return g2(x + 3); case 2: return g3(x * 7);
    case 3: return g4(x - 1); case 4: return g5(x); case 5: return g6(x + 9);
  }
  return -1;
}
int CallsInline(int x) { return Inline(x); }
// The assembler keeps no file-local symbol whose name starts with an L.
extern "C" int LookUp(int x) {
  switch (x) {
    case 0: return g6(x); case 1: return g5(x + 3); case 2: return g4(x * 7);
    case 3: return g3(x - 1); case 4: return g2(x); case 5: return g1(x + 9);
  }
  return -1;
}
double Scaled(double x) { return x * 3.7 + 1.1; }
const char* Text(int x) { return x ? "a literal" : "another literal"; }
"""

# A program: main calls Dispatch; Unused, whose switch is the only way to
# OnlyFromUnused, is called by nothing.
PROGRAM_MAIN = r"""
#include <cstdio>
int Dispatch(int);
int main(int argc, char**) {
  for (int i = 0; i < 9; ++i) std::printf("%d ", Dispatch(i + argc - 1));
  std::printf("\n");
  return 0;
}
"""
PROGRAM_SWITCHES = r"""
__attribute__((noinline)) int Leaf(int x) { return x * 10; }
__attribute__((noinline)) int Twice(int x) { return x * 2; }
__attribute__((noinline)) int OnlyFromUnused(int x) { return x * 1000; }
int Dispatch(int x) {
  switch (x) {
    case 0: return Leaf(1); case 1: return Twice(x + 3);
    case 2: return Leaf(x) + 5; case 3: return Twice(x - 7);
    case 4: return Leaf(x * 3) + 1; case 5: return Twice(6) - x;
    case 7: return Leaf(x * x);
  }
  return -1;
}
int Unused(int x) {
  switch (x) {
    case 0: return OnlyFromUnused(1); case 1: return Twice(x + 3) + OnlyFromUnused(x);
    case 2: return OnlyFromUnused(x * 5) - 1; case 3: return Leaf(9);
    case 4: return OnlyFromUnused(x - 2) * 3; case 5: return 42;
  }
  return -1;
}
"""
PROGRAM_OUTPUT = "10 8 25 -8 121 7 -1 490 -1 \n"

_ENTRY = re.compile(r"^\s*\.long\s+\.L\d+-\.L\d+\s*$")
_ALIGN_OR_ENTRY = re.compile(r"^\s*\.(?:p2)?align\b")


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def tables(lines):
    """(section, function, label, entries) of each jump table block of an
    assembly: its section, and the last function's .text$NAME before it."""
    found = []
    section = function = None
    for i, line in enumerate(lines):
        m = re.match(r"^\s*\.section\s+([^\s,]+)", line)
        if m:
            section = m.group(1)
            if section.startswith(".text$"):
                function = section[len(".text$"):]
        label = re.match(r"^(\.L\d+):\s*$", line)
        if label and i + 1 < len(lines) and _ENTRY.match(lines[i + 1]):
            count = 0
            while i + 1 + count < len(lines) and _ENTRY.match(lines[i + 1 + count]):
                count += 1
            found.append((section, function, label.group(1), count))
    return found


def normalised_disassembly(path):
    """The object's code, instruction by instruction, with what relocations
    fill in left out: the bytes a relocation covers read as zero and its
    target is named by kind only, so that code moved between sections of the
    same kind compares equal."""
    out = run([OBJDUMP, "-d", "-r", "--no-show-raw-insn", path]).stdout
    lines = []
    for line in out.splitlines():
        if "file format" in line:
            continue
        line = re.sub(r"\.rdata\$[^\s>+]*", ".rdata", line)
        line = re.sub(r"\.rdata\+0x[0-9a-f]+", ".rdata", line)
        # A rip-relative operand's displacement holds the in-section offset
        # of a target that now starts a section of its own.
        line = re.sub(r"0x[0-9a-f]+\(%rip\)", "X(%rip)", line)
        line = re.sub(r"# [0-9a-f]+ <[^>]*>", "", line)
        lines.append(line.rstrip())
    return lines


class Compiled(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def compile(self, source, output, level="-O3", marked=True, extra=()):
        flags = [level, "-ffunction-sections", "-fdata-sections"]
        if marked:
            flags += ["-B" + STEP_DIR + "/",
                      "-specs=" + os.path.join(STEP_DIR, "comdat-with-local.specs")]
        run([CXX] + flags + list(extra) + [source, "-o", self.path(output)])
        return self.path(output)

    def sections(self, obj):
        """{name: COMDAT?} of an object's sections."""
        out = run([OBJDUMP, "-h", obj]).stdout.splitlines()
        result = {}
        for head, flags in zip(out, out[1:]):
            f = head.split()
            if len(f) >= 7 and f[0].isdigit():
                result[f[1]] = "LINK_ONCE" in flags
        return result

    def link(self, output, objects, map_file=None):
        args = [CXX, "-specs=" + LLD_SPECS, "-Wl,--gc-sections", "-o",
                self.path(output)] + objects
        if map_file:
            args.append("-Wl,-Map," + self.path(map_file))
        return subprocess.run(args, capture_output=True, text=True)


class JumpTables(Compiled):
    def assembly(self, level):
        source = self.write("switches.cc", SWITCHES)
        self.compile(source, "switches.s", level, marked=False, extra=["-S"])
        with open(self.path("switches.s")) as f:
            return f.readlines()

    def test_each_table_moves_into_a_comdat_section_of_its_function(self):
        for level in ("-O3", "-Os"):
            with self.subTest(level=level):
                lines = self.assembly(level)
                # What GCC wrote: each table in plain .rdata, inside the
                # function that uses it.
                before = tables(lines)
                self.assertTrue(all(t[0] == ".rdata" for t in before), before)
                expected = [(".rdata$%s$jt$%s" % (f, l[2:]), l) for _, f, l, _ in before]
                # The global function, GCC's own COMDAT (the inline one) and
                # the file-local switch (or its caller, when inlined).
                owners = {s.split("$")[1] for s, _ in expected}
                self.assertIn("_Z6Globali", owners)
                self.assertIn("_Z6Inlinei", owners)
                self.assertIn("LookUp", owners)
                self.assertTrue(owners & {"_ZL5Locali", "_Z10CallsLocali"}, owners)
                marked = step.mark(lines, with_local=True)
                after = tables(marked)
                self.assertEqual(expected, [(s, l) for s, _, l, _ in after])
                self.assertEqual([t[3] for t in before], [t[3] for t in after])
                for section, label in expected:
                    # The section is COMDAT and a symbol of its own leads
                    # it, right before the table's label.
                    at = marked.index(label + ":\n")
                    function = section[len(".rdata$"):].split("$jt$")[0]
                    self.assertEqual(marked[at - 1], "jt$%s$%s:\n" % (function, label[2:]))
                    opened = marked.index('\t.section\t%s,"dr"\n' % section)
                    self.assertEqual(marked[opened + 1], "\t.linkonce same_contents\n")
                    self.assertTrue(all(_ALIGN_OR_ENTRY.match(l)
                                        for l in marked[opened + 2:at - 1]))
                # The strings and the double stay in plain .rdata.
                text = "".join(marked)
                self.assertIn('.ascii "a literal\\0"', text)
                self.assertIn('\t.section .rdata,"dr"\n', marked)

    def test_without_local_marks_tables_stay(self):
        # GNU ld would match the tables' sections of two objects by name.
        lines = self.assembly("-O3")
        marked = step.mark(lines, with_local=False)
        self.assertTrue(all(t[0] == ".rdata" for t in tables(marked)))
        self.assertNotIn("$jt$", "".join(marked))

    def test_what_cannot_be_attributed_stays(self):
        cases = {
            "the table is followed by another section": [
                '\t.section\t.text$f,"x"\n', "f:\n", '\t.section .rdata,"dr"\n',
                "\t.align 4\n", ".L4:\n", "\t.long\t.L5-.L4\n",
                '\t.section\t.text$g,"x"\n', ".L5:\n", "\tret\n"],
            "the block holds other data too": [
                '\t.section\t.text$f,"x"\n', "f:\n", '\t.section .rdata,"dr"\n',
                "\t.align 4\n", ".L4:\n", "\t.long\t.L5-.L4\n", ".LC0:\n",
                '\t.ascii "x\\0"\n', '\t.section\t.text$f,"x"\n', ".L5:\n", "\tret\n"],
            "an entry is relative to another label": [
                '\t.section\t.text$f,"x"\n', "f:\n", '\t.section .rdata,"dr"\n',
                ".L4:\n", "\t.long\t.L5-.L6\n", '\t.section\t.text$f,"x"\n',
                ".L5:\n", "\tret\n"],
            "the table is not in a function's own section": [
                '\t.section\t.text.startup,"x"\n', "main:\n",
                '\t.section .rdata,"dr"\n', ".L4:\n", "\t.long\t.L5-.L4\n",
                '\t.section\t.text.startup,"x"\n', ".L5:\n", "\tret\n"],
        }
        for name, lines in cases.items():
            with self.subTest(name):
                marked = step.mark(lines, with_local=True)
                self.assertNotIn("$jt$", "".join(marked))
                self.assertIn('\t.section .rdata,"dr"\n', marked)
        # One that the assembler left without its symbol is skipped on the
        # second pass (the step's check of the object).
        lines = ['\t.section\t.text$f,"x"\n', "f:\n", '\t.section .rdata,"dr"\n',
                 ".L4:\n", "\t.long\t.L5-.L4\n", '\t.section\t.text$f,"x"\n',
                 ".L5:\n", "\tret\n"]
        self.assertIn(".rdata$f$jt$4", "".join(step.mark(lines, True)))
        marked = step.mark(lines, True, frozenset({".rdata$f$jt$4"}))
        self.assertNotIn("$jt$", "".join(marked))

    def test_the_object_keeps_its_code_and_no_table_in_plain_rdata(self):
        for level in ("-O3", "-Os"):
            with self.subTest(level=level):
                lines = self.assembly(level)
                marked = self.compile(self.path("switches.cc"), "marked.o", level,
                                      extra=["-c"])
                sections = self.sections(marked)
                moved = [s for s in sections if "$jt$" in s]
                self.assertEqual(sorted(moved), sorted(
                    ".rdata$%s$jt$%s" % (f, l[2:]) for _, f, l, _ in tables(lines)))
                self.assertIn(".rdata$LookUp$jt$", " ".join(moved))
                self.assertTrue(all(sections[s] for s in moved), sections)
                relocations = run([OBJDUMP, "-r", "-j", ".rdata", marked]).stdout
                self.assertNotIn(".text", relocations)
                self.assertEqual(step.leaderless(marked), set())
                # The same object with the tables left in plain .rdata (the
                # step's marks otherwise) has the same code.
                kept = self.write("kept.s", "".join(
                    step.mark(lines, True, frozenset(moved))))
                run([step.ASSEMBLER, kept, "-o", self.path("kept.o")])
                self.assertIn(".text", run([OBJDUMP, "-r", "-j", ".rdata",
                                            self.path("kept.o")]).stdout)
                self.assertEqual(normalised_disassembly(self.path("kept.o")),
                                 normalised_disassembly(marked))


class Linked(Compiled):
    def program(self, marked=True):
        objects = [self.compile(self.write("main.cc", PROGRAM_MAIN), "main.o",
                                marked=marked, extra=["-c"]),
                   self.compile(self.write("switches.cc", PROGRAM_SWITCHES),
                                "switches.o", marked=marked, extra=["-c"])]
        linked = self.link("program.exe", objects, "program.map")
        self.assertEqual(linked.returncode, 0, linked.stderr)
        symbols = run([NM, self.path("program.exe")]).stdout
        return {line.split()[-1] for line in symbols.splitlines()}

    def test_lld_drops_an_unreferenced_function_with_a_switch(self):
        symbols = self.program()
        self.assertIn("_Z8Dispatchi", symbols)
        self.assertIn("_Z4Leafi", symbols)
        self.assertIn("_Z5Twicei", symbols)
        self.assertNotIn("_Z6Unusedi", symbols)
        self.assertNotIn("_Z14OnlyFromUnusedi", symbols)
        with open(self.path("program.map")) as f:
            kept = f.read()
        self.assertIn(".rdata$_Z8Dispatchi$jt$", kept)
        self.assertNotIn("_Z6Unusedi", kept)
        if WINE:
            out = run([WINE, self.path("program.exe")]).stdout.replace("\r", "")
            self.assertEqual(out, PROGRAM_OUTPUT)

    def test_unmarked_objects_keep_everything(self):
        # The control: without the step nothing of the object is dropped.
        symbols = self.program(marked=False)
        self.assertIn("_Z6Unusedi", symbols)
        self.assertIn("_Z14OnlyFromUnusedi", symbols)

    def test_a_second_definition_links_as_before(self):
        source = self.write("switches.cc", PROGRAM_SWITCHES)
        main = self.compile(self.write("main.cc", PROGRAM_MAIN), "main.o", extra=["-c"])
        first = self.compile(source, "first.o", extra=["-c"])
        same = self.compile(source, "same.o", extra=["-c"])
        other = self.compile(self.write("other.cc", PROGRAM_SWITCHES.replace(
            "Leaf(x * 3) + 1", "Leaf(x * 3) + 2")), "other.o", extra=["-c"])
        # The same definition twice links (one is kept) and runs as one.
        linked = self.link("same.exe", [main, first, same])
        self.assertEqual(linked.returncode, 0, linked.stderr)
        if WINE:
            out = run([WINE, self.path("same.exe")]).stdout.replace("\r", "")
            self.assertEqual(out, PROGRAM_OUTPUT)
        # A different one still fails the link.
        linked = self.link("other.exe", [main, first, other])
        self.assertNotEqual(linked.returncode, 0)
        self.assertIn("duplicate symbol", linked.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cxx", default=CXX)
    parser.add_argument("--wine")
    args, rest = parser.parse_known_args()
    CXX, WINE = args.cxx, args.wine
    unittest.main(argv=[sys.argv[0]] + rest)

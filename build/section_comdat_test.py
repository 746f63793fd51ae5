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

# String literals and constants of every kind GCC puts into plain .rdata:
# strings (one shared by two functions), a double, a vector constant, and
# a string only a table of pointers names.
LITERALS = r"""
const char* Text(int x) { return x ? "a literal" : "another literal"; }
const char* Shared(int x) { return x ? "a literal" : "a third literal"; }
double Scaled(double x) { return x * 3.7 + 1.1; }
typedef float Four __attribute__((vector_size(16)));
Four Add(Four x) { return x + (Four){1.5f, 2.5f, 3.5f, 4.5f}; }
static const char* const kNames[] = {"first", "second"};
const char* Named(int i) { return kNames[i]; }
"""

# A program whose kept function and whose unreferenced one each have a
# string of their own, and share one.
LITERAL_PROGRAM = r"""
#include <cstdio>
__attribute__((noinline)) const char* Kept(int x) {
  return x ? "kept literal" : "shared literal";
}
__attribute__((noinline)) const char* Unused(int x) {
  return x ? "literal of the unused function" : "shared literal";
}
__attribute__((noinline)) double Half(double x) { return x * 0.4375; }
int main(int argc, char**) {
  std::printf("%s %s %g\n", Kept(argc), Kept(argc - 1), Half(argc * 8.0));
  return 0;
}
"""
LITERAL_OUTPUT = "kept literal shared literal 3.5\n"

# Zero-initialised variables of every kind (GCC writes them as data with
# -fdata-sections), and data that is not zeros alone.
ZEROS = r"""
int zero_int;
static int zero_local[100];
alignas(64) char aligned[128];
char big[65536];
struct Pair { int a; long b; } pair = {};
int* null_pointer = nullptr;
inline int& Inline() { static int x; return x; }
long non_zero = 5;
int* pointer = &zero_int;
const int constant_zeros[10] = {};
int* Local() { return zero_local; }
int UseInline() { return Inline() + constant_zeros[zero_int]; }
"""
ZERO_PROGRAM = r"""
#include <cstdint>
#include <cstdio>
int zero_int;
static int zero_local[100];
alignas(64) char aligned[128];
char big[65536];
inline int& Inline() { static int x; return x; }
int main(int argc, char**) {
  int sum = zero_int + Inline() + big[100] + aligned[5];
  for (int i = 0; i < 100; ++i) sum += zero_local[i];
  zero_local[argc] = 7; zero_int += argc; Inline() = 3; big[65535] = 1;
  std::printf("%d %d %d %d %d %d\n", sum, zero_int, zero_local[1], Inline(),
              big[65535], int(reinterpret_cast<uintptr_t>(aligned) % 64));
  return 0;
}
"""
ZERO_OUTPUT = "0 1 7 3 1 0\n"

# GCC puts the blocks of a function it takes for never run (those that
# end in a trap here) into a cold part, .text.unlikely.NAME with the symbol
# NAME.cold, and a cold function into .text.unlikely.NAME of its own.
COLD = r"""
#include <string>
int g(int);
__attribute__((cold, noinline)) int Rare(int x) { return g(x) * 3 + g(x + 1); }
__attribute__((noinline)) int Work(const std::string& s, int n) {
  std::string copy = s + "x";
  int t = 0;
  for (int i = 0; i < n; ++i) {
    t += g(copy[i % copy.size()]);
    if (t == 12345) __builtin_trap();
  }
  return t;
}
int CallsRare(int x) { return x > 5 ? Rare(x) : 0; }
"""
COLD_MAIN = r"""
#include <cstdio>
#include <string>
int Work(const std::string& s, int n);
int g(int x) { return x & 3; }
int main(int argc, char**) {
  std::printf("%d\n", USE ? Work("abcd", argc + 4) : argc);
  return 0;
}
"""
WORK = "_Z4WorkRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi"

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


def plain_rdata_relocations(path):
    """The relocations of an object's plain .rdata section (none when the
    object has no such section)."""
    if ".rdata " not in run([OBJDUMP, "-h", path]).stdout:
        return ""
    return run([OBJDUMP, "-r", "-j", ".rdata", path]).stdout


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
                # The strings and the double get sections of their own
                # (the class Literals).
                self.assertIn('.ascii "a literal\\0"', "".join(marked))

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
                self.assertNotIn(".text", plain_rdata_relocations(marked))
                self.assertEqual(step.leaderless(marked), set())
                # The same object with the tables left in plain .rdata (the
                # step's marks otherwise) has the same code.
                kept = self.write("kept.s", "".join(
                    step.mark(lines, True, frozenset(moved))))
                run([step.ASSEMBLER, kept, "-o", self.path("kept.o")])
                self.assertIn(".text", plain_rdata_relocations(self.path("kept.o")))
                self.assertEqual(normalised_disassembly(self.path("kept.o")),
                                 normalised_disassembly(marked))


def section_headers(obj):
    """{name: (alignment, flags)} of an object's sections."""
    out = run([OBJDUMP, "-h", obj]).stdout.splitlines()
    result = {}
    for head, flags in zip(out, out[1:]):
        f = head.split()
        if len(f) >= 7 and f[0].isdigit():
            result[f[1]] = (f[6], flags.strip())
    return result


def symbol_names(obj):
    """The names of an object's defined symbols (not its sections')."""
    names = {line.split()[-1] for line in run([NM, obj]).stdout.splitlines()
             if not line.split()[-2] == "U"}
    return {n for n in names if not n.startswith(".")}


class Literals(Compiled):
    def assembly(self, level, source=LITERALS):
        self.compile(self.write("literals.cc", source), "literals.s", level,
                     marked=False, extra=["-S"])
        with open(self.path("literals.s")) as f:
            return f.readlines()

    @staticmethod
    def pieces(lines):
        """{N: (section, alignment lines, data lines)} of each .LCN label."""
        found = {}
        section = None
        for i, line in enumerate(lines):
            m = re.match(r"^\s*\.section\s+([^\s,]+)", line)
            if m:
                section = m.group(1)
            label = re.match(r"^\.LC(\d+):\s*$", line)
            if not label:
                continue
            before = i - 1
            while before >= 0 and (re.match(r"^\s*\.(?:p2)?align\b", lines[before])
                                   or lines[before].startswith("lit$")):
                before -= 1
            data = []
            for after in lines[i + 1:]:
                if not re.match(r"^\s*\.(?:ascii|long|quad|byte|value)\b", after):
                    break
                data.append(after)
            found[label.group(1)] = (section, [l for l in lines[before + 1:i]
                                               if "align" in l], data)
        return found

    def test_each_literal_moves_into_a_comdat_section_of_its_own(self):
        for level in ("-O3", "-Os"):
            with self.subTest(level=level):
                lines = self.assembly(level)
                before = self.pieces(lines)
                self.assertGreaterEqual(len(before), 6, before)
                self.assertTrue(all(p[0] == ".rdata" for p in before.values()))
                marked = step.mark(lines, with_local=True)
                after = self.pieces(marked)
                # Same literals, same data, same alignment directives, each
                # in its own section, led by its own symbol.
                self.assertEqual(sorted(before), sorted(after))
                for n, (section, align, data) in after.items():
                    self.assertEqual(section, ".rdata$lit$" + n)
                    self.assertEqual((align, data), before[n][1:])
                    opened = marked.index('\t.section\t.rdata$lit$%s,"dr0"\n' % n)
                    self.assertEqual(marked[opened + 1], "\t.linkonce same_contents\n")
                    at = marked.index(".LC%s:\n" % n)
                    self.assertEqual(marked[at - 1], "lit$%s:\n" % n)
                self.assertNotIn('\t.section .rdata,"dr"\n', marked)
                # Without --with-local (GNU ld) nothing moves.
                self.assertNotIn("lit$", "".join(step.mark(lines)))

    def test_what_cannot_be_split_stays(self):
        start = ['\t.section\t.text$f,"x"\n', "f:\n", "\tret\n"]
        cases = {
            "a literal is one side of a difference": [
                '\t.section .rdata,"dr"\n', ".LC0:\n", '\t.ascii "a\\0"\n',
                ".LC1:\n", '\t.ascii "b\\0"\n', '\t.section\t.text$g,"x"\n',
                "g:\n", "\t.long\t.LC1-.LC0\n"],
            "the block holds a symbol": [
                '\t.section .rdata,"dr"\n', "\t.globl\tname\n", "name:\n",
                ".LC0:\n", '\t.ascii "a\\0"\n', '\t.section\t.text$g,"x"\n'],
            "the block goes back to the section before it": [
                '\t.section .rdata,"dr"\n', ".LC0:\n", '\t.ascii "a\\0"\n',
                "\t.previous\n"],
            "an alignment follows the last literal": [
                '\t.section .rdata,"dr"\n', ".LC0:\n", '\t.ascii "a\\0"\n',
                "\t.align 8\n", '\t.section\t.text$g,"x"\n'],
            "data before the first literal": [
                '\t.section .rdata,"dr"\n', "\t.long 5\n", ".LC0:\n",
                '\t.ascii "a\\0"\n', '\t.section\t.text$g,"x"\n'],
        }
        for name, lines in cases.items():
            with self.subTest(name):
                marked = step.mark(start + lines, with_local=True)
                self.assertNotIn("lit$", "".join(marked))
                self.assertIn('\t.section .rdata,"dr"\n', marked)
        # One that the assembler left without its symbol is skipped on the
        # second pass and goes back into plain .rdata.
        lines = start + ['\t.section .rdata,"dr"\n', ".LC0:\n", '\t.ascii "a\\0"\n',
                         ".LC1:\n", '\t.ascii "b\\0"\n', '\t.section\t.text$g,"x"\n']
        marked = "".join(step.mark(lines, True, frozenset({".rdata$lit$1"})))
        self.assertIn(".rdata$lit$0", marked)
        self.assertNotIn("lit$1", marked)
        self.assertIn('\t.section .rdata,"dr"\n.LC1:\n', marked)

    def test_the_object_keeps_its_code_and_alignments(self):
        for level in ("-O3", "-Os"):
            with self.subTest(level=level):
                lines = self.assembly(level)
                marked = self.compile(self.path("literals.cc"), "marked.o", level,
                                      extra=["-c"])
                headers = section_headers(marked)
                moved = {n: h for n, h in headers.items() if n.startswith(".rdata$lit$")}
                self.assertEqual(len(moved), len(self.pieces(lines)))
                self.assertTrue(all("LINK_ONCE_SAME_CONTENTS" in f for _, f in moved.values()))
                self.assertNotIn(".rdata", headers)
                self.assertEqual(step.leaderless(marked), set())
                # Each literal's section is aligned as its directive asks
                # (strings 1, the double 8, the vector constant 16).
                for n, (section, align, _) in self.pieces(step.mark(lines, True)).items():
                    power = 0
                    for a in align:
                        value = int(a.split()[1].split(",")[0])
                        power = max(power, value if "p2align" in a else value.bit_length() - 1)
                    self.assertEqual(moved[section][0], "2**%d" % power, (section, align))
                self.assertIn("2**0", {a for a, _ in moved.values()})
                self.assertTrue({"2**0", "2**3", "2**4"} <= {a for a, _ in moved.values()})
                # The same object with the literals left in plain .rdata has
                # the same code.
                kept = self.write("kept.s", "".join(
                    step.mark(lines, True, frozenset(moved))))
                run([step.ASSEMBLER, kept, "-o", self.path("kept.o")])
                self.assertIn(".rdata", section_headers(self.path("kept.o")))
                self.assertEqual(normalised_disassembly(self.path("kept.o")),
                                 normalised_disassembly(marked))

    def test_lld_drops_the_literals_of_dropped_code(self):
        source = self.write("program.cc", LITERAL_PROGRAM)
        for marked in (True, False):
            with self.subTest(marked=marked):
                obj = self.compile(source, "program.o", marked=marked, extra=["-c"])
                linked = self.link("program.exe", [obj])
                self.assertEqual(linked.returncode, 0, linked.stderr)
                with open(self.path("program.exe"), "rb") as f:
                    image = f.read()
                self.assertIn(b"kept literal\0", image)
                self.assertIn(b"shared literal\0", image)
                # The control without the step keeps the dropped function's
                # string (plain .rdata is never collected).
                self.assertEqual(b"literal of the unused function" in image, not marked)
                if WINE:
                    out = run([WINE, self.path("program.exe")]).stdout.replace("\r", "")
                    self.assertEqual(out, LITERAL_OUTPUT)


class LargeTables(unittest.TestCase):
    def test_each_block_is_read_once(self):
        # A generated table of many lines (the encoding detection's are
        # 65,000): the step looks for a block's end from its first line
        # only, or the marking would take minutes.
        lines = ['\t.section\t.rdata$table,"dr"\n', "table:\n"]
        lines += ["\t.long\t%d\n" % i for i in range(20000)]
        lines += ['\t.section\t.data$zeros,"w"\n', "zeros:\n", "\t.space 8\n",
                  '\t.section .rdata,"dr"\n', ".LC0:\n", '\t.ascii "a\\0"\n']
        lines += ["\t.long\t%d\n" % i for i in range(20000)]
        calls = []
        real = step.block_end
        step.block_end = lambda lines, i: calls.append(i) or real(lines, i)
        try:
            marked = step.mark(lines, with_local=True)
        finally:
            step.block_end = real
        self.assertEqual(len(calls), 2)
        self.assertIn('\t.section\t.bss$zeros,"bw"\n', marked)
        self.assertIn("lit$0:\n", marked)


class ZeroFilled(Compiled):
    def test_zero_filled_data_becomes_uninitialised(self):
        for level in ("-O3", "-Os"):
            with self.subTest(level=level):
                source = self.write("zeros.cc", ZEROS)
                plain = self.compile(source, "plain.o", level, marked=False, extra=["-c"])
                # The alignment each variable asks for (GCC's directive).
                self.compile(source, "plain.s", level, marked=False, extra=["-S"])
                asked, section = {}, None
                with open(self.path("plain.s")) as f:
                    for line in f:
                        m = re.match(r"^\s*\.section\s+\.data\$([^\s,]+)", line)
                        if m or re.match(r"^\s*\.section\b", line):
                            section = m and m.group(1)
                        m = re.match(r"^\s*\.align\s+(\d+)", line)
                        if m and section:
                            asked[section] = "2**%d" % (int(m.group(1)).bit_length() - 1)
                marked = self.compile(source, "marked.o", level, extra=["-c"])
                before, after = section_headers(plain), section_headers(marked)
                zeros = ["zero_int", "_ZL10zero_local", "aligned", "big", "pair",
                         "null_pointer", "_ZZ6InlinevE1x"]
                for name in zeros:
                    self.assertNotIn(".data$" + name, after)
                    align, flags = after[".bss$" + name]
                    # Aligned as the variable asks (the data section had
                    # the assembler's default of 16 bytes, or more when
                    # asked), writable (not read-only), no bytes in the
                    # file, COMDAT as the data section was.
                    self.assertIn(".data$" + name, before)
                    self.assertEqual(align, asked[name], name)
                    self.assertEqual(before[".data$" + name][0],
                                     max(asked[name], "2**4", key=lambda a: int(a[3:])))
                    self.assertNotIn("CONTENTS", flags)
                    self.assertNotIn("READONLY", flags)
                    self.assertIn("LINK_ONCE", flags)
                self.assertIn("LINK_ONCE_SAME_SIZE", after[".bss$_ZZ6InlinevE1x"][1])
                # Not zeros alone, or read-only: unchanged.
                for name in (".data$non_zero", ".data$pointer", ".rdata$_ZL14constant_zeros"):
                    self.assertIn(name, after)
                    self.assertIn("CONTENTS", after[name][1])
                self.assertEqual(symbol_names(plain), symbol_names(marked))
                self.assertEqual(step.leaderless(marked), set())

    def test_the_program_reads_zeros_and_writes_and_the_file_shrinks(self):
        source = self.write("program.cc", ZERO_PROGRAM)
        sizes = {}
        for marked in (True, False):
            obj = self.compile(source, "program.o", marked=marked, extra=["-c"])
            linked = self.link("program.exe", [obj])
            self.assertEqual(linked.returncode, 0, linked.stderr)
            sizes[marked] = os.path.getsize(self.path("program.exe"))
            if WINE:
                out = run([WINE, self.path("program.exe")]).stdout.replace("\r", "")
                self.assertEqual(out, ZERO_OUTPUT)
        # The 64 KiB array (and the rest) take no room in the file.
        self.assertLessEqual(sizes[True], sizes[False] - 65536)

    def test_a_second_definition_links_as_before(self):
        main = self.compile(self.write("main.cc", "extern int shared[4];\n"
                                       "int main() { return shared[1]; }\n"),
                            "main.o", extra=["-c"])
        first = self.compile(self.write("first.cc", "int shared[4];\n"), "first.o",
                             extra=["-c"])
        same = self.compile(self.path("first.cc"), "same.o", extra=["-c"])
        cases = {"int shared[8];\n": "larger", "int shared[4] = {0, 1};\n": "non_zero"}
        linked = self.link("same.exe", [main, first, same])
        self.assertEqual(linked.returncode, 0, linked.stderr)
        for text, name in cases.items():
            with self.subTest(name):
                other = self.compile(self.write(name + ".cc", text), name + ".o",
                                     extra=["-c"])
                for objects in ([main, first, other], [main, other, first]):
                    linked = self.link("other.exe", objects)
                    self.assertNotEqual(linked.returncode, 0)
                    self.assertIn("duplicate symbol", linked.stderr)


class Cold(Compiled):
    def test_cold_sections_take_their_functions_names(self):
        for level in ("-O2", "-O3"):
            with self.subTest(level=level):
                source = self.write("cold.cc", COLD)
                self.compile(source, "cold.s", level, marked=False,
                             extra=["-S", "-fno-exceptions"])
                with open(self.path("cold.s")) as f:
                    lines = f.readlines()
                text = "".join(lines)
                # What GCC wrote: the cold part and the cold function.
                self.assertIn(".text.unlikely.%s," % WORK, text)
                self.assertIn("%s.cold:" % WORK, text)
                self.assertIn(".text.unlikely._Z4Rarei,", text)
                marked = "".join(step.mark(lines, with_local=True))
                self.assertNotIn(".text.unlikely.", marked)
                self.assertIn('.section\t.text$%s.cold,"x"\n\t.linkonce same_contents\n'
                              % WORK, marked)
                self.assertIn('.section\t.text$_Z4Rarei,"x"\n\t.linkonce same_contents\n',
                              marked)
                # The same instructions in the same order.
                code = lambda t: [l for l in t.splitlines()
                                  if l.startswith("\t") and not l.startswith("\t.")]
                self.assertEqual(code(text), code(marked))
                # Without --with-local (GNU ld) nothing moves.
                self.assertIn(".text.unlikely.", "".join(step.mark(lines)))
                obj = self.compile(source, "cold.o", level, extra=["-c", "-fno-exceptions"])
                headers = section_headers(obj)
                for name in ("$%s.cold" % WORK, "$_Z4Rarei"):
                    for kind in (".text", ".pdata", ".xdata"):
                        self.assertIn("LINK_ONCE", headers[kind + name][1], kind + name)
                self.assertFalse([h for h in headers if "unlikely" in h], headers)
                self.assertEqual(step.leaderless(obj), set())
                # The code is the same as with the cold sections unmarked.
                plain = self.compile(source, "plain.o", level, marked=False,
                                     extra=["-c", "-fno-exceptions"])
                # (Relocations against a section that became COMDAT name
                # its symbol instead of the section: their targets are left
                # out.)
                rename = lambda lines: [re.sub(r"(IMAGE_REL_AMD64_\w+\s+).*", r"\1", l)
                                        for l in lines if not l.startswith("Disassembly")]
                self.assertEqual(rename(normalised_disassembly(plain)),
                                 rename(normalised_disassembly(obj)))

    def test_what_cannot_be_named_stays(self):
        cases = {
            "two symbols": ['\t.section\t.text.unlikely.f,"x"\n', "f:\n", "g:\n", "\tret\n"],
            "a cold part without its function": [
                '\t.section\t.text.unlikely.f,"x"\n', "f.cold:\n", "\tret\n"],
            "a function that also has its own section": [
                '\t.section\t.text$f,"x"\n', "\tret\n",
                '\t.section\t.text.unlikely.f,"x"\n', "f:\n", "\tret\n"],
        }
        for name, lines in cases.items():
            with self.subTest(name):
                self.assertIn(".text.unlikely.f", "".join(step.mark(lines, True)))

    def test_lld_drops_the_cold_part_with_its_function(self):
        cold = self.compile(self.write("cold.cc", COLD), "cold.o",
                            extra=["-c", "-fno-exceptions"])
        for use in (1, 0):
            with self.subTest(use=use):
                main = self.compile(self.write("main.cc", COLD_MAIN.replace("USE", str(use))),
                                    "main.o", extra=["-c"])
                linked = self.link("program.exe", [main, cold, "-static"], "program.map")
                self.assertEqual(linked.returncode, 0, linked.stderr)
                with open(self.path("program.map")) as f:
                    kept = {l.split("(")[-1].rstrip(")") for l in f.read().splitlines()
                            if "cold.o:(" in l}
                parts = {kind + "$" + WORK + suffix for kind in (".text", ".pdata", ".xdata")
                         for suffix in ("", ".cold")}
                # Kept with its function, with the unwind entries of both
                # parts; dropped with it.
                self.assertEqual({k for k in kept if WORK in k}, parts if use else set())
                self.assertNotIn(".text$_Z4Rarei", kept)
                if WINE:
                    out = run([WINE, self.path("program.exe")]).stdout.replace("\r", "")
                    self.assertEqual(out, "%d\n" % (6 if use else 1))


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

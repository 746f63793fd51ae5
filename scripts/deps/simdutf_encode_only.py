#!/usr/bin/python3
"""Leaves out of simdutf's sources every base64 function but the encoder.

  simdutf_encode_only.py simdutf.h simdutf.cpp

The tree calls one function of simdutf, binary_to_base64 (with
base64_length_from_binary for its size). The decoders, the line-breaking
encoder and the character search are virtual functions of simdutf's
implementation class, so each kernel's vtable keeps them, and all they
call, in every program that links the dispatch; section collection cannot
drop them and simdutf has no switch for them. This removes their
declarations and definitions, in the class, in each kernel, in the
dispatching and the unsupported implementations and as free functions,
so a program that names one fails to compile. Each removal is a whole
declaration or definition at namespace or class scope; the counts are
checked, so a simdutf whose sources differ fails instead of building half
of it.
"""

import re
import sys

NAMES = (
    "maximal_binary_length_from_base64",
    "binary_length_from_base64",
    "base64_to_binary",
    "base64_to_binary_details",
    "binary_to_base64_with_lines",
    "find",
    "base64_to_binary_safe",
    "atomic_base64_to_binary_safe",
    "atomic_binary_to_base64",
    "find_end",
    "base64_to_binary_safe_impl",
    "slow_base64_to_binary_safe_impl",
    "base64_to_binary_details_impl",
    "base64_to_binary_details_safe_impl",
    "compress_decode_base64",
)
_DECLARATOR = re.compile(
    r"(?<![\w.>])(?:\w+::)*(?:%s)\s*\(" % "|".join(NAMES))
_SCOPE = re.compile(
    r"^(?:template\s*<.*>\s*)?(?:namespace\b|class\b|struct\b|union\b|"
    r"enum\b|extern\s+\"C\")[^()]*$")
# A statement-like macro without a semicolon (SIMDUTF_POP_DISABLE_WARNINGS).
_MACRO_CALL = re.compile(r"^[A-Z][A-Z0-9_]*(?:\(.*\))?$")
# The declarations and definitions each file of this simdutf loses.
EXPECTED = {"simdutf.h": 50, "simdutf.cpp": 211}


def code_of(line, state):
    """The line's code without comments and literals, and the state of a
    block comment carried to the next line."""
    out = []
    i = 0
    n = len(line)
    in_comment = state
    while i < n:
        if in_comment:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i = end + 2
            in_comment = False
            continue
        c = line[i]
        if line.startswith("//", i):
            break
        if line.startswith("/*", i):
            in_comment = True
            i += 2
            continue
        if c in "\"'":
            j = i + 1
            while j < n and line[j] != c:
                j += 2 if line[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out), in_comment


def strip(lines):
    """(kept lines, removed statements)."""
    kept = []
    removed = []
    stack = []  # "scope" or "body" per open brace
    statement = []  # (line, code) of the statement being read
    skipping = None  # depth to return to when a definition ends
    in_comment = False
    in_macro = False
    for line in lines:
        code, in_comment = code_of(line, in_comment)
        if skipping is not None:
            for c in code:
                if c == "{":
                    stack.append("body")
                elif c == "}":
                    stack.pop()
            if len(stack) == skipping:
                skipping = None
            removed[-1].append(line)
            continue
        stripped = code.strip()
        if in_macro:
            kept.append(line)
            in_macro = line.rstrip().endswith("\\")
            continue
        if not statement and stripped.startswith("#"):
            kept.append(line)
            in_macro = line.rstrip().endswith("\\")
            continue
        if not statement and not stripped:
            kept.append(line)
            continue
        if not statement and _MACRO_CALL.match(stripped):
            kept.append(line)
            continue
        statement.append((line, code))
        text = " ".join(c.strip() for _, c in statement).strip()
        at_scope = not stack or stack[-1] == "scope"
        if text.endswith(";") or text.endswith("}") or text.endswith(":"):
            if at_scope and text.endswith(";") and _DECLARATOR.search(text) \
                    and "return" not in text:
                removed.append([l for l, _ in statement])
            else:
                kept.extend(l for l, _ in statement)
                for c in text:
                    if c == "{":
                        stack.append("body")
                    elif c == "}":
                        stack.pop()
            statement = []
        elif text.endswith("{"):
            head = text[:-1]
            depth_before = len(stack)
            opened = text.count("{") - text.count("}")
            if at_scope and _DECLARATOR.search(head) and \
                    not _SCOPE.match(head) and "=" not in head.split("(")[0]:
                removed.append([l for l, _ in statement])
                for _ in range(opened):
                    stack.append("body")
                skipping = depth_before
                if opened == 0:
                    skipping = None
            else:
                kept.extend(l for l, _ in statement)
                kind = "scope" if _SCOPE.match(head) else "body"
                for c in text:
                    if c == "{":
                        stack.append(kind)
                    elif c == "}":
                        stack.pop()
            statement = []
    if statement or skipping is not None or stack:
        raise SystemExit("simdutf_encode_only: unbalanced braces")
    return kept, removed


def main(argv):
    for path in argv:
        with open(path) as f:
            lines = f.read().split("\n")
        kept, removed = strip(lines)
        name = path.rsplit("/", 1)[-1]
        if len(removed) != EXPECTED.get(name):
            raise SystemExit(
                "simdutf_encode_only: %s: %d declarations and definitions "
                "found, %s expected; the sources are not the ones this was "
                "made for" % (path, len(removed), EXPECTED.get(name)))
        with open(path, "w") as f:
            f.write("\n".join(kept))
        print("%s: %d declarations and definitions left out" %
              (path, len(removed)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

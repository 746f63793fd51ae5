#!/usr/bin/env python3
"""The check that a program's table holds the messages its linked code uses,
on a small tree, build directory and lld maps of its own."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, 'linked_messages.py')

IDS = '''namespace updater {
inline constexpr uint32_t kMsgSetupError = 2926;
inline constexpr uint32_t kMsgProductName = 2614;
inline constexpr uint32_t kMsgHelp = 3316;
inline constexpr uint32_t kMsgClose = 5734;
}
'''
UI = 'brisel/updater/win/ui/'
SOURCES = {
    UI + 'message_ids.h': IDS,
    # The string loader: its own messages, and LoadStringW.
    UI + 'l10n_util.cc': '#include "brisel/updater/win/ui/message_ids.h"\n'
                         'auto a = kMsgSetupError; auto b = kMsgProductName;\n'
                         'int n = ::LoadStringW(m, id, t, 0);\n',
    # Uses a message through a header that includes the ids.
    UI + 'dialog.h': '#include "brisel/updater/win/ui/message_ids.h"\n'
                     'inline auto Help() { return kMsgHelp; }\n',
    UI + 'sub/dialog.cc': '#include "brisel/updater/win/ui/dialog.h"\n',
    # A namesake of dialog.cc in another folder, naming another message.
    'other/dialog.cc': '#include "brisel/updater/win/ui/message_ids.h"\n'
                       'auto c = kMsgClose;\n',
    # Loads strings by its own ids.
    'tools/loader.cc': 'int n = LoadString(m, 7, t, 0);\n',
    # Names a message without the ids header: not a user.
    'tools/notes.cc': '// kMsgClose is shown elsewhere.\n',
}
OBJECTS = [
    'brisel/updater/win/ui/CMakeFiles/updater_l10n.dir/l10n_util.cc.obj',
    'brisel/updater/win/ui/CMakeFiles/updater_ui.dir/sub/dialog.cc.obj',
    'other/CMakeFiles/other.dir/dialog.cc.obj',
    'tools/CMakeFiles/program.dir/loader.cc.obj',
]
MAP_HEADER = 'Address  Size     Align Out     In      Symbol\n'


def section(rva, size, out=None, member=None, name='.text'):
    if out:
        return f'{rva:08x} {size:08x}  4096 {out}\n'
    return f'{rva:08x} {size:08x}    16         {member}:({name})\n'


def symbol(rva, member, archive=None, name='f'):
    where = f'{archive}:{member}' if archive else member
    return (f' 0001:{rva - 0x1000:08x}       {name} '
            f'{0x140000000 + rva:016x}     {where}\n')


class Case:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.dir.name, 'src')
        self.build = os.path.join(self.dir.name, 'build')
        for path, text in SOURCES.items():
            self.write(os.path.join(self.src, path), text)
        for path in OBJECTS:
            self.write(os.path.join(self.build, path), '')
        # The loader and the ui dialog are linked, each with code.
        self.text = [('l10n_util.cc.obj', 'libupdater_l10n', 0x240),
                     ('dialog.cc.obj', 'libupdater_ui', 0x80)]
        self.lone = []
        self.messages = 'kMsgSetupError,kMsgProductName,kMsgHelp'

    @staticmethod
    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)

    def run(self):
        lines = [MAP_HEADER, section(0x1000, 0x1000, out='.text')]
        symbols = [' Program\n', ' Preferred load address is 0000000140000000\n']
        rva = 0x1000
        for member, archive, size in self.text:
            lines.append(section(rva, size, member=member, name='.text$f'))
            if archive:
                symbols.append(symbol(rva, member, archive))
            rva += 0x100
        for path, size in self.lone:
            lines.append(section(rva, size, member=path))
            symbols.append(symbol(rva, os.path.basename(path)))
            rva += 0x100
        # Every member's data, code or not: data loads no string.
        lines.append(section(0x2000, 0x100, out='.rdata'))
        lines.append(section(0x2000, 0x20, member='dialog.cc.obj',
                             name='.rdata$zzz'))
        map_path = os.path.join(self.build, 'program.exe.map')
        self.write(map_path, ''.join(lines))
        self.write(os.path.join(self.build, 'program.exe.symbols.map'),
                   ''.join(symbols))
        return subprocess.run(
            [sys.executable, SCRIPT, '--map', map_path, '--build-dir',
             self.build, '--source-dir', self.src, '--message-ids',
             os.path.join(self.src, UI, 'message_ids.h'), '--messages',
             self.messages], capture_output=True, text=True, timeout=60)


class LinkedMessagesTest(unittest.TestCase):
    def case(self):
        case = Case()
        self.addCleanup(case.dir.cleanup)
        return case

    def test_passes_when_the_table_is_what_the_linked_code_uses(self):
        result = self.case().run()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('holds the 3 messages', result.stdout)

    def test_refuses(self):
        def table(messages):
            return lambda case: setattr(case, 'messages', messages)

        def link(*entries):
            return lambda case: case.text.extend(entries)

        def link_lone(path):
            return lambda case: case.lone.append((path, 0x40))

        cases = [
            ('linked_messages: kMsgHelp: used by brisel/updater/win/ui/sub/dialog.cc, not in '
             'the table', table('kMsgSetupError,kMsgProductName')),
            ('linked_messages: kMsgClose: in the table, used by no linked code',
             table('kMsgSetupError,kMsgProductName,kMsgHelp,kMsgClose')),
            ('linked_messages: kMsgNope: not a message', table('kMsgSetupError,'
                                              'kMsgProductName,kMsgHelp,'
                                              'kMsgNope')),
            # The namesake in its own archive is told apart by its symbols.
            ('linked_messages: kMsgClose: used by other/dialog.cc, not in '
             'the table',
             link(('dialog.cc.obj', 'libother', 0x10))),
            ('linked_messages: tools/loader.cc: calls LoadString itself',
             link_lone('tools/CMakeFiles/program.dir/loader.cc.obj')),
            ('program.exe.map: no linked code loads strings',
             lambda case: setattr(case, 'text', [])),
        ]
        for expected, change in cases:
            with self.subTest(expected):
                case = self.case()
                change(case)
                result = case.run()
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stderr)

    def test_code_that_is_not_in_the_program_does_not_count(self):
        for change in [
                # The namesake's member without code of its own.
                lambda case: case.text.append(('dialog.cc.obj', 'libother',
                                               0)),
                # A loader's member without code.
                lambda case: case.text.append(('loader.cc.obj', None, 0)),
                # The loader's code, only its own member's: the namesake's
                # archive has only data symbols in the program.
                lambda case: case.text.append(('loader.cc.obj', 'libunrelated',
                                               0x10)),
        ]:
            case = self.case()
            change(case)
            result = case.run()
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_member_whose_archive_is_unknown_counts(self):
        # Code of a member named like a user, of no archive the symbols
        # name: it cannot be told from the user, so it counts as it.
        case = self.case()
        case.text.append(('loader.cc.obj', None, 0x20))
        result = case.run()
        self.assertEqual(result.returncode, 1)
        self.assertIn('tools/loader.cc: calls LoadString itself',
                      result.stderr)


if __name__ == '__main__':
    unittest.main()

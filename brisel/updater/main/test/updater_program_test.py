#!/usr/bin/env python3
"""Runs the real updater program under Wine as the system would start it and
checks what it leaves behind: its exit codes, the start-up and final lines
of the user scope's log (and the log's rotation at 1 MiB), the
UPDATER_PROCESS pair of the event history, the crash handler each mode
starts, and the report a crash leaves in the crash database.

Usage: updater_program_test.py --wine WRAPPER --updater EXE --probe EXE
                               --non-elevated EXE --prefix WINEPREFIX
"""

import argparse
import glob
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', 'test'))
import check_minidump  # noqa: E402

# What a trap instruction raises; the crash handler's client ends with it.
STATUS_ILLEGAL_INSTRUCTION = 0xC000001D

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print('FAIL: ' + message)


def to_windows(path):
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


class Updater:
    def __init__(self, args):
        self.args = args

    def run(self, *switches, non_elevated=False, failed_starts=None):
        """The updater's whole exit code, through the probe; started with
        the token's limited half when `non_elevated`. The probe fails its
        first `failed_starts` starts as Wine's transient start failure
        does; its standard error stays in `last_stderr`."""
        command = [self.args.wine, self.args.probe]
        if non_elevated:
            command.append(to_windows(self.args.non_elevated))
        command += [to_windows(self.args.updater)] + list(switches)
        # Uploads stay off: no report leaves the machine.
        env = dict(os.environ)
        env.pop('BRACKENFOLD_USAGE_STATS_ENABLED', None)
        env.pop('ZEMBLA_TEST_FAILED_STARTS', None)
        if failed_starts is not None:
            env['ZEMBLA_TEST_FAILED_STARTS'] = str(failed_starts)
        result = subprocess.run(command, capture_output=True, text=True,
                                timeout=300, env=env)
        if (result.returncode != 0 and not result.stdout.strip() and
                not result.stderr.strip()):
            # The probe failed without a word: Wine did not start it, so
            # nothing ran (docs/wine-gaps.md, "Process start").
            print('the exit-code probe did not start (status %d, no output);'
                  ' starting it once more' % result.returncode)
            result = subprocess.run(command, capture_output=True, text=True,
                                    timeout=300, env=env)
        self.last_stderr = result.stderr
        match = re.search(r'exit code: (\d+)', result.stdout)
        if not match:
            raise RuntimeError('no exit code from %r (status %d): %s %s' %
                               (switches, result.returncode, result.stdout,
                                result.stderr))
        return int(match.group(1))


def install_directory(prefix):
    found = [d for d in glob.glob(os.path.join(
        prefix, 'drive_c', 'users', '*', 'AppData', 'Local', 'Brackenfold',
        'QuorviaUpdater')) if os.path.isdir(d)]
    if len(found) != 1:
        raise RuntimeError('install directory not found: %r' % found)
    return found[0]


def log_size(directory):
    path = os.path.join(directory, 'updater.log')
    return os.path.getsize(path) if os.path.exists(path) else 0


def read_log(directory, offset=0):
    """The log from `offset` on: what the runs since then appended."""
    with open(os.path.join(directory, 'updater.log'), 'rb') as log:
        log.seek(offset)
        return log.read().decode('utf-8', 'replace')


def lines_of_process(log, pid):
    """Log lines whose header names `pid`: [pid:tid:time:LEVEL:file(line)]."""
    prefix = '[%d:' % pid
    return [line for line in log.splitlines() if line.startswith(prefix)]


def history_records(directory):
    records = []
    with open(os.path.join(directory, 'updater_history.jsonl'), 'rb') as f:
        for raw in f.read().decode('utf-8').splitlines():
            if raw.strip():
                record = json.loads(raw)
                check(list(record) == sorted(record),
                      'history keys sorted: %s' % raw)
                check(raw == json.dumps(record, separators=(',', ':'),
                                        sort_keys=True, ensure_ascii=False),
                      'history line compact: %s' % raw)
                records.append(record)
    return records


def process_pair(records, token):
    pair = [r for r in records
            if r.get('eventType') == 'UPDATER_PROCESS' and
            r.get('processToken') == token]
    return ([r for r in pair if r['bound'] == 'START'],
            [r for r in pair if r['bound'] == 'END'])


def is_crash_handler(record):
    return '--crash-handler' in record.get('commandLine', '')


def last_start(records):
    """The newest start record of a process the test started itself (not of
    its crash handler). Process ids come back across Wine sessions; the
    process token does not."""
    starts = [r for r in records if r.get('eventType') == 'UPDATER_PROCESS'
              and r.get('bound') == 'START' and not is_crash_handler(r)]
    return starts[-1]


def crash_handlers_of(records, start):
    """Start records of the crash handlers `start`'s process started: those
    after it in the history naming it as parent."""
    after = records[records.index(start) + 1:]
    return [r for r in after if r.get('eventType') == 'UPDATER_PROCESS' and
            r.get('bound') == 'START' and is_crash_handler(r) and
            r.get('parentPid') == start['pid']]


def check_crash_handler(records, start, what):
    """`start`'s process started one crash handler, which ended with 0 once
    its client was gone."""
    handlers = crash_handlers_of(records, start)
    check(len(handlers) == 1, '%s: one crash handler started' % what)
    if len(handlers) != 1:
        return
    starts, ends = process_pair(records, handlers[0]['processToken'])
    check(len(starts) == 1 and len(ends) == 1 and
          starts[0]['eventId'] == ends[0]['eventId'] and
          ends[0].get('exitCode') == 0,
          '%s: the crash handler has its pair and ends with 0' % what)


def crash_reports(directory):
    """Metadata of the pending reports, by uuid."""
    pending = os.path.join(directory, '152.4.0.30', 'Crashpad', 'pending')
    reports = {}
    for path in glob.glob(os.path.join(pending, '*.json')):
        with open(path, encoding='utf-8') as f:
            reports[os.path.basename(path)[:-len('.json')]] = json.load(f)
    return pending, reports


def run_mode(updater, directory, switches, exit_code, mode_name, extra=(),
             final_line=True, crashes=False, non_elevated=False):
    """Runs one mode and checks its exit code, log lines and history pair
    (a crashing process has only its start record); answers the process's
    start record and log lines."""
    offset = log_size(directory)
    check(updater.run(*switches, non_elevated=non_elevated) == exit_code,
          '%s%s ends with %d' % (switches, ' non-elevated' if non_elevated
                                 else '', exit_code))
    records = history_records(directory)
    newest = last_start(records)
    pid = newest['pid']
    starts, ends = process_pair(records, newest['processToken'])
    check(len(starts) == 1 and len(ends) == (0 if crashes else 1),
          '%s: one start and %s end record' % (switches,
                                               'no' if crashes else 'one'))
    if starts and ends:
        start, end = starts[0], ends[0]
        check(start['eventId'] == end['eventId'],
              '%s: start and end share their event id' % (switches,))
        check(end.get('exitCode') == exit_code, '%s: end record exit code'
              % (switches,))
        check(start['processToken'] == end['processToken'], 'process token')
    if starts:
        start = starts[0]
        check(start.get('scope') == 'USER', 'user scope')
        check(start.get('updaterVersion') == '152.4.0.30', 'version')
        check(start.get('osPlatform') == 'Windows NT', 'platform')
        check(start.get('updaterArchitecture') == 'x86_64', 'architecture')
        check('osVersion' not in start, 'no osVersion')
        check(isinstance(start.get('parentPid'), int), 'parent pid')
        check(re.fullmatch(r'\d+', start.get('timestamp', '')) is not None,
              'timestamp digits')
    lines = lines_of_process(read_log(directory, offset), pid)
    final = 'UpdaterMain (--%s) returned %d.' % (mode_name, exit_code)
    check(any(line.endswith(final) for line in lines) == final_line,
          '%s: final line %r %s' % (switches, final,
                                    'present' if final_line else 'absent'))
    for text in extra:
        check(any(text in line for line in lines),
              '%s: line %r' % (switches, text))
    return (starts[0] if starts else {}), lines


def parse_program_args():
    """The switches every program test takes."""
    parser = argparse.ArgumentParser()
    for name in ('--wine', '--updater', '--probe', '--non-elevated',
                 '--prefix'):
        parser.add_argument(name, required=True)
    return parser.parse_args()


def main():
    args = parse_program_args()
    updater = Updater(args)

    # The first run makes the directory; the probe's first start fails as
    # Wine's transient start failure does, and is tried once more.
    check(updater.run('--test', failed_starts=1) == 0,
          'a start that failed once is tried again')
    check('failed (error 1359); trying once more' in updater.last_stderr,
          'the failed start is logged: %r' % updater.last_stderr)
    directory = install_directory(args.prefix)

    start, lines = run_mode(
        updater, directory, ['--test'], 0, 'test',
        ['Version: 152.4.0.30, opt, x86_64, command line: ',
         'OS version: ', ', System uptime (seconds): ', ', parent pid: ',
         'Available disk space in install directory (',
         'Parent process command line: ', 'exit_code_probe'])
    # The memory status comes before the start record, twice.
    memory = [line for line in lines
              if re.search(r'available: \d+M, total: \d+M, phys: \d+G$',
                           line)]
    check(len(memory) == 2, 'memory status logged twice: %r' % memory)
    check(not any('IsUserAdmin: ' in line for line in lines),
          'test logs no UAC state (COM is not started)')
    check('--enable-logging' in start.get('commandLine', ''),
          'enable-logging added')
    check('--vmodule=*/components/winhttp/*=1,*/components/update_client/*=2,'
          '*/brisel/enterprise_companion/*=2,*/brisel/updater/*=2'
          in start.get('commandLine', ''), 'default vmodule added')
    # The test switch starts no pool, COM or crash reporting.
    check(not any('Crash reporting' in line for line in lines),
          'test starts no crash reporting')
    check(not crash_handlers_of(history_records(directory), start),
          'test starts no crash handler')

    start, lines = run_mode(updater, directory, ['--healthcheck'], 0,
                            'healthcheck',
                            ['Crash handler launched and ready.',
                             'Found 0 completed crash reports',
                             'Crash reporting initialized.'])
    check_crash_handler(history_records(directory), start, '--healthcheck')
    check(any(re.search(r'IsUserAdmin: [01], IsUserNonElevatedAdmin: [01], '
                        r'IsUACOn: [01], IsElevatedWithUACOn: [01], LUA: [01]$',
                        line) for line in lines), 'UAC state logged')

    # The older updater's syntax is translated into this program's switches.
    start, lines = run_mode(updater, directory, ['/healthcheck'], 0,
                            'healthcheck', ['Crash reporting initialized.'])
    check('--healthcheck' in start.get('commandLine', ''),
          'legacy switch translated: %r' % start.get('commandLine'))
    check_crash_handler(history_records(directory), start, '/healthcheck')

    # A crash leaves a minidump and its crash keys in the database; the
    # process has a start record and no end record. (One crash only: Wine
    # takes tens of seconds per minidump.)
    pending, before = crash_reports(directory)
    start, lines = run_mode(updater, directory, ['--crash-me'],
                            STATUS_ILLEGAL_INSTRUCTION, '',
                            final_line=False, crashes=True)
    check_crash_handler(history_records(directory), start, '--crash-me')
    _, after = crash_reports(directory)
    new = [uuid for uuid in after if uuid not in before]
    check(len(new) == 1, 'a crash leaves one report')
    if len(new) == 1:
        report = after[new[0]]
        annotations = report.get('annotations', {})
        check(annotations.get('prod') == 'Quorvia Updater' and
              annotations.get('ver') == '152.4.0.30', 'report annotations')
        check(annotations.get('switch-1') == '--crash-me' and
              annotations.get('switch-2') == '--enable-logging' and
              annotations.get('num-switches') == '3',
              'report crash keys from the command line: %r' % annotations)
        check(all(annotations.get(key) in ('true', 'false')
                  for key in ('aesni', 'avx512f', 'invm')),
              'report processor crash keys: %r' % annotations)
        # The maker's hook names the device before the crash can happen:
        # the machine account's SID. The user identity comes only with the
        # preferences, later than this crash.
        check(re.fullmatch(r'S-1-5-21-\d+-\d+-\d+',
                           annotations.get('sentry[user][device_id]', '')),
              'report device annotation: %r' % annotations)
        check(not any(key in annotations for key in
                      ('sentry[user][email]', 'sentry[user][tenant_id]',
                       'sentry[tags][tenant_id]')),
              'report without identity annotations: %r' % annotations)
        check(not report.get('uploaded') and
              report.get('upload_attempts') == 0, 'report not uploaded')
        dump = os.path.join(pending, new[0] + '.dmp')
        with open(dump, 'rb') as f:
            described = check_minidump.describe(f.read())
        check('exception_code 0x%08x' % STATUS_ILLEGAL_INSTRUCTION
              in described and 'exception_thread_listed yes' in described,
              'the minidump holds the crash: %r' % described)
        for uuid in new:
            for extension in ('.dmp', '.json'):
                os.remove(os.path.join(pending, uuid + extension))
    run_mode(updater, directory, ['--no-such-switch'], 75009, '',
             ['Unknown command line switch.'])
    run_mode(updater, directory, ['--net-worker'], 75009, 'net-worker',
             ['Unknown command line switch.'])

    # Every Wine process is an elevated administrator, whom the user scope
    # refuses as Windows does.
    for switch in ('--update', '--uninstall', '--uninstall-if-unused',
                   '--uninstall-self'):
        run_mode(updater, directory, [switch], 75042, switch[2:],
                 ['The current user is not compatible with the current '
                  'scope.'])
    run_mode(updater, directory, ['--install', '--silent'], 75042, 'install',
             ['The current user is not compatible with the current scope. '
              'Did you mean to run as a non-admin/non-root user?'])
    # Without its global preferences recovery only asks for the version.
    run_mode(updater, directory, ['--recover', '--appguid={A}'], 75001,
             'recover', ['Recovery task could not acquire global prefs.',
                         'GetVersion returned invalid'])
    # Waking ends with 0 whatever the servers do.
    run_mode(updater, directory, ['--wake'], 0, 'wake')
    run_mode(updater, directory, ['--wake-all'], 0, 'wake-all')

    # Started without elevation, as a person's own programs start, the user
    # scope runs for real.
    run_mode(updater, directory, ['--wake'], 0, 'wake', non_elevated=True)
    prefs = os.path.join(directory, 'prefs.json')
    had_prefs = os.path.exists(prefs)
    # Nothing registered and few server starts: the updater stays.
    run_mode(updater, directory, ['--uninstall-if-unused'], 0,
             'uninstall-if-unused', ['ShouldUninstall returned: 0'],
             non_elevated=True)
    # This version set up in the user scope, then removed with the scope.
    installed = os.path.join(directory, '152.4.0.30', 'updater.exe')
    had_install = os.path.exists(installed)
    if had_install:
        print('SKIP: an updater is installed in the user scope')
    else:
        run_mode(updater, directory, ['--update'], 0, 'update',
                 ['Setup succeeded.'], non_elevated=True)
        check(os.path.exists(installed), '--update installs this version')
        run_mode(updater, directory, ['--uninstall'], 0, 'uninstall',
                 ['UninstallImpl, scope: User'], non_elevated=True)
        # The removal script runs on after the program: wait for its work.
        deadline = time.monotonic() + 120
        while os.path.exists(installed) and time.monotonic() < deadline:
            time.sleep(0.2)
        check(not os.path.exists(installed),
              '--uninstall removes the installed program')
    if not had_prefs and os.path.exists(prefs):
        os.remove(prefs)

    # An explicit vmodule stays as given, and turns the start-up lines off.
    start, lines = run_mode(updater, directory,
                            ['--test', '--vmodule=*/brisel/updater/*=0'], 0,
                            'test', final_line=False)
    check('--vmodule=*/brisel/updater/*=0' in start.get('commandLine', ''),
          'explicit vmodule kept')
    check(not any('Version: ' in line for line in lines),
          'explicit vmodule silences level 1')

    # The tag's secrets never reach the log or the history.
    start, lines = run_mode(
        updater, directory,
        ['--test', '--install=appguid={A}&etoken=secret-token-1&lang=en'], 0,
        'install')
    check('secret-token-1' not in start.get('commandLine', '') and
          'etoken=*****' in start.get('commandLine', ''),
          'enrollment token masked in the history')
    check(not any('secret-token-1' in line for line in lines),
          'enrollment token masked in the log')
    check(any('Parent process command line: ' in line and
              'etoken=*****' in line for line in lines),
          'enrollment token masked in the parent command line')

    # Rotation: a log of exactly 1 MiB moves aside, one byte less stays.
    log_path = os.path.join(directory, 'updater.log')
    old_path = log_path + '.old'
    for size, moved in ((1024 * 1024, True), (1024 * 1024 - 1, False)):
        if os.path.exists(old_path):
            os.remove(old_path)
        with open(log_path, 'wb') as log:
            log.write(b'x' * size)
        check(updater.run('--test') == 0, 'rotation run')
        new_size = os.path.getsize(log_path)
        if moved:
            check(os.path.exists(old_path) and
                  os.path.getsize(old_path) == size,
                  'a log of %d bytes is moved to updater.log.old' % size)
            check(new_size < 64 * 1024, 'a fresh log follows')
        else:
            check(not os.path.exists(old_path),
                  'a log of %d bytes is not moved' % size)
            check(new_size > size, 'the log is appended to')

    # Leave no padded log behind for the next run.
    for path in (log_path, old_path):
        if os.path.exists(path):
            os.remove(path)

    if FAILURES:
        print('%d failures' % len(FAILURES))
        return 1
    print('all checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())

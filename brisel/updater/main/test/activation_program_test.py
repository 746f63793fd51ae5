#!/usr/bin/env python3
"""Runs the real updater program under Wine in both scopes and checks that
its clients reach a server that nothing but their activation started: the
internal server of the user scope from the user's own COM registration, and
the internal service of the system scope through the Service Control
Manager with its COM start parameters. Each scope is set up by the program
itself and removed again.

Usage: activation_program_test.py --wine WRAPPER --updater EXE --probe EXE
                                  --non-elevated EXE --prefix WINEPREFIX
"""

import os
import sys
import time

# The shared helpers are imported from beside this file; no byte code is
# left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updater_program_test import (  # noqa: E402
    FAILURES, Updater, check, install_directory, lines_of_process, log_size,
    parse_program_args, read_log)

VERSION = '152.4.0.30'


def scope_directory(prefix, system):
    if system:
        return os.path.join(prefix, 'drive_c', 'Program Files', 'Brackenfold',
                            'QuorviaUpdater')
    return install_directory(prefix)


def log_text(directory, offset=0):
    """What the runs since `offset` appended to the scope's log."""
    if not os.path.exists(os.path.join(directory, 'updater.log')):
        return ''
    return read_log(directory, offset)


def processes(log):
    """pid -> (its command line, its parent's command line), from the
    start-up lines each process writes."""
    found = {}
    for line in log.splitlines():
        if not line.startswith('[') or ':' not in line:
            continue
        try:
            pid = int(line[1:line.index(':')])
        except ValueError:
            continue
        command, parent = found.get(pid, ('', ''))
        if ', command line: ' in line:
            command = line.split(', command line: ', 1)[1]
        elif 'Parent process command line: ' in line:
            parent = line.split('Parent process command line: ', 1)[1]
        found[pid] = (command, parent)
    return found


def wait_for(condition, seconds=120):
    """Polls `condition` until it holds or the time is up: the servers end
    on their own once their clients are gone."""
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.2)
    return condition()


def servers_started_by(log, client_switch):
    """The internal servers whose parent was a process run with
    `client_switch`."""
    return [pid for pid, (command, parent) in processes(log).items()
            if '--service=update-internal' in command and
            '--crash-handler' not in command and client_switch in parent]


def check_user_scope(updater, prefix):
    if updater.run('--update', non_elevated=True) != 0:
        check(False, 'user scope: --update sets up this version')
        return
    directory = scope_directory(prefix, system=False)
    installed = os.path.join(directory, VERSION, 'updater.exe')
    check(os.path.exists(installed), 'user scope: this version installed')
    try:
        offset = log_size(directory)
        # No server runs: the wake's activation has to start one.
        check(updater.run('--wake', non_elevated=True) == 0,
              'user scope: --wake ends with 0')
        log = log_text(directory, offset)
        servers = servers_started_by(log, '--wake')
        check(len(servers) >= 1,
              'user scope: the wake started the internal server from the '
              'per-user registration')
        check(all('-embedding' in processes(log)[pid][0].lower()
                  for pid in servers),
              'user scope: the server was started as COM starts one')
        # Under Wine the per-user interfaces are marshalled by the proxy/stub
        # code in the program, which needs no registration.
        check(any('Run' in line for pid in servers
                  for line in lines_of_process(log, pid)
                  if 'update_service_internal_impl' in line),
              'user scope: the wake\'s call reached the user-scope server')
    finally:
        check(updater.run('--uninstall', non_elevated=True) == 0,
              'user scope: --uninstall ends with 0')
        check(wait_for(lambda: not os.path.exists(installed)),
              'user scope: --uninstall removes this version')


def check_system_scope(updater, prefix):
    directory = scope_directory(prefix, system=True)
    offset = log_size(directory)
    # The install sets up this version and then says hello to its internal
    # service, which only the activation starts.
    updater.run('--install', '--system', '--silent')
    installed = os.path.join(directory, VERSION, 'updater.exe')
    check(os.path.exists(installed), 'system scope: this version installed')
    try:
        log = log_text(directory, offset)
        check(any('Running COM server within the Windows Service' in line
                  for line in log.splitlines()),
              'system scope: the install\'s activation started the service '
              'with its COM start parameter')
        check(any('UpdaterInternalImpl::Hello. IUpdaterInternalCallback::Run '
                  'returned 0' in line for line in log.splitlines()),
              'system scope: the install\'s Hello reached the internal '
              'service')
        # Once that service has ended, the wake's activation starts it
        # again.
        check(wait_for(lambda: services_ended(log_text(directory, offset))),
              'system scope: the install\'s service ends by itself')
        offset = log_size(directory)
        check(updater.run('--wake', '--system') == 0,
              'system scope: --wake ends with 0')
        wait_for(lambda: 'IUpdaterInternalCallback::Run returned 0'
                 in log_text(directory, offset), seconds=30)
        log = log_text(directory, offset)
        runs = [line for line in log.splitlines()
                if 'UpdaterInternalImpl::Run. IUpdaterInternalCallback::Run '
                   'returned 0' in line]
        check(len(runs) >= 1, 'system scope: the wake\'s Run reached the '
              'internal service')
        check(any('Running COM server within the Windows Service' in line
                  for line in log.splitlines()),
              'system scope: the wake\'s activation started the service '
              'with its COM start parameter')
        check(not any('::CoCreateInstance failed' in line
                      for line in log.splitlines()),
              'system scope: no failed activation')
    finally:
        check(updater.run('--uninstall', '--system') == 0,
              'system scope: --uninstall ends with 0')


def services_ended(log):
    """Whether every service process of `log` has ended."""
    started = [pid for pid, (command, _) in processes(log).items()
               if '--windows-service' in command]
    return all(any('UpdaterMain (--windows-service) returned' in line
                   for line in lines_of_process(log, pid))
               for pid in started)


def main():
    args = parse_program_args()
    updater = Updater(args)
    # The first run makes the user scope's directory.
    updater.run('--test')
    # From a known state: neither scope set up.
    updater.run('--uninstall', non_elevated=True)
    updater.run('--uninstall', '--system')
    check_user_scope(updater, args.prefix)
    check_system_scope(updater, args.prefix)
    if FAILURES:
        print('%d failures' % len(FAILURES))
        return 1
    print('all checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())

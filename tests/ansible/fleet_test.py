#!/usr/bin/env python3
# -*- coding: utf-8 -*-
"""The rolling-upgrade playbook of kvo.rcp against six emulated adapters on this machine.

Hosts (local connection, three per batch, three forks):
  gw1  needs the upgrade, named by its link (as under /dev/serial/by-id/)
  gw2  runs the target version already
  gw3  vanishes during the restart after the install
  gw4  runs generic firmware
  gw5  through a bridge that requires a secret, given as the host's kvo_bridge_token
  gw6  through another bridge by its serial number (uuid:), secret from KVO_BRIDGE_TOKEN, and it
       comes back on another device after the install

Three fleets, each started afresh:
  check mode       writes nothing: every emulator's flash is empty when it ends
  max fail 20 %    the first batch's one failure (33 %) ends the run: the second batch is never reached
  two runs         the first upgrades gw1, gw5, gw6 and fails gw3, gw4 with their reasons (33 % a batch,
                   under the default 34 %); the second changes nothing; the secrets never show in -v output
and adapter_uart on one more adapter: check mode, then two runs (changed, then ok).
Run: python3 tests/ansible/fleet_test.py   (KVO_BUILD names the build, default build/)
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

TARGET = '01.02.03.05'
OLD = ['--sdk-version', '0x01020304']
EMPTY_FLASH = 'address=0x00000000 length=0'
IMAGE_SIZE = 3000
WRITTEN_FLASH = 'length=%d' % IMAGE_SIZE


def fleet_hosts():
    restart = ['--restart-ms', '300']
    return [
        fleet.Host('gw1', OLD + restart),
        fleet.Host('gw2', ['--sdk-version', '0x01020305'] + restart),
        fleet.Host('gw3', OLD + restart + ['--after-install', 'vanish']),
        fleet.Host('gw4', ['--generic'] + restart),
        fleet.Host('gw5', OLD + restart, bridge='link', secret_in='variable'),
        fleet.Host('gw6', OLD + restart + ['--after-install', 'reappear'], bridge='uuid', secret_in='environment'),
    ]


class Checks(object):
    def __init__(self):
        self.failures = []

    def expect(self, what, expected, actual, run=None):
        if expected == actual:
            return True
        self.failures.append('%s: expected %r, got %r' % (what, expected, actual))
        fleet.log('FAIL ' + self.failures[-1])
        if run is not None:
            fleet.log('--- ansible-playbook output ---\n%s\n%s---' % (run.out[-6000:], run.err[-3000:]))
        return False


def rows_of(run, *keys):
    return dict((host, tuple(row.get(k) for k in keys)) for host, row in (run.summary or {}).items())


def start(work, name):
    directory = os.path.join(work, name)
    os.mkdir(directory)
    return directory, fleet.Fleet(directory, fleet_hosts())


def check_mode(work, collection, image, checks):
    directory, adapters = start(work, 'check')
    try:
        run = fleet.run_playbook(directory, collection, adapters, dict(kvo_firmware=image, kvo_firmware_version=TARGET),
                                 options=['--check'], secret_env=adapters.environment_secret())
    finally:
        flash = adapters.stop()
    checks.expect('check mode: exit status (gw4 fails)', 2, run.status, run)
    checks.expect('check mode: rows', {
        'gw1': ('01.02.03.04', TARGET, 'would change'), 'gw2': (TARGET, TARGET, 'ok'),
        'gw3': ('01.02.03.04', TARGET, 'would change'), 'gw4': ('generic', None, 'failed'),
        'gw5': ('01.02.03.04', TARGET, 'would change'), 'gw6': ('01.02.03.04', TARGET, 'would change'),
    }, rows_of(run, 'before', 'after', 'result'), run)
    checks.expect('check mode: every flash untouched', dict((h, EMPTY_FLASH) for h in flash), flash)
    return run.seconds


def max_fail(work, collection, image, checks):
    directory, adapters = start(work, 'maxfail')
    try:
        run = fleet.run_playbook(directory, collection, adapters,
                                 dict(kvo_firmware=image, kvo_firmware_version=TARGET, kvo_max_fail_percentage=20),
                                 secret_env=adapters.environment_secret())
    finally:
        flash = adapters.stop()
    checks.expect('max fail: exit status', 2, run.status, run)
    checks.expect('max fail: rows', {
        'gw1': ('changed', False), 'gw2': ('ok', False), 'gw3': ('failed', True),
        'gw4': ('not reached', False), 'gw5': ('not reached', False), 'gw6': ('not reached', False),
    }, dict((h, (r[0], bool(r[1]))) for h, r in rows_of(run, 'result', 'failure').items()), run)
    checks.expect('max fail: the second batch is never written',
                  [EMPTY_FLASH] * 3, [flash['gw4'], flash['gw5'], flash['gw6']])
    checks.expect('max fail: gw1 written', True, (flash['gw1'] or '').endswith(WRITTEN_FLASH))
    return run.seconds


def two_runs(work, collection, image, checks):
    directory, adapters = start(work, 'runs')
    variables = dict(kvo_firmware=image, kvo_firmware_version=TARGET)
    secret = adapters.environment_secret()
    try:
        first = fleet.run_playbook(directory, collection, adapters, variables, options=['-v'], secret_env=secret)
        second = fleet.run_playbook(directory, collection, adapters, variables, options=['-v'], secret_env=secret)
    finally:
        flash = adapters.stop()

    checks.expect('first run: exit status (gw3 and gw4 fail)', 2, first.status, first)
    checks.expect('first run: rows', {
        'gw1': ('01.02.03.04', TARGET, 'changed'), 'gw2': (TARGET, TARGET, 'ok'),
        'gw3': ('01.02.03.04', None, 'failed'), 'gw4': ('generic', None, 'failed'),
        'gw5': ('01.02.03.04', TARGET, 'changed'), 'gw6': ('01.02.03.04', TARGET, 'changed'),
    }, rows_of(first, 'before', 'after', 'result'), first)
    failures = dict((h, r[0]) for h, r in rows_of(first, 'failure').items() if r[0])
    checks.expect('first run: failing hosts', ['gw3', 'gw4'], sorted(failures))
    checks.expect('first run: gw3 fails in the upgrade with the tool\'s reason', True,
                  failures.get('gw3', '').startswith('Upgrade the adapter: update of '), first)
    checks.expect('first run: gw4 fails in the pre-check with the tool\'s reason', True,
                  'runs generic firmware' in failures.get('gw4', '') and
                  failures.get('gw4', '').startswith('Judge the image against the adapter'), first)
    recap = first.recap()
    # The recap counts a failed task as failed only, also gw3's upgrade that wrote the image.
    checks.expect('first run: changed hosts', ['gw1', 'gw5', 'gw6'],
                  sorted(h for h, c in recap.items() if c.get('changed')), first)
    checks.expect('first run: one change a host', [1] * 3, [c['changed'] for c in recap.values() if c.get('changed')])
    checks.expect('first run: failed hosts', ['gw3', 'gw4'], sorted(h for h, c in recap.items() if c.get('failed')))
    for secret_value in adapters.secrets.values():
        checks.expect('first run: the secret is not shown', False, secret_value in first.out + first.err)

    checks.expect('second run: rows', {
        'gw1': (TARGET, TARGET, 'ok'), 'gw2': (TARGET, TARGET, 'ok'), 'gw5': (TARGET, TARGET, 'ok'),
        'gw6': (TARGET, TARGET, 'ok'),
    }, dict((h, r) for h, r in rows_of(second, 'before', 'after', 'result').items() if h not in ('gw3', 'gw4')), second)
    checks.expect('second run: changed=0 everywhere', dict((h, 0) for h in recap),
                  dict((h, c.get('changed')) for h, c in second.recap().items()), second)
    checks.expect('flash after both runs', {
        'gw1': True, 'gw2': False, 'gw4': False, 'gw5': True, 'gw6': True,
    }, dict((h, (flash[h] or '').endswith(WRITTEN_FLASH)) for h in ('gw1', 'gw2', 'gw4', 'gw5', 'gw6')))
    # The summary table as the console shows it, one line per host.
    fleet.log('\n'.join(line for line in first.out.splitlines() if line.startswith('        "')))
    return first.seconds, second.seconds


def uart(work, collection, checks):
    """adapter_uart on one adapter: check mode moves nothing, the first run moves it, the second finds it there."""
    directory = os.path.join(work, 'uart')
    os.mkdir(directory)
    adapters = fleet.Fleet(directory, [fleet.Host('gw1', [])])
    arguments = 'device=%s speed=460800' % adapters.devices['gw1']
    try:
        runs = [fleet.run_module(directory, collection, adapters, 'kvo.rcp.adapter_uart', arguments, options)
                for options in (['--check'], [], [])]
    finally:
        adapters.stop()
    for (status, states, output), expected, what in zip(runs, ['CHANGED', 'CHANGED', 'SUCCESS'],
                                                        ['check mode', 'first run', 'second run']):
        checks.expect('uart %s' % what, (0, {'gw1': expected}), (status, states)) or fleet.log(output[-3000:])


def main():
    work = fleet.temp_dir()
    checks = Checks()
    try:
        started = time.monotonic()
        collection = fleet.Collection(work)
        image = fleet.make_image(work, IMAGE_SIZE)
        seconds = check_mode(work, collection, image, checks)
        fleet.log('check mode: %.1f s' % seconds)
        seconds = max_fail(work, collection, image, checks)
        fleet.log('max fail percentage: %.1f s' % seconds)
        first, second = two_runs(work, collection, image, checks)
        fleet.log('first run: %.1f s, second run: %.1f s' % (first, second))
        uart(work, collection, checks)
        fleet.log('fleet test: %.1f s in all' % (time.monotonic() - started))
    finally:
        if checks.failures or os.environ.get('KVO_KEEP'):
            fleet.log('kept %s' % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if checks.failures:
        fleet.log('fleet test: %d failure(s)' % len(checks.failures))
        return 1
    fleet.log('fleet test: passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())

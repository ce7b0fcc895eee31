# -*- coding: utf-8 -*-
# Copyright: Kavora
"""How the modules read kvo_open_thread's JSON Lines: the result of each kind of run, versions,
the firmware plan, and the child's command line and environment (the bridge's secret)."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import signal
import stat
import sys

import pytest

from ansible_collections.kvo.rcp.plugins.module_utils import kvo_tool


def lines(*events):
    return ''.join(json.dumps(e) + '\n' for e in events)


def result(outcome, status, reason=None, **members):
    event = dict(event='result', command='update', outcome=outcome, status=status, reason=reason,
                 failure_records=[], bytes=0, duration=0.5, bytes_per_second=None)
    event.update(members)
    return event


PORT_REASON = 'Cannot open /dev/ttyUSB9: open: No such file or directory; kvo_open_thread ports lists the serial ports'

# (name, exit status, stdout, succeeded, failure message)
RESULT_CASES = [
    ('ok', 0, lines(dict(event='version', when='after', kind='application', version=16909061,
                         version_text='01.02.03.05'),
                    result('ok', 0, bytes=3000, bytes_per_second=9000.0)),
     True, None),
    ('not-updated', 255, lines(result('not-updated', 255, 'the adapter runs the same or an older version after the install')),
     False, 'not updated: the adapter runs the same or an older version after the install'),
    # The tool's status is 0 when the adapter does not come back; the module still fails.
    ('timeout', 0, lines(result('timeout', 0, 'the adapter did not answer within 30 s after the install')),
     False, 'the adapter did not come back after the install: the adapter did not answer within 30 s after the install'),
    ('interrupted', 143, lines(result('interrupted', 143, 'stopped by SIGTERM after 1536 of 3000 bytes')),
     False, 'interrupted (status 143): stopped by SIGTERM after 1536 of 3000 bytes'),
    ('usage', 2, lines(result('usage', 2, 'argument -b/--baudrate: invalid int value', command='')),
     False, 'kvo_open_thread refused its command line: argument -b/--baudrate: invalid int value'),
    ('port failure', 255, lines(result('failed', 255, PORT_REASON, failure_records=[
        dict(level='CRITICAL', message='Connect port fail'), dict(level='ERROR', message=PORT_REASON)])),
     False, PORT_REASON),
    ('no result event', 139, 'garbage\n', False,
     'kvo_open_thread ended with status 139 without its result event (Segmentation fault)'),
    # An exit status that disagrees with the result is no success.
    ('ok event, failing status', 255, lines(result('ok', 0)), False, 'no reason given'),
    ('failed without a reason', 255, lines(result('failed', 255)), False, 'no reason given'),
]


@pytest.mark.parametrize('name,status,stdout,succeeded,message', RESULT_CASES, ids=[c[0] for c in RESULT_CASES])
def test_result_of_a_run(name, status, stdout, succeeded, message):
    run = kvo_tool.ToolRun(status, kvo_tool.read_events(stdout), stderr='Segmentation fault\n')
    assert run.succeeded is succeeded
    assert run.failure() == message
    if not succeeded and run.result is not None:
        details = run.failure_details()
        assert (details['status'], details['outcome']) == (status, run.result['outcome'])


def test_failure_records_are_kept():
    run = kvo_tool.ToolRun(255, kvo_tool.read_events(RESULT_CASES[5][2]))
    assert run.failure_details()['failure_records'][-1] == dict(level='ERROR', message=PORT_REASON)


def test_a_stopped_run_says_so():
    run = kvo_tool.ToolRun(143, kvo_tool.read_events(lines(result('interrupted', 143, 'stopped by SIGTERM'))),
                           timed_out_after=5)
    assert run.failure() == 'stopped after its time-out of 5 s; interrupted (status 143): stopped by SIGTERM'


def test_read_events_keeps_objects_with_an_event_name_only():
    text = '\n'.join([
        '{"event":"step","step":"Openning port","state":"finished","result":"OK"}',
        'INFO a log line that went to the wrong stream',
        '[1, 2]',
        '{"no_event": true}',
        '{"event": 7}',
        '{"event":"info","generic":true,"spinel":"4.3","ncp":"OPENTHREAD/1.3"}',
        '{"event":"result",',  # cut short
        '{"event":"step","junk":"' + 'x' * kvo_tool.MAX_LINE_BYTES + '"}',
        '',
    ])
    assert [e['event'] for e in kvo_tool.read_events(text)] == ['step', 'info']


def test_the_last_result_counts_and_first_finds_by_members():
    run = kvo_tool.ToolRun(0, kvo_tool.read_events(lines(
        dict(event='version', when='before', kind='application', version=1),
        dict(event='version', when='after', kind='application', version=2),
        result('failed', 255, 'first'), result('ok', 0))))
    assert run.result['outcome'] == 'ok'
    assert run.first('version', when='after')['version'] == 2
    assert run.first('version', when='after', kind='bootloader') is None


@pytest.mark.parametrize('value,number', [
    ('01.02.03.04', 0x01020304), ('10.11.12.13', 0x0A0B0C0D), ('255.0.0.1', 0xFF000001),
    ('0x01020305', 0x01020305), ('0XFFFFFFFF', 0xFFFFFFFF), ('16909061', 16909061), (16909061, 16909061),
    (' 1.2.3.4 ', 0x01020304), ('0', 0),
])
def test_parse_version(value, number):
    assert kvo_tool.parse_version(value) == number


@pytest.mark.parametrize('value', ['1.2.3', '1.2.3.256', '0x100000000', '4294967296', -1, True, 'v1.2.3.4', '', '1.2.3.4.5'])
def test_parse_version_refuses(value):
    with pytest.raises(ValueError):
        kvo_tool.parse_version(value)


def test_version_text_is_the_tools():
    assert kvo_tool.version_text(0x01020304) == '01.02.03.04'
    assert kvo_tool.version_text(0x0A0B0CFF) == '10.11.12.255'
    assert kvo_tool.version_text(None) is None


@pytest.mark.parametrize('current,target,allow,plan', [
    (5, 5, False, 'none'), (5, 5, True, 'none'),
    (4, 5, False, 'upgrade'), (4, 5, True, 'upgrade'),
    (6, 5, False, 'refuse'), (6, 5, True, 'downgrade'),
    (None, 5, False, 'unknown'),
])
def test_plan_firmware(current, target, allow, plan):
    assert kvo_tool.plan_firmware(current, target, allow) == plan


@pytest.mark.parametrize('device,shown', [
    ('/dev/ttyUSB0', '/dev/ttyUSB0'),
    ('uuid:KVO0002@gw:8765', 'uuid:KVO0002@gw:8765'),
    ('uuid:KVO0002@gw:8765/s3cret-value_0123', 'uuid:KVO0002@gw:8765/***'),
    ('/dev/serial/by-id/usb-X@127.0.0.1:8765/abc/def', '/dev/serial/by-id/usb-X@127.0.0.1:8765/***'),
])
def test_hide_secret(device, shown):
    assert kvo_tool.hide_secret(device) == shown


# A stand-in for kvo_open_thread: writes its arguments and its KVO_BRIDGE_TOKEN to RECORD, then a
# result event; with "hang" among its arguments it waits for SIGTERM and reports the stop. SIGTERM
# reaches it only once its handler is in place: it starts with the signal blocked, as the test leaves
# it blocked for its child.
FAKE_TOOL = r'''#!{python}
import json, os, signal, sys
with open({record!r}, 'w') as f:
    json.dump(dict(argv=sys.argv[1:], token=os.environ.get('KVO_BRIDGE_TOKEN')), f)
def stopped(number, frame):
    print(json.dumps(dict(event='result', outcome='interrupted', status=143, reason='stopped by SIGTERM')), flush=True)
    sys.exit(143)
if 'hang' in sys.argv:
    signal.signal(signal.SIGTERM, stopped)
    print(json.dumps(dict(event='step', step='Writing data', state='begun')), flush=True)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM])
    while True:
        signal.pause()
print(json.dumps(dict(event='result', outcome='ok', status=0, reason=None)))
'''


@pytest.fixture
def fake_tool(tmp_path):
    record = str(tmp_path / 'record.json')
    path = tmp_path / 'kvo_open_thread'
    path.write_text(FAKE_TOOL.format(python=sys.executable, record=record))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)

    def recorded():
        with open(record) as f:
            return json.load(f)
    return str(path), recorded


def test_the_secret_goes_through_the_environment_only(fake_tool, monkeypatch):
    binary, recorded = fake_tool
    monkeypatch.delenv(kvo_tool.TOKEN_ENV, raising=False)
    run = kvo_tool.run_tool(binary, ['info', '-d', 'uuid:KVO0002@127.0.0.1:8765'], token='Sx9-secret.value_~0123')
    assert run.succeeded
    assert recorded() == dict(argv=['info', '-d', 'uuid:KVO0002@127.0.0.1:8765', '--json'],
                              token='Sx9-secret.value_~0123')
    assert kvo_tool.TOKEN_ENV not in os.environ


def test_without_a_secret_the_environment_is_inherited(fake_tool, monkeypatch):
    binary, recorded = fake_tool
    monkeypatch.setenv(kvo_tool.TOKEN_ENV, 'from-the-environment-0123')
    kvo_tool.run_tool(binary, ['info', '-d', '/dev/ttyUSB0'])
    assert recorded()['token'] == 'from-the-environment-0123'


def test_a_run_past_its_time_out_is_stopped_with_sigterm(fake_tool):
    binary, _ = fake_tool
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    try:
        run = kvo_tool.run_tool(binary, ['update', 'app.bin', 'hang'], timeout=1)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    assert run.status == 143
    assert run.failure() == 'stopped after its time-out of 1 s; interrupted (status 143): stopped by SIGTERM'

# -*- coding: utf-8 -*-
# Copyright: Kavora
"""adapter_firmware's decisions against a stand-in kvo_open_thread that answers each sub-command
with scripted events and records what it was asked: nothing is written when the adapter runs the
version, check mode only inspects, a downgrade needs allow_downgrade, the version comes from a
package's header, and the adapter must run the version afterwards."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import stat
import sys

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes
from ansible_collections.kvo.rcp.plugins.modules import adapter_firmware

FAKE_TOOL = r'''#!{python}
import json, sys
scenario = json.load(open({scenario!r}))
with open({calls!r}, 'a') as f:
    f.write(' '.join(sys.argv[1:]) + '\n')
answer = scenario[sys.argv[1]]
for event in answer['events']:
    print(json.dumps(event))
sys.exit(answer['status'])
'''


def info(app_version):
    return dict(status=0, events=[dict(event='info', generic=False, app_version=app_version,
                                       app_version_text='%d' % app_version),
                                  dict(event='result', status=0, outcome='ok', reason=None)])


def upgrade(before, after, outcome='ok', status=0, reason=None):
    return dict(status=status, events=[
        dict(event='version', when='before', kind='application', version=before),
        dict(event='version', when='after', kind='application', version=after),
        dict(event='result', status=status, outcome=outcome, reason=reason, bytes=3000, duration=1.5,
             bytes_per_second=2000.0, failure_records=[])])


def inspect(verdict='taken', reason=None, header_version=None):
    status = 0 if verdict == 'taken' else 255
    return dict(status=status, events=[
        dict(event='inspect', verdict=verdict, reason=reason, kind='package' if header_version else 'raw',
             header=dict(version=header_version) if header_version else None, placement=dict(fits=True)),
        dict(event='result', status=status, outcome='ok' if status == 0 else 'failed', reason=reason)])


@pytest.fixture
def run_module(tmp_path, monkeypatch, capsys):
    """run_module(scenario, check_mode=False, **args) -> (task result, the tool's command lines)."""
    def run(scenario, check_mode=False, **args):
        (tmp_path / 'scenario.json').write_text(json.dumps(scenario))
        calls = tmp_path / 'calls.txt'
        if calls.exists():
            calls.unlink()
        tool = tmp_path / 'kvo_open_thread'
        tool.write_text(FAKE_TOOL.format(python=sys.executable, scenario=str(tmp_path / 'scenario.json'),
                                         calls=str(calls)))
        tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
        module_args = dict(device='/dev/ttyUSB0', src='/fw/app.bin', binary=str(tool), _ansible_check_mode=check_mode)
        module_args.update(args)
        monkeypatch.setattr(basic, '_ANSIBLE_ARGS', to_bytes(json.dumps(dict(ANSIBLE_MODULE_ARGS=module_args))))
        with pytest.raises(SystemExit):
            adapter_firmware.main()
        result = json.loads(capsys.readouterr().out)
        return result, calls.read_text().splitlines() if calls.exists() else []
    return run


def test_already_there_writes_nothing(run_module):
    result, calls = run_module(dict(info=info(0x01020305)), version='01.02.03.05')
    assert (result['changed'], result.get('failed', False), result['action']) == (False, False, 'none')
    assert calls == ['info -d /dev/ttyUSB0 -b 115200 --json']


def test_upgrade_reports_before_after_bytes_and_rate(run_module):
    result, calls = run_module(dict(info=info(0x01020304), update=upgrade(0x01020304, 0x01020305)),
                               version='0x01020305')
    assert {k: result[k] for k in ('changed', 'before', 'after', 'bytes', 'duration', 'rate')} == dict(
        changed=True, before='01.02.03.04', after='01.02.03.05', bytes=3000, duration=1.5, rate=2000.0)
    assert calls[-1] == 'update /fw/app.bin -d /dev/ttyUSB0 -b 115200 --json'


def test_check_mode_inspects_only(run_module):
    result, calls = run_module(dict(info=info(0x01020304), inspect=inspect()), check_mode=True, version='01.02.03.05')
    assert (result['changed'], result['after'], result['inspect']['verdict']) == (True, '01.02.03.05', 'taken')
    assert [c.split()[0] for c in calls] == ['info', 'inspect']
    assert calls[1] == 'inspect /fw/app.bin --for update -d /dev/ttyUSB0 -b 115200 --json'


def test_check_mode_fails_with_the_reason_of_a_refused_file(run_module):
    reason = 'the image (300000 bytes) does not fit the window'
    result, calls = run_module(dict(info=info(0x01020304), inspect=inspect('refused', reason)), check_mode=True,
                               version='01.02.03.05')
    assert result['failed'] and result['msg'] == 'update would refuse /fw/app.bin: ' + reason
    assert result['status'] == 255


def test_downgrade_is_refused_without_allow_downgrade(run_module):
    result, calls = run_module(dict(info=info(0x01020306)), version='01.02.03.05')
    assert result['failed'] and result['msg'].startswith('refused: the adapter runs 01.02.03.06, newer than 01.02.03.05')
    assert len(calls) == 1


def test_allowed_downgrade_is_judged_by_the_version_afterwards(run_module):
    not_updated = 'the adapter runs the same or an older version after the install'
    scenario = dict(info=info(0x01020306),
                    update=upgrade(0x01020306, 0x01020305, 'not-updated', 255, not_updated))
    result, _ = run_module(scenario, version='01.02.03.05', allow_downgrade=True)
    assert (result.get('failed', False), result['changed'], result['after']) == (False, True, '01.02.03.05')
    # The adapter kept the newer version: a failure with the tool's reason.
    scenario['update'] = upgrade(0x01020306, 0x01020306, 'not-updated', 255, not_updated)
    result, _ = run_module(scenario, version='01.02.03.05', allow_downgrade=True)
    assert result['failed'] and result['msg'] == ('the adapter runs 01.02.03.06 after the install, not 01.02.03.05; '
                                                  'not updated: ' + not_updated)
    assert (result['status'], result['outcome']) == (255, 'not-updated')


def test_the_version_comes_from_the_package_header(run_module):
    result, calls = run_module(dict(info=info(0x01020305), inspect=inspect(header_version=0x01020305)),
                               src='/fw/app.pkkvo')
    assert (result['changed'], result['version']) == (False, '01.02.03.05')
    assert calls[0] == 'inspect /fw/app.pkkvo --for update --json'


def test_a_raw_image_needs_a_version(run_module):
    result, _ = run_module(dict(inspect=inspect()))
    assert result['failed'] and result['msg'].startswith('no version given, and none can be read from /fw/app.bin')


def test_the_adapter_must_run_the_version_afterwards(run_module):
    result, _ = run_module(dict(info=info(0x01020304), update=upgrade(0x01020304, 0x01020309)), version='01.02.03.05')
    assert result['failed'] and result['msg'] == 'the adapter runs 01.02.03.09 after the install, not 01.02.03.05'


def test_the_tools_failure_carries_its_reason_and_status(run_module):
    reason = 'the adapter did not answer within 30 s of the install request'
    result, _ = run_module(dict(info=info(0x01020304), update=upgrade(0x01020304, 0x01020304, 'timeout', 0, reason)),
                           version='01.02.03.05')
    assert result['failed'] and (result['status'], result['outcome'], result['reason']) == (0, 'timeout', reason)
    assert result['msg'] == 'update of /dev/ttyUSB0 failed: the adapter did not come back after the install: ' + reason

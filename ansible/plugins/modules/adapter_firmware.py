#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Kavora

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: adapter_firmware
short_description: Make a radio co-processor adapter run a given firmware version
description:
  - Reads the version the adapter runs of I(part). When it is I(version), nothing is written and
    the task is C(ok). Otherwise it writes I(src) with C(kvo_open_thread update), C(bootloader) or
    C(se), waits for the adapter to come back, and reports C(changed) with the versions before and
    after, the bytes written, the time and the rate.
  - The task fails when the adapter does not run I(version) afterwards, with the tool's reason and
    exit status; so does a run that was stopped (C(interrupted)), one after which the adapter did
    not come back (C(timeout)), and an adapter with generic firmware, which the tool cannot upgrade.
  - In check mode it runs C(kvo_open_thread inspect SRC --for COMMAND -d DEVICE), which reads the
    adapter's board information and writes nothing, and reports whether the part would be
    written, where, and whether the tool would take the file; a file it would refuse (another chip,
    too large for the adapter's image window, no image at all) fails the task with the reason.
version_added: 1.0.0
author:
  - Kavora kvo_open_thread maintainers (@kavora)
extends_documentation_fragment:
  - kvo.rcp.tool
options:
  part:
    description:
      - What the image replaces; the tool's C(update), C(bootloader) and C(se) commands write them.
    type: str
    choices: [application, bootloader, se]
    default: application
  src:
    description:
      - The image or package file on the managed host.
    type: path
    required: true
  version:
    description:
      - The version I(part) must run afterwards, as the tool shows it (C(01.02.03.05)), or as a
        number (C(0x01020305), C(16909061)).
      - When not given, it is read from the header of I(src), which must then be a package.
    type: str
  allow_downgrade:
    description:
      - Write I(src) also when the adapter runs a newer version than I(version). Without it that
        task fails and nothing is written.
      - The tool writes an older image as any other. Whether the adapter's bootloader installs it
        is up to its firmware. When it does, the adapter comes back running the older version and
        the tool ends with the outcome C(not-updated), since the version did not grow; the module
        judges such a run by the version the adapter runs afterwards, and the task succeeds exactly
        when that is I(version). An adapter that refuses it keeps running the newer version, and
        the task fails.
      - An older firmware may not understand settings that the newer one stored; try the
        downgrade on one adapter first.
    type: bool
    default: false
  timeout:
    description:
      - Seconds the upgrade may take, from the start of the tool to the adapter's return. The tool
        is then stopped with SIGTERM (it stops at the next chunk and never asks for an install of an
        incomplete image) and the task fails as interrupted.
      - C(0) sets no bound; the tool's own time-outs still end a run whose adapter stops answering.
    type: int
    default: 900
attributes:
  check_mode:
    support: full
    description: Runs C(kvo_open_thread inspect) against the adapter instead of writing.
'''

EXAMPLES = r'''
- name: Upgrade the application from a package (the version comes from its header)
  kvo.rcp.adapter_firmware:
    device: /dev/serial/by-id/usb-Kavora_Adapter_KVO0002-if00
    src: /var/lib/firmware/kvo-app-1.2.3.5.pkkvo

- name: Upgrade from a raw image, naming the version it brings
  kvo.rcp.adapter_firmware:
    device: uuid:KVO0002
    src: /var/lib/firmware/app.bin
    version: 01.02.03.05
  register: upgrade

- name: Same through another host's bridge, the secret from Ansible Vault
  kvo.rcp.adapter_firmware:
    device: uuid:KVO0002@gateway7:8765
    bridge_token: "{{ vault_bridge_token }}"
    src: /var/lib/firmware/app.bin
    version: 01.02.03.05

- name: What would happen (writes nothing)
  kvo.rcp.adapter_firmware:
    device: /dev/ttyUSB0
    src: /var/lib/firmware/app.bin
    version: 01.02.03.05
  check_mode: true
'''

RETURN = r'''
part:
  description: The part judged.
  returned: always
  type: str
  sample: application
version:
  description: The version the part must run, as the tool shows it.
  returned: always
  type: str
  sample: "01.02.03.05"
before:
  description: The version the adapter ran before, as the tool shows it; null for generic firmware.
  returned: when the adapter was read
  type: str
  sample: "01.02.03.04"
after:
  description: The version the adapter runs afterwards (in check mode, the one it would run).
  returned: when the adapter was read
  type: str
  sample: "01.02.03.05"
action:
  description: C(none) (already there), C(upgrade), C(downgrade).
  returned: success
  type: str
  sample: upgrade
bytes:
  description: Bytes of the image the adapter acknowledged.
  returned: when written
  type: int
  sample: 131072
duration:
  description: Seconds the tool ran.
  returned: when written
  type: float
  sample: 13.4
rate:
  description: The transfer's effective rate in bytes per second.
  returned: when written
  type: float
  sample: 10893.2
inspect:
  description: In check mode, the tool's C(inspect) event (verdict, reason, placement, chip match).
  returned: in check mode, when the part would be written
  type: dict
status:
  description: The tool's exit status (255 a failure, 2 a usage error, 128 + N stopped by signal N).
  returned: failure
  type: int
  sample: 255
outcome:
  description: The tool's outcome (C(failed), C(not-updated), C(timeout), C(usage), C(interrupted)).
  returned: failure
  type: str
  sample: failed
reason:
  description: The tool's reason.
  returned: failure
  type: str
failure_records:
  description: The ERROR and CRITICAL records of the failed run, as C({level, message}).
  returned: failure
  type: list
  elements: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvo.rcp.plugins.module_utils import kvo_tool


def target_version(module, part):
    """The version asked for, else the one in the package header of src."""
    if module.params['version'] is not None:
        try:
            return kvo_tool.parse_version(module.params['version'])
        except ValueError as e:
            module.fail_json(msg='version: %s' % e)
    tool = kvo_tool.run(module, ['inspect', module.params['src'], '--for', part.command])
    event = tool.first('inspect')
    header = (event or {}).get('header')
    if not header or not isinstance(header.get('version'), int):
        why = tool.failure() or (event or {}).get('reason') or 'it is no package with an image header'
        module.fail_json(msg='no version given, and none can be read from %s: %s' % (module.params['src'], why),
                         **tool.failure_details())
    return header['version']


def check(module, part, result):
    """Check mode: what the tool says of the file against this adapter; nothing is written."""
    params = module.params
    tool = kvo_tool.run(module, ['inspect', params['src'], '--for', part.command] + kvo_tool.device_args(params))
    event = tool.first('inspect')
    if event is not None:
        result['inspect'] = dict((k, v) for k, v in event.items() if k not in ('event', 'adapter'))
    if not tool.succeeded:
        kvo_tool.fail(module, tool, '%s would refuse %s' % (part.command, params['src']), **result)
    module.exit_json(changed=True, **result)


def write(module, part, target, result):
    params = module.params
    tool = kvo_tool.run(module, [part.command, params['src']] + kvo_tool.device_args(params),
                        timeout=params['timeout'] or None)
    after = tool.first('version', when='after', kind=part.version_kind)
    report = tool.result or {}
    result.update(after=kvo_tool.version_text(after['version']) if after else None, bytes=report.get('bytes'),
                  duration=report.get('duration'), rate=report.get('bytes_per_second'))
    downgraded = result['action'] == 'downgrade' and (report.get('outcome') == 'not-updated')
    if not tool.succeeded and not (downgraded and after is not None):
        kvo_tool.fail(module, tool, '%s of %s failed' % (part.command, kvo_tool.hide_secret(params['device'])),
                      changed=report.get('bytes', 0) > 0, **result)
    if after is None or after['version'] != target:
        why = '' if tool.succeeded else '; ' + tool.failure()
        result.update({} if tool.succeeded else tool.failure_details())
        module.fail_json(changed=True, msg='the adapter runs %s after the install, not %s%s'
                         % (result['after'], result['version'], why), **result)
    module.exit_json(changed=True, **result)


def argument_spec():
    spec = dict(kvo_tool.COMMON_ARGUMENT_SPEC)
    spec.update(
        part=dict(type='str', default='application', choices=sorted(kvo_tool.PARTS)),
        src=dict(type='path', required=True),
        version=dict(type='str'),
        allow_downgrade=dict(type='bool', default=False),
        timeout=dict(type='int', default=900),
    )
    return spec


def main():
    module = AnsibleModule(argument_spec=argument_spec(), supports_check_mode=True)
    part = kvo_tool.PARTS[module.params['part']]
    target = target_version(module, part)
    adapter = kvo_tool.read_adapter(module)
    current = adapter.get(part.info_member) if not adapter.get('generic') else None
    action = kvo_tool.plan_firmware(current, target, module.params['allow_downgrade'])
    result = dict(part=part.name, version=kvo_tool.version_text(target), before=kvo_tool.version_text(current),
                  after=kvo_tool.version_text(current), action=action)
    if action == 'none':
        module.exit_json(changed=False, **result)
    if action == 'refuse':
        module.fail_json(msg='refused: the adapter runs %s, newer than %s; set allow_downgrade to write the older '
                         'version' % (result['before'], result['version']), **result)
    if action == 'unknown':
        result['action'] = 'upgrade'  # the tool judges the adapter and says why it cannot be written
    if module.check_mode:
        result['after'] = result['version']
        check(module, part, result)
    write(module, part, target, result)


if __name__ == '__main__':
    main()

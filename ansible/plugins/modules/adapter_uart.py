#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Kavora

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: adapter_uart
short_description: Set a radio co-processor adapter's UART speed
description:
  - Reads the adapter at I(speed) first (C(kvo_open_thread info -b SPEED)). When it answers there,
    nothing is sent and the task is C(ok).
  - Otherwise it runs C(kvo_open_thread uart SPEED) at I(baudrate), the speed the adapter uses now;
    the tool checks that the adapter answers at the new speed, and the task is C(changed).
  - The tool refuses a speed the line cannot be set to before anything is sent, so the adapter is
    never told to move out of reach.
version_added: 1.0.0
author:
  - Kavora kvo_open_thread maintainers (@kavora)
extends_documentation_fragment:
  - kvo.rcp.tool
options:
  speed:
    description:
      - The UART speed in bit/s the adapter must use afterwards (9600 to 921600).
    type: int
    required: true
attributes:
  check_mode:
    support: full
    description: Reads the adapter at I(speed) and at I(baudrate), and sends no new speed.
'''

EXAMPLES = r'''
- name: Move the adapter to 460800 bit/s
  kvo.rcp.adapter_uart:
    device: /dev/serial/by-id/usb-Kavora_Adapter_KVO0002-if00
    baudrate: 115200
    speed: 460800
'''

RETURN = r'''
speed:
  description: The speed the adapter uses afterwards (in check mode, the one it would use).
  returned: success
  type: int
  sample: 460800
before:
  description: The speed the adapter answered at before, when it was not I(speed).
  returned: changed
  type: int
  sample: 115200
status:
  description: The tool's exit status.
  returned: failure
  type: int
reason:
  description: The tool's reason.
  returned: failure
  type: str
outcome:
  description: The tool's outcome.
  returned: failure
  type: str
failure_records:
  description: The ERROR and CRITICAL records of the failed run.
  returned: failure
  type: list
  elements: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvo.rcp.plugins.module_utils import kvo_tool


def answers_at(module, speed):
    params = dict(module.params, baudrate=speed)
    return kvo_tool.run(module, ['info'] + kvo_tool.device_args(params)).succeeded


def argument_spec():
    spec = dict(kvo_tool.COMMON_ARGUMENT_SPEC)
    spec.update(speed=dict(type='int', required=True))
    return spec


def main():
    module = AnsibleModule(argument_spec=argument_spec(), supports_check_mode=True)
    speed = module.params['speed']
    if answers_at(module, speed):
        module.exit_json(changed=False, speed=speed)
    before = module.params['baudrate']
    if module.check_mode:
        if speed == before or not answers_at(module, before):
            module.fail_json(msg='the adapter on %s answers neither at %d nor at %d bit/s'
                             % (kvo_tool.hide_secret(module.params['device']), speed, before))
        module.exit_json(changed=True, speed=speed, before=before)
    tool = kvo_tool.run(module, ['uart', str(speed)] + kvo_tool.device_args(module.params))
    if not tool.succeeded or tool.first('uart') is None:
        kvo_tool.fail(module, tool, 'uart %d on %s' % (speed, kvo_tool.hide_secret(module.params['device'])))
    module.exit_json(changed=True, speed=speed, before=before)


if __name__ == '__main__':
    main()

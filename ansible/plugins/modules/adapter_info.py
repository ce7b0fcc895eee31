#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Kavora

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: adapter_info
short_description: Read a radio co-processor adapter's versions and board information
description:
  - Runs C(kvo_open_thread info) on the managed host and returns the adapter's report as the fact
    C(kvo_adapter) and as C(adapter).
  - Reads only; never changes the adapter.
version_added: 1.0.0
author:
  - Kavora kvo_open_thread maintainers (@kavora)
extends_documentation_fragment:
  - kvo.rcp.tool
attributes:
  check_mode:
    support: full
    description: Runs in check mode as in a normal run, since it changes nothing.
'''

EXAMPLES = r'''
- name: Read the adapter
  kvo.rcp.adapter_info:
    device: /dev/serial/by-id/usb-Kavora_Adapter_KVO0002-if00

- name: Show its application version
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} runs {{ kvo_adapter.app_version_text }} on {{ kvo_adapter.chip_name }}"
  when: not kvo_adapter.generic

- name: Read an adapter of another host through its bridge
  kvo.rcp.adapter_info:
    device: uuid:KVO0002@gateway7:8765
    bridge_token: "{{ vault_bridge_token }}"
'''

RETURN = r'''
adapter:
  description:
    - The adapter's report as the tool's C(info) event gives it (docs/json.md of kvo_open_thread).
    - A generic co-processor without the vendor properties has only C(generic), C(spinel) and C(ncp).
  returned: always
  type: dict
  sample:
    generic: false
    spinel: "4.3"
    ncp: "KVO/1.2.3.4; EFR32"
    app_version: 16909060
    app_version_text: "01.02.03.04"
    bootloader_version: 33751043
    bootloader_version_text: "02.03.00.03"
    se_version: 0
    se_version_text: "00.00.00.00"
    chip_name: EFR32MG24
    family_name: EFR32MG2X
    image_min: 262144
    image_max: 524288
    page_size: 8192
    lock: 0
    lock_name: UNLOCKED
    chip_uuid: "0123456789abcdef"
ansible_facts:
  description: The same report as the fact C(kvo_adapter).
  returned: always
  type: dict
  contains:
    kvo_adapter:
      description: The adapter's report, as C(adapter).
      type: dict
      returned: always
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kvo.rcp.plugins.module_utils import kvo_tool


def argument_spec():
    return dict(kvo_tool.COMMON_ARGUMENT_SPEC)


def main():
    module = AnsibleModule(argument_spec=argument_spec(), supports_check_mode=True)
    adapter = kvo_tool.adapter_facts(kvo_tool.read_adapter(module))
    module.exit_json(changed=False, adapter=adapter, ansible_facts=dict(kvo_adapter=adapter))


if __name__ == '__main__':
    main()

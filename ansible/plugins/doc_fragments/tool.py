# -*- coding: utf-8 -*-
# Copyright: Kavora

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    """The options of every module of kvo.rcp: where the adapter is and how the tool reaches it."""

    DOCUMENTATION = r'''
options:
  device:
    description:
      - The adapter's serial device, by any name C(kvo_open_thread) takes.
      - A local path such as C(/dev/ttyUSB0); better a name that survives re-enumeration during an
        install, such as C(/dev/serial/by-id/usb-...) or C(uuid:SERIAL).
      - An adapter of another host behind C(kvo_serial_bridge) as C(DEVICE@HOST:PORT), e.g.
        C(uuid:0123ABCD@gateway:8765). Give the bridge's access secret with I(bridge_token), not in
        the name.
    type: str
    required: true
  baudrate:
    description:
      - The line speed in bit/s at which the tool talks to the adapter.
    type: int
    default: 115200
  binary:
    description:
      - The program C(kvo_open_thread) on the managed host, by name (looked up on the PATH) or path.
    type: path
    default: kvo_open_thread
  bridge_token:
    description:
      - The access secret of the bridge, for a device named C(DEVICE@HOST:PORT).
      - It reaches the tool only through its environment (C(KVO_BRIDGE_TOKEN)), never its command
        line, and is never shown in the task's arguments or results.
      - Without it the tool finds the secret itself, first found wins, in C(KVO_BRIDGE_TOKEN) of the
        module's environment, in the per-user file C(~/.config/kvo_open_thread/bridges), and for a
        bridge on the managed host itself in that bridge's token file when readable.
    type: str
notes:
  - The modules run C(kvo_open_thread ... --json) and read its events; the tool must be installed on
    the managed host (package C(kvo-open-thread)).
  - The user the task runs as must be allowed to open the device (group C(dialout) for a local line).
'''

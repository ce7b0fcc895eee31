# -*- coding: utf-8 -*-
# Copyright: Kavora
"""Runs kvo_open_thread with --json and reads its JSON Lines events (never its console text).

Every run ends with a ``result`` event (docs/json.md of kvo_open_thread): its ``status`` is the
exit status, ``outcome`` one of ok, not-updated, timeout, failed, usage, interrupted, and
``reason`` says why a run did not succeed. What the modules need from a run is read here; the
modules decide what to run and what to report.
"""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import re
import signal
import subprocess

from ansible.module_utils.basic import env_fallback

TOKEN_ENV = 'KVO_BRIDGE_TOKEN'

# The tool's output is read as untrusted input: events are read from at most this many bytes of a
# run (a long upgrade writes at most ten progress events a second, far below it), lines longer than
# MAX_LINE_BYTES are dropped, and so is anything that is not a JSON object with an event name.
MAX_OUTPUT_BYTES = 16 * 1024 * 1024
MAX_LINE_BYTES = 1024 * 1024
# After its time-out the tool gets SIGTERM, which ends an upgrade at the next chunk with the
# outcome "interrupted"; it is killed when it has not ended this many seconds later.
STOP_GRACE_SECONDS = 30

# The options every module takes, as kvo.rcp.tool documents them.
COMMON_ARGUMENT_SPEC = dict(
    device=dict(type='str', required=True),
    baudrate=dict(type='int', default=115200),
    binary=dict(type='path', default='kvo_open_thread'),
    bridge_token=dict(type='str', no_log=True, fallback=(env_fallback, [TOKEN_ENV])),
)


class Part(object):
    """What the adapter runs that a firmware image replaces."""

    def __init__(self, name, command, info_member, version_kind):
        self.name = name                  # the module's name for it
        self.command = command            # the tool's sub-command that writes it
        self.info_member = info_member    # the info event's member with its version number
        self.version_kind = version_kind  # the version event's kind


PARTS = dict((p.name, p) for p in (
    Part('application', 'update', 'app_version', 'application'),
    Part('bootloader', 'bootloader', 'bootloader_version', 'bootloader'),
    Part('se', 'se', 'se_version', 'secure-element'),
))


def parse_version(value):
    """A version as the adapter reports it, as a 32-bit number.

    Takes a number, its decimal or 0x-hexadecimal text, or the text the tool shows
    (01.02.03.04: four decimal bytes, most significant first). Raises ValueError otherwise.
    """
    if isinstance(value, bool):
        raise ValueError('a version is a number or text such as 01.02.03.04, not %r' % value)
    if isinstance(value, int):
        number = value
    else:
        text = str(value).strip()
        dotted = re.match(r'^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$', text)
        if dotted:
            parts = [int(p) for p in dotted.groups()]
            if any(p > 255 for p in parts):
                raise ValueError('each part of version %s must be 0 to 255' % text)
            return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]
        if re.match(r'^0[xX][0-9a-fA-F]{1,8}$', text):
            number = int(text, 16)
        elif re.match(r'^\d{1,10}$', text):
            number = int(text)
        else:
            raise ValueError('version %r is neither a number nor text such as 01.02.03.04' % text)
    if not 0 <= number <= 0xFFFFFFFF:
        raise ValueError('version %d does not fit 32 bits' % number)
    return number


def version_text(number):
    """The version as the tool shows it: 0x01020304 is 01.02.03.04."""
    if number is None:
        return None
    return '.'.join('%02d' % ((number >> shift) & 0xFF) for shift in (24, 16, 8, 0))


def read_events(text):
    """The JSON objects with an "event" member, one per line, in order; other lines are skipped."""
    events = []
    for line in text.splitlines():
        line = line.strip()
        if not line or len(line) > MAX_LINE_BYTES:
            continue
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict) and isinstance(event.get('event'), str):
            events.append(event)
    return events


class ToolRun(object):
    """One run of the tool: its exit status, its events and the end of its standard error."""

    def __init__(self, status, events, stderr='', timed_out_after=None):
        self.status = status
        self.events = events
        self.stderr = stderr
        self.timed_out_after = timed_out_after  # seconds, when the module stopped it

    @property
    def result(self):
        """The last result event, or None when the tool wrote none (it crashed, or is no kvo_open_thread)."""
        results = self.of('result')
        return results[-1] if results else None

    def of(self, name):
        return [e for e in self.events if e.get('event') == name]

    def first(self, name, **members):
        for event in self.of(name):
            if all(event.get(k) == v for k, v in members.items()):
                return event
        return None

    @property
    def succeeded(self):
        result = self.result
        return (result is not None and self.status == 0 and result.get('status') == 0
                and result.get('outcome') == 'ok')

    def failure(self):
        """Why the run did not succeed, for the task's msg: None when it succeeded."""
        if self.succeeded:
            return None
        result = self.result
        if result is None:
            tail = self.stderr.strip().splitlines()[-1:] or ['nothing on its standard error']
            return 'kvo_open_thread ended with status %s without its result event (%s)' % (self.status, tail[0])
        outcome = result.get('outcome')
        reason = result.get('reason') or 'no reason given'
        status = result.get('status')
        if outcome == 'timeout':
            text = 'the adapter did not come back after the install: %s' % reason
        elif outcome == 'interrupted':
            text = 'interrupted (status %s): %s' % (status, reason)
        elif outcome == 'usage':
            text = 'kvo_open_thread refused its command line: %s' % reason
        elif outcome == 'not-updated':
            text = 'not updated: %s' % reason
        else:
            text = reason
        if self.timed_out_after is not None:
            text = 'stopped after its time-out of %s s; %s' % (self.timed_out_after, text)
        return text

    def failure_details(self):
        """Members of the task's result that say how the tool ended."""
        result = self.result or {}
        return dict(status=self.status, outcome=result.get('outcome'), reason=result.get('reason'),
                    failure_records=result.get('failure_records') or [])


def run_tool(binary, args, token=None, timeout=None):
    """Runs BINARY ARGS --json and returns its ToolRun.

    The bridge's access secret reaches the tool only through its environment (KVO_BRIDGE_TOKEN),
    never its command line, which other users of the host can read. TIMEOUT (seconds, None: none)
    bounds the run: the tool is then stopped with SIGTERM, then killed.
    """
    env = dict(os.environ)
    if token:
        env[TOKEN_ENV] = token
    argv = [binary] + list(args) + ['--json']
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    timed_out_after = None
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out_after = timeout
        process.send_signal(signal.SIGTERM)
        try:
            out, err = process.communicate(timeout=STOP_GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
    out = out[:MAX_OUTPUT_BYTES].decode('utf-8', 'replace')
    err = err[-65536:].decode('utf-8', 'replace')
    return ToolRun(process.returncode, read_events(out), err, timed_out_after)


def hide_secret(device):
    """The device name without an access secret it carries (DEVICE@HOST:PORT/SECRET)."""
    return re.sub(r'(@[^@/]+)/.*$', r'\1/***', device)


def device_args(params):
    return ['-d', params['device'], '-b', str(params['baudrate'])]


def find_binary(module):
    binary = module.params['binary']
    if os.path.sep in binary:
        return binary
    return module.get_bin_path(binary, required=True)


def run(module, args, timeout=None):
    """run_tool with the module's binary and secret."""
    return run_tool(find_binary(module), args, module.params.get('bridge_token'), timeout)


def adapter_facts(info_event):
    """The info event as facts: every member but the event's name."""
    return dict((k, v) for k, v in info_event.items() if k != 'event')


def read_adapter(module):
    """The adapter's info event, or fails the task with the tool's reason."""
    tool = run(module, ['info'] + device_args(module.params))
    info = tool.first('info')
    if not tool.succeeded or info is None:
        fail(module, tool, 'cannot read the adapter on %s' % hide_secret(module.params['device']))
    return info


def fail(module, tool, what, **extra):
    details = tool.failure_details()
    details.update(extra)
    module.fail_json(msg='%s: %s' % (what, tool.failure() or 'no report of the adapter'), **details)


def plan_firmware(current, target, allow_downgrade):
    """What adapter_firmware does for a part that runs CURRENT (None: not known) when it must run TARGET.

    'none': already there; 'upgrade'; 'downgrade' (allowed); 'refuse': a downgrade not allowed;
    'unknown': the version is not known (generic firmware), so the tool judges the adapter itself.
    """
    if current is None:
        return 'unknown'
    if current == target:
        return 'none'
    if current < target:
        return 'upgrade'
    return 'downgrade' if allow_downgrade else 'refuse'

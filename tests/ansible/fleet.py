# -*- coding: utf-8 -*-
"""A fleet of emulated adapters on this machine for the kvo.rcp collection: one kvo_adapter_emu per
host, some behind a kvo_serial_bridge that requires a secret; an inventory of local hosts; runs of
ansible-playbook with the collection as it is built and installed.

Every wait has a deadline and waits on data (a process's first line, its end), never on a sleep.
"""

import json
import os
import re
import secrets
import select
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLAYBOOK = os.path.join(REPO, 'ansible', 'playbooks', 'rolling_upgrade.yml')
START_DEADLINE = 20  # seconds for a program to print its first line


def build_dir():
    return os.path.abspath(os.environ.get('KVO_BUILD', os.path.join(REPO, 'build')))


def program(name):
    sub = {'kvo_open_thread': 'src', 'kvo_adapter_emu': 'tools/adapter_emu', 'kvo_serial_bridge': 'tools/serial_bridge'}
    path = os.path.join(build_dir(), sub[name], name)
    if not os.access(path, os.X_OK):
        raise SystemExit('%s is not built (KVO_BUILD=%s)' % (path, build_dir()))
    return path


def first_line(process, what):
    """The process's first line of standard output, within START_DEADLINE seconds."""
    deadline = time.monotonic() + START_DEADLINE
    data = b''
    while b'\n' not in data:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([process.stdout], [], [], max(left, 0))
        if not ready:
            raise RuntimeError('%s printed no line within %d s' % (what, START_DEADLINE))
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            raise RuntimeError('%s ended before its first line (status %s)' % (what, process.wait()))
        data += chunk
    return data.split(b'\n', 1)[0].decode()


def end(process, what, deadline=20):
    """Waits for the process to end; kills it when it has not within DEADLINE seconds."""
    try:
        return process.wait(timeout=deadline)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise RuntimeError('%s did not end within %d s' % (what, deadline))


def make_secret():
    alphabet = string.ascii_letters + string.digits + '-._~'
    return ''.join(secrets.choice(alphabet) for _ in range(32))


class Adapter(object):
    """An emulated adapter reached by a link, as under /dev/serial/by-id/; stops when its stdin closes.

    Its flash is written to FLASH at every install and when it ends ("address=... length=N" and the bytes).
    """

    def __init__(self, directory, name, options):
        self.link = os.path.join(directory, 'usb-Kavora_Adapter_%s-if00' % name)
        self.flash = os.path.join(directory, '%s.flash' % name)
        self.process = subprocess.Popen(
            [program('kvo_adapter_emu'), '--link', self.link, '--flash-dump', self.flash] + options,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.device = first_line(self.process, 'the emulator of %s' % name)

    def stop(self):
        """Ends the emulator (a vanished one has ended already) and returns its flash dump's first line."""
        if self.process.poll() is None:
            self.process.stdin.close()
            end(self.process, 'the emulator')
        return flash_head(self.flash)


def flash_head(path):
    if not os.path.exists(path):
        return None
    with open(path, 'rb') as f:
        return f.readline().decode().strip()


class Bridge(object):
    """kvo_serial_bridge on 127.0.0.1 at a free port, requiring SECRET (its token file has mode 0600,
    its state directory is the test's)."""

    def __init__(self, directory, name, options, secret):
        token = os.path.join(directory, '%s.token' % name)
        fd = os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, 'w') as f:
            f.write(secret + '\n')
        # What the bridge makes (its TLS pair) stays in the test's directory.
        state = os.path.join(directory, '%s.state' % name)
        argv = [program('kvo_serial_bridge'), '--port', '0', '--token-file', token, '--state-dir', state] + options
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.host = first_line(self.process, 'the bridge of %s' % name)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            end(self.process, 'the bridge')


class Host(object):
    """An inventory host: its adapter, how it is named (local link, or through a bridge) and its variables."""

    def __init__(self, name, emulator_options, bridge=None, secret_in=None):
        self.name = name
        self.emulator_options = emulator_options
        self.bridge = bridge          # None, 'link' (the bridge serves the link) or 'uuid' (by serial number)
        # 'variable' (kvo_bridge_token), 'environment' (KVO_BRIDGE_TOKEN of ansible-playbook) or 'name'
        # (DEVICE@HOST:PORT/SECRET, which the tool has always taken)
        self.secret_in = secret_in


class Fleet(object):
    """The emulators and bridges of HOSTS in DIRECTORY, and an inventory of them."""

    def __init__(self, directory, hosts):
        self.directory = directory
        self.hosts = hosts
        self.adapters = {}
        self.bridges = {}
        self.devices = {}
        self.secrets = {}
        try:
            for index, host in enumerate(hosts):
                serial = 'KVO%04d' % (index + 1)
                adapter = Adapter(directory, serial, host.emulator_options)
                self.adapters[host.name] = adapter
                self.devices[host.name] = adapter.link
                if host.bridge:
                    self.secrets[host.name] = make_secret()
                    options = (['--device', adapter.link] if host.bridge == 'link' else
                               ['--no-system-ports', '--port-record',
                                '%s,0x10C4,0xEA60,%s,Emulated adapter' % (adapter.link, serial)])
                    bridge = Bridge(directory, host.name, options, self.secrets[host.name])
                    self.bridges[host.name] = bridge
                    name = adapter.link if host.bridge == 'link' else 'uuid:' + serial
                    self.devices[host.name] = '%s@%s' % (name, bridge.host)
                    if host.secret_in == 'name':
                        self.devices[host.name] += '/' + self.secrets[host.name]
        except Exception:
            self.stop()
            raise

    def stop(self):
        """Stops every program; returns each host's flash dump head."""
        for bridge in self.bridges.values():
            bridge.stop()
        return dict((name, adapter.stop()) for name, adapter in self.adapters.items())

    def inventory(self, path):
        lines = ['[fleet]']
        for host in self.hosts:
            line = '%s kvo_device=%s' % (host.name, self.devices[host.name])
            if host.secret_in == 'variable':
                line += ' kvo_bridge_token=%s' % self.secrets[host.name]
            lines.append(line)
        lines += ['', '[fleet:vars]', 'ansible_connection=local',
                  'ansible_python_interpreter=%s' % ansible_python()]
        with open(path, 'w') as f:
            f.write('\n'.join(lines) + '\n')

    def environment_secret(self):
        """The one secret the hosts that take it from the environment share (KVO_BRIDGE_TOKEN)."""
        values = set(self.secrets[h.name] for h in self.hosts if h.secret_in == 'environment')
        if len(values) > 1:
            raise ValueError('hosts that read KVO_BRIDGE_TOKEN need one bridge secret')
        return values.pop() if values else None


def ansible_python():
    """The interpreter of Debian's ansible-core (that of ansible-playbook)."""
    with open(shutil.which('ansible-playbook')) as f:
        return f.readline()[2:].strip().split()[0]


class Collection(object):
    """The collection built with ansible-galaxy and installed into DIRECTORY, as the package installs it."""

    def __init__(self, directory):
        self.path = os.path.join(directory, 'collections')
        built = os.path.join(directory, 'built')
        run_checked(['ansible-galaxy', 'collection', 'build', '--output-path', built, os.path.join(REPO, 'ansible')])
        tarball = [f for f in os.listdir(built) if f.endswith('.tar.gz')]
        run_checked(['ansible-galaxy', 'collection', 'install', '--offline', '-p', self.path,
                     os.path.join(built, tarball[0])])


def run_checked(argv, **kwargs):
    run = subprocess.run(argv, capture_output=True, text=True, check=False, **kwargs)
    if run.returncode != 0:
        raise RuntimeError('%s failed (%d): %s%s' % (' '.join(argv), run.returncode, run.stdout, run.stderr))
    return run


class PlaybookRun(object):
    def __init__(self, status, out, err, seconds, summary):
        self.status = status
        self.out = out
        self.err = err
        self.seconds = seconds
        self.summary = summary  # the summary rows by host, from the JSON file

    def recap(self):
        """PLAY RECAP counters by host: {'gw1': {'ok': 5, 'changed': 1, 'failed': 0, ...}}."""
        counts = {}
        text = self.out[self.out.rfind('PLAY RECAP'):]
        for match in re.finditer(r'^(\S+)\s+:\s+(.*)$', text, re.M):
            counts[match.group(1)] = dict((k, int(v)) for k, v in re.findall(r'(\w+)=(\d+)', match.group(2)))
        return counts


def run_playbook(directory, collection, fleet, extra_vars, options=(), secret_env=None, timeout=600, forks=3):
    """ansible-playbook of the rolling upgrade on FLEET; its summary is read from its JSON file."""
    inventory = os.path.join(directory, 'inventory.ini')
    fleet.inventory(inventory)
    summary = os.path.join(directory, 'summary.json')
    if os.path.exists(summary):
        os.unlink(summary)
    config = os.path.join(directory, 'ansible.cfg')
    with open(config, 'w') as f:
        f.write('[defaults]\nforks = %d\ncollections_path = %s\nhost_key_checking = False\n'
                'retry_files_enabled = False\nnocolor = True\n' % (forks, collection.path))
    env = dict(os.environ, ANSIBLE_CONFIG=config, ANSIBLE_NOCOLOR='1', ANSIBLE_FORCE_COLOR='0',
               PATH=os.path.join(build_dir(), 'src') + os.pathsep + os.environ.get('PATH', ''))
    env.pop(KVO_TOKEN, None)
    if secret_env:
        env[KVO_TOKEN] = secret_env
    variables = dict(kvo_summary_json=summary, kvo_summary_file=os.path.join(directory, 'summary.txt'))
    variables.update(extra_vars)
    argv = ['ansible-playbook', '-i', inventory, PLAYBOOK, '-e', json.dumps(variables)] + list(options)
    start = time.monotonic()
    run = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=directory, timeout=timeout, check=False)
    seconds = time.monotonic() - start
    rows = None
    if os.path.exists(summary):
        with open(summary) as f:
            rows = dict((row['host'], row) for row in json.load(f))
    return PlaybookRun(run.returncode, run.stdout, run.stderr, seconds, rows)


KVO_TOKEN = 'KVO_BRIDGE_TOKEN'


def run_module(directory, collection, fleet, module, arguments, options=()):
    """An ad-hoc run of MODULE on every host of FLEET; returns (status, {host: 'CHANGED'|'SUCCESS'|'FAILED!'}, output)."""
    inventory = os.path.join(directory, 'inventory.ini')
    fleet.inventory(inventory)
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=collection.path, ANSIBLE_NOCOLOR='1',
               PATH=os.path.join(build_dir(), 'src') + os.pathsep + os.environ.get('PATH', ''))
    argv = ['ansible', 'fleet', '-i', inventory, '-o', '-m', module, '-a', arguments] + list(options)
    run = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=directory, timeout=300, check=False)
    states = dict(re.findall(r'^(\S+) \| (CHANGED|SUCCESS|FAILED!)', run.stdout, re.M))
    return run.returncode, states, run.stdout + run.stderr


def make_image(directory, size=3000):
    """A raw application image of SIZE bytes."""
    path = os.path.join(directory, 'app.bin')
    with open(path, 'wb') as f:
        f.write(bytes((i * 7 + 3) & 0xFF for i in range(size)))
    return path


def temp_dir():
    return tempfile.mkdtemp(prefix='kvo-fleet-')


def log(text):
    print(text, flush=True)
    sys.stdout.flush()

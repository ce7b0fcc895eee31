#!/usr/bin/env python3
# -*- coding: utf-8 -*-
"""How the rolling upgrade of kvo.rcp scales with the fleet: for 3, 6 and 12 emulated adapters on
this machine, all needing the upgrade, the playbook's wall time against the slowest single
upgrade (the tool's own duration, from the summary), with the hosts in one batch and FORKS at once.

    python3 bench/ansible_fleet.py [--hosts 3,6,12] [--forks 6] [--image-bytes 131072] [--restart-ms 300] [--no-wire-time]

The emulators take each frame's time on a real line at 115200 bit/s (--wire-time), so that an upgrade
takes as long as on an adapter (131072 bytes: about 13 s) and the playbook's own overhead shows
against it; --no-wire-time answers at once.

KVO_BUILD names the build (default build/). Each size starts its own fleet.
"""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'tests', 'ansible'))
import fleet  # noqa: E402


def measure(work, collection, image, hosts, forks, restart_ms, wire_time):
    directory = os.path.join(work, 'hosts%d' % hosts)
    os.mkdir(directory)
    emulator_options = ['--sdk-version', '0x01020304', '--restart-ms', str(restart_ms)] + (['--wire-time'] if wire_time else [])
    adapters = fleet.Fleet(directory, [fleet.Host('gw%02d' % (i + 1), emulator_options) for i in range(hosts)])
    try:
        run = fleet.run_playbook(directory, collection, adapters,
                                 dict(kvo_firmware=image, kvo_firmware_version='01.02.03.05', kvo_batch=hosts),
                                 forks=forks)
    finally:
        adapters.stop()
    rows = (run.summary or {}).values()
    changed = sum(1 for row in rows if row['result'] == 'changed')
    if run.status != 0 or changed != hosts:
        raise SystemExit('%d hosts: ansible-playbook ended with %d, %d changed\n%s'
                         % (hosts, run.status, changed, run.out[-4000:]))
    durations = [row['seconds'] for row in rows]
    return run.seconds, max(durations), sum(durations)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--hosts', default='3,6,12')
    parser.add_argument('--forks', type=int, default=6)
    parser.add_argument('--image-bytes', type=int, default=131072)
    parser.add_argument('--no-wire-time', dest='wire_time', action='store_false')
    parser.add_argument('--restart-ms', type=int, default=300)
    args = parser.parse_args()
    work = fleet.temp_dir()
    try:
        collection = fleet.Collection(work)
        image = fleet.make_image(work, args.image_bytes)
        fleet.log('image %d bytes, %s, forks %d, one batch, %d cores' % (
            args.image_bytes, 'line time of 115200 bit/s' if args.wire_time else 'no line time', args.forks, os.cpu_count()))
        fleet.log('%5s  %8s  %16s  %13s  %6s' % ('hosts', 'wall s', 'slowest upgrade s', 'sum of upgrades', 'wall/slowest'))
        for hosts in [int(n) for n in args.hosts.split(',')]:
            wall, slowest, total = measure(work, collection, image, hosts, args.forks, args.restart_ms, args.wire_time)
            fleet.log('%5d  %8.1f  %16.1f  %13.1f  %6.1f' % (hosts, wall, slowest, total, wall / slowest))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()

# -*- coding: utf-8 -*-
# Copyright: Kavora
"""The rolling upgrade's summary: rows from the hosts' facts, and the table as the console shows it."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible_collections.kvo.rcp.plugins.filter.summary import summary_rows, summary_table

HOSTVARS = {
    'gw1': dict(kvo_row=dict(host='gw1', before='01.02.03.04', after='01.02.03.05', result='changed',
                             seconds='3.14159', failure='')),
    'gw2': dict(kvo_row=dict(host='gw2', before='01.02.03.05', after='01.02.03.05', result='ok', seconds='',
                             failure='')),
    'gateway-three': dict(kvo_row=dict(host='gateway-three', before='generic', after='', result='failed', seconds='',
                                       failure='Read the adapter: the adapter runs generic firmware')),
    'gw4': dict(),
}


def test_rows_read_the_facts_and_mark_hosts_not_reached():
    rows = summary_rows(['gw1', 'gw2', 'gateway-three', 'gw4'], HOSTVARS)
    assert rows[0] == dict(host='gw1', before='01.02.03.04', after='01.02.03.05', result='changed', seconds=3.14159,
                           failure=None)
    assert rows[2]['after'] is None
    assert rows[3] == dict(host='gw4', before=None, after=None, result='not reached', seconds=None, failure=None)


def test_table():
    assert summary_table(summary_rows(['gw1', 'gw2', 'gateway-three', 'gw4'], HOSTVARS)) == (
        'HOST           BEFORE       AFTER        RESULT       SECONDS  FAILURE\n'
        'gw1            01.02.03.04  01.02.03.05  changed      3.1      -\n'
        'gw2            01.02.03.05  01.02.03.05  ok           -        -\n'
        'gateway-three  generic      -            failed       -        Read the adapter: the adapter runs generic firmware\n'
        'gw4            -            -            not reached  -        -\n'
        '4 hosts: changed 1, failed 1, not reached 1, ok 1\n')

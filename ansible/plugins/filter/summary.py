# -*- coding: utf-8 -*-
# Copyright: Kavora
"""Filters of the rolling upgrade's summary.

summary_rows(hosts, hostvars): the kvo_row fact of each host, in order; a host without one (its batch
did not start) gets the result "not reached". summary_table(rows): those rows as a text table.
"""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

COLUMNS = (('host', 'HOST'), ('before', 'BEFORE'), ('after', 'AFTER'), ('result', 'RESULT'), ('seconds', 'SECONDS'),
           ('failure', 'FAILURE'))


def summary_rows(hosts, hostvars):
    rows = []
    for host in hosts:
        row = hostvars[host].get('kvo_row') if host in hostvars else None
        if not row:
            row = dict(host=host, result='not reached')
        # A fact set from a template that gave None holds the empty text.
        rows.append(dict((key, None if row.get(key) == '' else row.get(key)) for key, _ in COLUMNS))
        if isinstance(rows[-1]['seconds'], str):
            rows[-1]['seconds'] = float(rows[-1]['seconds'])
    return rows


def cell(value):
    if value in (None, ''):
        return '-'
    if isinstance(value, float):
        return '%.1f' % value
    return str(value)


def summary_table(rows):
    """A text table, one line per host, columns as wide as their widest cell; '-' for nothing."""
    cells = [[title for _, title in COLUMNS]]
    for row in rows:
        cells.append([cell(row.get(key)) for key, _ in COLUMNS])
    widths = [max(len(line[i]) for line in cells) for i in range(len(COLUMNS) - 1)]
    lines = ['  '.join([line[i].ljust(widths[i]) for i in range(len(widths))] + [line[-1]]).rstrip()
             for line in cells]
    counts = {}
    for row in rows:
        counts[row.get('result')] = counts.get(row.get('result'), 0) + 1
    lines.append('%d hosts: %s' % (len(rows), ', '.join('%s %d' % (k, counts[k]) for k in sorted(counts))))
    return '\n'.join(lines) + '\n'


class FilterModule(object):
    def filters(self):
        return dict(summary_rows=summary_rows, summary_table=summary_table)

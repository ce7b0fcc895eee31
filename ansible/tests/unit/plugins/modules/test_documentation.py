# -*- coding: utf-8 -*-
# Copyright: Kavora
"""Each module's documentation says what its argument spec takes: the same options, types,
defaults, choices and required flags, and the secret marked no_log; EXAMPLES and RETURN are YAML."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import pytest
import yaml

from ansible_collections.kvo.rcp.plugins.doc_fragments.tool import ModuleDocFragment
from ansible_collections.kvo.rcp.plugins.modules import adapter_firmware, adapter_info, adapter_uart

MODULES = [adapter_info, adapter_firmware, adapter_uart]


def documented_options(module):
    doc = yaml.safe_load(module.DOCUMENTATION)
    options = dict(doc.get('options') or {})
    assert doc['extends_documentation_fragment'] == ['kvo.rcp.tool']
    options.update(yaml.safe_load(ModuleDocFragment.DOCUMENTATION)['options'])
    return options


@pytest.mark.parametrize('module', MODULES, ids=[m.__name__.rsplit('.', 1)[-1] for m in MODULES])
def test_documentation_matches_the_argument_spec(module):
    spec = module.argument_spec()
    documented = documented_options(module)
    assert sorted(documented) == sorted(spec)
    for name, option in spec.items():
        doc = documented[name]
        assert (doc.get('type'), doc.get('default'), doc.get('choices'), bool(doc.get('required'))) == \
            (option.get('type'), option.get('default'), option.get('choices'), bool(option.get('required'))), name
    assert spec['bridge_token']['no_log'] is True
    assert spec['bridge_token']['fallback'][1] == ['KVO_BRIDGE_TOKEN']


@pytest.mark.parametrize('module', MODULES, ids=[m.__name__.rsplit('.', 1)[-1] for m in MODULES])
def test_examples_and_return_are_yaml(module):
    assert isinstance(yaml.safe_load(module.EXAMPLES), list)
    assert isinstance(yaml.safe_load(module.RETURN), dict)
    assert yaml.safe_load(module.DOCUMENTATION)['module'] == module.__name__.rsplit('.', 1)[-1]

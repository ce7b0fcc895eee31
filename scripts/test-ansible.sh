#!/usr/bin/env bash
# Tests the Ansible collection kvo.rcp (ansible/) with Debian's ansible-core, offline:
#  - ansible-test sanity: the tests that need nothing from PyPI (the others install pinned
#    requirements into virtual environments, which needs the network); in their place the same
#    checks with Debian's tools: ansible-doc of every module, yamllint with ansible-test's
#    configuration, pycodestyle with ansible-test's settings;
#  - the unit tests (pytest): the reading of the tool's JSON Lines, the summary, the documentation
#    against the argument specs;
#  - the fleet test: the rolling-upgrade playbook against six emulated adapters (tests/ansible).
# Run as root on Debian 12 after a build (default build/; the first argument names another).
#   bash scripts/test-ansible.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# ansible-test makes a virtual environment per sanity test (python3-venv).
bash scripts/install-packages.sh ansible-core python3-venv python3-pytest yamllint python3-pycodestyle shellcheck

# Debian's ansible-core runs on the system's Python, whatever python3 comes first on the PATH.
python=$(sed -n '1s/^#! *\([^ ]*\).*/\1/p' "$(command -v ansible-playbook)")
ansible_test=$(dirname "$("$python" -c 'import ansible_test; print(ansible_test.__file__)')")
py_version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# ansible-test works on a collection at ansible_collections/NAMESPACE/NAME.
collection=$tmp/ansible_collections/kvo/rcp
mkdir -p "$(dirname "$collection")"
cp -r ansible "$collection"
rm -rf "$collection/tests/output"

offline_tests=(action-plugin-docs compile empty-init future-import-boilerplate ignores line-endings
  metaclass-boilerplate no-assert no-basestring no-dict-iteritems no-dict-iterkeys no-dict-itervalues
  no-get-exception no-illegal-filenames no-main-display no-smart-quotes no-unicode-literals
  replace-urlopen shebang shellcheck symlinks use-argspec-type-path use-compat-six)
(cd "$collection" && ansible-test sanity --color no --python "$py_version" "${offline_tests[@]/#/--test=}")

for module in "$collection"/plugins/modules/*.py; do
  name=kvo.rcp.$(basename "$module" .py)
  doc=$(ANSIBLE_COLLECTIONS_PATH=$tmp ansible-doc "$name")
  for section in OPTIONS EXAMPLES "RETURN VALUES"; do
    grep -q "^$section" <<<"$doc" || { echo "ansible-doc $name: no $section" >&2; exit 1; }
  done
done
echo "ansible-doc: every module documented"
yamllint -s -c "$ansible_test/_util/controller/sanity/yamllint/config/default.yml" \
  "$collection/galaxy.yml" "$collection/meta" "$collection/playbooks" "$collection/tests/config.yml"
"$python" -m pycodestyle --max-line-length 160 \
  --ignore "$(paste -sd, "$ansible_test/_util/controller/sanity/pep8/current-ignore.txt")" \
  "$collection/plugins" "$collection/tests" tests/ansible bench/ansible_fleet.py
echo "yamllint, pycodestyle: clean"

(cd "$tmp" && PYTHONPATH=$tmp "$python" -m pytest -q -p no:cacheprovider "$collection/tests/unit")

KVO_BUILD=$build "$python" tests/ansible/fleet_test.py

"""Builds, from the Python packages the system already has, the virtual
environments that `ansible-test sanity` would otherwise fill from PyPI.

ansible-test keeps one environment for each sanity test under
~/.ansible/test/venv/, at a path that hashes the pip commands of the test,
and installs nothing into one that carries its marker file. Each environment
made here sees the system's site packages (Debian's pylint, yamllint,
pycodestyle, voluptuous, Jinja2, PyYAML) and carries that marker.
Arguments: the Python version (X.Y) and the interpreter.
"""

import json
import os
import subprocess
import sys

from ansible_test._internal.host_configs import NativePythonConfig
from ansible_test._internal.python_requirements import PipInstall, collect_requirements
from ansible_test._internal.commands.sanity import hash_pip_commands

# Every environment that create_sanity_virtualenv names, by its label.
SANITY_ENVIRONMENTS = [
    ("ansible-doc", False), ("changelog", False), ("import", False), ("import.module", True),
    ("import.plugin", True), ("integration-aliases", False), ("mypy", False), ("pep8", False),
    ("pylint", False), ("runtime-metadata", False), ("validate-modules", False), ("yamllint", False),
]


def main():
    version, interpreter = sys.argv[1], sys.argv[2]
    python = NativePythonConfig(version=version, path=interpreter)
    root = os.path.expanduser("~/.ansible/test/venv")
    for name, minimize in SANITY_ENVIRONMENTS:
        commands = collect_requirements(python=python, controller=True, virtualenv=False, command=None,
                                        ansible=False, cryptography=False, coverage=False, minimize=minimize,
                                        sanity=name)
        if not commands:
            # ansible-test makes an environment without requirements itself, offline.
            continue
        path = os.path.join(root, "sanity." + name, version, hash_pip_commands(commands))
        if os.path.exists(os.path.join(path, "marker.txt")):
            continue
        subprocess.run([interpreter, "-m", "venv", "--system-site-packages", "--without-pip", path], check=True)
        with open(os.path.join(path, "meta.install.json"), "w", encoding="utf-8") as meta:
            json.dump([command.serialize() for command in commands], meta, indent=4)
        wants_yaml = any(isinstance(command, PipInstall) and command.has_package("pyyaml") for command in commands)
        with open(os.path.join(path, "meta.yaml.json"), "w", encoding="utf-8") as meta:
            json.dump(has_libyaml(path) if wants_yaml else None, meta)
        open(os.path.join(path, "marker.txt"), "w").close()
        print("sanity environment for %s on Python %s: %s" % (name, version, path))


def has_libyaml(path):
    probe = "import yaml; print(hasattr(yaml, 'CSafeLoader'))"
    found = subprocess.run([os.path.join(path, "bin", "python"), "-c", probe],
                           check=True, capture_output=True, text=True)
    return found.stdout.strip() == "True"


if __name__ == "__main__":
    main()

#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: the mevo authors
# MIT License (see LICENSE in the mevo repository)

from __future__ import annotations

DOCUMENTATION = r"""
module: mevo_config
short_description: Store settings in /etc/mevo/mevo.conf with mevo
description:
  - Stores key=value settings in the configuration file of the mevo service,
    C(/etc/mevo/mevo.conf), by running C(mevo config) on the host, which keeps
    comments, blank lines, invalid lines and the order of the lines, adds new
    keys at the end, and saves atomically under its lock.
  - The file is read first, with the rules mevo applies to its lines (Unicode
    white space trimmed, C(#) comments, the first C(=) splitting key from
    value). When every key already has the wanted value in every line that
    sets it, mevo is not run at all and the file is not touched.
  - Every save by mevo normalises the lines and adds one line feed at the
    end, which is why mevo is run only when a value is missing.
version_added: "1.0.0"
author:
  - the mevo authors
options:
  settings:
    description:
      - The settings to store, key to value, in the order they are given.
        Keys and values are trimmed of white space, as mevo trims them.
      - A key must not be empty nor contain C(=); neither may contain a line
        feed. Such a setting fails the task before anything runs.
    type: dict
    required: true
  mevo:
    description:
      - The path of the mevo binary. By default it is looked up on the
        PATH of the host.
    type: path
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
notes:
  - The location of the file is fixed in mevo; it cannot be chosen.
"""

EXAMPLES = r"""
- name: Configure the mevo service
  mevo.mevo.mevo_config:
    settings:
      type: v2board
      server_type: v2ray

- name: Use a mevo that is not on the PATH
  mevo.mevo.mevo_config:
    mevo: /opt/mevo/bin/mevo
    settings:
      node_id: "42"
"""

RETURN = r"""
settings:
  description: The settings as mevo stores them, trimmed.
  returned: always
  type: dict
  sample: {"type": "v2board", "server_type": "v2ray"}
invalid_lines:
  description: Lines of the file that are neither blank, comment nor setting; mevo keeps them.
  returned: always
  type: list
  elements: str
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_bytes, to_text

CONFIG_PATH = "/etc/mevo/mevo.conf"

# Unicode White_Space: the ASCII bytes, and the UTF-8 forms of U+0085,
# U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
_ASCII_SPACE = frozenset(b" \t\n\v\f\r")
_MULTI_BYTE_SPACE = tuple(
    chr(code).encode("utf-8")
    for code in [0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
)


def trim(text):
    """Removes Unicode white space from both ends of a byte string, as mevo
    does: bytes that are not valid UTF-8 are never white space."""
    start, end = 0, len(text)
    while start < end:
        if text[start] in _ASCII_SPACE:
            start += 1
            continue
        space = next((s for s in _MULTI_BYTE_SPACE if text.startswith(s, start, end)), None)
        if space is None:
            break
        start += len(space)
    while end > start:
        if text[end - 1] in _ASCII_SPACE:
            end -= 1
            continue
        space = next((s for s in _MULTI_BYTE_SPACE if text.endswith(s, start, end)), None)
        if space is None:
            break
        end -= len(space)
    return text[start:end]


def parse_kv(argument):
    """The key and value mevo takes from one key=value argument, or raises
    ValueError with the reason it would skip the argument."""
    trimmed = trim(argument)
    if b"=" not in trimmed:
        raise ValueError("no = in %r" % to_text(trimmed))
    key, value = trimmed.split(b"=", 1)
    key, value = trim(key), trim(value)
    if not key:
        raise ValueError("the key is empty")
    if b"\n" in key or b"\n" in value:
        raise ValueError("a line feed would split the setting in two")
    return key, value


def wanted_settings(settings):
    """The settings as mevo would store them, in order, as bytes."""
    wanted = {}
    for key, value in settings.items():
        key_bytes = to_bytes(key, errors="surrogate_or_strict")
        value_bytes = to_bytes(value if value is not None else "", errors="surrogate_or_strict")
        if b"=" in key_bytes:
            raise ValueError("key %r: a key with = would be stored as another key" % key)
        try:
            parsed_key, parsed_value = parse_kv(key_bytes + b"=" + value_bytes)
        except ValueError as error:
            raise ValueError("key %r: %s" % (key, error))
        wanted[parsed_key] = parsed_value
    return wanted


def _setting(trimmed_line):
    """Key and value of a trimmed line, or None for a blank, comment or invalid line."""
    if not trimmed_line or trimmed_line.startswith(b"#") or b"=" not in trimmed_line:
        return None
    key, value = trimmed_line.split(b"=", 1)
    return trim(key), trim(value)


def is_settled(text, wanted):
    """Whether every wanted key is set, with its wanted value in every line
    that sets it."""
    found = set()
    for line in text.split(b"\n"):
        setting = _setting(trim(line))
        if setting is None or setting[0] not in wanted:
            continue
        if setting[1] != wanted[setting[0]]:
            return False
        found.add(setting[0])
    return found == set(wanted)


def rewrite(text, wanted):
    """The text mevo writes for the updates, and the invalid lines it reports."""
    out, seen, invalid = [], set(), []
    for line in text.split(b"\n"):
        trimmed = trim(line)
        setting = _setting(trimmed)
        if setting is None:
            if trimmed and not trimmed.startswith(b"#"):
                invalid.append(trimmed)
            out.append(trimmed)
            continue
        key, value = setting
        if key in wanted:
            value = wanted[key]
            seen.add(key)
        out.append(key + b"=" + value)
    out.append(b"")
    out.extend(key + b"=" + value for key, value in wanted.items() if key not in seen)
    return b"\n".join(out), invalid


def read_current(path):
    """The file's bytes, or None when there is no file."""
    try:
        with open(path, "rb") as current:
            return current.read()
    except FileNotFoundError:
        return None


def mevo_failure(stdout):
    """The line in which mevo said why it failed."""
    lines = [line for line in stdout.splitlines() if line.strip()]
    for line in reversed(lines):
        if line.startswith(("读取配置文件失败:", "保存配置文件失败:")):
            return line
    return lines[-1] if lines else "mevo failed without a message"


def main():
    module = AnsibleModule(
        argument_spec=dict(
            settings=dict(type="dict", required=True),
            mevo=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    try:
        wanted = wanted_settings(module.params["settings"])
    except ValueError as error:
        module.fail_json(msg="mevo would not store this setting: %s" % error)
    if not wanted:
        module.fail_json(msg="settings is empty: mevo config without settings only shows the file")

    try:
        current = read_current(CONFIG_PATH)
    except OSError as error:
        current = None
        if module.check_mode:
            module.fail_json(msg="cannot read %s: %s" % (CONFIG_PATH, error.strerror))
    result = dict(
        changed=False,
        settings={to_text(key): to_text(value) for key, value in wanted.items()},
        invalid_lines=[],
    )
    text = current if current is not None else b""
    after, invalid = rewrite(text, wanted)
    result["invalid_lines"] = [to_text(line, errors="surrogate_or_replace") for line in invalid]
    if current is not None and is_settled(current, wanted):
        module.exit_json(**result)

    result["changed"] = True
    diff = dict(
        before_header=CONFIG_PATH,
        after_header=CONFIG_PATH,
        before=to_text(text, errors="surrogate_or_replace"),
        after=to_text(after, errors="surrogate_or_replace"),
    )
    if module._diff:
        result["diff"] = diff
    if module.check_mode:
        module.exit_json(**result)

    mevo = module.params["mevo"] or module.get_bin_path("mevo", required=True)
    arguments = [to_text(key + b"=" + value, errors="surrogate_or_strict") for key, value in wanted.items()]
    rc, stdout, stderr = module.run_command([mevo, "config"] + arguments)
    if rc != 0:
        module.fail_json(msg=mevo_failure(stdout), rc=rc, stdout=stdout, stderr=stderr, **result)
    written = read_current(CONFIG_PATH)
    if written != after:
        module.warn("mevo wrote other text than expected; the diff shows what it wrote")
        if module._diff:
            result["diff"]["after"] = to_text(written or b"", errors="surrogate_or_replace")
    module.exit_json(**result)


if __name__ == "__main__":
    main()

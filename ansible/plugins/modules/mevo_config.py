#!/usr/bin/python
# -*- coding: utf-8 -*-

# Copyright: (c) 2026, the mevo authors
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
# SPDX-License-Identifier: MIT

from __future__ import absolute_import, division, print_function
__metaclass__ = type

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
  - the mevo authors (!UNKNOWN)
requirements:
  - mevo on the host, on the C(PATH) or at the path given in I(mevo).
  - Python 2.7, or 3.5 or later, on the host.
options:
  settings:
    description:
      - The settings to store, key to value. Keys and values are trimmed of
        white space, as mevo trims them.
      - A value must be a string or an integer; an integer is stored as YAML
        read it (C(0755) is octal in YAML 1.1, so it is stored as C(493)).
        A boolean, a float, null, a list or a mapping fails the task before
        anything runs, since its text would not be the one written in the
        task (C(yes) would be stored as C(True), C(1.10) as C(1.1)); quote
        such a value to store it as written.
      - A key must not be empty, contain C(=) nor begin with C(#) (mevo would
        append a comment line on every run, never reading it back as a
        setting); neither key nor value may contain a line feed or a NUL
        byte. Such a setting fails the task before anything runs.
      - On Python 3.6 and later, new keys are added in the order given; on
        older Pythons the order of new keys is not kept.
    type: dict
    required: true
  mevo:
    description:
      - The path of the mevo binary. By default it is looked up on the
        C(PATH) of the host, in check mode too.
    type: path
  backup:
    description:
      - Before mevo changes the file, keep a copy of it beside it, with a
        time stamp in its name, returned as C(backup_file).
    type: bool
    default: false
extends_documentation_fragment:
  - ansible.builtin.files
attributes:
  check_mode:
    support: full
    description: Reports what would change, the file's text and its attributes, without running mevo.
  diff_mode:
    support: full
    description: Shows the file's text before and after, as mevo writes it, and the attributes that change.
  platform:
    support: full
    platforms: posix
    description: Runs on the POSIX hosts that mevo runs on.
notes:
  - mevo creates the file with C(0777) less the umask (C(0755) under the
    usual umask) and keeps the permissions it finds on later saves; I(mode),
    I(owner), I(group) and the other file options are applied after the
    save, so a new file has mevo's mode until then.
  - I(unsafe_writes) has no effect, since mevo writes the file, always in its
    own way.
  - The module can only do what C(mevo config) does, and some things would
    need a change to mevo first. It cannot remove a key, since mevo only sets
    keys. It cannot keep the original spacing of the file, since every save
    by mevo trims every line and writes C(key=value) without spaces. It
    cannot manage another file than C(/etc/mevo/mevo.conf), since that path
    is fixed in mevo.
"""

EXAMPLES = r"""
- name: Configure the mevo service
  mevo.mevo.mevo_config:
    settings:
      type: v2board
      server_type: v2ray

- name: Keep the node's secret from other users, with a copy of the old file
  mevo.mevo.mevo_config:
    settings:
      node_id: 42
      api_key: "{{ vault_mevo_api_key }}"
      # Quoted, or YAML would make it the boolean true.
      tls: "yes"
    mode: "0600"
    owner: root
    group: root
    backup: true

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
changed_keys:
  description: The keys the file already set, with another value in at least one of its lines.
  returned: always
  type: list
  elements: str
  sample: ["type"]
added_keys:
  description: The keys the file did not set, which mevo adds at its end.
  returned: always
  type: list
  elements: str
  sample: ["server_type"]
invalid_lines:
  description: Lines of the file that are neither blank, comment nor setting; mevo keeps them.
  returned: always
  type: list
  elements: str
  sample: ["bad line"]
backup_file:
  description: The copy of the file made before mevo changed it.
  returned: when I(backup) is true and mevo changed a file that existed
  type: str
  sample: /etc/mevo/mevo.conf.2408.2026-12-21@16:20:31~
diff:
  description:
    - What changes, in diff mode; first the file's text before and after,
      when it changes, then the file's attributes, when they change.
  returned: in diff mode, when something changes
  type: list
  elements: dict
  sample:
    - {"before_header": "/etc/mevo/mevo.conf", "after_header": "/etc/mevo/mevo.conf",
       "before": "type=old\n", "after": "type=v2board\n\n\nserver_type=v2ray"}
    - {"before": {"mode": "0755", "path": "/etc/mevo/mevo.conf"},
       "after": {"mode": "0600", "path": "/etc/mevo/mevo.conf"}}
msg:
  description: Why the task failed; for a failed save, the line in which mevo said why.
  returned: on failure
  type: str
  sample: "保存配置文件失败: open /etc/mevo/mevo.conf: read-only file system"
rc:
  description: The exit status of mevo (1 when the file could not be read, 3 when the save failed).
  returned: when mevo ran and failed
  type: int
  sample: 3
stdout:
  description: Everything mevo printed; it prints nothing on standard error.
  returned: when mevo ran and failed
  type: str
  sample: "type=v2board\n保存配置文件失败: open /etc/mevo/mevo.conf: read-only file system\n"
"""

import errno
import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_bytes, to_native, to_text
from ansible.module_utils.six import integer_types, string_types, text_type

CONFIG_PATH = "/etc/mevo/mevo.conf"

READ_FAILED = u"读取配置文件失败:"
SAVE_FAILED = u"保存配置文件失败:"
# The one failed save after which the file holds the new text: mevo had
# replaced it, or handed the new text to the kernel, when the flush failed.
SAVE_FAILED_AFTER_REPLACING = SAVE_FAILED + u" fsync "

# Unicode White_Space: the ASCII bytes, and the UTF-8 forms of the others.
_ASCII_SPACE = frozenset(b" \t\n\v\f\r")
_MULTI_BYTE_SPACE = tuple(
    character.encode("utf-8")
    for character in u"\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
                     u"\u2028\u2029\u202f\u205f\u3000"
)

# What YAML makes of an unquoted value that mevo could not store as written.
_NOT_TEXT = [(bool, "a boolean"), (float, "a float"), (type(None), "null"), (list, "a list"), (dict, "a mapping")]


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
    ValueError with the reason it would skip the argument or store what it
    never reads back."""
    trimmed = trim(argument)
    if b"=" not in trimmed:
        raise ValueError("no = in '%s'" % to_native(trimmed))
    key, value = trimmed.split(b"=", 1)
    key, value = trim(key), trim(value)
    if not key:
        raise ValueError("the key is empty")
    if key.startswith(b"#"):
        raise ValueError("a key that begins with # makes a comment line, never read back as a setting")
    if b"\n" in key or b"\n" in value:
        raise ValueError("a line feed would split the setting in two")
    if b"\0" in key or b"\0" in value:
        raise ValueError("a NUL byte cannot be passed to mevo")
    return key, value


def value_text(value):
    """The text of a value given as a string or an integer, or raises
    ValueError for any other type."""
    if isinstance(value, string_types):
        return value
    if isinstance(value, integer_types) and not isinstance(value, bool):
        return text_type(value)
    kind = next((name for python_type, name in _NOT_TEXT if isinstance(value, python_type)),
                value.__class__.__name__)
    raise ValueError("the value is %s, not a string; quote it in the task to store it as written" % kind)


def wanted_settings(settings):
    """The settings as mevo would store them, in order, as bytes; raises
    ValueError naming every setting mevo could not store as given."""
    wanted, problems = {}, []
    for key, value in settings.items():
        try:
            key_bytes = to_bytes(key, errors="surrogate_or_strict")
            if b"=" in key_bytes:
                raise ValueError("a key with = would be stored as another key")
            value_bytes = to_bytes(value_text(value), errors="surrogate_or_strict")
            parsed_key, parsed_value = parse_kv(key_bytes + b"=" + value_bytes)
        except ValueError as error:
            problems.append("key '%s': %s" % (to_native(key), error))
            continue
        wanted[parsed_key] = parsed_value
    if problems:
        raise ValueError("; ".join(problems))
    return wanted


def _setting(trimmed_line):
    """Key and value of a trimmed line, or None for a blank, comment or invalid line."""
    if not trimmed_line or trimmed_line.startswith(b"#") or b"=" not in trimmed_line:
        return None
    key, value = trimmed_line.split(b"=", 1)
    return trim(key), trim(value)


def current_values(text):
    """Every value that the lines of the text set, key to list of values."""
    values = {}
    for line in text.split(b"\n"):
        setting = _setting(trim(line))
        if setting is not None:
            values.setdefault(setting[0], []).append(setting[1])
    return values


def key_changes(text, wanted):
    """The wanted keys whose lines mevo would change, and those it would add,
    in the order of wanted; both empty when the text is settled."""
    values = current_values(text) if text is not None else {}
    changed = [key for key, value in wanted.items() if key in values and set(values[key]) != {value}]
    added = [key for key in wanted if key not in values]
    return changed, added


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
    except (IOError, OSError) as error:
        if error.errno == errno.ENOENT:
            return None
        raise


def mevo_failure(stdout):
    """The line in which mevo said why it failed."""
    lines = [line for line in stdout.splitlines() if line.strip()]
    for line in reversed(lines):
        if line.startswith((READ_FAILED, SAVE_FAILED)):
            return line
    return lines[-1] if lines else u"mevo failed without a message"


def failure_changed(rc, message, before):
    """Whether the file holds new text after mevo failed."""
    if rc == 1:
        return False
    if rc == 3:
        return message.startswith(SAVE_FAILED_AFTER_REPLACING)
    # Ended by a signal, mevo said nothing of the file: look at it.
    try:
        return read_current(CONFIG_PATH) != before
    except (IOError, OSError):
        return True


def find_mevo(module):
    path = module.params["mevo"]
    if path is None:
        return module.get_bin_path("mevo", required=True)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        module.fail_json(msg="mevo is not an executable file at %s" % path)
    return path


def as_text(data):
    return to_text(data, errors="surrogate_or_replace")


def main():
    module = AnsibleModule(
        argument_spec=dict(
            settings=dict(type="dict", required=True),
            mevo=dict(type="path"),
            backup=dict(type="bool", default=False),
        ),
        add_file_common_args=True,
        supports_check_mode=True,
    )
    try:
        wanted = wanted_settings(module.params["settings"])
    except ValueError as error:
        module.fail_json(msg="mevo would not store these settings: %s" % error)
    if not wanted:
        module.fail_json(msg="settings is empty: mevo config without settings only shows the file")

    try:
        current = read_current(CONFIG_PATH)
    except (IOError, OSError) as error:
        # mevo reads the file too, and gives its own message for the failure.
        current = None
        if module.check_mode:
            module.fail_json(msg="cannot read %s: %s" % (CONFIG_PATH, to_native(error.strerror)))
    changed_keys, added_keys = key_changes(current, wanted)
    text = current if current is not None else b""
    after, invalid = rewrite(text, wanted)
    result = dict(
        changed=False,
        settings=dict((as_text(key), as_text(value)) for key, value in wanted.items()),
        changed_keys=[as_text(key) for key in changed_keys],
        added_keys=[as_text(key) for key in added_keys],
        invalid_lines=[as_text(line) for line in invalid],
    )
    diffs = []
    if current is None or changed_keys or added_keys:
        result["changed"] = True
        text_diff = dict(before_header=CONFIG_PATH, after_header=CONFIG_PATH,
                         before=as_text(text), after=as_text(after))
        diffs.append(text_diff)
        mevo = find_mevo(module)
        if not module.check_mode:
            if module.params["backup"] and os.path.isfile(CONFIG_PATH):
                result["backup_file"] = module.backup_local(CONFIG_PATH)
            arguments = [key + b"=" + value for key, value in wanted.items()]
            rc, stdout, dummy = module.run_command([to_bytes(mevo), b"config"] + arguments)
            # Python 2 gives the bytes, mevo's messages are UTF-8.
            stdout = as_text(stdout)
            if rc != 0:
                message = mevo_failure(stdout)
                result["changed"] = failure_changed(rc, message, current)
                module.fail_json(msg=message, rc=rc, stdout=stdout, **result)
            written = read_current(CONFIG_PATH)
            if written != after:
                module.warn("mevo wrote other text than expected; the diff shows what it wrote")
                text_diff["after"] = as_text(written or b"")

    if os.path.lexists(CONFIG_PATH):
        attributes_diff = {}
        file_arguments = module.load_file_common_arguments(module.params, path=CONFIG_PATH)
        result["changed"] = module.set_fs_attributes_if_different(file_arguments, result["changed"],
                                                                  diff=attributes_diff)
        if attributes_diff.get("before") != attributes_diff.get("after"):
            diffs.append(attributes_diff)
    if module._diff and diffs:
        result["diff"] = diffs
    module.exit_json(**result)


if __name__ == "__main__":
    main()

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
  - The file is read by mevo's own rule for the path, one name at a time
    from directory descriptors - a symbolic link is followed only when it
    belongs to root or to the user running the module, and a file with a
    second name (a hard link) is taken only from a directory no other user
    may write, unless it is that directory owner's own - so that a link
    another user planted never shows the module a file mevo would not read.
    Such a file fails the task as mevo fails, with C(permission denied),
    and nothing of it is returned, shown or diffed.
version_added: "1.0.0"
author:
  - mevo developers (@mevo)
requirements:
  - mevo on the host, on the C(PATH) or at the path given in I(mevo).
  - Python 3.6 or later on the host (the platform Python of EL 8 among
    them), with ansible-core 2.14 to 2.16; ansible-core 2.17 needs 3.7 or
    later on the host and 2.18 needs 3.8 or later.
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
      - New keys are added in the order given.
    type: dict
    required: true
  secret_keys:
    description:
      - The keys of I(settings) whose values are secret. Their values, the
        ones given and the ones the file holds now, are masked as
        C(********) wherever Ansible shows the task - with C(-v), in
        C(--diff), in the C(stdout) and C(msg) of a failure, in the host's
        log of the invocation - as the values of C(no_log) options are.
      - Unlike the task keyword C(no_log), which hides the whole result, this
        keeps the other settings, the keys and the diff readable. Every
        occurrence of a secret's text is masked, so a short secret (C(1))
        masks much else too.
      - A key not in I(settings) fails the task before anything runs.
    type: list
    elements: str
    default: []
  mevo:
    description:
      - The path of the mevo binary. By default it is looked up on the
        C(PATH) of the host, in check mode too.
    type: path
  backup:
    description:
      - Before mevo changes the file, keep a copy of it beside it, with a
        time stamp and a random part in its name, returned as
        C(backup_file). The copy is created only at a name where nothing
        is, never through a link, with the file's mode, owner and time
        stamps.
      - A directory that another user may write (one that is not root's or
        the user's running the module, or that its group or others may
        write) gets no backup, since that user could read or replace the
        copy; the task fails before anything changes, saying so.
    type: bool
    default: false
  mode:
    description:
      - The permissions the file must have, as for M(ansible.builtin.file),
        octal (quote it, C("0600")) or symbolic (C(u=rw,g=r,o=)).
      - When mevo creates the file, it runs under a umask that gives the
        new file no more than this mode, so that it is never wider, not
        even for a moment; C(/etc/mevo/) is created first, as mevo would
        create it, so that it keeps its usual mode. The exact mode is set
        afterwards.
    type: raw
  owner:
    description:
      - The user that must own the file, a name or a uid.
    type: str
  group:
    description:
      - The group that must own the file, a name or a gid.
    type: str
  seuser:
    description:
      - The user part of the file's SELinux context, as for
        M(ansible.builtin.file); C(_default) takes it from the policy's
        context for C(/etc/mevo/mevo.conf).
      - Set with C(setxattr) on the descriptor of the file mevo saved. On a
        host where SELinux is disabled, the SELinux options are ignored, as
        the file modules ignore them; where it is enabled but Ansible's
        SELinux helpers cannot load C(libselinux), the task fails saying so.
    type: str
  serole:
    description:
      - The role part of the file's SELinux context, as for I(seuser).
    type: str
  setype:
    description:
      - The type part of the file's SELinux context, as for I(seuser).
    type: str
  selevel:
    description:
      - The level part of the file's SELinux context, as for I(seuser); used
        only where the policy is MLS.
    type: str
  attributes:
    description:
      - The file's C(chattr) flags, as for M(ansible.builtin.file) and in
        C(lsattr)'s letters; C(+A) adds flags, C(-A) removes them and C(A) or
        C(=A) makes them the only ones that can be changed, the flags only
        the kernel sets (C(e), C(E), C(h), C(I), C(N)) staying as they are.
      - Read and set with C(FS_IOC_GETFLAGS) and C(FS_IOC_SETFLAGS) on the
        descriptor of the file mevo saved, after I(owner), I(group) and
        I(mode). A file system without these flags fails the task.
    type: str
    aliases: [attr]
  unsafe_writes:
    description:
      - Taken so that tasks written for the file modules run unchanged, and
        without effect - mevo always saves through a new file renamed over
        the old one.
    type: bool
    default: false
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
    usual umask) and keeps the permissions it finds on later saves. I(mode),
    I(owner) and I(group) are applied after the save (a mode that takes
    rights away first, so that a new owner or group never gets them for a
    moment), through a descriptor
    of the file that was read or saved, reached by mevo's rule for the path;
    a link or another file put at the name meanwhile is never changed.
  - The SELinux options and I(attributes) are applied as I(mode) is, through
    that descriptor and never by name, as Ansible's file modules would apply
    them, by name, which another user could have pointed elsewhere. mevo
    keeps the SELinux label, extended attributes and C(chattr) flags of the
    file it replaces.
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
    secret_keys: [api_key]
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
  sample: /etc/mevo/mevo.conf.2026-12-21@16:20:31.5f0c3e9a1b7d2c48~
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

import binascii
import errno
import fcntl
import grp
import os
import platform
import pwd
import stat
import struct
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_bytes, to_native, to_text
from ansible.module_utils.six import integer_types, string_types, text_type

CONFIG_PATH = "/etc/mevo/mevo.conf"
# As many links as mevo follows on the way to the file.
MAX_LINKS = 40
# Names taken meanwhile, each a fresh random one: more means an attacker.
BACKUP_ATTEMPTS = 10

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
    # A quoted template whose result is of another type keeps that type:
    # only a filter makes it text.
    how = "quote it in the task, or end its template with | string"
    if isinstance(value, bool):
        how = 'quote it in the task ("yes"), or end its template with | lower (true) or | string (True)'
    raise ValueError("the value is %s, not a string; to store it as text, %s" % (kind, how))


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


class FileError(Exception):
    """A failed step on the file, worded as mevo words it:
    "open /etc/mevo/mevo.conf: permission denied"."""

    def __init__(self, operation, errnum, reason=None, path=CONFIG_PATH):
        Exception.__init__(self, operation, errnum)
        self.operation, self.errno, self.path = operation, errnum, path
        reason = reason or os.strerror(errnum)
        self.reason = reason[:1].lower() + reason[1:]

    def __str__(self):
        return "%s %s: %s" % (self.operation, self.path, self.reason)


def _fuse_owners():
    """The user each FUSE mount is treated as owned by, by its device: the
    mount's user_id, where that is another user than root or this one."""
    owners = {}
    try:
        with open("/proc/self/mountinfo", "rb") as mounts:
            lines = mounts.read().decode("utf-8", "replace").splitlines()
    except (IOError, OSError):
        return owners
    for line in lines:
        mount, separator, rest = line.partition(" - ")
        fields, options = mount.split(" "), rest.split(" ")
        if not separator or len(fields) < 3 or len(options) < 3 or not options[0].startswith("fuse"):
            continue
        major, minor = fields[2].split(":")
        for option in options[2].split(","):
            if option.startswith("user_id=") and int(option[8:]) not in (0, os.geteuid()):
                owners[os.makedev(int(major), int(minor))] = int(option[8:])
    return owners


def _hardlinks_protected():
    try:
        with open("/proc/sys/fs/protected_hardlinks", "rb") as setting:
            return setting.read().strip() == b"1"
    except (IOError, OSError):
        return False


class Rule(object):
    """mevo's rule for what it follows and takes on the way to the file."""

    def __init__(self):
        self.fuse_owners = _fuse_owners()
        self.hardlinks_protected = _hardlinks_protected()

    def owner(self, status):
        return self.fuse_owners.get(status.st_dev, status.st_uid)

    def is_ours(self, status):
        return self.owner(status) in (0, os.geteuid())

    def others_may_write(self, directory_status):
        return bool(directory_status.st_mode & 0o22) or not self.is_ours(directory_status)

    def trusted_name(self, directory, status):
        """A second name of a file (or one that may once have had one, where
        the kernel lets anyone link anyone's file) can be made by whoever
        may write the directory: it is taken only from a directory no other
        user may write, or where it is the directory owner's own."""
        if stat.S_ISDIR(status.st_mode):
            return True
        holder = _fstat(directory)
        owned_by_holder = self.owner(status) == self.owner(holder)
        if not self.hardlinks_protected:
            # A name that once had a twin keeps that file after the twin is
            # gone: only the directory owner's own file is safe there, and
            # none in a directory anyone else may write.
            if holder.st_mode & 0o22 or not (self.is_ours(holder) or owned_by_holder):
                return False
        if status.st_nlink <= 1:
            return True
        return not holder.st_mode & 0o22 and (self.is_ours(holder) or owned_by_holder)


class Walked(object):
    """Where a walk ended: the directory (a path-only descriptor and its
    path, with its final "/"), the name there, and what is there (a
    path-only descriptor and its status), or None where the name is free."""

    def __init__(self, directory, directory_path, name, found, status):
        self.directory, self.directory_path, self.name = directory, directory_path, name
        self.found, self.status = found, status


def _components(path):
    return [component for component in path.split("/") if component]


def _open_path(directory, name):
    flags = os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_DIRECTORY if name == ".." else 0)
    try:
        return os.open(name, flags, dir_fd=directory)
    except OSError as error:
        raise FileError("open", error.errno)


def _fstat(descriptor):
    try:
        return os.fstat(descriptor)
    except OSError as error:
        raise FileError("stat", error.errno)


def _readlink(link):
    try:
        return os.readlink("", dir_fd=link)
    except OSError as error:
        raise FileError("readlink", error.errno)


def _root():
    return _open_path(None, "/")


def walk(path, rule):
    """Walks path one name at a time from directory descriptors, as mevo
    does, so that what is checked is what is followed: a link is followed
    only when it belongs to root or to this user, a name is taken only as
    Rule.trusted_name allows; anything else fails with "permission
    denied". Only a free last name means that nothing is there."""
    try:
        return _walk(path, rule)
    except FileError as error:
        error.path = path
        raise


def _walk(path, rule):
    directory, where, left, links = _root(), [], _components(path), 0
    while True:
        if not left or (len(left) == 1 and left[0] in (".", "..")):
            raise FileError("open", errno.EISDIR)
        name = left.pop(0)
        if name == ".":
            continue
        try:
            found = _open_path(directory, name)
        except FileError as error:
            if error.errno == errno.ENOENT and not left:
                return Walked(directory, "/" + "".join(part + "/" for part in where), name, None, None)
            raise
        status = _fstat(found)
        if not rule.trusted_name(directory, status):
            raise FileError("open", errno.EACCES)
        if stat.S_ISLNK(status.st_mode):
            links += 1
            if not rule.is_ours(status):
                raise FileError("open", errno.EACCES)
            if links > MAX_LINKS:
                raise FileError("open", errno.ELOOP)
            target = _readlink(found)
            os.close(found)
            if target.startswith("/"):
                os.close(directory)
                directory, where = _root(), []
            left = _components(target) + left
        elif not left:
            return Walked(directory, "/" + "".join(part + "/" for part in where), name, found, status)
        elif not stat.S_ISDIR(status.st_mode):
            raise FileError("open", errno.ENOTDIR)
        else:
            os.close(directory)
            directory, where = found, (where[:-1] if name == ".." else where + [name])


class ConfigFile(object):
    """The file as mevo would read it, opened: the walk's end, a descriptor
    of the very file it checked, and its text."""

    def __init__(self, walked, descriptor, text):
        self.walked, self.descriptor, self.text = walked, descriptor, text
        self.status = _fstat(descriptor)


def _read_all(descriptor):
    chunks = []
    while True:
        try:
            chunk = os.read(descriptor, 1 << 16)
        except OSError as error:
            raise FileError("read", error.errno)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def read_config(rule):
    """The file, by mevo's rule, or None when there is none; a FIFO,
    socket or device is refused unopened."""
    walked = walk(CONFIG_PATH, rule)
    if walked.found is None:
        return None
    if not (stat.S_ISREG(walked.status.st_mode) or stat.S_ISDIR(walked.status.st_mode)):
        raise FileError("read", 0, "not a regular file")
    try:
        descriptor = os.open(walked.name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_NOFOLLOW | os.O_CLOEXEC,
                             dir_fd=walked.directory)
    except OSError as error:
        raise FileError("open", error.errno)
    opened = _fstat(descriptor)
    if (opened.st_dev, opened.st_ino) != (walked.status.st_dev, walked.status.st_ino):
        raise FileError("open", 0, "replaced by another file while it was opened")
    return ConfigFile(walked, descriptor, _read_all(descriptor))


def read_text(rule):
    """The file's text, or None when there is none."""
    config = read_config(rule)
    return config.text if config is not None else None


def mevo_failure(stdout):
    """The line in which mevo said why it failed."""
    lines = [line for line in stdout.splitlines() if line.strip()]
    for line in reversed(lines):
        if line.startswith((READ_FAILED, SAVE_FAILED)):
            return line
    return lines[-1] if lines else u"mevo failed without a message"


def failure_changed(rc, message, before, rule):
    """Whether the file holds new text after mevo failed."""
    if rc == 1:
        return False
    if rc == 3:
        return message.startswith(SAVE_FAILED_AFTER_REPLACING)
    # Ended by a signal, mevo said nothing of the file: look at it.
    try:
        return read_text(rule) != before
    except (FileError, OSError):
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


class MevoModule(AnsibleModule):
    def _log_invocation(self):
        # The invocation goes to the host's log before main() could name the
        # secret values.
        self.no_log_values.update(secret_values(self.params, None))
        AnsibleModule._log_invocation(self)


def secret_values(params, current_text):
    """The texts to mask: the values given for the secret keys, as given and
    as mevo stores them, and the values the file sets for them now."""
    secret = set(trim(to_bytes(key, errors="surrogate_or_strict")) for key in params.get("secret_keys") or [])
    values = []
    for key, value in (params.get("settings") or {}).items():
        if trim(to_bytes(key, errors="surrogate_or_strict")) not in secret:
            continue
        try:
            given = value_text(value)
        except ValueError:
            # Refused below, but shown first in the invocation as YAML made it.
            if isinstance(value, float):
                values.append(text_type(value))
            continue
        values += [given, as_text(trim(to_bytes(given, errors="surrogate_or_strict")))]
    if current_text is not None:
        for key, found in current_values(current_text).items():
            if key in secret:
                values.extend(as_text(value) for value in found)
    # The host's log of the invocation shows settings as Python writes a
    # dict, each text with its escapes (a backslash doubled).
    values += [repr(value)[1:-1] for value in values]
    # Masking an empty text would put the mask between every two characters.
    return set(value for value in values if value)


class _ModeOnly(object):
    def __init__(self, st_mode):
        self.st_mode = st_mode


def requested_mode(module, st_mode):
    """The mode the task asks for (it asks for one), against a file of
    st_mode."""
    mode = module.params["mode"]
    if not isinstance(mode, integer_types):
        try:
            mode = int(mode, 8)
        except ValueError:
            try:
                mode = module._symbolic_mode_to_octal(_ModeOnly(st_mode), mode)
            except Exception as error:
                module.fail_json(msg="mode must be in octal or symbolic form", details=to_native(error))
    if mode != stat.S_IMODE(mode):
        module.fail_json(msg="Invalid mode supplied, only permission info is allowed", details=mode)
    return mode


def requested_ids(module):
    """The uid and gid the task asks for, -1 for neither; looked up before
    anything runs."""
    ids = []
    for name, lookup in (("owner", lambda owner: pwd.getpwnam(owner).pw_uid),
                         ("group", lambda group: grp.getgrnam(group).gr_gid)):
        value = module.params[name]
        if value is None:
            ids.append(-1)
            continue
        try:
            ids.append(int(value))
        except ValueError:
            try:
                ids.append(lookup(value))
            except KeyError:
                module.fail_json(msg="no %s %s on the host" % ("user" if name == "owner" else "group", value))
    return ids


# The chattr flags Ansible's file modules name, by lsattr's letters.
_FLAG_BITS = {
    "s": 0x1, "u": 0x2, "c": 0x4, "S": 0x8, "i": 0x10, "a": 0x20, "d": 0x40, "A": 0x80, "Z": 0x100,
    "X": 0x400, "E": 0x800, "I": 0x1000, "j": 0x4000, "t": 0x8000, "D": 0x10000, "T": 0x20000,
    "h": 0x40000, "e": 0x80000, "C": 0x800000, "N": 0x10000000,
}
# Flags that only the kernel sets, or that no kernel keeps any more.
_KERNEL_FLAGS = frozenset("ZXEIheN")


def _flags_ioctl(number, write):
    """FS_IOC_GETFLAGS (1) or FS_IOC_SETFLAGS (2), encoded for this machine."""
    size = struct.calcsize("l")
    if platform.machine().startswith(("ppc", "powerpc", "mips", "sparc", "alpha")):
        return ((4 if write else 2) << 29) | (size << 16) | (ord("f") << 8) | number
    return ((1 if write else 2) << 30) | (size << 16) | (ord("f") << 8) | number


def _letters(flags):
    return "".join(letter for letter, bit in sorted(_FLAG_BITS.items()) if flags & bit)


def _wanted_flags(module, flags):
    """The flags the attributes option asks for, against the file's flags,
    with the kernel's own kept."""
    asked = module.params["attributes"].replace(" ", "")
    operator, letters = (asked[0], asked[1:]) if asked[:1] in ("+", "-", "=") else ("=", asked)
    letters = letters.replace("-", "")
    unknown = sorted(set(letter for letter in letters if letter not in _FLAG_BITS))
    if unknown:
        module.fail_json(msg="attributes: no such flag %s" % ", ".join(unknown))
    kernel = sorted(set(letters) & _KERNEL_FLAGS)
    if operator != "=" and kernel:
        module.fail_json(msg="attributes: only the kernel sets %s" % ", ".join(kernel))
    bits = 0
    for letter in set(letters) - _KERNEL_FLAGS:
        bits |= _FLAG_BITS[letter]
    kept = sum(_FLAG_BITS[letter] for letter in _KERNEL_FLAGS) & flags
    if operator == "+":
        return flags | bits
    if operator == "-":
        return flags & ~bits
    return bits | kept


def flags_change(module, descriptor, changed):
    """The chattr flags asked for, as a change to apply on the descriptor."""
    if module.params["attributes"] is None:
        return None
    try:
        flags = struct.unpack("i", fcntl.ioctl(descriptor, _flags_ioctl(1, False), struct.pack("i", 0)))[0]
    except (IOError, OSError) as error:
        module.fail_json(msg="attributes of %s: %s" % (CONFIG_PATH, to_native(error.strerror)), changed=changed)
    wanted = _wanted_flags(module, flags)
    return ("attributes", _letters(flags), _letters(wanted),
            lambda: fcntl.ioctl(descriptor, _flags_ioctl(2, True), struct.pack("i", wanted)))


def selinux_change(module, descriptor, changed):
    """The SELinux context asked for, computed as the file modules compute
    it, as a change to apply on the descriptor."""
    asked = [module.params[name] for name in ("seuser", "serole", "setype", "selevel")]
    if all(part is None for part in asked) or not module.selinux_enabled():
        return None
    try:
        current = to_native(os.getxattr(descriptor, "security.selinux").rstrip(b"\0")).split(":", 3)
    except OSError as error:
        module.fail_json(msg="SELinux context of %s: %s" % (CONFIG_PATH, to_native(error.strerror)),
                         changed=changed)
    asked = asked if module.selinux_mls_enabled() else asked[:3]
    default = module.selinux_default_context(CONFIG_PATH) if "_default" in asked else []
    special, special_context = module.is_special_selinux_path(CONFIG_PATH)
    wanted = list(special_context) if special else list(current)
    for index, part in enumerate(asked[:len(current)]):
        part = default[index] if part == "_default" and index < len(default) else part
        if not special and part is not None:
            wanted[index] = part
    context = ":".join(part for part in wanted if part is not None)
    return ("secontext", ":".join(current), context,
            lambda: os.setxattr(descriptor, "security.selinux", to_bytes(context) + b"\0"))


def set_attributes(module, config, ids, changed, diff):
    """Sets the SELinux context, owner, group, mode and chattr flags on the
    descriptor of the file that was read or saved, never by name: another
    user may have put anything at the name meanwhile."""
    status, (uid, gid), descriptor = config.status, ids, config.descriptor
    old_mode = stat.S_IMODE(status.st_mode)
    mode = requested_mode(module, status.st_mode) if module.params["mode"] is not None else old_mode
    changes = [
        selinux_change(module, descriptor, changed),
        ("owner", status.st_uid, uid, lambda: os.fchown(descriptor, uid, -1)),
        ("group", status.st_gid, gid, lambda: os.fchown(descriptor, -1, gid)),
        ("mode", "0%03o" % old_mode, "0%03o" % mode, lambda: os.fchmod(descriptor, mode)),
        flags_change(module, descriptor, changed),
    ]
    changes = [change for change in changes if change is not None and change[2] not in (-1, change[1])]
    for label, before, after, apply in changes:
        diff.setdefault("before", {"path": CONFIG_PATH})[label] = before
        diff.setdefault("after", {"path": CONFIG_PATH})[label] = after
    if module.check_mode:
        return changed or bool(changes)
    steps = [(label, apply) for label, before, after, apply in changes]
    if old_mode & ~mode and any(label in ("owner", "group") for label, apply in steps):
        # The rights taken away go first: neither the new owner nor the new
        # group gets, even for a moment or after a failure, what is not asked.
        steps.insert(0, ("mode", lambda: os.fchmod(descriptor, old_mode & mode)))
    for applied, (label, apply) in enumerate(steps):
        try:
            apply()
        except (IOError, OSError) as error:
            module.fail_json(msg="%s of %s: %s" % (label, CONFIG_PATH, to_native(error.strerror)),
                             changed=changed or applied > 0)
    return changed or bool(changes)


def refuse_shared_directory(module, config, rule):
    """A backup beside a file in a directory another user may write would
    be at a name that user may have taken, or may take over."""
    if rule.others_may_write(os.fstat(config.walked.directory)):
        module.fail_json(msg="no backup of %s: another user may write %s, so a backup there is not safe; "
                             "nothing was changed" % (CONFIG_PATH, config.walked.directory_path))


def make_backup(module, config):
    """Copies the file to a fresh name beside it, unguessable and created
    only where nothing is, through that descriptor alone."""
    stamp = time.strftime("%Y-%m-%d@%H:%M:%S")
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for attempt in range(BACKUP_ATTEMPTS):
        name = "%s.%s.%s~" % (config.walked.name, stamp, binascii.hexlify(os.urandom(8)).decode("ascii"))
        try:
            backup = os.open(name, flags, 0o600, dir_fd=config.walked.directory)
            break
        except OSError as error:
            if error.errno != errno.EEXIST or attempt == BACKUP_ATTEMPTS - 1:
                module.fail_json(msg="backup %s%s: %s" % (config.walked.directory_path, name, to_native(error.strerror)))
    try:
        written = 0
        while written < len(config.text):
            written += os.write(backup, config.text[written:])
        os.fchown(backup, config.status.st_uid, config.status.st_gid)
        os.fchmod(backup, stat.S_IMODE(config.status.st_mode))
        os.utime(backup, ns=(config.status.st_atime_ns, config.status.st_mtime_ns))
        os.fsync(backup)
    except OSError as error:
        os.unlink(name, dir_fd=config.walked.directory)
        module.fail_json(msg="backup %s%s: %s" % (config.walked.directory_path, name, to_native(error.strerror)))
    finally:
        os.close(backup)
    return config.walked.directory_path + name


def first_save_umask(module, rule):
    """The umask under which mevo's new file gets no more than the mode
    asked for; /etc/mevo is made first, as mevo would make it, so that the
    directory does not get that narrow mode."""
    if module.params["mode"] is None:
        return None
    umask = os.umask(0)
    os.umask(umask)
    mode = requested_mode(module, stat.S_IFREG | (0o777 & ~umask))
    walked = walk(os.path.dirname(CONFIG_PATH), rule)
    if walked.found is None:
        try:
            os.mkdir(walked.name, 0o777, dir_fd=walked.directory)
        except OSError as error:
            if error.errno != errno.EEXIST:
                raise FileError("mkdir", error.errno, path=os.path.dirname(CONFIG_PATH))
    return umask | (0o777 & ~mode)


def save(module, mevo, wanted, config, rule, result):
    """Runs mevo; returns the file it saved, read again by mevo's rule."""
    if module.params["backup"] and config is not None:
        result["backup_file"] = make_backup(module, config)
    try:
        umask = first_save_umask(module, rule) if config is None else None
    except FileError as error:
        module.fail_json(msg=str(error), **result)
    arguments = [key + b"=" + value for key, value in wanted.items()]
    rc, stdout, dummy = module.run_command([to_bytes(mevo), b"config"] + arguments, umask=umask)
    stdout = as_text(stdout)
    before = config.text if config is not None else None
    if rc != 0:
        message = mevo_failure(stdout)
        result["changed"] = failure_changed(rc, message, before, rule)
        module.fail_json(msg=message, rc=rc, stdout=stdout, **result)
    try:
        return read_config(rule)
    except FileError as error:
        module.fail_json(msg="mevo saved the file, but then: %s" % error, **result)


def checked_arguments(module):
    """The settings as mevo stores them and the uid and gid asked for;
    fails the task, before anything runs, on what mevo would not store."""
    try:
        wanted = wanted_settings(module.params["settings"])
    except ValueError as error:
        module.fail_json(msg="mevo would not store these settings: %s" % error)
    if not wanted:
        module.fail_json(msg="settings is empty: mevo config without settings only shows the file")
    unknown = [key for key in module.params["secret_keys"] if key not in module.params["settings"]]
    if unknown:
        module.fail_json(msg="secret_keys names keys that settings does not have: %s" % ", ".join(unknown))
    # Checked before mevo runs, so that after a save only the file can fail.
    if module.params["mode"] is not None:
        requested_mode(module, stat.S_IFREG | 0o644)
    if module.params["attributes"] is not None:
        _wanted_flags(module, 0)
    return wanted, requested_ids(module)


def read_before(module, rule):
    """The file before the task, or None where there is none or mevo would
    refuse it; in check mode, where mevo does not run to say why, a refused
    file fails the task as mevo's save would. A file that could not be read
    gets no backup, and mevo, which may read it after all, is not run."""
    try:
        return read_config(rule)
    except FileError as error:
        # No /etc/mevo yet: mevo makes it.
        if error.errno == errno.ENOENT:
            return None
        if module.params["backup"] and not module.check_mode:
            module.fail_json(msg="no backup of %s, since it could not be read: %s; nothing was changed"
                                 % (CONFIG_PATH, error))
        if module.check_mode:
            module.fail_json(msg="%s %s" % (READ_FAILED, error))
        return None


def report(wanted, current):
    """The result mevo's save would have, the text it writes and its diff."""
    changed_keys, added_keys = key_changes(current, wanted)
    text = current if current is not None else b""
    after, invalid = rewrite(text, wanted)
    result = dict(
        changed=current is None or bool(changed_keys or added_keys),
        settings=dict((as_text(key), as_text(value)) for key, value in wanted.items()),
        changed_keys=[as_text(key) for key in changed_keys],
        added_keys=[as_text(key) for key in added_keys],
        invalid_lines=[as_text(line) for line in invalid],
    )
    text_diff = dict(before_header=CONFIG_PATH, after_header=CONFIG_PATH, before=as_text(text), after=as_text(after))
    return result, after, text_diff


def main():
    module = MevoModule(
        argument_spec=dict(
            settings=dict(type="dict", required=True),
            secret_keys=dict(type="list", elements="str", default=[], no_log=False),
            mevo=dict(type="path"),
            backup=dict(type="bool", default=False),
            mode=dict(type="raw"),
            owner=dict(type="str"),
            group=dict(type="str"),
            seuser=dict(type="str"),
            serole=dict(type="str"),
            setype=dict(type="str"),
            selevel=dict(type="str"),
            attributes=dict(type="str", aliases=["attr"]),
            unsafe_writes=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    wanted, ids = checked_arguments(module)
    rule = Rule()
    config = read_before(module, rule)
    current = config.text if config is not None else None
    module.no_log_values.update(secret_values(module.params, current))
    result, after, text_diff = report(wanted, current)
    diffs = []
    if result["changed"]:
        diffs.append(text_diff)
        mevo = find_mevo(module)
        if module.params["backup"] and config is not None:
            refuse_shared_directory(module, config, rule)
        if not module.check_mode:
            config = save(module, mevo, wanted, config, rule, result)
            if config.text != after:
                module.warn("mevo wrote other text than expected; the diff shows what it wrote")
                text_diff["after"] = as_text(config.text)
    if config is not None:
        attributes_diff = {}
        result["changed"] = set_attributes(module, config, ids, result["changed"], attributes_diff)
        if attributes_diff:
            diffs.append(attributes_diff)
    if module._diff and diffs:
        result["diff"] = diffs
    module.exit_json(**result)


if __name__ == "__main__":
    main()

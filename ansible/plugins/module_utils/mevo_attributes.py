# -*- coding: utf-8 -*-

# Copyright: (c) 2026, the mevo authors
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
# SPDX-License-Identifier: MIT

"""The mode, owner, group, SELinux context and chattr flags a task asks
for, computed as the file modules compute them and applied through one
descriptor of the file, never by name."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import fcntl
import grp
import os
import platform
import pwd
import stat
import struct

from ansible.module_utils.common.text.converters import to_bytes, to_native
from ansible.module_utils.six import integer_types

from ansible_collections.mevo.mevo.plugins.module_utils.mevo_show import CONFIG_PATH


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


def wanted_flags(module):
    """Fails the task, before anything runs, on flags it cannot set."""
    _wanted_flags(module, 0)


def asked(module):
    """Whether the task asks for any of the file's attributes."""
    names = ("mode", "owner", "group", "seuser", "serole", "setype", "selevel", "attributes")
    return any(module.params[name] is not None for name in names)


def narrow_mode(module, descriptor, status, backup_file=None):
    """Takes from the file, before mevo saves it, the rights the mode asked
    for does not give: mevo keeps the mode it finds, so that the new text
    (a new secret) is never readable by more than asked, not even for a
    moment; in a directory another user may write, that user can still put
    a wider file at the name before mevo opens it. Returns the mode the file
    had, or None where none was taken. A failure names the backup made
    before it, if any."""
    if module.params["mode"] is None:
        return None
    old_mode = stat.S_IMODE(status.st_mode)
    mode = requested_mode(module, status.st_mode)
    if not old_mode & ~mode:
        return None
    try:
        os.fchmod(descriptor, old_mode & mode)
    except (IOError, OSError) as error:
        made = {"backup_file": backup_file} if backup_file else {}
        module.fail_json(msg="mode of %s: %s; nothing was changed" % (CONFIG_PATH, to_native(error.strerror)),
                         **made)
    return old_mode


def set_attributes(module, descriptor, status, ids, changed, diff, mode_before=None):
    """Sets the SELinux context, owner, group, mode and chattr flags on the
    descriptor of the file of status, never by name: another user may have
    put anything at the name meanwhile. mode_before is the mode the file
    had before narrow_mode, for the diff."""
    uid, gid = ids
    old_mode = stat.S_IMODE(status.st_mode)
    shown_mode = old_mode if mode_before is None else mode_before
    # A symbolic mode is taken against the mode before the narrowing, as
    # it was when mevo ran: o=g against a narrowed group would give less.
    mode = old_mode
    if module.params["mode"] is not None:
        mode = requested_mode(module, stat.S_IFMT(status.st_mode) | shown_mode)
    changes = [
        selinux_change(module, descriptor, changed),
        ("owner", status.st_uid, uid, lambda: os.fchown(descriptor, uid, -1)),
        ("group", status.st_gid, gid, lambda: os.fchown(descriptor, -1, gid)),
        ("mode", "0%03o" % shown_mode, "0%03o" % mode, lambda: os.fchmod(descriptor, mode)),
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

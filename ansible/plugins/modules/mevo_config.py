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
  - Every save by mevo normalises the lines (spaces around keys, C(=) and
    values go), which is why mevo is run only when a value is missing or
    differs; a save that appends no key adds no line feed.
  - The module never opens the file to read it. Its text, for check mode,
    C(--diff), I(invalid_lines) and the backup, is what C(mevo config)
    shows, so that mevo's rule for the path (which links it follows, which
    FUSE servers and hard links it believes, FIFOs, files over its size
    limit) is the module's too. Where mevo cannot show the file, the task
    fails with mevo's message before anything runs, as mevo's save would,
    and nothing of the file is returned, shown or diffed. The module holds
    at most 16 MiB of the text; a larger file fails the task unchanged.
  - I(mode), I(owner), I(group), the SELinux options, I(attributes) and
    I(backup) are the module's own work on the file, done by a stricter
    rule than mevo's, trusting no owner and no mount table - each name on
    the way opened from the directory before it without following a link
    (not even root's), none on FUSE or a network file system, and the file
    a regular one with one name, reopened from its descriptor and holding
    the text mevo showed. Where that rule refuses (C(/etc/mevo/mevo.conf is
    reached through a link ...)), the task fails before anything changes,
    saying why; the settings alone work wherever mevo works.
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
        ones given and the ones the file holds now, in its settings and in
        lines that comment a setting out (C(#api_key=old)), are masked as
        C(********), the one placeholder, wherever the module returns or
        logs them - with C(-v), in I(settings), in C(--diff), in the
        C(stdout) and C(msg) of a failure, in the host's log of the
        invocation.
      - A first save with I(secret_keys) and no I(mode) creates the file
        with mode C(0600), mevo running under a umask that gives it no
        more.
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
      - The copy holds the text C(mevo config) showed. A directory that
        another user may write (one that is not root's or the user's running
        the module, or that its group or others may write), or that is
        reached through a link or on FUSE or a network file system, gets no
        backup, since another user could read or replace the copy; the task
        fails before anything changes, saying so.
    type: bool
    default: false
  mode:
    description:
      - The permissions the file must have, as for M(ansible.builtin.file),
        octal (quote it, C("0600")) or symbolic (C(u=rw,g=r,o=)).
      - When mevo creates the file, it runs under a umask that gives the
        new file no more than this mode, so that it is never wider, not
        even for a moment; C(/etc/mevo/) is created first, as mevo would
        create it, so that it keeps its usual mode. When the file exists, the
        rights this mode does not give are taken from it before mevo saves,
        since mevo keeps the mode it finds, so that the new text is never
        readable by more than asked either (in a directory another user may
        write, that user can still put a wider file at the name before mevo
        opens it). The exact mode is set afterwards.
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
        without effect - mevo decides how it saves, through a new file
        renamed over the old one, or in place for a file with a second name
        or a mount point at its name.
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
  - mevo creates the file with C(0666) less the umask (C(0644) under the
    usual umask) and keeps the permissions it finds on later saves. I(mode),
    I(owner) and I(group) are applied after the save (a mode that takes
    rights away first, so that a new owner or group never gets them for a
    moment), through a descriptor of the file mevo saved, reached by the
    module's strict rule; a link or another file put at the name meanwhile
    is never changed.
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
  description: Why the task failed; for a failed save, the line in which mevo said why, or the signal that ended it.
  returned: on failure
  type: str
  sample: "保存配置文件失败: open /etc/mevo/mevo.conf: read-only file system"
rc:
  description: The exit status of mevo (1 when the file could not be read, 3 when the save failed).
  returned: when mevo ran and failed
  type: int
  sample: 3
stdout:
  description:
    - Everything mevo printed when a save failed; it prints nothing on standard error.
    - Where showing the file failed, only mevo's message, not the part of the file's text shown before it.
  returned: when mevo ran and failed
  type: str
  sample: "type=v2board\n保存配置文件失败: open /etc/mevo/mevo.conf: read-only file system\n"
"""

import errno
import os
import stat

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_bytes, to_native, to_text

from ansible_collections.mevo.mevo.plugins.module_utils import mevo_attributes, mevo_backup, mevo_path, mevo_secrets
from ansible_collections.mevo.mevo.plugins.module_utils.mevo_rewrite import key_changes, rewrite, wanted_settings
from ansible_collections.mevo.mevo.plugins.module_utils.mevo_show import CONFIG_PATH, ShowFailed, show

READ_FAILED = u"读取配置文件失败:"
SAVE_FAILED = u"保存配置文件失败:"
# How mevo's message ends after status 3 where the file is not as it was
# (see its manual): the new text in place, only its flush failed; or a
# rewrite in place that could not write the old text back.
REPLACED_NOT_DURABLE = u"; the new text is in place, but not yet known to be on disk"
DAMAGED = u": the file is damaged"
# Why the walk of the file work refuses, after the path and the reason.
REFUSED = (u"%s %s: mode, owner, group, the SELinux context and attributes are applied only to a regular file "
           u"of one name, reached without a link and not on FUSE or a network file system; without them, mevo "
           u"saves the settings all the same")
NOT_CHANGED = u"; nothing was changed"
SAVED = u"; mevo saved the settings"


def as_text(data):
    return to_text(data, errors="surrogate_or_replace")


class MevoModule(AnsibleModule):
    """Masks the secret keys' values, with one placeholder, in all it
    returns and logs."""

    secrets = frozenset()

    def add_secrets(self, values):
        self.secrets = self.secrets | values
        self.no_log_values.update(values)

    def _log_invocation(self):
        # The invocation goes to the host's log before main() could name the
        # secret values.
        self.add_secrets(mevo_secrets.given_values(self.params))
        AnsibleModule._log_invocation(self)

    def _masked(self, kwargs):
        # Ansible's own masking, once the log is written, would take the
        # result's changed or rc for a secret "False" or "3": the module
        # masks all it returns itself, numbers only among the arguments.
        self.no_log_values.difference_update(self.secrets)
        invocation = mevo_secrets.masked(kwargs.pop("invocation", {"module_args": self.params}), self.secrets,
                                         numbers=True)
        return dict(mevo_secrets.masked(kwargs, self.secrets), invocation=invocation)

    def exit_json(self, **kwargs):
        AnsibleModule.exit_json(self, **self._masked(kwargs))

    def fail_json(self, msg, **kwargs):
        kwargs = self._masked(dict(kwargs, msg=msg))
        AnsibleModule.fail_json(self, **kwargs)


def find_mevo(module):
    path = module.params["mevo"]
    if path is None:
        return module.get_bin_path("mevo", required=True)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        module.fail_json(msg="mevo is not an executable file at %s" % path)
    return path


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
        mevo_attributes.requested_mode(module, stat.S_IFREG | 0o644)
    if module.params["attributes"] is not None:
        mevo_attributes.wanted_flags(module)
    return wanted, mevo_attributes.requested_ids(module)


def read_before(module, mevo):
    """The text mevo shows, or None where there is no file. Where mevo
    cannot show it, a save would fail to read it too: the task fails as
    that save would, before anything runs."""
    try:
        return show(mevo)
    except ShowFailed as error:
        if error.rc is None:
            module.fail_json(msg=error.message)
        module.fail_json(msg=u"%s %s" % (READ_FAILED, error.message), rc=error.rc, stdout=as_text(error.stdout))


def open_for_attributes(module, text, after_save):
    """A descriptor of the file holding text, by the walk of the file work,
    and its status, or None where there is no file; fails the task where
    the walk refuses."""
    try:
        return mevo_path.open_file(CONFIG_PATH, text)
    except mevo_path.Refused as refusal:
        module.fail_json(msg=(REFUSED % (CONFIG_PATH, refusal)) + (SAVED if after_save else NOT_CHANGED),
                         changed=after_save)
    except mevo_path.Failed as error:
        module.fail_json(msg=str(error) + (SAVED if after_save else NOT_CHANGED), changed=after_save)


def backup_directory(module):
    """The descriptor of /etc/mevo for a backup; fails the task, before
    anything changes, where another user could read or replace a copy."""
    directory_path = os.path.dirname(CONFIG_PATH) + "/"
    try:
        directory, status = mevo_path.open_directory(directory_path)
    except mevo_path.Refused as refusal:
        module.fail_json(msg="no backup of %s: %s %s; nothing was changed" % (CONFIG_PATH, directory_path, refusal))
    except mevo_path.Failed as error:
        module.fail_json(msg="no backup of %s: %s; nothing was changed" % (CONFIG_PATH, error))
    if mevo_backup.others_may_write(status):
        os.close(directory)
        module.fail_json(msg="no backup of %s: another user may write %s, so a backup there is not safe; "
                             "nothing was changed" % (CONFIG_PATH, directory_path))
    return directory, directory_path


def first_save_umask(module):
    """The umask under which mevo's new file gets no more than the mode
    asked for, or 0600 where the settings hold secrets and no mode is asked
    for; /etc/mevo is made first, as mevo would make it, so that the
    directory does not get that narrow mode."""
    if module.params["mode"] is None and not module.params["secret_keys"]:
        return None
    umask = os.umask(0)
    os.umask(umask)
    if module.params["mode"] is None:
        mode = 0o600
    else:
        mode = mevo_attributes.requested_mode(module, stat.S_IFREG | (0o666 & ~umask))
    try:
        os.mkdir(os.path.dirname(CONFIG_PATH), 0o777)
    except OSError as error:
        if error.errno != errno.EEXIST:
            module.fail_json(msg="mkdir %s: %s" % (os.path.dirname(CONFIG_PATH), to_native(error.strerror)))
    return umask | (0o777 & ~mode)


def mevo_failure(rc, stdout):
    """The line in which mevo said why it failed. Ended by a signal, it
    said nothing: what it printed last (an invalid line of the file, say)
    is no reason."""
    if rc < 0:
        return u"mevo was ended by signal %d while it saved the settings" % -rc
    # Split at line feeds only, as mevo ends its lines: a line of the file
    # that it shows as invalid may hold a carriage return or U+2028.
    lines = [line for line in stdout.split(u"\n") if line.strip()]
    for line in reversed(lines):
        if line.startswith((READ_FAILED, SAVE_FAILED)):
            return line
    return lines[-1] if lines else u"mevo failed without a message"


def failure_changed(mevo, rc, message, before):
    """Whether the file holds new text after mevo failed."""
    if rc == 1:
        return False
    if rc == 3 and not message.endswith(DAMAGED):
        return message.endswith(REPLACED_NOT_DURABLE)
    # Ended by a signal, mevo said nothing of the file, or that it is
    # damaged: look at it.
    try:
        return show(mevo) != before
    except ShowFailed:
        return True


def save(module, mevo, wanted, before, result, opened):
    """Runs mevo, once the rights the mode does not give are taken from
    the file opened (its descriptor, closed here, and status), if there is
    one; returns the text mevo then shows and the mode the file had before,
    if it was narrowed."""
    if module.params["backup"] and before is not None:
        directory, directory_path = backup_directory(module)
        try:
            result["backup_file"] = mevo_backup.make_backup(directory, directory_path,
                                                            os.path.basename(CONFIG_PATH), before)
        except OSError as error:
            module.fail_json(msg="backup %s: %s" % (error.filename, to_native(error.strerror)))
        finally:
            os.close(directory)
    mode_before = None
    if opened is not None:
        descriptor, status = opened
        try:
            mode_before = mevo_attributes.narrow_mode(module, descriptor, status, result.get("backup_file"))
        finally:
            os.close(descriptor)
    umask = first_save_umask(module) if before is None else None
    arguments = [key + b"=" + value for key, value in wanted.items()]
    rc, stdout, dummy = module.run_command([to_bytes(mevo), b"config"] + arguments, umask=umask)
    stdout = as_text(stdout)
    if rc != 0:
        message = mevo_failure(rc, stdout)
        result["changed"] = mode_before is not None or failure_changed(mevo, rc, message, before)
        module.fail_json(msg=message, rc=rc, stdout=stdout, **result)
    try:
        return show(mevo), mode_before
    except ShowFailed as error:
        module.fail_json(msg="mevo saved the file, but then: %s" % error.message, **result)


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
    mevo = find_mevo(module)
    current = read_before(module, mevo)
    module.add_secrets(mevo_secrets.file_values(module.params, current))
    result, after, text_diff = report(wanted, current)
    with_attributes = mevo_attributes.asked(module)
    saves = result["changed"] and not module.check_mode
    opened = mode_before = None
    if with_attributes and current is not None and saves:
        # Refused before anything changes; walked again after the save.
        opened = open_for_attributes(module, current, after_save=False)
    diffs = []
    if result["changed"]:
        diffs.append(text_diff)
        if module.params["backup"] and current is not None:
            os.close(backup_directory(module)[0])
        if not module.check_mode:
            current, mode_before = save(module, mevo, wanted, current, result, opened)
            module.add_secrets(mevo_secrets.file_values(module.params, current))
            if current != after:
                module.warn("mevo wrote other text than expected; the diff shows what it wrote")
                text_diff["after"] = as_text(current)
    opened = None
    if with_attributes and current is not None:
        opened = open_for_attributes(module, current, after_save=saves)
    # The file mevo saved gone from its name: what was asked of it cannot
    # be applied, which is no success.
    if with_attributes and saves and opened is None:
        module.fail_json(msg="mevo saved the file, but then: %s" % mevo_path.Failed("open", CONFIG_PATH, errno.ENOENT),
                         **result)
    if opened is not None:
        descriptor, status = opened
        attributes_diff = {}
        try:
            result["changed"] = mevo_attributes.set_attributes(module, descriptor, status, ids,
                                                               result["changed"], attributes_diff, mode_before)
        finally:
            os.close(descriptor)
        if attributes_diff:
            diffs.append(attributes_diff)
    if module._diff and diffs:
        result["diff"] = diffs
    module.exit_json(**result)


if __name__ == "__main__":
    main()

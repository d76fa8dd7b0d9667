# -*- coding: utf-8 -*-

# Copyright: (c) 2026, the mevo authors
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
# SPDX-License-Identifier: MIT

"""A copy of the text mevo showed, beside the file, before mevo changes it:
only in a directory no other user may write, reached by the module's walk,
and only at a name where nothing is."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import binascii
import errno
import os
import stat
import time


# Names taken meanwhile, each a fresh random one: more means an attacker.
ATTEMPTS = 10


def others_may_write(status):
    """A directory that is not root's or the user's running the module, or
    that its group or others may write."""
    return status.st_uid not in (0, os.geteuid()) or bool(status.st_mode & 0o22)


def make_backup(directory, directory_path, name, text):
    """Writes text to a fresh name beside name, unguessable and created only
    where nothing is, through the descriptor of the directory alone; with
    the mode, owner and times of the regular file at name, if one is there.
    Returns the backup's path; raises OSError with the path it failed on."""
    try:
        status = os.stat(name, dir_fd=directory, follow_symlinks=False)
    except OSError:
        status = None
    if status is not None and not stat.S_ISREG(status.st_mode):
        status = None
    stamp = time.strftime("%Y-%m-%d@%H:%M:%S")
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for attempt in range(ATTEMPTS):
        backup_name = "%s.%s.%s~" % (name, stamp, binascii.hexlify(os.urandom(8)).decode("ascii"))
        try:
            backup = os.open(backup_name, flags, 0o600, dir_fd=directory)
            break
        except OSError as error:
            if error.errno != errno.EEXIST or attempt == ATTEMPTS - 1:
                error.filename = directory_path + backup_name
                raise
    try:
        written = 0
        while written < len(text):
            written += os.write(backup, text[written:])
        if status is not None:
            os.fchown(backup, status.st_uid, status.st_gid)
            os.fchmod(backup, stat.S_IMODE(status.st_mode))
            os.utime(backup, ns=(status.st_atime_ns, status.st_mtime_ns))
        os.fsync(backup)
    except OSError as error:
        os.unlink(backup_name, dir_fd=directory)
        error.filename = directory_path + backup_name
        raise
    finally:
        os.close(backup)
    return directory_path + backup_name

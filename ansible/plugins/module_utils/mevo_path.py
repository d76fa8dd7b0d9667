# -*- coding: utf-8 -*-

# Copyright: (c) 2026, the mevo authors
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
# SPDX-License-Identifier: MIT

"""The one walk to the file by which the module sets its mode, owner,
group, SELinux context and flags, and makes a backup beside it: a rule too
simple to get wrong, trusting no owner and no mount table. Every name is
opened from the directory before it without following a link (not even
root's), none may be on FUSE or a network file system (whose server says
what owners, modes and link counts are), and the file must be a regular one
with one name, reopened from its own descriptor and holding the text mevo
showed. mevo's more permissive rule (root's links, a service user's
directory) stays mevo's alone."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import ctypes
import ctypes.util
import errno
import os
import stat

# statfs's f_type of the file systems whose server, not the kernel, says
# what a file is: FUSE (fuseblk too), NFS, CIFS, SMB2, SMB, 9P, AFS, kAFS,
# Ceph, Coda, GPFS and Lustre.
_REMOTE_FILE_SYSTEMS = frozenset([
    0x65735546, 0x6969, 0xFF534D42, 0xFE534D42, 0x517B, 0x01021997, 0x5346414F, 0x6B414653,
    0x00C36400, 0x73757245, 0x47504653, 0x0BD00BD0,
])
PATH_FLAGS = os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC


class Refused(Exception):
    """The walk does not reach a file it may change: why, as a phrase
    after the path ("is reached through a link")."""


class Failed(Exception):
    """A system call on the way failed: operation, path and errno."""

    def __init__(self, operation, path, errnum):
        Exception.__init__(self, operation, path, errnum)
        self.operation, self.path, self.errno = operation, path, errnum

    def __str__(self):
        reason = os.strerror(self.errno)
        return "%s %s: %s" % (self.operation, self.path, reason[:1].lower() + reason[1:])


_libc = None


def _file_system_type(descriptor, path):
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    # struct statfs begins with f_type, a long; 120 bytes hold the rest.
    buffer = ctypes.create_string_buffer(256)
    if _libc.fstatfs(descriptor, buffer) != 0:
        raise Failed("statfs", path, ctypes.get_errno())
    return ctypes.c_long.from_buffer(buffer).value & 0xFFFFFFFF


def _status(descriptor, path):
    try:
        return os.fstat(descriptor)
    except OSError as error:
        raise Failed("stat", path, error.errno)


def _open_checked(directory, name, path):
    """One name opened from its directory, never followed; its status."""
    try:
        found = os.open(name, PATH_FLAGS, dir_fd=directory)
    except OSError as error:
        raise Failed("open", path, error.errno)
    try:
        status = _status(found, path)
        if stat.S_ISLNK(status.st_mode):
            raise Refused("is reached through a link (%s)" % path)
        if _file_system_type(found, path) in _REMOTE_FILE_SYSTEMS:
            raise Refused("is on a FUSE or network file system (%s)" % path)
    except Exception:
        os.close(found)
        raise
    return found, status


def open_directory(path):
    """A path-only descriptor of the directory path, reached by the rule,
    and its status."""
    directory, status = _open_checked(None, "/", "/")
    walked = ""
    for name in [part for part in path.split("/") if part]:
        walked += "/" + name
        try:
            if not stat.S_ISDIR(status.st_mode):
                raise Failed("open", walked, errno.ENOTDIR)
            found, status = _open_checked(directory, name, walked)
        finally:
            os.close(directory)
        directory = found
    if not stat.S_ISDIR(status.st_mode):
        os.close(directory)
        raise Failed("open", path, errno.ENOTDIR)
    return directory, status


def open_file(path, text):
    """A descriptor, open for reading, of the file at path that holds text,
    reached by the rule, and its status; None where nothing is at the
    name."""
    directory, dummy = open_directory(os.path.dirname(path))
    try:
        try:
            found, status = _open_checked(directory, os.path.basename(path), path)
        except Failed as error:
            if error.errno == errno.ENOENT:
                return None
            raise
    finally:
        os.close(directory)
    try:
        if not stat.S_ISREG(status.st_mode):
            raise Refused("is not a regular file")
        if status.st_nlink != 1:
            raise Refused("has a second name (a hard link)")
        # Reopened from the descriptor the checks were made on: a FIFO or
        # device put at the name meanwhile is never opened.
        try:
            opened = os.open("/proc/self/fd/%d" % found, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as error:
            raise Failed("open", path, error.errno)
    finally:
        os.close(found)
    try:
        reopened = _status(opened, path)
        if (reopened.st_dev, reopened.st_ino) != (status.st_dev, status.st_ino):
            raise Refused("was replaced while it was opened")
        if reopened.st_size != len(text) or _read_at_most(opened, len(text) + 1, path) != text:
            raise Refused("is not the file that mevo showed")
    except Exception:
        os.close(opened)
        raise
    return opened, reopened


def _read_at_most(descriptor, size, path):
    chunks, left = [], size
    while left > 0:
        try:
            chunk = os.read(descriptor, min(left, 1 << 16))
        except OSError as error:
            raise Failed("read", path, error.errno)
        if not chunk:
            break
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)

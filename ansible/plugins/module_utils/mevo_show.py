# -*- coding: utf-8 -*-

# Copyright: (c) 2026, the mevo authors
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
# SPDX-License-Identifier: MIT

"""The file's text as mevo shows it: the module never opens the file to
read it, so that what mevo refuses to read (a link it does not follow, a
FIFO, a second name, a file another user's FUSE server serves, more than
it rewrites) the module never sees either."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import signal
import stat
import subprocess

from ansible_collections.mevo.mevo.plugins.module_utils.mevo_path import PATH_FLAGS

CONFIG_PATH = "/etc/mevo/mevo.conf"
# What the module holds of the text, and the rewrite of it, in memory.
SHOW_LIMIT = 16 << 20
_CHUNK = 1 << 16
_MISSING = b"open " + CONFIG_PATH.encode() + b": no such file or directory\n"
# As many links as the kernel follows on one path.
_MAX_LINKS = 40


class ShowFailed(Exception):
    """mevo could not show the file: its message, status and output."""

    def __init__(self, message, rc=None, stdout=b""):
        Exception.__init__(self, message)
        self.message, self.rc, self.stdout = message, rc, stdout


def _last_line(output):
    lines = [line for line in output.split(b"\n") if line.strip()]
    return lines[-1].decode("utf-8", "replace") if lines else u"mevo ended without a message"


def _status_as_mevo_follows(path):
    """The status of what path names, its links followed only where root
    or the user running the module owns them, as mevo follows them; None
    where a name is missing or another user's link is on the way, so that
    another user's link never leads to a file of root's. Each name is
    opened from the directory before it: what is checked is what is
    followed."""
    names = path.split("/")[::-1]
    directory = os.open("/", PATH_FLAGS)
    hops, status = _MAX_LINKS, None
    try:
        while names:
            name = names.pop()
            if name in ("", "."):
                continue
            found = os.open(name, PATH_FLAGS, dir_fd=directory)
            try:
                status = os.fstat(found)
                target = os.readlink("", dir_fd=found) if stat.S_ISLNK(status.st_mode) else None
            except OSError:
                os.close(found)
                raise
            if target is None:
                os.close(directory)
                directory = found
                continue
            os.close(found)
            if status.st_uid not in (0, os.geteuid()) or hops == 0:
                return None
            hops -= 1
            if target.startswith("/"):
                root = os.open("/", PATH_FLAGS)
                os.close(directory)
                directory = root
            names.extend(target.split("/")[::-1])
    except OSError:
        return None
    finally:
        os.close(directory)
    return status


def _held_only_that_line():
    """Whether the file is a regular one as long as the message mevo gives
    for a missing file: then the message was its text. Only a status is
    asked for, through links as mevo follows them; the file is not
    opened."""
    status = _status_as_mevo_follows(CONFIG_PATH)
    return status is not None and stat.S_ISREG(status.st_mode) and status.st_size == len(_MISSING) - 1


def show(mevo):
    """The file's text, or None where there is none; raises ShowFailed."""
    try:
        process = subprocess.Popen([mevo, "config"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, close_fds=True)
    except OSError as error:
        raise ShowFailed(u"%s: %s" % (mevo, error.strerror))
    chunks, size = [], 0
    with process.stdout:
        while size <= SHOW_LIMIT + 1:
            chunk = process.stdout.read(_CHUNK)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > SHOW_LIMIT + 1:
            process.send_signal(signal.SIGKILL)
            process.wait()
            raise ShowFailed(u"%s is larger than the %d MiB that this module compares and diffs; "
                             u"nothing was changed" % (CONFIG_PATH, SHOW_LIMIT >> 20))
    output = b"".join(chunks)
    rc = process.wait()
    # What mevo printed before it failed or was ended is the file's text,
    # cut where it stopped: none of it is returned, only mevo's message,
    # the line after it.
    if rc < 0:
        raise ShowFailed(u"mevo config was ended by signal %d before it showed all of %s; nothing was changed"
                         % (-rc, CONFIG_PATH))
    if rc != 0 or not output.endswith(b"\n"):
        message = _last_line(output)
        raise ShowFailed(message, rc, message.encode("utf-8") + b"\n")
    if output == _MISSING and not _held_only_that_line():
        return None
    return output[:-1]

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

CONFIG_PATH = "/etc/mevo/mevo.conf"
# What the module holds of the text, and the rewrite of it, in memory.
SHOW_LIMIT = 16 << 20
_CHUNK = 1 << 16
_MISSING = b"open " + CONFIG_PATH.encode() + b": no such file or directory\n"


class ShowFailed(Exception):
    """mevo could not show the file: its message, status and output."""

    def __init__(self, message, rc=None, stdout=b""):
        Exception.__init__(self, message)
        self.message, self.rc, self.stdout = message, rc, stdout


def _last_line(output):
    lines = [line for line in output.split(b"\n") if line.strip()]
    return lines[-1].decode("utf-8", "replace") if lines else u"mevo ended without a message"


def _held_only_that_line():
    """Whether the file is a regular one as long as the message mevo gives
    for a missing file: then the message was its text. Only a status is
    asked for, by name, through a link as mevo follows root's; the file is
    not opened."""
    try:
        status = os.stat(CONFIG_PATH)
    except OSError:
        return False
    return stat.S_ISREG(status.st_mode) and status.st_size == len(_MISSING) - 1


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

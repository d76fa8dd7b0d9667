# -*- coding: utf-8 -*-

# Copyright: (c) 2026, the mevo authors
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
# SPDX-License-Identifier: MIT

"""mevo's reading of its file and of its arguments, and the text a save
writes: what check mode, the diff and the decision to run mevo rest on."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible.module_utils.common.text.converters import to_bytes, to_native
from ansible.module_utils.six import integer_types, string_types, text_type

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


def setting(trimmed_line):
    """Key and value of a trimmed line, or None for a blank, comment or invalid line."""
    if not trimmed_line or trimmed_line.startswith(b"#") or b"=" not in trimmed_line:
        return None
    key, value = trimmed_line.split(b"=", 1)
    return trim(key), trim(value)


def commented_setting(trimmed_line):
    """Key and value of a setting put out of use behind "#" (#api_key=old),
    or None."""
    if not trimmed_line.startswith(b"#"):
        return None
    return setting(trim(trimmed_line.lstrip(b"#")))


def current_values(text):
    """Every value that the lines of the text set, key to list of values."""
    values = {}
    for line in text.split(b"\n"):
        found = setting(trim(line))
        if found is not None:
            values.setdefault(found[0], []).append(found[1])
    return values


def key_changes(text, wanted):
    """The wanted keys whose lines mevo would change, and those it would add,
    in the order of wanted; both empty when the text is settled."""
    values = current_values(text) if text is not None else {}
    changed = [key for key, value in wanted.items() if key in values and set(values[key]) != {value}]
    added = [key for key in wanted if key not in values]
    return changed, added


def rewrite(text, wanted):
    """The text mevo writes for the updates, and the invalid lines it
    reports. The empty line that sets appended keys apart goes in only when
    there are any."""
    out, seen, invalid = [], set(), []
    for line in text.split(b"\n"):
        trimmed = trim(line)
        found = setting(trimmed)
        if found is None:
            if trimmed and not trimmed.startswith(b"#"):
                invalid.append(trimmed)
            out.append(trimmed)
            continue
        key, value = found
        if key in wanted:
            value = wanted[key]
            seen.add(key)
        out.append(key + b"=" + value)
    appended = [key + b"=" + value for key, value in wanted.items() if key not in seen]
    if appended:
        out.append(b"")
    return b"\n".join(out + appended), invalid

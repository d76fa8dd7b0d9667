# -*- coding: utf-8 -*-

# Copyright: (c) 2026, the mevo authors
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
# SPDX-License-Identifier: MIT

"""The texts of the secret keys' values, the ones given and the ones the
file holds, live or commented out, and their one placeholder."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.module_utils.six import integer_types, string_types

from ansible_collections.mevo.mevo.plugins.module_utils.mevo_rewrite import (
    commented_setting, setting, trim, value_text)

PLACEHOLDER = "********"


def _keys(params):
    return set(trim(to_bytes(key, errors="surrogate_or_strict")) for key in params.get("secret_keys") or [])


def given_values(params):
    """The values given for the secret keys, as given and as mevo stores them."""
    secret = _keys(params)
    values = []
    for key, value in (params.get("settings") or {}).items():
        if trim(to_bytes(key, errors="surrogate_or_strict")) not in secret:
            continue
        try:
            given = value_text(value)
        except ValueError:
            # Refused later, but shown first in the invocation as YAML made it.
            values += _texts_within(value)
            continue
        values += [given, to_text(trim(to_bytes(given, errors="surrogate_or_strict")), errors="surrogate_or_replace")]
    return _with_escapes(values)


def _texts_within(value):
    """The texts of the strings and numbers in a value that YAML or a
    template made a float, a list or a mapping (the values of a mapping:
    its keys are names)."""
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, (list, tuple)):
        return [text for item in value for text in _texts_within(item)]
    if isinstance(value, bool) or value is None:
        return []
    return [to_text(value, errors="surrogate_or_replace")]


def file_values(params, text):
    """The values the text sets for the secret keys, in setting lines and in
    lines that comment a setting out (#api_key=old)."""
    secret = _keys(params)
    values = []
    for line in (text or b"").split(b"\n"):
        trimmed = trim(line)
        found = setting(trimmed) or commented_setting(trimmed)
        if found is not None and found[0] in secret:
            values.append(to_text(found[1], errors="surrogate_or_replace"))
    return _with_escapes(values)


def _with_escapes(values):
    # The host's log of the invocation shows settings as Python writes a
    # dict, each text with its escapes (a backslash doubled). Masking an
    # empty text would put the placeholder between every two characters.
    return set(value for value in values + [repr(value)[1:-1] for value in values] if value)


def masked(data, secrets, numbers=False):
    """data with every occurrence of a secret's text replaced by the one
    placeholder: strings, and the strings in lists and dicts; with numbers,
    a number whose text holds a secret (an integer or float that YAML made
    of it) is the placeholder too. Keys are names (the result's own, the
    task's keys), never a secret: a secret equal to one ("changed", "msg")
    must not rename it."""
    if isinstance(data, string_types):
        for secret in sorted(secrets, key=len, reverse=True):
            data = data.replace(secret, PLACEHOLDER)
        return data
    if numbers and isinstance(data, (float,) + integer_types) and not isinstance(data, bool):
        return PLACEHOLDER if any(secret in str(data) for secret in secrets) else data
    if isinstance(data, dict):
        return dict((key, masked(value, secrets, numbers)) for key, value in data.items())
    if isinstance(data, (list, tuple)):
        return [masked(item, secrets, numbers) for item in data]
    return data

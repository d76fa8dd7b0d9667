"""The mevo_config module against the real mevo and a real ansible-playbook.

Run by ansible_test.sh inside a private mount namespace: /etc there is a
temporary copy of the real one, so nothing outside the namespace changes.
Arguments: the source directory and the mevo binary.
"""

import ast
import ctypes
import glob
import grp
import json
import random
import shlex
import signal
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, MEVO = sys.argv[1], sys.argv[2]
CONF = "/etc/mevo/mevo.conf"
# The service user of the hostile cases: a uid without a name, that nothing
# else on the machine owns.
SERVICE_UID = 4242
ROOT_ONLY = "/etc/shadow-fake"
ROOT_ONLY_TEXT = b"root:$6$the-hash-of-root:19000:0:99999:7:::\n"
sys.path.insert(0, os.path.join(SOURCE, "ansible", "plugins", "module_utils"))
import mevo_rewrite  # noqa: E402

scratch = ""


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, **options)


def setUpModule():
    global scratch
    scratch = tempfile.mkdtemp(prefix="mevo-ansible-")
    run("cp", "-a", "/etc/.", os.path.join(scratch, "etc"))
    shutil.rmtree(os.path.join(scratch, "etc", "mevo"), ignore_errors=True)
    run("mount", "--bind", os.path.join(scratch, "etc"), "/etc")
    os.makedirs(os.path.join(scratch, "bin"))
    shutil.copy(MEVO, os.path.join(scratch, "bin", "mevo"))
    # Built and installed by the README's command, run twice as a user may,
    # from a copy of the collection so that its build/ is the scratch one.
    source_copy = os.path.join(scratch, "source")
    shutil.copytree(os.path.join(SOURCE, "ansible"), os.path.join(source_copy, "ansible"))
    environment = {name: value for name, value in os.environ.items() if not name.startswith("ANSIBLE_")}
    for _ in range(2):
        run("bash", "-c", readme_block("```sh\n"), cwd=source_copy, env=dict(environment, HOME=scratch))
    if not glob.glob(os.path.join(source_copy, "build", "mevo-mevo-*.tar.gz")):
        raise AssertionError("the README's command wrote no tarball under build/")


def tearDownModule():
    subprocess.run(["umount", "/etc"], check=False)
    shutil.rmtree(scratch, ignore_errors=True)


def reset(text):
    """The file with text, or no file and no directory for None."""
    shutil.rmtree("/etc/mevo", ignore_errors=True)
    if text is not None:
        os.mkdir("/etc/mevo")
        with open(CONF, "wb") as conf:
            conf.write(text)


def read_conf():
    with open(CONF, "rb") as conf:
        return conf.read()


def readme_block(opening):
    """The first code block that the line opening begins in the README's
    section on Ansible, as it stands there."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    section = text[text.index("## Using mevo from Ansible"):]
    start = section.index(opening) + len(opening)
    return section[start:section.index("```", start)]


def readme_task():
    return readme_block("```yaml\n")


def settings_task(settings, **options):
    return "- mevo.mevo.mevo_config: %s" % json.dumps(dict(options, settings=settings))


def old_python(version):
    """An interpreter of an older Python for the managed host, or None:
    Debian has none, pyenv may."""
    candidates = [shutil.which("python" + version)]
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv_root, "versions", version + ".*", "bin", "python" + version)))
    for candidate in candidates:
        if candidate and subprocess.run([candidate, "-c", ""], capture_output=True).returncode == 0:
            return candidate
    return None


def play(task, *flags, **options):
    """Runs the one task on localhost, with mevo on the PATH or without it;
    returns its result and the counts of the play recap. A failure of the
    task is kept in the result and counted as ignored."""
    result, counts, dummy = play_output(task, *flags, **options)
    return result, counts


def play_output(task, *flags, interpreter="/usr/bin/python3", with_mevo=True):
    """play, and everything ansible-playbook printed."""
    playbook = os.path.join(scratch, "playbook.yml")
    kept = os.path.join(scratch, "result.json")
    with open(playbook, "w", encoding="utf-8") as out:
        out.write("- hosts: localhost\n  connection: local\n  gather_facts: false\n  tasks:\n")
        out.write("".join("    " + line + "\n" for line in task.splitlines()))
        out.write("      register: result\n      ignore_errors: true\n")
        out.write("    - ansible.builtin.copy: {content: '{{ result | to_json }}', dest: %s}\n" % kept)
        out.write("      check_mode: false\n      changed_when: false\n")
    environment = dict(
        os.environ,
        PATH=(os.path.join(scratch, "bin") + ":" if with_mevo else "") + os.environ["PATH"],
        HOME=scratch,
        ANSIBLE_COLLECTIONS_PATH=os.path.join(scratch, ".ansible", "collections"),
        ANSIBLE_LOCAL_TEMP=os.path.join(scratch, "tmp"),
        ANSIBLE_PYTHON_INTERPRETER=interpreter,
        ANSIBLE_NOCOLOR="true",
        ANSIBLE_LOCALHOST_WARNING="false",
        ANSIBLE_INVENTORY_UNPARSED_WARNING="false",
    )
    completed = subprocess.run(["ansible-playbook", "-i", "localhost,", playbook, *flags],
                               capture_output=True, env=environment, text=True)
    recap = [line for line in completed.stdout.splitlines() if line.startswith("localhost ")]
    if completed.returncode != 0 or not recap:
        raise AssertionError("ansible-playbook said:\n" + completed.stdout + completed.stderr)
    counts = dict(field.split("=") for field in recap[-1].split(":", 1)[1].split())
    with open(kept, encoding="utf-8") as result:
        return json.load(result), {name: int(count) for name, count in counts.items()}, completed.stdout


class ParsingMatchesMevo(unittest.TestCase):
    """The module's reading of the file, against what mevo writes."""

    # name, file text (None: no file), settings, whether already settled
    CASES = [
        ("missing file", None, {"a": "1"}, False),
        ("empty file", b"", {"a": "1"}, False),
        ("spaces around key, = and value", b"  a = 1  \n", {"a": "1"}, True),
        ("spaces in the wanted value", b"a=1", {" a ": " 1 "}, True),
        ("another value", b"  a = 1  \n", {"a": "2"}, False),
        ("CR LF line ends", b"a=1\r\nb=2\r\n", {"b": "2"}, True),
        ("CR LF, changed", b"a=1\r\nb=2\r\n", {"b": "3"}, False),
        ("comment with the key", b"#a=1\n", {"a": "1"}, False),
        ("comment with an empty key", b"#key=\nkey=\n", {"key": ""}, True),
        ("duplicate key, one differs", b"a=1\nx=0\na=2", {"a": "1"}, False),
        ("duplicate key, both right", b"a=1\nx=0\n a=1", {"a": "1"}, True),
        ("= in the value", b"k = v=w\n", {"k": "v=w"}, True),
        ("= in the value, changed", b"k=v=w\n", {"k": "v"}, False),
        ("one key missing", b"a=1\n", {"a": "1", "b": "2"}, False),
        ("Unicode white space", "\u3000a\u00a0=\u20031\u2028\n".encode(), {"a": "1"}, True),
        ("invalid lines and bytes", b"foo\n\xff=\xfe\n=x\nbad line", {"n": "1"}, False),
        ("byte-order mark is part of the key", b"\xef\xbb\xbfa=1", {"a": "1"}, False),
    ]

    def test_module_computes_what_mevo_writes(self):
        for name, text, settings, settled in self.CASES:
            with self.subTest(name):
                reset(text)
                wanted = mevo_rewrite.wanted_settings(settings)
                changed_keys, added_keys = mevo_rewrite.key_changes(text, wanted)
                self.assertEqual(text is not None and not changed_keys and not added_keys, settled)
                self.assertModelIsMevo(text or b"", settings)
                changed_by_mevo, added_by_mevo = self.keys_mevo_changed(text or b"", read_conf())
                self.assertEqual(sorted(changed_keys), sorted(changed_by_mevo))
                self.assertEqual(added_keys, added_by_mevo)

    def test_model_matches_mevo_on_generated_texts(self):
        """The model's text and invalid lines against mevo's, for texts and
        settings made of the pieces its rules tell apart; a settled text is
        one mevo leaves untouched."""
        generator = random.Random(int(os.environ.get("MEVO_MODEL_SEED", "20261231")))
        keys = [b"a", b"b", b"k 1", b"\xc3\xa9", b""]
        values = [b"", b"1", b"2", b"v=w", b"x y", b"\xff"]
        spaces = [b"", b" ", b"\t", b"\r", b"\xe3\x80\x80", b"\xc2\xa0", b"\xef\xbb\xbf"]

        def line():
            kind = generator.randrange(6)
            around = [generator.choice(spaces) for _ in range(4)]
            if kind == 0:
                return around[0]
            if kind == 1:
                return around[0] + b"#" + generator.choice(keys) + b"=" + generator.choice(values)
            if kind == 2:
                return around[0] + b"bad" + generator.choice(keys) + around[1]
            return (around[0] + generator.choice(keys) + around[1] + b"=" + around[2] + generator.choice(values)
                    + around[3])

        for case in range(3000):
            text = b"\n".join(line() for _ in range(generator.randrange(5)))
            if generator.randrange(2):
                text += b"\n"
            settings = {}
            for key in generator.sample(keys[:4], generator.randrange(1, 4)):
                settings[key.decode("utf-8", "surrogateescape")] = generator.choice(values[:5]).decode()
            with self.subTest(case=case, text=text, settings=settings):
                reset(text)
                before = os.stat(CONF)
                if self.assertModelIsMevo(text, settings) == text:
                    self.assertEqual(os.stat(CONF).st_ino, before.st_ino, "a settled text is not saved again")

    def assertModelIsMevo(self, text, settings):
        """mevo's save of settings into the file of text writes what the
        model says and reports the invalid lines it says; the text."""
        expected, invalid = mevo_rewrite.rewrite(text, mevo_rewrite.wanted_settings(settings))
        arguments = [os.fsencode(key) + b"=" + os.fsencode(value) for key, value in settings.items()]
        saved = subprocess.run([MEVO, "config", *arguments], capture_output=True)
        self.assertEqual(saved.returncode, 0, saved.stdout)
        self.assertEqual(read_conf(), expected)
        reported = [line[len(b"kv invalid: "):] for line in saved.stdout.split(b"\n")
                    if line.startswith(b"kv invalid: ")]
        self.assertEqual(reported, invalid)
        return expected

    @staticmethod
    def keys_mevo_changed(old, new):
        """The keys whose values mevo changed in the old lines, and the keys
        of the lines it added after them, in the order of the lines."""
        old_lines, new_lines = old.split(b"\n"), new.split(b"\n")
        changed = []
        for old_line, new_line in zip(old_lines, new_lines):
            before = mevo_rewrite.setting(mevo_rewrite.trim(old_line))
            after = mevo_rewrite.setting(new_line)
            if before is not None and before != after and after[0] not in changed:
                changed.append(after[0])
        added = [mevo_rewrite.setting(line)[0] for line in new_lines[len(old_lines) + 1:]]
        return changed, added

    def test_settings_mevo_would_reject_are_refused(self):
        for settings, mevo_says in [({"": "x"}, b"key is empty: "), ({" ": "x"}, b"key is empty: "),
                                    ({"a": "1\n2"}, b"kv contains line feed: "),
                                    ({"a\nb": "1"}, b"kv contains line feed: ")]:
            with self.subTest(repr(settings)):
                with self.assertRaises(ValueError):
                    mevo_rewrite.wanted_settings(settings)
                key, value = next(iter(settings.items()))
                shown = subprocess.run([MEVO, "config", key + "=" + value], capture_output=True)
                self.assertTrue(shown.stdout.startswith(mevo_says), shown.stdout)
        # mevo would take the key before the first "=" instead, and a NUL
        # cannot be in an argument at all.
        for settings in [{"a=b": "c"}, {"a\0b": "1"}, {"a": "1\0"}]:
            with self.subTest(repr(settings)):
                with self.assertRaises(ValueError):
                    mevo_rewrite.wanted_settings(settings)

    def test_keys_beginning_with_hash_are_refused(self):
        """Such a key is a comment to mevo's reading: mevo refuses it, or
        appends it on every save without ever reading it back."""
        for key in ["#a", " #a", "\u3000#a", "##"]:
            with self.subTest(repr(key)):
                with self.assertRaisesRegex(ValueError, "begins with #"):
                    mevo_rewrite.wanted_settings({key: "1"})
                reset(b"")
                shown = subprocess.run([MEVO, "config", key + "=1"], capture_output=True)
                if shown.stdout.startswith(b"key starts with #: "):
                    continue
                self.assertEqual(shown.returncode, 0, shown.stdout)
                trimmed = mevo_rewrite.trim(key.encode())
                self.assertEqual(mevo_rewrite.key_changes(read_conf(), {trimmed: b"1"}), ([], [trimmed]))


def value_task(value_yaml):
    """A task that sets the key value to a value written in YAML, unquoted
    unless the text quotes it."""
    return "- mevo.mevo.mevo_config:\n    settings:\n      value: %s" % value_yaml


def files_in_mevo_directory():
    return sorted(os.listdir("/etc/mevo")) if os.path.isdir("/etc/mevo") else []


class Playbooks(unittest.TestCase):
    def test_readme_example_is_idempotent(self):
        reset(None)
        result, stats = play(readme_task(), "--check")
        self.assertTrue(result["changed"], result)
        self.assertFalse(os.path.exists("/etc/mevo"))
        result, stats = play(readme_task())
        self.assertTrue(result["changed"], result)
        self.assertEqual(stats["changed"], 1)
        self.assertEqual(read_conf(), b"\n\ntype=v2board\nserver_type=v2ray")
        self.assertEqual((result["changed_keys"], result["added_keys"]), ([], ["type", "server_type"]))
        before = os.stat(CONF)

        result, stats = play(readme_task())
        self.assertFalse(result["changed"], result)
        self.assertEqual(stats["changed"], 0)
        self.assertEqual(read_conf(), b"\n\ntype=v2board\nserver_type=v2ray")
        self.assertEqual((result["changed_keys"], result["added_keys"]), ([], []))
        after = os.stat(CONF)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def test_check_mode_touches_nothing_and_diff_shows_what_mevo_writes(self):
        old = b"# fleet\ntype = old\nfoo\n"
        reset(old)
        before = os.stat(CONF)
        settings = {"type": "new", "extra": "1"}
        result, stats = play(settings_task(settings), "--check", "--diff")
        self.assertTrue(result["changed"], result)
        self.assertEqual(len(result["diff"]), 1, result["diff"])
        self.assertEqual(result["diff"][0]["before"], old.decode())
        predicted = result["diff"][0]["after"]
        self.assertEqual(read_conf(), old)
        self.assertEqual(os.stat(CONF).st_mtime_ns, before.st_mtime_ns)

        result, stats = play(settings_task(settings), "--diff")
        self.assertTrue(result["changed"], result)
        self.assertEqual(result["diff"][0]["after"], predicted)
        self.assertEqual(read_conf(), predicted.encode())
        self.assertEqual(read_conf(), b"# fleet\ntype=new\nfoo\n\n\nextra=1")
        self.assertEqual(result["invalid_lines"], ["foo"])
        self.assertEqual((result["changed_keys"], result["added_keys"]), (["type"], ["extra"]))
        self.assertNotIn("warnings", result)

    def test_values_of_each_yaml_type(self):
        # name, the value as written in the task, the text stored or, for a
        # value that must be quoted, the kind named in the failure
        cases = [
            ("string", "v2board", b"v2board"),
            ("integer", "8080", b"8080"),
            ("negative integer", "-1", b"-1"),
            ("quoted yes", '"yes"', b"yes"),
            ("quoted float", '"1.10"', b"1.10"),
            ("empty string", '""', b""),
            ("a quoted template of a boolean, made text", '"{{ true | lower }}"', b"true"),
            ("yes", "yes", "a boolean"),
            ("false", "false", "a boolean"),
            ("a quoted template of a boolean", '"{{ true }}"', "a boolean"),
            ("float", "1.10", "a float"),
            ("null", "~", "null"),
            ("nothing", "", "null"),
            ("list", "[1, 2]", "a list"),
            ("mapping", "{a: 1}", "a mapping"),
        ]
        for name, written, expected in cases:
            with self.subTest(name):
                reset(None)
                result, stats = play(value_task(written))
                if isinstance(expected, bytes):
                    self.assertTrue(result["changed"], result)
                    self.assertEqual(read_conf(), b"\n\nvalue=" + expected)
                    continue
                self.assertEqual(stats["ignored"], 1, result)
                self.assertFalse(result["changed"], result)
                self.assertIn("key 'value': the value is %s" % expected, result["msg"])
                self.assertIn("quote it in the task", result["msg"])
                self.assertIn("| lower" if expected == "a boolean" else "| string", result["msg"])
                self.assertFalse(os.path.exists("/etc/mevo"))

    def test_rejected_settings_fail_before_anything_runs(self):
        for settings in [{"": "x"}, {"a": "1\n2"}, {"#a": "1"}, {" #a": "1"}, {"a": "1", "b": True, "#c": "3"}]:
            with self.subTest(repr(settings)):
                reset(None)
                result, stats = play(settings_task(settings))
                self.assertEqual(stats["ignored"], 1, result)
                self.assertIn("mevo would not store", result["msg"])
                for key in settings:
                    if key != "a" or len(settings) == 1:
                        self.assertIn("key '%s'" % key, result["msg"])
                self.assertFalse(os.path.exists("/etc/mevo"))

    def test_mevo_is_looked_up_in_check_mode_too(self):
        not_executable = os.path.join(scratch, "not-executable")
        shutil.copy(MEVO, not_executable)
        os.chmod(not_executable, 0o644)
        self.assertIsNone(shutil.which("mevo", path="/sbin:/usr/sbin:/usr/local/sbin:" + os.environ["PATH"]))
        for name, options in [("not on the PATH", {}), ("a missing path", {"mevo": "/nonexistent/mevo"}),
                              ("not executable", {"mevo": not_executable})]:
            for flags in [("--check",), ()]:
                with self.subTest(name, flags=flags):
                    reset(None)
                    result, stats = play(settings_task({"a": "1"}, **options), *flags, with_mevo=False)
                    self.assertEqual(stats["ignored"], 1, result)
                    self.assertIn("mevo", result["msg"])
                    self.assertFalse(os.path.exists("/etc/mevo"))
        # The file is read through mevo, even where nothing is to change.
        reset(b"a=1\n")
        result, stats = play(settings_task({"a": "1"}), "--check", with_mevo=False)
        self.assertEqual((stats["ignored"], result["changed"]), (1, False), result)

    def test_mevo_failures_fail_the_task_with_its_message(self):
        with_strace = traced_mevo

        def read_only_mevo_directory():
            run("mount", "--bind", "/etc/mevo", "/etc/mevo")
            run("mount", "-o", "remount,bind,ro", "/etc/mevo")

        def read_only_etc():
            run("mount", "-o", "remount,bind,ro", "/etc")

        def directory_at_the_path():
            os.remove(CONF)
            os.mkdir(CONF)

        # name, how the fault is made, the mevo to run, rc, what the message
        # begins and ends with, whether the file then holds the new text
        # (None: whatever it holds, the task must say so)
        cases = [
            ("read-only /etc/mevo", read_only_mevo_directory, None, 3,
             ("保存配置文件失败: ", ": read-only file system"), False),
            ("read-only /etc", read_only_etc, None, 3, ("保存配置文件失败: ", ": read-only file system"), False),
            ("a directory at the path", directory_at_the_path, None, 1,
             ("读取配置文件失败: read /etc/mevo/mevo.conf: is a directory", ""), False),
            ("the directory's flush fails after the rename", None,
             with_strace("dir-fsync", "-P", "/etc/mevo", "-e", "inject=fsync:error=EIO"), 3,
             ("保存配置文件失败: fsync ", ": input/output error; the new text is in place, but not yet known to be on disk"),
             True),
            ("the first flush fails", None, with_strace("first-fsync", "-e", "inject=fsync:error=EIO:when=1"), 3,
             ("保存配置文件失败: ", ": input/output error"), None),
        ]
        for name, fault, mevo, rc, (begins, ends), replaced in cases:
            with self.subTest(name):
                reset(b"a=0")
                if fault:
                    fault()
                options = {"mevo": mevo} if mevo else {}
                try:
                    result, stats = play(settings_task({"a": "1"}, **options))
                finally:
                    subprocess.run(["umount", "/etc/mevo"], capture_output=True)
                    run("mount", "-o", "remount,bind,rw", "/etc")
                self.assertEqual(stats["ignored"], 1, result)
                self.assertEqual(result["rc"], rc, result)
                self.assertTrue(result["msg"].startswith(begins) and result["msg"].endswith(ends), result["msg"])
                # A file mevo cannot show fails before a save, with what
                # mevo said when it showed it.
                self.assertIn(result["msg"].replace("读取配置文件失败: ", ""), result["stdout"])
                holds_new_text = os.path.isfile(CONF) and read_conf() != b"a=0"
                if replaced is not None:
                    self.assertEqual(holds_new_text, replaced)
                self.assertEqual(result["changed"], holds_new_text, result)
                self.assertEqual(stats["changed"], int(holds_new_text))

    def test_mode_owner_and_group_are_applied_after_the_save(self):
        reset(None)
        result, stats = play(settings_task({"a": "1"}, mode="0600"))
        self.assertTrue(result["changed"], result)
        self.assertEqual(stat.S_IMODE(os.stat(CONF).st_mode), 0o600)
        result, stats = play(settings_task({"a": "1"}, mode="0600"))
        self.assertFalse(result["changed"], result)

        before = os.stat(CONF)
        owned = {"a": "1"}, dict(mode="0640", owner="nobody", group="nogroup")
        result, stats = play(settings_task(owned[0], **owned[1]), "--check", "--diff")
        self.assertTrue(result["changed"], result)
        self.assertEqual(os.stat(CONF), before)
        result, stats = play(settings_task(owned[0], **owned[1]), "--diff")
        self.assertTrue(result["changed"], result)
        self.assertEqual(len(result["diff"]), 1, result["diff"])
        self.assertEqual((result["diff"][0]["before"]["mode"], result["diff"][0]["after"]["mode"]),
                         ("0600", "0640"))
        after = os.stat(CONF)
        self.assertEqual(stat.S_IMODE(after.st_mode), 0o640)
        self.assertEqual((after.st_uid, after.st_gid), (pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid))
        # The text was right already: mevo did not run.
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(read_conf(), b"\n\na=1")

        # mevo keeps the mode and owner on a save.
        result, stats = play(settings_task({"a": "2"}, **owned[1]))
        self.assertTrue(result["changed"], result)
        after = os.stat(CONF)
        self.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid), (0o640, pwd.getpwnam("nobody").pw_uid))
        self.assertEqual(read_conf(), b"\n\na=2")

        # A mode that cannot be read fails before mevo runs.
        result, stats = play(settings_task({"a": "3"}, mode="u=bogus"))
        self.assertEqual(stats["ignored"], 1, result)
        self.assertIn("mode must be in octal or symbolic form", result["msg"])
        self.assertFalse(result["changed"], result)
        self.assertEqual(read_conf(), b"\n\na=2")

    def test_attributes_are_set_on_the_saved_file(self):
        """chattr flags on ext4 (tmpfs keeps none), the file options of the
        file modules taken as they take them."""
        image = os.path.join(scratch, "ext4.img")
        run("truncate", "-s", "16M", image)
        run("mkfs.ext4", "-q", "-F", image)
        reset(None)
        os.mkdir("/etc/mevo")
        mounted = subprocess.run(["mount", "-o", "loop", image, "/etc/mevo"], capture_output=True, text=True)
        if mounted.returncode != 0:
            raise unittest.SkipTest("no ext4 on a loop device for chattr flags: " + mounted.stderr.strip())

        def flags():
            return run("lsattr", CONF).stdout.split()[0].decode().replace("-", "")

        try:
            with open(CONF, "wb") as conf:
                conf.write(b"a=0\n")
            kernel_flags = flags()
            # name, the task's options, what the diff shows, the flags after
            cases = [
                ("added with the text", {"settings": {"a": "1"}, "attributes": "+A"}, True, "A" + kernel_flags),
                ("already there", {"settings": {"a": "1"}, "attributes": "+A"}, False, "A" + kernel_flags),
                ("kept by a save", {"settings": {"a": "2"}}, True, "A" + kernel_flags),
                ("the only ones, the kernel's kept, by the alias",
                 {"settings": {"a": "2"}, "attr": "d", "unsafe_writes": True, "seuser": "_default"}, True,
                 "d" + kernel_flags),
                ("removed", {"settings": {"a": "2"}, "attributes": "-d"}, True, kernel_flags),
            ]
            for name, options, changed, after in cases:
                with self.subTest(name):
                    options = dict(options)
                    settings = options.pop("settings")
                    before = flags()
                    result, stats = play(settings_task(settings, **options), "--check", "--diff")
                    self.assertEqual(result["changed"], changed, result)
                    self.assertEqual(flags(), before)
                    result, stats = play(settings_task(settings, **options), "--diff")
                    self.assertEqual(result["changed"], changed, result)
                    self.assertEqual(sorted(flags()), sorted(after))
                    shown = [diff["after"]["attributes"] for diff in result.get("diff", [])
                             if "attributes" in diff.get("after", {})]
                    self.assertEqual([sorted(text) for text in shown], [sorted(after)] if before != after else [])
            for attributes, message in [("+q", "attributes: no such flag q"), ("-e", "attributes: only the kernel")]:
                with self.subTest(attributes):
                    result, stats = play(settings_task({"a": "2"}, attributes=attributes))
                    self.assertEqual(stats["ignored"], 1, result)
                    self.assertTrue(result["msg"].startswith(message), result)
                    self.assertEqual(sorted(flags()), sorted(kernel_flags))
        finally:
            run("umount", "/etc/mevo")

    def test_backup_keeps_the_old_file_beside_it(self):
        old = b"a=0\nb=2\n"
        reset(old)
        os.chmod(CONF, 0o640)
        settings = {"a": "1", "b": "2", "c": "3"}
        files_before = files_in_mevo_directory()
        result, stats = play(settings_task(settings, backup=True), "--check")
        self.assertTrue(result["changed"], result)
        self.assertNotIn("backup_file", result)
        self.assertEqual(files_in_mevo_directory(), files_before)

        result, stats = play(settings_task(settings, backup=True))
        self.assertTrue(result["changed"], result)
        self.assertEqual((result["changed_keys"], result["added_keys"]), (["a"], ["c"]))
        backup = result["backup_file"]
        self.assertEqual(os.path.dirname(backup), "/etc/mevo")
        self.assertTrue(os.path.basename(backup).startswith("mevo.conf."), backup)
        with open(backup, "rb") as kept:
            self.assertEqual(kept.read(), old)
        self.assertEqual(stat.S_IMODE(os.stat(backup).st_mode), 0o640)
        self.assertEqual(read_conf(), b"a=1\nb=2\n\n\nc=3")
        kept_files = files_in_mevo_directory()

        result, stats = play(settings_task(settings, backup=True))
        self.assertFalse(result["changed"], result)
        self.assertNotIn("backup_file", result)
        self.assertEqual(files_in_mevo_directory(), kept_files)

        reset(None)
        result, stats = play(settings_task(settings, backup=True))
        self.assertTrue(result["changed"], result)
        self.assertNotIn("backup_file", result)

    def test_module_runs_on_the_oldest_target_python(self):
        """On Python 3.6 where there is one; where there is none (Debian has
        none), the module's syntax is at least that of 3.6."""
        interpreter = old_python("3.6")
        if interpreter is None:
            for module in glob.glob(os.path.join(SOURCE, "ansible", "plugins", "*", "*.py")):
                with open(module, encoding="utf-8") as source:
                    ast.parse(source.read(), module, feature_version=(3, 6))
            return
        reset(None)
        result, stats = play(readme_task(), interpreter=interpreter)
        self.assertTrue(result["changed"], result)
        self.assertEqual(read_conf(), b"\n\ntype=v2board\nserver_type=v2ray")
        result, stats = play(readme_task(), "--check", "--diff", interpreter=interpreter)
        self.assertFalse(result["changed"], result)

        result, stats = play(value_task("yes"), interpreter=interpreter)
        self.assertIn("key 'value': the value is a boolean", result["msg"])
        reset(None)
        os.makedirs(CONF)
        result, stats = play(settings_task({"a": "1"}), interpreter=interpreter)
        self.assertEqual(result["msg"], "读取配置文件失败: read /etc/mevo/mevo.conf: is a directory")
        self.assertFalse(result["changed"], result)
        service_user_directory(None)
        plant_link(ROOT_ONLY, CONF)
        result, stats = play(settings_task({"a": "1"}), "--check", interpreter=interpreter)
        self.assertEqual(result["msg"], "读取配置文件失败: open /etc/mevo/mevo.conf: permission denied")
        os.remove(ROOT_ONLY)


class AttributeWatch:
    """Whether anything changed a file's data or attributes (a chmod undone
    at once included), as inotify saw it."""

    IN_MODIFY, IN_ATTRIB, IN_OPEN = 0x2, 0x4, 0x20

    def __init__(self, path, events=IN_MODIFY | IN_ATTRIB):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), events) < 0:
            raise OSError(ctypes.get_errno(), "inotify " + path)

    def touched(self):
        try:
            return bool(os.read(self.fd, 4096))
        except BlockingIOError:
            return False
        finally:
            os.close(self.fd)


def service_user_directory(text):
    """/etc/mevo as a local service user owns it (0755), with its own file
    of text, and a file only root may read beside it in /etc."""
    reset(None)
    os.mkdir("/etc/mevo", 0o755)
    os.chown("/etc/mevo", SERVICE_UID, SERVICE_UID)
    if text is not None:
        with open(CONF, "wb") as conf:
            conf.write(text)
        os.chown(CONF, SERVICE_UID, SERVICE_UID)
    with open(ROOT_ONLY, "wb") as root_only:
        root_only.write(ROOT_ONLY_TEXT)
    os.chmod(ROOT_ONLY, 0o600)


def plant_link(target, name):
    os.symlink(target, name)
    os.lchown(name, SERVICE_UID, SERVICE_UID)


def traced_mevo(name, *arguments, saves_only=False):
    """mevo under strace with arguments; when it saves only, if saves_only."""
    path = os.path.join(scratch, name)
    mevo = os.path.join(scratch, "bin", "mevo")
    with open(path, "w", encoding="utf-8") as script:
        script.write('#!/bin/sh\n')
        if saves_only:
            script.write('[ $# -gt 1 ] || exec %s "$@"\n' % mevo)
        # LeakSanitizer cannot work under a tracer: a sanitized mevo
        # would end every traced run with its own failure.
        script.write('ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" '
                     'exec strace -qq -o /dev/null %s %s "$@"\n' % (" ".join(arguments), mevo))
    os.chmod(path, 0o755)
    return path


def wrapped_mevo(name, after, showing=False):
    """A mevo that runs the real one, then, after a save (not after
    showing the file, or only then if showing), the shell command after,
    as if another program did it the moment mevo was done."""
    path = os.path.join(scratch, name)
    with open(path, "w", encoding="utf-8") as script:
        script.write('#!/bin/sh\n%s "$@"\nrc=$?\n[ $# %s 1 ] && { %s\n}\nexit $rc\n'
                     % (os.path.join(scratch, "bin", "mevo"), "-eq" if showing else "-gt", after))
    os.chmod(path, 0o755)
    return path


def wrapped_python(name, command):
    """The module's Python run by the shell command, for one task."""
    path = os.path.join(scratch, name)
    with open(path, "w", encoding="utf-8") as script:
        script.write('#!/bin/sh\nexec %s /usr/bin/python3 "$@"\n' % command)
    os.chmod(path, 0o755)
    return path


def traced_python(name, *arguments):
    """The module's Python under strace with arguments, for one task."""
    return wrapped_python(name, "strace -qq " + " ".join(arguments))


# Started by the hostile cases, stopped after each: the process ids of FUSE
# servers, one a line, and the swappers.
def helpers_file():
    # In this run's scratch directory: another run of the test on the
    # machine keeps its own list, and ends only its own servers.
    return os.path.join(scratch, "helpers")
swappers = []


def fuse_server_command(mountpoint, fsname, kind, payload):
    """The shell command that mounts the lying FUSE file system at
    mountpoint, as the service user's, and waits until it serves."""
    server = os.environ.get("MEVO_FUSE_SERVER")
    if not server:
        raise unittest.SkipTest("needs the FUSE server, built where libfuse3 is")
    ready = os.path.join(scratch, "fuse-ready")
    return ("rm -f {ready}; {server} {mountpoint} {uid} {fsname} {kind} {payload} > {ready} 2>&1 < /dev/null & "
            "server=$!; echo $server >> {helpers}; "
            "until grep -q ready {ready}; do kill -0 $server || {{ cat {ready}; exit 1; }}; sleep 0.01; done").format(
                ready=ready, server=server, mountpoint=mountpoint, uid=SERVICE_UID, helpers=helpers_file(),
                fsname=shlex.quote(fsname), kind=kind, payload=shlex.quote(payload))


def mount_fuse(mountpoint, fsname, kind, payload):
    run("sh", "-c", fuse_server_command(mountpoint, fsname, kind, payload))


def start_swapping(name, other):
    """Exchanges the two names without end, as fast as it can."""
    swapper = subprocess.Popen([sys.executable, "-c", (
        "import ctypes, sys\n"
        "libc = ctypes.CDLL(None)\n"
        "while True:\n"
        "    libc.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 2)\n"), name, other])
    swappers.append(swapper)


def stop_helpers():
    """Ends what the case started and detaches its mounts."""
    while swappers:
        swapper = swappers.pop()
        swapper.kill()
        swapper.wait()
    if os.path.exists(helpers_file()):
        with open(helpers_file()) as pids:
            for pid in pids.read().split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        os.remove(helpers_file())
    for mountpoint in (CONF, "/etc/mevo"):
        subprocess.run(["umount", "-l", mountpoint], capture_output=True)


def plant_backup_names():
    """Links to a file of root's at the names a backup stamped with the
    process id and the time would take, for the next few thousand
    processes in the next seconds."""
    with open(ROOT_ONLY.replace("shadow", "passwd"), "wb") as passwd:
        passwd.write(b"root:x:0:0:root:/root:/bin/bash\n")
    with open("/proc/sys/kernel/ns_last_pid") as last:
        first_pid = int(last.read())
    now = time.time()
    stamps = [time.strftime("%Y-%m-%d@%H:%M:%S", time.localtime(now + second)) for second in range(20)]
    for pid in range(first_pid, first_pid + 3000):
        for stamp in stamps:
            plant_link(ROOT_ONLY.replace("shadow", "passwd"), "%s.%d.%s~" % (CONF, pid, stamp))


class HostileSetups(unittest.TestCase):
    """A local service user owns /etc/mevo, as the tool's rule for links was
    made for, and plants what root's run of the module could follow; a
    secret in the settings; a first save that must not be wide for a
    moment."""

    def test_module_gives_nothing_mevo_would_not(self):
        refused = "读取配置文件失败: open /etc/mevo/mevo.conf: permission denied"
        mode_seen = os.path.join(scratch, "mode-seen")
        syslog_seen = os.path.join(scratch, "syslog-seen")
        secret, old_secret, commented_secret = "s3cr3t-api-key-new", "s3cr3t-api-key-old", "s3cr3t-commented"
        secret_settings = {"api_key": secret, "node_id": "7"}

        def link_to_root_only():
            service_user_directory(None)
            plant_link(ROOT_ONLY, CONF)

        def second_name_of_root_only():
            service_user_directory(None)
            os.link(ROOT_ONLY, CONF)

        def backup_names_planted():
            service_user_directory(b"a=0\n")
            plant_backup_names()

        def root_file_with_old_secret():
            reset(b"api_key=%s\nnode_id=6\n" % old_secret.encode())

        def read_only_mevo_directory():
            root_file_with_old_secret()
            run("mount", "--bind", "/etc/mevo", "/etc/mevo")
            run("mount", "-o", "remount,bind,ro", "/etc/mevo")

        def refused_unread(result, output):
            self.assertEqual(result["msg"], refused, result)

        def backup_refused(result, output):
            with open(ROOT_ONLY.replace("shadow", "passwd"), "rb") as passwd:
                self.assertEqual(passwd.read(), b"root:x:0:0:root:/root:/bin/bash\n")
            self.assertEqual(os.stat(ROOT_ONLY.replace("shadow", "passwd")).st_uid, 0)
            self.assertIn("no backup of /etc/mevo/mevo.conf: another user may write /etc/mevo/", result["msg"])
            self.assertFalse(result["changed"], result)
            with open(CONF, "rb") as conf:
                self.assertEqual(conf.read(), b"a=0\n")
            self.assertEqual([name for name in os.listdir("/etc/mevo") if not os.path.islink("/etc/mevo/" + name)],
                             ["mevo.conf"])

        def attributes_refused(result, output):
            self.assertEqual(result["msg"], "mevo saved the file, but then: open /etc/mevo/mevo.conf: permission denied")
            self.assertTrue(result["changed"], result)

        def never_wider(result, output):
            self.assertTrue(result["changed"], result)
            with open(mode_seen, encoding="utf-8") as seen:
                self.assertEqual(seen.read().split(), ["600", "755"])
            self.assertEqual(stat.S_IMODE(os.stat(CONF).st_mode), 0o600)

        def narrowed_before_the_save(result, output):
            never_wider(result, output)
            self.assertEqual(result["diff"][1], {"before": {"path": CONF, "mode": "0644"},
                                                 "after": {"path": CONF, "mode": "0600"}})

        def symbolic_mode_of_the_old_file(result, output):
            self.assertEqual(read_conf(), b"a=2\n")
            self.assertEqual(stat.S_IMODE(os.stat(CONF).st_mode), 0o604)
            self.assertEqual(result["diff"][1], {"before": {"path": CONF, "mode": "0640"},
                                                 "after": {"path": CONF, "mode": "0604"}})

        def unchanged_after_a_failed_narrowing(result, output):
            self.assertEqual(result["msg"], "mode of /etc/mevo/mevo.conf: Input/output error; nothing was changed")
            self.assertFalse(result["changed"], result)
            self.assertEqual(stat.S_IMODE(os.stat(CONF).st_mode), 0o644)
            with open(CONF, "rb") as conf:
                self.assertEqual(conf.read(), b"api_key=%s\nnode_id=6\n" % old_secret.encode())

        def backup_named_after_a_failed_narrowing(result, output):
            unchanged_after_a_failed_narrowing(result, output)
            with open(result["backup_file"], "rb") as backup:
                self.assertEqual(backup.read(), b"api_key=%s\nnode_id=6\n" % old_secret.encode())

        def secret_masked(result, output):
            self.assertTrue(result["changed"], result)
            self.assertIn("********", output)
            self.assertIn("node_id", output)
            with open(CONF, "rb") as conf:
                self.assertEqual(conf.read(), b"api_key=%s\nnode_id=7\n" % secret.encode())

        def secret_masked_in_failure(result, output):
            self.assertTrue(result["msg"].startswith("保存配置文件失败: "), result)
            self.assertIn("api_key=********", result["stdout"])

        def float_secret_masked(result, output):
            self.assertIn("key 'api_key': the value is a float", result["msg"])
            self.assertNotIn("31415.9", output + json.dumps(result))

        def secret_masked_in_log(result, output):
            self.assertTrue(result["changed"], result)
            with open(syslog_seen, encoding="utf-8", errors="replace") as seen:
                log = seen.read()
            self.assertIn("Invoked with", log)
            self.assertEqual(stat.S_IMODE(os.stat(CONF).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat("/etc/mevo").st_mode), 0o755)
            self.assertIn("node_id", log)
            self.assertNotIn("log-key", log + output + json.dumps(result))

        def mapping_secret_masked(result, output):
            self.assertIn("key 'api_key': the value is a mapping", result["msg"])
            with open(syslog_seen, encoding="utf-8", errors="replace") as seen:
                log = seen.read()
            self.assertIn("Invoked with", log)
            self.assertIn("password", log)
            self.assertNotIn("in-a-mapping", log + output + json.dumps(result))

        def never_readable_by_the_new_group(result, output):
            self.assertIn("Input/output error", result["msg"])
            status = os.stat(CONF)
            self.assertTrue(status.st_gid == 0 or not status.st_mode & 0o070, oct(status.st_mode))
            self.assertEqual(result["changed"], (status.st_gid, stat.S_IMODE(status.st_mode)) != (0, 0o640), result)

        def read_failed_no_backup(result, output):
            self.assertEqual(result["msg"], "读取配置文件失败: read /etc/mevo/mevo.conf: input/output error")
            self.assertFalse(result["changed"], result)
            self.assertEqual(files_in_mevo_directory(), ["mevo.conf"])
            with open(CONF, "rb") as conf:
                self.assertEqual(conf.read(), b"a=0\n")

        def old_secret_ends_the_first_piece():
            # mevo reads and shows the file 256 KiB at a time: the secret's
            # line ends the first piece, what a read that fails or a signal
            # leaves shown.
            secret_line = b"api_key=%s\n" % old_secret.encode()
            filler = b"x=" + b"y" * ((256 << 10) - len(secret_line) - 3) + b"\n"
            reset(filler + secret_line + b"node_id=6\n")

        def shown_in_part(message):
            def holds(result, output):
                self.assertEqual(result["msg"], message, result)
                self.assertFalse(result["changed"], result)
                self.assertNotIn("yyyy", output + json.dumps(result))
            return holds

        def forged_failure_line():
            # An invalid line, which mevo prints after a save, that
            # str.splitlines would split at U+2028 into mevo's own message.
            forged = ("x\u2028保存配置文件失败: fsync /etc/mevo: input/output error; the new text is in place, "
                      "but not yet known to be on disk\n")
            service_user_directory(b"a=0\n" + forged.encode())

        def ended_by_a_signal(result, output):
            self.assertEqual(result["msg"], "mevo was ended by signal 9 while it saved the settings", result)
            self.assertEqual(result["rc"], -9, result)
            self.assertTrue(result["changed"], result)
            with open(CONF, "rb") as conf:
                self.assertTrue(conf.read().startswith(b"a=1\n"))

        def fuse_mount_with_carriage_return():
            service_user_directory(None)
            mount_fuse("/etc/mevo", "liar\rroot", "link", ROOT_ONLY)

        fifo_watch = []

        def fifo_swapped_in_and_out():
            service_user_directory(b"a=1\n")
            fifo = "/etc/mevo/pipe"
            os.mkfifo(fifo)
            os.chown(fifo, SERVICE_UID, SERVICE_UID)
            fifo_watch[:] = [AttributeWatch(fifo, AttributeWatch.IN_OPEN)]
            start_swapping(CONF, fifo)

        def fifo_never_opened(result, output):
            stop_helpers()
            self.assertFalse(fifo_watch[0].touched(), "the FIFO was opened")

        def sparse_file():
            reset(b"")
            os.truncate(CONF, 1 << 40)

        def too_large(result, output):
            self.assertEqual(result["msg"], "/etc/mevo/mevo.conf is larger than the 16 MiB that this module compares "
                                            "and diffs; nothing was changed")
            self.assertFalse(result["changed"], result)

        def saved_then_not_shown(message):
            def holds(result, output):
                self.assertEqual(result["msg"], "mevo saved the file, but then: " + message)
                self.assertTrue(result["changed"], result)
            return holds

        def refusal(why, outcome):
            return ("/etc/mevo/mevo.conf %s (/etc/mevo/mevo.conf): mode, owner, group, the SELinux context and "
                    "attributes are applied only to a regular file of one name, reached without a link and not on "
                    "FUSE or a network file system; without them, mevo saves the settings all the same; %s"
                    % (why, outcome))

        def saved_then_refused(result, output):
            self.assertEqual(result["msg"], refusal("is on a FUSE or network file system", "mevo saved the settings"))
            self.assertTrue(result["changed"], result)

        def refused_before_anything_changes(result, output):
            self.assertEqual(result["msg"], refusal("is reached through a link", "nothing was changed"))
            self.assertFalse(result["changed"], result)
            self.assertEqual(os.readlink(CONF), "mevo.conf.real")
            with open(CONF, "rb") as conf:
                self.assertEqual(conf.read(), b"a=0\n")

        def link_of_root_to_the_file():
            reset(None)
            os.mkdir("/etc/mevo")
            with open("/etc/mevo/mevo.conf.real", "wb") as conf:
                conf.write(b"a=0\n")
            os.symlink("mevo.conf.real", CONF)

        missing = b"open /etc/mevo/mevo.conf: no such file or directory"

        def link_of_root_to_a_file_holding_the_missing_message():
            link_of_root_to_the_file()
            with open("/etc/mevo/mevo.conf.real", "wb") as conf:
                conf.write(missing)

        def text_is_the_message(result, output):
            self.assertTrue(result["changed"], result)
            self.assertEqual(result["invalid_lines"], [missing.decode()], result)
            self.assertEqual(result["diff"][0]["before"], missing.decode(), result)

        def root_only_as_long_as_the_missing_message():
            service_user_directory(None)
            with open(ROOT_ONLY, "wb") as root_only:
                root_only.write(ROOT_ONLY_TEXT.ljust(len(missing), b"x"))

        def missing_file(result, output):
            self.assertTrue(result["changed"], result)
            self.assertEqual(result["invalid_lines"], [], result)
            self.assertEqual(result["diff"][0]["before"], "", result)

        def saved_then_unreadable_status(result, output):
            self.assertEqual(result["msg"], "stat /etc/mevo/mevo.conf: input/output error; mevo saved the settings")
            self.assertTrue(result["changed"], result)
            self.assertEqual(read_conf(), b"\n\na=1")

        def second_name_at_hand():
            service_user_directory(b"a=0\n")
            os.link(ROOT_ONLY, "/etc/mevo/.at-hand")

        opens_seen = os.path.join(scratch, "opens-seen")

        def opens_no_file_of_its_own(result, output):
            self.assertFalse(result["changed"], result)
            with open(opens_seen, encoding="utf-8", errors="replace") as seen:
                opens = [line for line in seen if "mevo.conf" in line]
            self.assertEqual(opens, [])

        def secret_commented_out():
            reset(b"#api_key=%s\napi_key=%s\nnode_id=6\n" % (commented_secret.encode(), old_secret.encode()))

        def secret_masked_everywhere(result, output):
            self.assertEqual(result["settings"], {"api_key": "********", "node_id": "7"})
            self.assertIn("#api_key=********", output)
            self.assertNotIn("VALUE_SPECIFIED_IN_NO_LOG_PARAMETER", output + json.dumps(result))

        def result_names_kept(result, output):
            self.assertIs(result["changed"], True, result)
            self.assertEqual(result["changed_keys"], ["api_key", "node_id"], result)
            self.assertEqual(result["diff"][0]["before"], "api_key=********\nnode_id=6\n", result)
            self.assertNotIn("=changed", output + json.dumps(result))

        def settled_with_secret_false():
            reset(b"api_key=False\nnode_id=7\n")

        def unchanged(result, output):
            self.assertIs(result["changed"], False, result)
            self.assertNotIn("api_key=False", output + json.dumps(result))

        def failed_with_status_3(result, output):
            self.assertEqual(result["rc"], 3, result)
            self.assertIs(result["changed"], False, result)
            self.assertIn("api_key=********", result["stdout"])

        def root_file_0640():
            reset(b"a=1\n")
            os.chmod(CONF, 0o640)

        # name, what the service user (or the machine) does first, the task's
        # options, its flags, what mevo's wrapper does once mevo is done, and
        # what must hold of the result and the output. In every case the file
        # of root's is neither shown nor changed, and no secret is shown.
        cases = [
            ("a link to a file of root's, --check --diff", link_to_root_only, {}, ("--check", "--diff"), None,
             refused_unread),
            ("a link to a file of root's, a save with mode and --diff", link_to_root_only,
             {"mode": "0644", "owner": "nobody"}, ("--diff",), None, refused_unread),
            ("a second name of a file of root's, --check --diff", second_name_of_root_only, {},
             ("--check", "--diff"), None, refused_unread),
            ("backup names planted as links", backup_names_planted, {"backup": True}, (), None, backup_refused),
            ("a link planted for the attribute change", lambda: service_user_directory(b"a=0\n"),
             {"mode": "0644", "owner": "nobody"}, ("--diff",),
             "ln -sfn %s %s && chown -h %d %s" % (ROOT_ONLY, CONF, SERVICE_UID, CONF), attributes_refused),
            ("a first save with mode 0600", lambda: reset(None), {"mode": "0600"}, (),
             "stat -c %%a %s /etc/mevo > %s" % (CONF, mode_seen), never_wider),
            ("a new secret into a file of mode 0644, with mode 0600", root_file_with_old_secret,
             {"settings": secret_settings, "secret_keys": ["api_key"], "mode": "0600"}, ("--diff",),
             "stat -c %%a %s /etc/mevo > %s" % (CONF, mode_seen), narrowed_before_the_save),
            ("a symbolic mode that copies the group's rights, into a file of mode 0640", root_file_0640,
             {"settings": {"a": "2"}, "mode": "o=g,g="}, ("--diff",), None, symbolic_mode_of_the_old_file),
            ("a narrowing chmod that fails before the save", root_file_with_old_secret,
             {"settings": secret_settings, "secret_keys": ["api_key"], "mode": "0600",
              "interpreter": traced_python("narrowing-fails", "-o", "/dev/null", "-e", "trace=fchmod",
                                           "-e", "inject=fchmod:error=EIO")},
             (), None, unchanged_after_a_failed_narrowing),
            # The backup's own fchmod is the first.
            ("a narrowing chmod that fails after a backup", root_file_with_old_secret,
             {"settings": secret_settings, "secret_keys": ["api_key"], "mode": "0600", "backup": True,
              "interpreter": traced_python("narrowing-fails-after-backup", "-o", "/dev/null", "-e", "trace=fchmod",
                                           "-e", "inject=fchmod:error=EIO:when=2")},
             (), None, backup_named_after_a_failed_narrowing),
            ("a secret in -v and --diff", root_file_with_old_secret,
             {"settings": secret_settings, "secret_keys": ["api_key"]}, ("-v", "--diff"), None, secret_masked),
            ("a secret in a failure", read_only_mevo_directory,
             {"settings": secret_settings, "secret_keys": ["api_key"]}, ("-v", "--diff"), None,
             secret_masked_in_failure),
            ("a secret that YAML made a float", lambda: reset(None),
             {"settings": {"api_key": 31415.9265}, "secret_keys": ["api_key"]}, ("-vvv",), None,
             float_secret_masked),
            # The host has no syslog daemon: the module's messages to it are
            # seen where it sends them, its connect made to succeed.
            ("a secret with a backslash in the host's log", lambda: reset(None),
             {"settings": {"api_key": "s3cr3t\\log-key", "node_id": "7"}, "secret_keys": ["api_key"],
              "interpreter": traced_python("syslog-seen", "-o", syslog_seen, "-s", "65536", "-e", "trace=connect,sendto",
                                           "-e", "inject=connect:retval=0")},
             (), None, secret_masked_in_log),
            ("a secret that a template made a mapping, -vvv and the host's log", lambda: reset(None),
             {"settings": {"api_key": {"user": "svc", "password": "s3cr3t-in-a-mapping"}, "node_id": "7"},
              "secret_keys": ["api_key"],
              "interpreter": traced_python("mapping-log-seen", "-o", syslog_seen, "-s", "65536",
                                           "-e", "trace=connect,sendto", "-e", "inject=connect:retval=0")},
             ("-vvv",), None, mapping_secret_masked),
            # mevo's read, when it shows the file, fails.
            ("a read that fails before a backup", lambda: reset(b"a=0\n"),
             {"backup": True,
              "mevo": traced_mevo("read-fails", "-P", CONF, "-e", "trace=read,pread64",
                                  "-e", "inject=read,pread64:error=EIO")},
             (), None, read_failed_no_backup),
            ("a read that fails midway, a secret before it", old_secret_ends_the_first_piece,
             {"settings": secret_settings, "secret_keys": ["api_key"],
              "mevo": traced_mevo("second-read-fails", "-P", CONF, "-e", "trace=read",
                                  "-e", "inject=read:error=EIO:when=2")},
             ("-v",), None, shown_in_part("读取配置文件失败: read /etc/mevo/mevo.conf: input/output error")),
            ("mevo killed while it shows the file, a secret before", old_secret_ends_the_first_piece,
             {"settings": secret_settings, "secret_keys": ["api_key"],
              "mevo": traced_mevo("killed-showing", "-e", "trace=writev", "-e", "inject=writev:signal=SIGKILL:when=2")},
             ("-v",), None, shown_in_part("mevo config was ended by signal 9 before it showed all of "
                                          "/etc/mevo/mevo.conf; nothing was changed")),
            ("mevo killed at its end, after a forged line", forged_failure_line,
             {"mevo": traced_mevo("killed-at-exit", "-e", "trace=exit_group", "-e",
                                  "inject=exit_group:signal=SIGKILL", saves_only=True)},
             (), None, ended_by_a_signal),
            # What the module's own rule for the file work keeps it from, and
            # what only mevo reads.
            ("a FUSE mount whose source holds a carriage return, with mode", fuse_mount_with_carriage_return,
             {"mode": "0644", "owner": "nobody"}, (), None, refused_unread),
            ("a FUSE mount whose source holds a carriage return, --check --diff", fuse_mount_with_carriage_return,
             {}, ("--check", "--diff"), None, refused_unread),
            ("a FUSE mount made once mevo saved", lambda: service_user_directory(b"a=0\n"),
             {"mode": "0644", "owner": "nobody"}, (),
             fuse_server_command("/etc/mevo", "liar", "link", ROOT_ONLY), attributes_refused),
            ("a FIFO swapped in and out at the name", fifo_swapped_in_and_out, {"mode": "0644", "loop": 20},
             ("--check",), None, fifo_never_opened),
            ("the file removed once mevo saved", lambda: service_user_directory(b"a=0\n"),
             {"mode": "0644", "owner": "nobody"}, (), "rm %s" % CONF,
             saved_then_not_shown("open /etc/mevo/mevo.conf: no such file or directory")),
            ("a FIFO planted once mevo saved", lambda: service_user_directory(b"a=0\n"),
             {"mode": "0644", "owner": "nobody"}, (),
             "rm %s && mkfifo %s && chown %d %s" % (CONF, CONF, SERVICE_UID, CONF),
             saved_then_not_shown("read /etc/mevo/mevo.conf: not a regular file")),
            # Made beforehand, as its link count changes its status.
            ("a second name of a file of root's planted once mevo saved", second_name_at_hand,
             {"mode": "0644", "owner": "nobody"}, (), "mv -f /etc/mevo/.at-hand %s" % CONF,
             saved_then_not_shown("open /etc/mevo/mevo.conf: permission denied")),
            ("a FUSE mount at the name once mevo saved", lambda: service_user_directory(b"a=0\n"),
             {"mode": "0644", "owner": "nobody"}, (), fuse_server_command(CONF, "liar", "file", "a=1"),
             saved_then_refused),
            ("root's link to the file, with mode", link_of_root_to_the_file, {"mode": "0600"}, (), None,
             refused_before_anything_changes),
            ("root's link to a file holding mevo's message for no file, --check --diff",
             link_of_root_to_a_file_holding_the_missing_message, {}, ("--check", "--diff"), None,
             text_is_the_message),
            ("a link of the service user's to a file of root's as long as mevo's message for no file, planted "
             "once mevo showed no file, --check --diff", root_only_as_long_as_the_missing_message,
             {"mevo": wrapped_mevo("link-after-showing", "ln -s %s %s && chown -h %d %s"
                                   % (ROOT_ONLY, CONF, SERVICE_UID, CONF), showing=True)},
             ("--check", "--diff"), None, missing_file),
            ("a status of the file that fails once mevo saved", lambda: reset(None),
             {"mode": "0600",
              "interpreter": traced_python("status-fails", "-o", "/dev/null", "-P", CONF,
                                           "-e", "trace=fstat,newfstatat,statx",
                                           "-e", "inject=fstat,newfstatat,statx:error=EIO")},
             (), None, saved_then_unreadable_status),
            ("no open of the file but mevo's, --check --diff", lambda: reset(b"a=1\n"),
             {"interpreter": traced_python("opens-seen", "-o", opens_seen, "-e", "trace=open,openat,openat2")},
             ("--check", "--diff"), None, opens_no_file_of_its_own),
            ("secrets in comments, -v and --diff", secret_commented_out,
             {"settings": secret_settings, "secret_keys": ["api_key"]}, ("-v", "--diff"), None,
             secret_masked_everywhere),
            ("a secret that is a name in the result, --diff", root_file_with_old_secret,
             {"settings": {"api_key": "changed", "node_id": "7"}, "secret_keys": ["api_key"]}, ("--diff",), None,
             result_names_kept),
            ("a secret False in a settled file", settled_with_secret_false,
             {"settings": {"api_key": "False", "node_id": "7"}, "secret_keys": ["api_key"]}, (), None, unchanged),
            ("a secret 3 in a failure", read_only_mevo_directory,
             {"settings": {"api_key": "3", "node_id": "7"}, "secret_keys": ["api_key"]}, (), None,
             failed_with_status_3),
            # A chmod fails, on the descriptor, once owner or group changed.
            ("a chmod that fails with a new group", root_file_0640,
             {"group": "nogroup", "mode": "0600",
              "interpreter": traced_python("fchmod-fails", "-o", "/dev/null", "-e", "trace=fchmod",
                                           "-e", "inject=fchmod:error=EIO")},
             (), None, never_readable_by_the_new_group),
        ]
        # AddressSanitizer reserves terabytes of address space: a mevo built
        # with it cannot start under the limit.
        if not os.environ.get("MEVO_SANITIZED"):
            cases.append(("a 1 TiB sparse file", sparse_file,
                          {"interpreter": wrapped_python("address-space-4g", "prlimit --as=%d" % (4 << 30))},
                          (), None, too_large))
        for name, prepare, options, flags, after_mevo, holds in cases:
            with self.subTest(name):
                # A case that failed may have left it, changed.
                if os.path.exists(ROOT_ONLY):
                    os.remove(ROOT_ONLY)
                prepare()
                watch = AttributeWatch(ROOT_ONLY) if os.path.exists(ROOT_ONLY) else None
                options = dict(options)
                settings = options.pop("settings", {"a": "1"})
                interpreter = options.pop("interpreter", None)
                loop = options.pop("loop", None)
                if after_mevo:
                    options["mevo"] = wrapped_mevo("hostile-mevo", after_mevo)
                task = settings_task(settings, **options)
                if interpreter:
                    task += "\n  vars: {ansible_python_interpreter: %s}" % interpreter
                if loop:
                    task += "\n  loop: %s" % json.dumps(list(range(loop)))
                try:
                    result, stats, output = play_output(task, *flags)
                finally:
                    stop_helpers()
                    subprocess.run(["umount", "/etc/mevo"], capture_output=True)
                if watch:
                    self.assertFalse(watch.touched(), "the file of root's was changed")
                    self.assertEqual(os.stat(ROOT_ONLY).st_mode & 0o7777, 0o600)
                    self.assertEqual(os.stat(ROOT_ONLY).st_uid, 0)
                    os.remove(ROOT_ONLY)
                for text in (secret, old_secret, commented_secret, "the-hash-of-root"):
                    self.assertNotIn(text, output + json.dumps(result))
                holds(result, output)
                reset(None)


if __name__ == "__main__":
    # Further arguments name the tests to run.
    outcome = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:], exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    if outcome.skipped:
        # Counted as skipped by ctest, as failed where CI=true.
        sys.exit(1 if os.environ.get("CI") == "true" else 77)

"""The mevo_config module against the real mevo and a real ansible-playbook.

Run by ansible_test.sh inside a private mount namespace: /etc there is a
temporary copy of the real one, so nothing outside the namespace changes.
Arguments: the source directory and the mevo binary.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, MEVO = sys.argv[1], sys.argv[2]
CONF = "/etc/mevo/mevo.conf"
sys.path.insert(0, os.path.join(SOURCE, "ansible", "plugins", "modules"))
import mevo_config  # noqa: E402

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
    # Built and installed as the README says.
    run("ansible-galaxy", "collection", "build", os.path.join(SOURCE, "ansible"), "--output-path", scratch)
    archive = [name for name in os.listdir(scratch) if name.endswith(".tar.gz")][0]
    run("ansible-galaxy", "collection", "install", os.path.join(scratch, archive),
        "-p", os.path.join(scratch, "collections"))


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


def readme_task():
    """The task of the README's section on Ansible, as it stands there."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    section = text[text.index("## Using mevo from Ansible"):]
    start = section.index("```yaml\n") + len("```yaml\n")
    return section[start:section.index("```", start)]


def settings_task(settings):
    return "- mevo.mevo.mevo_config: %s" % json.dumps({"settings": settings})


def play(task, *flags):
    """Runs the one task on localhost; returns its result and the counts of
    the play recap. A failure of the task is kept in the result and counted
    as ignored."""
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
        PATH=os.path.join(scratch, "bin") + ":" + os.environ["PATH"],
        HOME=scratch,
        ANSIBLE_COLLECTIONS_PATH=os.path.join(scratch, "collections"),
        ANSIBLE_LOCAL_TEMP=os.path.join(scratch, "tmp"),
        ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3",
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
        return json.load(result), {name: int(count) for name, count in counts.items()}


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
                wanted = mevo_config.wanted_settings(settings)
                self.assertEqual(text is not None and mevo_config.is_settled(text, wanted), settled)
                expected, invalid = mevo_config.rewrite(text or b"", wanted)
                arguments = [key + "=" + value for key, value in settings.items()]
                saved = subprocess.run([MEVO, "config", *arguments], capture_output=True)
                self.assertEqual(saved.returncode, 0, saved.stdout)
                self.assertEqual(read_conf(), expected)
                reported = [line[len(b"kv invalid: "):] for line in saved.stdout.split(b"\n")
                            if line.startswith(b"kv invalid: ")]
                self.assertEqual(reported, invalid)

    def test_settings_mevo_would_reject_are_refused(self):
        for settings, mevo_says in [({"": "x"}, b"key is empty: "), ({" ": "x"}, b"key is empty: "),
                                    ({"a": "1\n2"}, b"kv contains line feed: "),
                                    ({"a\nb": "1"}, b"kv contains line feed: ")]:
            with self.subTest(repr(settings)):
                with self.assertRaises(ValueError):
                    mevo_config.wanted_settings(settings)
                key, value = next(iter(settings.items()))
                shown = subprocess.run([MEVO, "config", key + "=" + value], capture_output=True)
                self.assertTrue(shown.stdout.startswith(mevo_says), shown.stdout)
        # mevo would take the key before the first "=" instead.
        with self.assertRaises(ValueError):
            mevo_config.wanted_settings({"a=b": "c"})


class Playbooks(unittest.TestCase):
    def test_readme_example_is_idempotent(self):
        reset(None)
        result, stats = play(readme_task())
        self.assertTrue(result["changed"], result)
        self.assertEqual(stats["changed"], 1)
        self.assertEqual(read_conf(), b"\n\ntype=v2board\nserver_type=v2ray")
        before = os.stat(CONF)

        result, stats = play(readme_task())
        self.assertFalse(result["changed"], result)
        self.assertEqual(stats["changed"], 0)
        self.assertEqual(read_conf(), b"\n\ntype=v2board\nserver_type=v2ray")
        after = os.stat(CONF)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def test_check_mode_touches_nothing_and_diff_shows_what_mevo_writes(self):
        old = b"# fleet\ntype = old\nfoo\n"
        reset(old)
        before = os.stat(CONF)
        settings = {"type": "new", "extra": "1"}
        result, stats = play(settings_task(settings), "--check", "--diff")
        self.assertTrue(result["changed"], result)
        self.assertEqual(result["diff"]["before"], old.decode())
        predicted = result["diff"]["after"]
        self.assertEqual(read_conf(), old)
        self.assertEqual(os.stat(CONF).st_mtime_ns, before.st_mtime_ns)

        result, stats = play(settings_task(settings), "--diff")
        self.assertTrue(result["changed"], result)
        self.assertEqual(result["diff"]["after"], predicted)
        self.assertEqual(read_conf(), predicted.encode())
        self.assertEqual(read_conf(), b"# fleet\ntype=new\nfoo\n\n\nextra=1")
        self.assertEqual(result["invalid_lines"], ["foo"])
        self.assertNotIn("warnings", result)

    def test_mevo_failures_fail_the_task_with_its_message(self):
        reset(b"a=0")
        run("mount", "-o", "remount,bind,ro", "/etc")
        try:
            result, stats = play(settings_task({"a": "1"}))
        finally:
            run("mount", "-o", "remount,bind,rw", "/etc")
        self.assertEqual(stats["ignored"], 1, result)
        self.assertEqual(result["msg"], "保存配置文件失败: open /etc/mevo/mevo.conf: read-only file system")
        self.assertEqual(result["rc"], 3)
        self.assertEqual(read_conf(), b"a=0")

        reset(None)
        os.makedirs(CONF)
        result, stats = play(settings_task({"a": "1"}))
        self.assertEqual(stats["ignored"], 1, result)
        self.assertEqual(result["msg"], "读取配置文件失败: read /etc/mevo/mevo.conf: is a directory")
        self.assertEqual(result["rc"], 1)

    def test_rejected_settings_fail_before_anything_runs(self):
        for settings in [{"": "x"}, {"a": "1\n2"}]:
            with self.subTest(repr(settings)):
                reset(None)
                result, stats = play(settings_task(settings))
                self.assertEqual(stats["ignored"], 1, result)
                self.assertIn("mevo would not store this setting", result["msg"])
                self.assertFalse(os.path.exists("/etc/mevo"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])

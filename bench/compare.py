"""The measuring half of compare.sh; runs inside its private mount namespace."""

import argparse
import glob
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PYTHON_REWRITE = r"""
import os, sys
path, key, value = sys.argv[1:4]
with open(path, encoding="utf-8", errors="surrogateescape") as f:
    lines = f.read().split("\n")
for i, line in enumerate(lines):
    if line.split("=", 1)[0].strip() == key:
        lines[i] = key + "=" + value
with open(path + ".tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
    f.write("\n".join(lines))
os.replace(path + ".tmp", path)
"""

AWK_REWRITE = 'BEGIN { FS = OFS = "=" } $1 == k { $0 = k "=" v } { print }'


def sh(*command):
    subprocess.run(command, check=True)


def prepare_mounts(disk):
    """An overlay over /etc whose changes stay in memory, with /etc/mevo on
    a tmpfs or on the repository's file system."""
    scratch = tempfile.mkdtemp(prefix="mevo-bench-")
    sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", scratch)
    os.makedirs(f"{scratch}/upper")
    os.makedirs(f"{scratch}/work")
    sh("mount", "-t", "overlay", "overlay", "-o",
       f"lowerdir=/etc,upperdir={scratch}/upper,workdir={scratch}/work", "/etc")
    os.makedirs("/etc/mevo", exist_ok=True)
    if disk:
        place = os.path.join(os.environ["MEVO_BENCH_ROOT"], "build", "bench-disk")
        os.makedirs(place, exist_ok=True)
        sh("mount", "--bind", place, "/etc/mevo")
    else:
        sh("mount", "-t", "tmpfs", "-o", "size=8g,mode=0755", "tmpfs", "/etc/mevo")
    return "/etc/mevo"


def generate(path, lines):
    with open(path, "w") as f:
        for i in range(lines):
            if i % 100 == 0:
                f.write(f"# section {i}\n")
            if i % 250 == 0:
                f.write("\n")
            f.write(f"k{i}=value-{i}-abcdefghijklmnop\n")


def run(command):
    """Elapsed seconds of one command."""
    started = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return elapsed


def peak_memory(command):
    """Peak resident memory in bytes of one command, as /usr/bin/time sees it:
    a child of this Python process would start out with Python's own pages."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *command],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return int(report.read().split()[-1]) * 1024


def has_setting(path, key, value):
    found = False
    with open(path, "rb") as f:
        for line in f:
            name, equals, rest = line.partition(b"=")
            if equals and name.strip() == key.encode():
                if rest.strip() != value.encode():
                    return False
                found = True
    return found


def tools(directory, lines):
    mevo = os.environ["MEVO"]
    awk = shutil.which("gawk") or shutil.which("mawk") or shutil.which("awk")
    key = f"k{lines // 2}"
    target = f"{directory}/mevo.conf"
    other = f"{directory}/other.conf"
    listed = [
        ("true", ["/bin/true"], None),
        ("cp", ["cp", target, other], None),
        ("mevo", [mevo, "config", f"{key}=new"], target),
        ("bound", [os.environ["BOUND"], target, key, "new"], target),
        ("bound-read", [os.environ["BOUND"], "--read", target, key, "new"], target),
    ]
    # The static release binary, where tools/release.sh has built it (as it
    # stands in its archive).
    released = sorted(glob.glob(os.path.join(os.environ["MEVO_BENCH_ROOT"], "build-release-x86_64",
                                             "mevo-*-linux-x86_64", "bin", "mevo")))
    static = released[-1] if released else ""
    if static and platform.machine() == "x86_64":
        listed.append(("static", [static, "config", f"{key}=new"], target))
    for name, path in (entry.split("=", 1) for entry in os.environ.get("MEVO_ALSO", "").split()):
        listed.append((name, [path, "config", f"{key}=new"], target))
    listed += [
        ("sed -i", ["sed", "-i", f"s/^{key}=.*/{key}=new/", target], target),
    ]
    if awk:
        listed.append(("awk", ["sh", "-c", f'{awk} -v k={key} -v v=new \'{AWK_REWRITE}\' "$1" > "$1.tmp" && mv "$1.tmp" "$1"',
                               "awk", target], target))
    listed.append(("python", [sys.executable, "-c", PYTHON_REWRITE, target, key, "new"], target))
    if shutil.which("crudini") and lines <= 1_000_000:
        listed.append(("crudini", ["crudini", "--ini-options=nospace", "--set", target, "", key, "new"], target))
    return key, target, other, listed


def measure(directory, source, listed, key, runs, target, other):
    """Medians of interleaved runs (each round runs every tool once, so that a
    slow moment of the machine falls on all of them) and peak memory. Each
    round starts one tool further down the list: what a tool costs depends on
    the memory the one before it left (a virtual machine may have handed
    freed memory back to its host, which then has to supply it afresh), and
    so no tool always follows the same one."""
    times = {name: [] for name, _, _ in listed}
    peaks = {}
    for attempt in range(runs + 1):
        start = attempt % len(listed)
        for name, command, checked in listed[start:] + listed[:start]:
            # Every run starts from a fresh copy; the last round measures memory.
            shutil.copyfile(source, target)
            if os.path.exists(other):
                os.unlink(other)
            if attempt < runs:
                times[name].append(run(command))
            else:
                peaks[name] = peak_memory(command)
            if checked and not has_setting(checked, key, "new"):
                sys.exit(f"{name} did not set {key}=new")
    return {name: statistics.median(values) for name, values in times.items()}, peaks


def shapes(directory):
    """mevo's peak memory and time on files of unusual shape, against the
    bound of file size + 4 MiB, with a tenth to spare."""
    target = f"{directory}/mevo.conf"
    cases = [
        ("one 32 MiB line", lambda f: f.write("big=" + "v" * (32 * 2**20) + "\n")),
        ("one invalid 32 MiB line", lambda f: f.write("x" * (32 * 2**20) + "\n")),
        ("100,000 invalid lines", lambda f: f.writelines(f"invalid line {i}\n" for i in range(100_000))),
        ("1,000,000 lines, CR LF", lambda f: f.writelines(f"k{i}=value-{i}\r\n" for i in range(1_000_000))),
        ("64 MiB of invalid `x` lines", lambda f: f.write("x\n" * (32 * 2**20))),
        ("64 MiB, a line, then a hole", lambda f: (f.write("a=1\n"), f.truncate(64 * 2**20))),
    ]
    print("\nmevo config big=new on files of other shapes (peak memory against 1.1 x (file + 4 MiB)):")
    for name, write in cases:
        with open(target, "w") as f:
            write(f)
        size = os.path.getsize(target)
        elapsed = run([os.environ["MEVO"], "config", "big=new"])
        with open(target, "w") as f:
            write(f)
        peak = peak_memory([os.environ["MEVO"], "config", "big=new"])
        limit = 1.1 * (size + 4 * 2**20)
        print(f"  {name:<26} {size / 2**20:7.1f} MiB  {elapsed * 1000:8.2f} ms  "
              f"peak {peak / 2**20:6.1f} MiB of {limit / 2**20:6.1f} MiB allowed")


def many_keys(directory):
    """50,000 settings at once: the time, and how many writes the
    announcements and the new file took."""
    target = f"{directory}/mevo.conf"
    generate(target, 20)
    arguments = [f"key{i}=value{i}" for i in range(50_000)]
    elapsed = run([os.environ["MEVO"], "config", *arguments])
    generate(target, 20)
    with tempfile.NamedTemporaryFile("r") as trace:
        subprocess.run(["strace", "-f", "-e", "trace=write,writev,pwrite64,pwritev", "-o", trace.name,
                        os.environ["MEVO"], "config", *arguments], stdout=subprocess.DEVNULL, check=True)
        calls = trace.readlines()
    writes = sum(1 for line in calls if "(1," in line)
    file_writes = sum(1 for line in calls if "pwrite" in line)
    print(f"\n50,000 settings at once: {elapsed * 1000:.2f} ms, {writes} writes to standard output, "
          f"{file_writes} of the file")


def spawned(command, file_actions):
    """Wall and CPU seconds (user and system) and the minor page faults of
    one run, spawned with posix_spawn and waited for with nothing else done
    meanwhile."""
    started = time.perf_counter()
    pid = os.posix_spawn(command[0], command, os.environ, file_actions=file_actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - started
    if status != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_minflt


def bare_starts(directory, rounds):
    """The 20-line save against /bin/true, pair by pair, when nothing else
    happens while the child runs (subprocess.run does part of its own work
    in the parent meanwhile, which hides that much of a longer child's
    time): by rename, a first save (no file yet) and in place (the file has
    a second name). Standard output is /dev/null and standard error a
    regular file, as for a run from a script that logs its errors. Each
    round runs the pair of every case once, after its file is made ready;
    the first round warms up and is not counted. Beside the saves by
    rename run bench/save_calls.cpp's two yardsticks: the save's system
    calls alone, and the least calls of any durable atomic save."""
    target = f"{directory}/mevo.conf"
    second = f"{directory}/second"
    log = f"{directory}/errors.log"
    builds = [("mevo", os.environ["MEVO"])]
    builds += [tuple(entry.split("=", 1)) for entry in os.environ.get("MEVO_ALSO", "").split()]
    saves = [(name, lambda attempt, path=path: [path, "config", f"k10=v{attempt}"]) for name, path in builds]
    yardsticks = [("calls", lambda attempt: [os.environ["SAVE_CALLS"], f"{directory}/"]),
                  ("least", lambda attempt: [os.environ["SAVE_CALLS"], "--least", directory])]
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)]

    def by_rename():
        generate(target, 20)

    def first_save():
        if os.path.exists(target):
            os.unlink(target)

    def in_place():
        generate(target, 20)
        os.link(target, second)

    cases = [("by rename", by_rename, saves + yardsticks), ("first save", first_save, saves),
             ("in place", in_place, saves)]
    times = {(case, name): [] for case, _, runs in cases for name in ["true"] + [name for name, _ in runs]}
    for attempt in range(rounds + 1):
        for case, ready, runs in cases:
            for name, command in runs:
                if os.path.exists(second):
                    os.unlink(second)
                ready()
                # The pair: /bin/true, then the save, its order turned every round.
                pair = [("true", ["/bin/true"]), (name, command(attempt))]
                for timed, command in pair[::1 if attempt % 2 else -1]:
                    measured = spawned(command, actions)
                    if attempt > 0:
                        times[(case, timed)].append(measured)
    # The file's second name would turn the saves measured after these into
    # saves in place.
    if os.path.exists(second):
        os.unlink(second)
    print(f"\n20 lines, pair by pair against /bin/true, each run spawned with posix_spawn and waited for, "
          f"nothing else done meanwhile (medians of {rounds} interleaved pairs; standard error a regular file):")
    for case, _, runs in cases:
        base_wall = statistics.median(wall for wall, _, _ in times[(case, "true")])
        base_cpu = statistics.median(cpu for _, cpu, _ in times[(case, "true")])
        base_faults = statistics.median(faults for _, _, faults in times[(case, "true")])
        for name, _ in runs:
            wall = statistics.median(w for w, _, _ in times[(case, name)])
            cpu = statistics.median(c for _, c, _ in times[(case, name)])
            faults = statistics.median(f for _, _, f in times[(case, name)])
            print(f"  {case:<11} {name:<8} wall {wall * 1e6:7.1f} us {wall / base_wall:5.2f} x true   "
                  f"CPU {cpu * 1e6:7.1f} us {cpu / base_cpu:5.2f} x true   "
                  f"minor faults {faults:3.0f} (true {base_faults:.0f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--disk", action="store_true", help="on the repository's file system instead of a tmpfs")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--sizes", default="20 100000 1000000 10000000")
    parser.add_argument("--no-extras", action="store_true", help="leave out the other shapes and the many keys")
    parser.add_argument("--pairs", type=int, default=0,
                        help="time only the 20-line saves pair by pair against /bin/true, this many pairs")
    options = parser.parse_args()

    directory = prepare_mounts(options.disk)
    if options.pairs:
        bare_starts(directory, options.pairs)
        return
    print(f"machine: {platform.node()} {platform.machine()}, {os.cpu_count()} cores, kernel {platform.release()}")
    print(f"file system: {'repository disk' if options.disk else 'tmpfs'}; median of {options.runs} interleaved "
          f"rounds ({10 * options.runs} for 20 lines)\n")
    print(f"{'lines':>10} {'bytes':>12}  {'tool':<10} {'median ms':>10} {'x cp':>7} {'x true':>8} {'x bound':>8} "
          f"{'x read':>7} {'peak MiB':>9}  mevo faster")
    summary = {}
    for lines in (int(size) for size in options.sizes.split()):
        source = f"{directory}/source.conf"
        generate(source, lines)
        size = os.path.getsize(source)
        key, target, other, listed = tools(directory, lines)
        runs = options.runs * 10 if lines <= 20 else options.runs if lines < 10_000_000 else max(3, options.runs // 2)
        medians, peaks = measure(directory, source, listed, key, runs, target, other)
        for name in medians:
            faster = medians[name] / medians["mevo"]
            print(f"{lines:>10} {size:>12}  {name:<10} {medians[name] * 1000:>10.2f} "
                  f"{medians[name] / medians['cp']:>7.2f} {medians[name] / medians['true']:>8.2f} "
                  f"{medians[name] / medians['bound']:>8.2f} {medians[name] / medians['bound-read']:>7.2f} "
                  f"{peaks[name] / 2**20:>9.1f}  {faster:>6.2f}")
        summary[lines] = (size, medians, peaks)
        os.unlink(source)
        print()

    print("mevo's peak memory against 1.1 x (file + 4 MiB):")
    for lines, (size, medians, peaks) in summary.items():
        limit = 1.1 * (size + 4 * 2**20)
        print(f"  {lines:>10} lines: {peaks['mevo'] / 2**20:.1f} MiB of {limit / 2**20:.1f} MiB allowed")
    print("mevo against the bound from a mapping (at most 1.25 x) and from memory (at most 1.1 x):")
    for lines, (size, medians, peaks) in summary.items():
        print(f"  {lines:>10} lines: {medians['mevo'] / medians['bound']:.2f} x bound, "
              f"{medians['mevo'] / medians['bound-read']:.2f} x bound-read")
    if 1_000_000 in summary and 10_000_000 in summary:
        growth = summary[10_000_000][1]["mevo"] / summary[1_000_000][1]["mevo"]
        print(f"mevo 10,000,000 lines / 1,000,000 lines: {growth:.2f} x the time")
    if not options.no_extras:
        bare_starts(directory, max(40, 20 * options.runs))
        shapes(directory)
        many_keys(directory)


if __name__ == "__main__":
    main()

"""What the module does to the process that hosts it: environment, signals, descriptors,
child processes, interpreter shutdown. Each case that could end the host runs in a child
interpreter, whose exit status and output are checked."""

import datetime
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time
import types

import pytest

from velmora import Workspace, WorkspaceError

from workspace_helpers import CHILD_IMPORTS_HELPERS, write

HANG_LIMIT_SECONDS = 300

# Prints the descriptors that the process has open, in order.
LIST_DESCRIPTORS = """\
import os, sys
sys.stdin.read()
fds = []
for name in os.listdir("/proc/self/fd"):
    try:
        os.readlink("/proc/self/fd/" + name)
    except FileNotFoundError:
        continue  # the listing's own descriptor, closed by now
    fds.append(int(name))
print(" ".join(map(str, sorted(fds))))
"""


def hooks_config(directory: pathlib.Path, read=None, write=None, timeout_ms=None) -> pathlib.Path:
    """A file-backend config.yaml in `directory` with the given hook argument vectors."""
    (directory / "data").mkdir(parents=True, exist_ok=True)
    text = "backend:\n  type: file\n  workspace_dir: ./data\nhooks:\n"
    for name, argv in (("read", read), ("write", write)):
        if argv is not None:
            text += f"  {name}:\n    command: {json.dumps(argv)}\n"
            if timeout_ms is not None:
                text += f"    timeout_ms: {timeout_ms}\n"
    config = directory / "config.yaml"
    config.write_text(text)
    return config


def run_child(script: str, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=HANG_LIMIT_SECONDS,
    )


def python_hook(source: str) -> list:
    return [sys.executable, "-I", "-c", source]


def test_environment_changes_from_other_threads_during_hooked_reads(tmp_path):
    hooks_config(tmp_path, read=["cat"], write=["cat"])
    script = textwrap.dedent(
        """
        import os, threading
        from velmora import Workspace
        from workspace_helpers import run_threads
        ws = Workspace("config.yaml")
        ws.write("e.txt", "text\\n", created_by="a", desc="d")
        stop = threading.Event()
        failures = []

        def change_environment():
            # New names grow the C library's array (realloc moves it now and then); deleted
            # ones shrink it.
            i = 0
            while not stop.is_set():
                os.environ[f"VELMORA_RACE_{i}"] = "v" * (i % 64)
                if i >= 3000:
                    del os.environ[f"VELMORA_RACE_{i - 3000}"]
                i += 1

        def read_and_write(n):
            for i in range(300):
                if ws.read("e.txt") != "text\\n":
                    failures.append("read")
                ws.write(f"w{n}.txt", "x", created_by="a", desc="d")

        changer = threading.Thread(target=change_environment)
        changer.start()
        try:
            run_threads(6, read_and_write)
        finally:
            stop.set()
            changer.join()
        print("failures:", failures)
        """
    )
    done = run_child(CHILD_IMPORTS_HELPERS + script, tmp_path)
    assert (done.returncode, done.stdout) == (0, "failures: []\n"), done.stderr[-3000:]


def test_hook_gets_the_environment_as_it_is_when_the_call_starts(tmp_path, monkeypatch, capture_fd):
    # A bare program name is looked up on the PATH that os.environ holds at the call.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "velmora-test-env-hook"
    program.write_text(f"#!{sys.executable}\nimport os, sys\nsys.stdin.read()\nprint(os.environ['PROBE'])\n")
    program.chmod(0o755)
    hooks_config(tmp_path, read=["velmora-test-env-hook"])
    with capture_fd(2):
        ws = Workspace(str(tmp_path / "config.yaml"))
    write(ws, "a.txt", "x")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    for value in ("first", "second"):
        monkeypatch.setenv("PROBE", value)
        assert ws.read("a.txt") == value + "\n"
    monkeypatch.setenv("PATH", "/nowhere")
    with pytest.raises(WorkspaceError) as info:
        ws.read("a.txt")
    assert info.value.args == ("failed to spawn hook command: No such file or directory (os error 2)",)


# A daemon thread whose call returns after interpreter shutdown has begun. The stand-in for
# sys.stdout makes shutdown wait, at its flush once finalisation has begun (no other thread
# may take the interpreter lock again from then on), until the calls in the daemon threads
# have returned.
SHUTDOWN_PREAMBLE = """
    import os, subprocess, sys, threading, time
    from velmora import Workspace

    class StallingStdout:
        def write(self, text):
            return len(text)

        def flush(self, sleep=time.sleep, is_finalizing=sys.is_finalizing):
            if is_finalizing():
                release_the_calls()
                sleep(0.5)  # the daemon threads take the lock back meanwhile
"""


def test_daemon_threads_whose_hook_ends_during_shutdown(tmp_path):
    hooks_config(tmp_path, read=["sh", "-c", "touch started.$$; while [ ! -e release ]; do sleep 0.01; done; cat"])
    done = run_child(
        SHUTDOWN_PREAMBLE
        + """
    def release_the_calls(open=open, sleep=time.sleep):
        open("release", "w").close()
        sleep(0.3)

    ws = Workspace("config.yaml")
    ws.write("a.txt", "x", created_by="a", desc="d", skip_hooks=True)
    for _ in range(4):
        threading.Thread(target=ws.read, args=("a.txt",), daemon=True).start()
    while len([name for name in os.listdir(".") if name.startswith("started.")]) < 4:
        time.sleep(0.01)
    sys.stdout = StallingStdout()
    """,
        tmp_path,
    )
    assert "terminate called" not in done.stderr
    assert done.returncode == 0, done.stderr[-3000:]
    assert (tmp_path / "release").exists()  # the calls were let go during shutdown


def test_daemon_threads_blocked_on_a_file_lock_during_shutdown(tmp_path):
    hooks_config(tmp_path, write=["cat"])
    (tmp_path / "data" / "a.txt").write_text("x")
    done = run_child(
        SHUTDOWN_PREAMBLE
        + """
    # Another process holds the file's exclusive lock until its input ends.
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, sys\\n"
         "f = open('data/a.txt')\\n"
         "fcntl.flock(f, fcntl.LOCK_EX)\\n"
         "print('locked', flush=True)\\n"
         "sys.stdin.read()\\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "locked\\n"

    def release_the_calls(holder=holder, sleep=time.sleep):
        open("release", "w").close()
        holder.stdin.close()
        holder.wait()

    ws = Workspace("config.yaml")
    for _ in range(4):
        threading.Thread(target=ws.read, args=("a.txt",), daemon=True).start()
    time.sleep(0.3)  # the threads are waiting for the lock by now
    sys.stdout = StallingStdout()
    """,
        tmp_path,
    )
    assert "terminate called" not in done.stderr
    assert done.returncode == 0, done.stderr[-3000:]
    assert (tmp_path / "release").exists()


@pytest.mark.parametrize("disposition", ["default", "handler"])
def test_sigpipe_never_reaches_the_host(tmp_path, disposition):
    # The hooks end without reading their input, which is more than a pipe holds.
    never_reads = python_hook("import sys")
    hooks_config(tmp_path, read=never_reads, write=never_reads)
    done = run_child(
        f"""
        import signal
        from velmora import Workspace, WorkspaceError
        caught = []
        if {disposition!r} == "default":
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        else:
            signal.signal(signal.SIGPIPE, lambda number, frame: caught.append(number))
        ws = Workspace("config.yaml")
        big = "x" * (4 << 20)
        ws.write("big.txt", big, created_by="a", desc="d", skip_hooks=True)
        for call in (lambda: ws.write("big.txt", big, created_by="a", desc="d"), lambda: ws.read("big.txt")):
            try:
                call()
            except WorkspaceError as error:
                print(error)
        print("signals:", caught)
        """,
        tmp_path,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        "failed to write hook stdin: Broken pipe (os error 32)",
        "failed to write hook stdin: Broken pipe (os error 32)",
        "signals: []",
    ]


@pytest.fixture
def leaked_descriptors():
    """Descriptors that the host leaves open to children: inheritable on purpose."""
    fd = os.open(os.devnull, os.O_RDONLY)
    os.set_inheritable(fd, True)
    sock = socket.socket()
    os.set_inheritable(sock.fileno(), True)
    yield
    os.close(fd)
    sock.close()


def test_hook_gets_exactly_three_descriptors_on_a_file_workspace(tmp_path, leaked_descriptors, capture_fd):
    hooks_config(tmp_path, read=python_hook(LIST_DESCRIPTORS))
    with capture_fd(2):
        ws = Workspace(str(tmp_path / "config.yaml"))
    write(ws, "a.txt", "x")
    assert ws.read("a.txt") == "0 1 2\n"


def test_hook_gets_exactly_three_descriptors_on_a_mysql_workspace(mysql_config, leaked_descriptors, capture_fd):
    mysql_config.write_text(
        mysql_config.read_text() + "hooks:\n  read:\n    command: " + json.dumps(python_hook(LIST_DESCRIPTORS)) + "\n"
    )
    with capture_fd(2):
        ws = Workspace(str(mysql_config))
    # The pool holds a connected socket from here on.
    write(ws, "a.txt", "x")
    assert ws.read("a.txt") == "0 1 2\n"


def process_ends_soon(pid: int) -> bool:
    """True once `pid` has ended (gone, or a zombie not yet reaped by its new parent)."""
    give_up = time.monotonic() + 20
    while time.monotonic() < give_up:
        try:
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        except FileNotFoundError:
            return True
        if stat[stat.rindex(")") + 2] == "Z":
            return True
        time.sleep(0.01)
    return False


def test_time_out_kills_the_hooks_whole_process_group(tmp_path, capture_fd):
    hook = python_hook(
        "import os, subprocess, sys, time\n"
        "sys.stdin.read()\n"
        "stray = subprocess.Popen(['sleep', '60'])\n"
        "open('stray', 'w').write(f'{os.getpid()} {os.getpgrp()} {stray.pid}')\n"
        "time.sleep(60)\n"
    )
    hooks_config(tmp_path, read=hook, timeout_ms=500)
    with capture_fd(2):
        ws = Workspace(str(tmp_path / "config.yaml"))
    write(ws, "a.txt", "x")
    with pytest.raises(WorkspaceError) as info:
        ws.read("a.txt")
    assert info.value.args == ("hook command timed out after 500 ms",)
    hook_pid, group, stray = map(int, (tmp_path / "stray").read_text().split())
    assert group == hook_pid != os.getpgrp()
    try:
        assert process_ends_soon(stray)
    finally:
        if not process_ends_soon(stray):
            os.kill(stray, signal.SIGKILL)


RFC3339 = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?([+-]\d\d:\d\d)$")


def instant_of(text: str) -> float:
    """Seconds since the epoch of an RFC 3339 text (any number of fraction digits)."""
    whole, fraction, offset = RFC3339.match(text).groups()
    moment = datetime.datetime.fromisoformat(whole + offset)
    return moment.timestamp() + float("0." + (fraction or "0"))


@pytest.fixture
def restore_time_zone(monkeypatch):
    yield monkeypatch
    monkeypatch.undo()
    time.tzset()


def test_write_times_follow_tz_and_name_the_instant(workspace, restore_time_zone):
    # Thirty seconds east of UTC: shown as +00:01, with the local time in that same offset.
    restore_time_zone.setenv("TZ", "<+0030>-0:00:30")
    before = time.time()
    write(workspace, "a.txt")
    after = time.time()
    [meta] = workspace.list().files
    assert meta.created_at.endswith("+00:01"), meta.created_at
    assert before - 0.001 <= instant_of(meta.created_at) <= after + 0.001

    # A program that changes the zone sees it on its next write, time.tzset() or not.
    restore_time_zone.setenv("TZ", "<+0530>-5:30")
    time.tzset()
    write(workspace, "b.txt")
    restore_time_zone.setenv("TZ", "UTC0")
    write(workspace, "c.txt")
    shown = {meta.relative_path: meta.created_at for meta in workspace.list().files}
    assert shown["b.txt"].endswith("+05:30")
    assert shown["c.txt"].endswith("+00:00")


def test_skip_hooks_takes_numpys_own_bool_only(workspace, monkeypatch):
    numpy = pytest.importorskip("numpy")
    write(workspace, "a.txt", "x")
    assert workspace.read("a.txt", skip_hooks=numpy.bool_(True)) == "x"

    class bool_:  # noqa: N801 - named like NumPy's on purpose
        __module__ = "numpy"

        def __bool__(self):
            return True

    with pytest.raises(TypeError, match="skip_hooks"):
        workspace.read("a.txt", skip_hooks=bool_())


def test_an_error_while_checking_for_numpys_bool_propagates(workspace, monkeypatch):
    def interrupted(name):
        raise KeyboardInterrupt

    fake = types.ModuleType("numpy")
    fake.__getattr__ = interrupted
    monkeypatch.setitem(sys.modules, "numpy", fake)
    with pytest.raises(KeyboardInterrupt):
        workspace.read("a.txt", skip_hooks=1)

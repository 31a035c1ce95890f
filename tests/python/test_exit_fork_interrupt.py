"""Calls that are still running when the process exits, children made by fork() while hooks
run, and Ctrl-C during a hooked call. Each case runs in a child interpreter."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from velmora import Workspace

from test_host_process import HANG_LIMIT_SECONDS, hooks_config, run_child
from workspace_helpers import CHILD_IMPORTS_HELPERS

EXIT_RUNS = 50
EXIT_RUNS_AT_ONCE = 5

# 32 daemon threads: 16 in hooked writes on a file workspace, 16 in MySQL calls (writes, with
# their SHA-256, reads and listings); the main thread returns while all of them run.
EXIT_WITH_CALLS_RUNNING = """\
import sys, threading, time
from velmora import Workspace

files = Workspace(sys.argv[1])
rows = Workspace(sys.argv[2])
started = threading.Semaphore(0)

def hooked_writes(n):
    started.release()
    i = 0
    while True:
        files.write(f"f{n}.txt", f"text {i}\\n" * 2000, created_by="a", desc="d")
        i += 1

def mysql_calls(n):
    started.release()
    i = 0
    while True:
        rows.write(f"r{n % 4}.txt", f"row {i}\\n" * 500, created_by="a", desc="d")
        rows.read(f"r{n % 4}.txt")
        if i % 4 == 0:
            rows.list()
        i += 1

for n in range(16):
    threading.Thread(target=hooked_writes, args=(n,), daemon=True).start()
    threading.Thread(target=mysql_calls, args=(n,), daemon=True).start()
for _ in range(32):
    started.acquire()
time.sleep(0.2)
"""


def test_exit_while_32_daemon_threads_are_in_calls_never_crashes(tmp_path, mysql_config):
    files_config = hooks_config(tmp_path / "files", write=["cat"])
    Workspace(str(mysql_config)).write("r0.txt", "warm\n", created_by="a", desc="d")  # schema exists
    script = tmp_path / "exit_with_calls.py"
    script.write_text(EXIT_WITH_CALLS_RUNNING)
    failures = []
    remaining = EXIT_RUNS
    while remaining:
        batch = [
            subprocess.Popen(
                [sys.executable, str(script), str(files_config), str(mysql_config)],
                cwd=tmp_path,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            for _ in range(min(EXIT_RUNS_AT_ONCE, remaining))
        ]
        for child in batch:
            out, err = child.communicate(timeout=HANG_LIMIT_SECONDS)
            if child.returncode != 0:
                failures.append((child.returncode, err[-2000:]))
        remaining -= len(batch)
    assert failures == [], f"{len(failures)} of {EXIT_RUNS} exits failed: {failures[:3]}"


# Hooked writes from 4 threads, each call timed; `DURING` runs on the main thread meanwhile.
# Prints the calls' durations and errors as JSON.
TIMED_HOOKED_CALLS = """\
import json, os, sys, threading, time
from velmora import Workspace, WorkspaceError

ws = Workspace("config.yaml")
durations, errors = [], []
lock = threading.Lock()
stop = threading.Event()

def calls(n):
    i = 0
    while not stop.is_set():
        started = time.monotonic()
        try:
            ws.write(f"f{n}.txt", f"text {i}\\n", created_by="a", desc="d")
        except WorkspaceError as error:
            with lock:
                errors.append(str(error))
        with lock:
            durations.append(time.monotonic() - started)
        i += 1

threads = [threading.Thread(target=calls, args=(n,)) for n in range(4)]
for thread in threads:
    thread.start()
DURING
stop.set()
for thread in threads:
    thread.join()
print(json.dumps({"durations": durations, "errors": errors}))
"""

# Each hook waits for the end of its input: a child that kept our end of its standard input
# would hold it up until the time-out.
WAITS_FOR_ITS_INPUT = ["sh", "-c", "sleep 0.05; cat"]


def timed_hooked_calls(tmp_path: pathlib.Path, during: str) -> dict:
    hooks_config(tmp_path, write=WAITS_FOR_ITS_INPUT, timeout_ms=1000)
    script = TIMED_HOOKED_CALLS.replace("DURING", textwrap.dedent(during))
    done = run_child(CHILD_IMPORTS_HELPERS + script, tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


def test_os_fork_while_hooked_calls_run(tmp_path):
    result = timed_hooked_calls(
        tmp_path,
        """
        children = []
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            pid = os.fork()
            if pid == 0:
                time.sleep(30)
                os._exit(0)
            children.append(pid)
            time.sleep(0.05)
        stop.set()
        for thread in threads:
            thread.join()
        for pid in children:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        """,
    )
    assert result["errors"] == []
    assert len(result["durations"]) >= 8
    assert max(result["durations"]) < 1.5, sorted(result["durations"])[-5:]


def test_fork_start_pool_while_hooked_calls_run(tmp_path):
    result = timed_hooked_calls(
        tmp_path,
        """
        import multiprocessing
        time.sleep(0.2)
        pool = multiprocessing.get_context("fork").Pool(4, maxtasksperchild=2)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            assert pool.map(abs, range(-8, 0)) == list(range(8, 0, -1))
            time.sleep(0.05)
        stop.set()
        for thread in threads:
            thread.join()
        pool.terminate()
        pool.join()
        """,
    )
    assert result["errors"] == []
    assert len(result["durations"]) >= 8
    assert max(result["durations"]) < 1.5, sorted(result["durations"])[-5:]


SIGINT_DURING_A_HOOKED_CALL = """\
import sys, time
from velmora import Workspace

ws = Workspace("config.yaml")
if sys.argv[1] == "read":
    ws.write("b.txt", "x\\n", created_by="a", desc="d", skip_hooks=True)
print("ready", flush=True)
try:
    if sys.argv[1] == "read":
        ws.read("b.txt")
    else:
        ws.write("a.txt", "x\\n", created_by="a", desc="d")
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
    sys.exit(0)
print("no interruption", flush=True)
sys.exit(1)
"""


@pytest.mark.parametrize("call", ["write", "read"])
def test_sigint_during_a_30_s_hook_raises_keyboard_interrupt_at_once(tmp_path, call):
    hook = ["sh", "-c", "sleep 60 & echo $! > stray; echo $$ > pid; exec sleep 30"]
    hooks_config(tmp_path, **{call: hook})
    child = subprocess.Popen(
        [sys.executable, "-c", SIGINT_DURING_A_HOOKED_CALL, call],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        give_up = time.monotonic() + 20
        while not (tmp_path / "pid").exists() and time.monotonic() < give_up:
            time.sleep(0.01)
        time.sleep(0.1)  # the main thread is waiting on the hook by now
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=HANG_LIMIT_SECONDS)
        ended = time.monotonic()
    finally:
        child.kill()
        child.wait()
    assert out == "KeyboardInterrupt\n", err[-3000:]
    assert child.returncode == 0
    assert ended - sent < 1.0
    # The hook's whole group was killed; nothing was stored.
    for name in ("pid", "stray"):
        pid = int((tmp_path / name).read_text())
        give_up = time.monotonic() + 5
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < give_up:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            time.sleep(0.01)
        else:
            assert not os.path.exists(f"/proc/{pid}"), f"the hook's {name} process survived"
        if os.path.exists(f"/proc/{pid}"):
            os.kill(pid, signal.SIGKILL)
    assert not (tmp_path / "data" / "a.txt").exists()


def test_a_signal_handler_that_does_not_raise_leaves_the_call_alone(tmp_path):
    hooks_config(tmp_path, write=["sh", "-c", "sleep 0.5; cat"])
    done = run_child(
        """
        import os, signal, threading
        from velmora import Workspace
        handled = []
        signal.signal(signal.SIGUSR1, lambda *_: handled.append(1))
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        ws = Workspace("config.yaml")
        ws.write("a.txt", "kept\\n", created_by="a", desc="d")
        print(handled, ws.read("a.txt", skip_hooks=True), end="")
        """,
        tmp_path,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "[1] kept\n"


def test_an_offset_beyond_the_date_time_layout_is_written_as_utc(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "config.yaml").write_text("backend:\n  type: file\n  workspace_dir: ./data\n")
    done = run_child(
        """
        import os, time
        os.environ["TZ"] = "<-2459>24:59:59"
        from velmora import Workspace
        ws = Workspace("config.yaml")
        ws.write("a.txt", "x", created_by="a", desc="d")
        [meta] = ws.list().files
        print(meta.relative_path, meta.created_at, meta.updated_at)
        """,
        tmp_path,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    path, created_at, updated_at = done.stdout.split()
    assert path == "a.txt"
    assert created_at.endswith("+00:00") and updated_at == created_at
    sidecar = (tmp_path / "data" / "a.txt.meta.yaml").read_text()
    assert f"created_at: {created_at[:-6]}Z\n" in sidecar, sidecar


# Waits on the lock of a.txt (another process holds it) in the call that argv[1] names; after
# the KeyboardInterrupt, waits for a line on stdin (the lock is let go meanwhile) and shows
# what is stored then.
SIGINT_DURING_A_LOCK_WAIT = """\
import sys, time
from velmora import Workspace

ws = Workspace("config.yaml")
print("ready", flush=True)
try:
    if sys.argv[1] == "read":
        ws.read("a.txt")
    elif sys.argv[1] == "write":
        ws.write("a.txt", "new\\n", created_by="b", desc="new")
    else:
        ws.remove("a.txt")
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
    sys.stdin.readline()
    time.sleep(0.3)
    print(repr(ws.read("a.txt")), [meta.relative_path for meta in ws.list().files], flush=True)
    sys.exit(0)
print("no interruption", flush=True)
sys.exit(1)
"""


@pytest.mark.parametrize("call", ["read", "write", "remove"])
def test_sigint_during_a_wait_for_a_file_lock_held_elsewhere(tmp_path, call):
    import fcntl

    (tmp_path / "data").mkdir()
    (tmp_path / "config.yaml").write_text("backend:\n  type: file\n  workspace_dir: ./data\n")
    Workspace(str(tmp_path / "config.yaml")).write("a.txt", "old\n", created_by="a", desc="old")
    stored = {path.name: path.read_bytes() for path in (tmp_path / "data").iterdir()}
    holder = os.open(tmp_path / "data" / "a.txt", os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    # A call that does not hear the SIGINT would wait for good: the lock goes in any case.
    let_go_anyway = threading.Timer(10, fcntl.flock, (holder, fcntl.LOCK_UN))
    let_go_anyway.start()
    child = subprocess.Popen(
        [sys.executable, "-c", SIGINT_DURING_A_LOCK_WAIT, call],
        cwd=tmp_path,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()[-3000:]
        time.sleep(0.3)  # the call is waiting for the lock by now
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        interrupted = child.stdout.readline()
        answered = time.monotonic()
        fcntl.flock(holder, fcntl.LOCK_UN)
        out, err = child.communicate("\n", timeout=HANG_LIMIT_SECONDS)
    finally:
        let_go_anyway.cancel()
        os.close(holder)
        child.kill()
        child.wait()
    assert interrupted == "KeyboardInterrupt\n", err[-3000:]
    assert answered - sent < 1.0
    assert (child.returncode, out) == (0, "'old\\n' ['a.txt']\n"), err[-3000:]
    assert {path.name: path.read_bytes() for path in (tmp_path / "data").iterdir()} == stored

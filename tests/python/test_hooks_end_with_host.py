"""Hooks never outlive the process that runs them, however it ends, nor their time limit while
it lives. Each host is a child interpreter; its hooks ignore SIGTERM and start a grandchild."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from velmora import Workspace, WorkspaceError

from test_host_process import HANG_LIMIT_SECONDS, hooks_config
from workspace_helpers import write

# Appends "leader grandchild path" to ./pids, then waits; SIGTERM reaches neither process.
IGNORES_TERM_WITH_A_GRANDCHILD = ["sh", "-c", 'trap "" TERM; sleep 30 & echo $$ $! "$WS_PATH" >> pids; sleep 30']

# How long after its host ended (or its time limit passed) a hook may still be seen.
GONE_WITHIN_SECONDS = 2.0


def hook_processes(directory: pathlib.Path, path_prefix: str = "") -> list:
    """The pids of the hooks (leaders and grandchildren) whose call's path starts with the prefix."""
    pids = []
    for line in (directory / "pids").read_text().splitlines():
        leader, grandchild, path = line.split(" ", 2)
        if path.startswith(path_prefix):
            pids += [int(leader), int(grandchild)]
    return pids


def running(pid: int) -> bool:
    """Whether `pid` runs (a zombie, waiting for whoever adopted it to reap it, has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        # Gone before the open, or between the open and the read.
        return False


def survivors_after(pids: list, seconds: float) -> list:
    """The pids still running once `seconds` have passed (or fewer, once none runs)."""
    give_up = time.monotonic() + seconds
    while True:
        alive = [pid for pid in pids if running(pid)]
        if not alive or time.monotonic() >= give_up:
            return alive
        time.sleep(0.02)


def kill_all(pids: list) -> None:
    for pid in pids:
        if running(pid):
            os.kill(pid, signal.SIGKILL)


def wait_for_lines(file: pathlib.Path, count: int) -> None:
    give_up = time.monotonic() + 60
    while not (file.exists() and len(file.read_text().splitlines()) >= count):
        assert time.monotonic() < give_up, "the hooks did not start"
        time.sleep(0.01)


HOOKS_PER_HOST = 4

# Daemon threads wait in hooked writes; once the test has seen the hooks run, the main thread
# ends the way argv[1] says (a signal arrives while it waits for that line).
HOST = f"""\
import os, resource, sys, threading, time
from velmora import Workspace

resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT leaves no core behind
ws = Workspace("config.yaml")

def call(n):
    ws.write(f"f{{n}}.txt", "x\\n", created_by="a", desc="d")

for n in range({HOOKS_PER_HOST}):
    threading.Thread(target=call, args=(n,), daemon=True).start()
while not (os.path.exists("pids") and len(open("pids").read().splitlines()) == {HOOKS_PER_HOST}):
    time.sleep(0.01)
print("ready", flush=True)
sys.stdin.readline()
how = sys.argv[1]
if how == "sys.exit":
    sys.exit(0)
if how == "os._exit":
    os._exit(0)
"""

ENDINGS = {
    "return": 0,
    "sys.exit": 0,
    "os._exit": 0,
    "SIGTERM": -signal.SIGTERM,
    "SIGHUP": -signal.SIGHUP,
    "SIGQUIT": -signal.SIGQUIT,
    "SIGKILL": -signal.SIGKILL,
    # Ctrl-C while daemon threads wait: KeyboardInterrupt ends the main thread, then the host.
    "SIGINT": -signal.SIGINT,
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_every_hook_ends_with_its_host(tmp_path, ending):
    hooks_config(tmp_path, write=IGNORES_TERM_WITH_A_GRANDCHILD)
    host = subprocess.Popen(
        [sys.executable, "-c", HOST, ending],
        cwd=tmp_path,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    pids = []
    try:
        assert host.stdout.readline() == "ready\n", host.stderr.read()[-3000:]
        pids = hook_processes(tmp_path)
        assert len(pids) == 2 * HOOKS_PER_HOST
        assert all(running(pid) for pid in pids)
        if ending.startswith("SIG"):
            host.send_signal(getattr(signal, ending))
            _, err = host.communicate(timeout=HANG_LIMIT_SECONDS)
        else:
            _, err = host.communicate("\n", timeout=HANG_LIMIT_SECONDS)
        survivors = survivors_after(pids, GONE_WITHIN_SECONDS)
    finally:
        host.kill()
        host.wait()
        kill_all(pids)
    assert host.returncode == ENDINGS[ending], err[-3000:]
    assert survivors == []
    assert not any((tmp_path / "data").glob("f*.txt"))


def test_a_hook_that_ignores_sigterm_ends_at_its_time_limit(tmp_path):
    config = hooks_config(tmp_path, write=IGNORES_TERM_WITH_A_GRANDCHILD, timeout_ms=2000)
    ws = Workspace(str(config))
    with pytest.raises(WorkspaceError) as info:
        write(ws, "a.txt")
    assert type(info.value) is WorkspaceError
    assert info.value.args == ("hook command timed out after 2000 ms",)
    pids = hook_processes(tmp_path)
    try:
        # The leader is killed and reaped before the call returns; its grandchild was killed with it.
        assert survivors_after(pids, 0.5) == []
    finally:
        kill_all(pids)
    assert not (tmp_path / "data" / "a.txt").exists()


STOPPED_HOST = """\
import sys
from velmora import Workspace, WorkspaceError
ws = Workspace("config.yaml")
print("ready", flush=True)
try:
    ws.write("a.txt", "x\\n", created_by="a", desc="d")
except WorkspaceError as error:
    print(error, flush=True)
"""


def test_a_hook_of_a_stopped_host_still_ends_at_its_time_limit(tmp_path):
    # The host cannot act while it is stopped: the watcher kills the group past its deadline.
    hooks_config(tmp_path, write=IGNORES_TERM_WITH_A_GRANDCHILD, timeout_ms=1000)
    host = subprocess.Popen(
        [sys.executable, "-c", STOPPED_HOST],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    pids = []
    try:
        assert host.stdout.readline() == "ready\n", host.stderr.read()[-3000:]
        wait_for_lines(tmp_path / "pids", 1)
        host.send_signal(signal.SIGSTOP)
        pids = hook_processes(tmp_path)
        survivors = survivors_after(pids, 1.0 + GONE_WITHIN_SECONDS)
        assert running(host.pid)
        host.send_signal(signal.SIGCONT)
        out, err = host.communicate(timeout=HANG_LIMIT_SECONDS)
    finally:
        host.kill()
        host.wait()
        kill_all(pids)
    assert survivors == []
    assert (host.returncode, out) == (0, "hook command timed out after 1000 ms\n"), err[-3000:]


# The parent's hook runs on while a child made by os.fork() starts a hook of its own and ends:
# only the child's hook ends with it. Then the parent returns, and its hook ends too.
FORKING_HOST = """\
import os, sys, threading, time
from velmora import Workspace

ws = Workspace("config.yaml")

def wait_for_lines(count):
    while not (os.path.exists("pids") and len(open("pids").read().splitlines()) >= count):
        time.sleep(0.01)

def call(path):
    ws.write(path, "x\\n", created_by="a", desc="d")

threading.Thread(target=call, args=("parent.txt",), daemon=True).start()
wait_for_lines(1)
child = os.fork()
if child == 0:
    threading.Thread(target=call, args=("child.txt",), daemon=True).start()
    wait_for_lines(2)
    os._exit(0)
os.waitpid(child, 0)
print("child ended", flush=True)
sys.stdin.readline()
"""


def test_a_child_made_by_fork_takes_only_its_own_hooks_along(tmp_path):
    hooks_config(tmp_path, write=IGNORES_TERM_WITH_A_GRANDCHILD)
    host = subprocess.Popen(
        [sys.executable, "-c", FORKING_HOST],
        cwd=tmp_path,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    parents, childs = [], []
    try:
        assert host.stdout.readline() == "child ended\n", host.stderr.read()[-3000:]
        parents = hook_processes(tmp_path, "parent")
        childs = hook_processes(tmp_path, "child")
        assert (len(parents), len(childs)) == (2, 2)
        child_survivors = survivors_after(childs, GONE_WITHIN_SECONDS)
        parent_alive = [running(pid) for pid in parents]
        _, err = host.communicate("\n", timeout=HANG_LIMIT_SECONDS)
        parent_survivors = survivors_after(parents, GONE_WITHIN_SECONDS)
    finally:
        host.kill()
        host.wait()
        kill_all(parents + childs)
    assert host.returncode == 0, err[-3000:]
    assert child_survivors == []
    assert parent_alive == [True, True]
    assert parent_survivors == []

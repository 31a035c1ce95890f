"""Waits on the database from Python: Ctrl-C ends them, and other threads run meanwhile."""

import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from test_host_process import HANG_LIMIT_SECONDS

pymysql = pytest.importorskip("pymysql")

# Writes the original text, then (on "go") the changed one, which waits on the row lock that the
# test holds; prints how the write ended. Another write follows, on a connection of its own.
_WRITE_ON_A_LOCKED_ROW = """\
import sys
from velmora import Workspace

ws = Workspace(sys.argv[1])
ws.write("held.txt", "original", created_by="a", desc="d")
print("ready", flush=True)
sys.stdin.readline()
try:
    if sys.argv[2] == "remove":
        ws.remove("held.txt")
    else:
        ws.write("held.txt", "changed", created_by="a", desc="d")
    print("no interruption", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
sys.stdin.readline()
ws.write("other.txt", "after", created_by="a", desc="d")
print(ws.read("other.txt"), flush=True)
"""


def _connect(mysql_server, database):
    return pymysql.connect(
        host=mysql_server.host,
        port=mysql_server.port,
        user=mysql_server.user,
        password=mysql_server.password,
        database=database,
        autocommit=False,
    )


def _lock_waits(connection):
    connection.commit()  # a fresh snapshot for the look below
    with connection.cursor() as cursor:
        cursor.execute("SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_state = 'LOCK WAIT'")
        return cursor.fetchone()[0]


def _stored(connection):
    connection.commit()
    with connection.cursor() as cursor:
        cursor.execute("SELECT content FROM workspace_files ORDER BY relative_path")
        return [row[0] for row in cursor.fetchall()]


@pytest.mark.parametrize("call", ["write", "remove"])
def test_sigint_during_a_mysql_call_waiting_on_a_row_lock(mysql_config, mysql_server, mysql_database, call):
    child = subprocess.Popen(
        [sys.executable, "-c", _WRITE_ON_A_LOCKED_ROW, str(mysql_config), call],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    holder = watcher = None
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        holder = _connect(mysql_server, mysql_database)
        watcher = _connect(mysql_server, mysql_database)
        with holder.cursor() as cursor:
            cursor.execute("SELECT content FROM workspace_files WHERE relative_path = 'held.txt' FOR UPDATE")
        child.stdin.write("go\n")
        child.stdin.flush()
        give_up = time.monotonic() + 30
        while _lock_waits(watcher) == 0:
            assert child.poll() is None and time.monotonic() < give_up, child.stderr.read()
            # The server refreshes this table only when it has not been read for 0.1 s.
            time.sleep(0.15)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        ended = time.monotonic()
        assert line == "KeyboardInterrupt\n", child.stderr.read()
        # Well before the server's own lock wait time-out would have ended the wait.
        assert ended - sent < 1.0
        holder.rollback()
        # The given-up statement ends with its connection on the server: the row is free again (a
        # locking read gets it within the server's lock wait time-out) and holds the original text.
        with watcher.cursor() as cursor:
            cursor.execute("SELECT content FROM workspace_files WHERE relative_path = 'held.txt' FOR UPDATE")
            assert cursor.fetchall() == (("original",),)
        watcher.rollback()
        child.stdin.write("again\n")
        child.stdin.flush()
        out, err = child.communicate(timeout=HANG_LIMIT_SECONDS)
        assert out == "after\n", err[-3000:]
        assert _stored(watcher) == ["original", "after"]
    finally:
        for connection in (holder, watcher):
            if connection is not None:
                connection.close()
        child.kill()
        child.wait()


# A ticker thread counts while the main thread opens a workspace (or initialises one) on a peer
# that accepts connections and never answers; after the signal the count and the outcome are printed.
_TICKS_WHILE_OPENING = """\
import sys, threading, time
from velmora import Workspace, init

ticks = 0
stop = False

def tick():
    global ticks
    while not stop:
        ticks += 1
        time.sleep(0.005)

threading.Thread(target=tick, daemon=True).start()
print("ready", flush=True)
started = ticks
try:
    if sys.argv[1] == "workspace":
        Workspace(sys.argv[2])
    else:
        init(sys.argv[2], backend="mysql")
    outcome = "opened"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except Exception as error:
    outcome = f"{type(error).__name__}: {error}"
stop = True
print(outcome, ticks - started, flush=True)
"""


def _silent_listeners(port):
    """Listeners that the kernel completes connections for, while nobody accepts or answers."""
    listeners = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            listener = socket.socket(family, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((host, port))
        except OSError:
            listener.close()
            if port != 0 and family == socket.AF_INET:
                for opened in listeners:
                    opened.close()
                pytest.skip(f"port {port} of {host} is taken")
            continue
        listener.listen(16)
        listeners.append(listener)
        port = listener.getsockname()[1]
    return listeners, port


@pytest.mark.parametrize("opening", ["workspace", "init"])
def test_other_threads_run_while_a_workspace_connects_to_a_peer_that_never_answers(tmp_path, mysql_server, opening):
    # init's starter configuration names localhost:3306; Workspace() is given the listener's port.
    listeners, port = _silent_listeners(3306 if opening == "init" else 0)
    try:
        if opening == "workspace":
            target = tmp_path / "config.yaml"
            target.write_text(mysql_server.config_text("ws").replace(f"port: {mysql_server.port}", f"port: {port}"))
        else:
            target = tmp_path / "new"
        child = subprocess.Popen(
            [sys.executable, "-c", _TICKS_WHILE_OPENING, opening, str(target)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            assert child.stdout.readline() == "ready\n", child.stderr.read()
            time.sleep(1.0)  # the main thread is waiting on the peer by now
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=HANG_LIMIT_SECONDS)
        finally:
            child.kill()
            child.wait()
    finally:
        for listener in listeners:
            listener.close()
    outcome, ticks = out.rsplit(" ", 1)
    assert outcome == "KeyboardInterrupt", err[-3000:]
    # About 200 ticks in the second of waiting; none while the interpreter lock was held.
    assert int(ticks) >= 20

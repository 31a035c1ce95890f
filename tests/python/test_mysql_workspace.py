"""Workspaces on the MySQL backend, end to end against a real MariaDB server."""

import gc
import json
import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import warnings

import pytest

from velmora import (
    LockConflictError,
    NotFoundError,
    PathEscapeError,
    Workspace,
    WorkspaceError,
    init,
)

from workspace_helpers import append_from_threads, paths, run_threads, write

UTC_RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00$")


def test_round_trip_with_metadata(mysql_config):
    ws = Workspace(str(mysql_config))
    write(ws, "notes/a.txt", "hello\nworld\n", created_by="alice", desc="greeting")
    assert ws.read("notes/a.txt") == "hello\nworld\n"
    assert ws.read("notes/a.txt", "2") == "world\n"

    report = ws.list()
    assert (report.scope, report.file_count, report.total_size_bytes) == (None, 1, 12)
    [meta] = report.files
    assert (meta.relative_path, meta.created_by, meta.desc, meta.size_bytes) == ("notes/a.txt", "alice", "greeting", 12)
    assert meta.sha256 == hashlib.sha256(b"hello\nworld\n").hexdigest()
    assert UTC_RFC3339.match(meta.created_at) and UTC_RFC3339.match(meta.updated_at)
    assert meta.created_at <= meta.updated_at

    write(ws, "notes/a.txt", "HELLO\n", created_by="bob", desc="second", ranges="1-1")
    [again] = ws.list("notes").files
    assert ws.read("notes/a.txt") == "HELLO\nworld\n"
    assert (again.created_by, again.created_at, again.desc) == ("alice", meta.created_at, "second")

    ws.remove("notes/a.txt")
    with pytest.raises(NotFoundError) as info:
        ws.read("notes/a.txt")
    assert info.value.args == ("not found: notes/a.txt",)
    with pytest.raises(NotFoundError):
        ws.remove("notes/a.txt")
    assert ws.list().file_count == 0


def test_sidecar_names_are_not_found(mysql_config):
    ws = Workspace(str(mysql_config))
    for name in ["notes.meta.yaml", "dir/x.meta.yaml", "x.meta.yaml/"]:
        shown = name.rstrip("/")
        with pytest.raises(NotFoundError) as info:
            write(ws, name, "x")
        assert info.value.args == (f"not found: {shown}",)
        with pytest.raises(NotFoundError):
            ws.read(name)
    write(ws, "x.META.YAML", "kept")
    assert ws.read("x.META.YAML") == "kept"


def test_text_is_kept_exactly(mysql_config):
    ws = Workspace(str(mysql_config))
    texts = ["", "\u00e9", "nul\x00inside", "\U0001f600 \u4e2d\u6587\r\n", "x" * 3_000_000]
    for i, text in enumerate(texts):
        write(ws, f"t/{i}", text)
        assert ws.read(f"t/{i}") == text
    sizes = [meta.size_bytes for meta in ws.list("t").files]
    assert sizes == [len(text.encode()) for text in texts]


def test_scoped_workspaces_see_only_their_rows(mysql_config):
    unscoped = Workspace(str(mysql_config))
    alice = Workspace(str(mysql_config), user_id="alice")
    alice_s1 = Workspace(str(mysql_config), user_id="alice", session_id="s1")
    bob = Workspace(str(mysql_config), user_id="bob")

    write(alice, "notes.txt", "a")
    write(alice_s1, "docs/x.txt", "xx")
    write(alice_s1, "../../escape.txt", "e")
    write(bob, "notes.txt", "bbb")

    assert paths(unscoped.list()) == ["alice/notes.txt", "alice/s1/docs/x.txt", "alice/s1/escape.txt", "bob/notes.txt"]
    assert paths(alice.list()) == ["notes.txt", "s1/docs/x.txt", "s1/escape.txt"]
    report = alice_s1.list()
    assert (paths(report), report.scope, report.file_count, report.total_size_bytes) == (
        ["docs/x.txt", "escape.txt"],
        None,
        2,
        3,
    )
    docs = alice_s1.list("docs")
    assert (paths(docs), docs.scope) == (["docs/x.txt"], "docs")
    assert alice_s1.list("").scope == ""
    assert paths(bob.list()) == ["notes.txt"]
    assert alice.read("notes.txt") == "a" and bob.read("notes.txt") == "bbb"

    with pytest.raises(NotFoundError) as info:
        alice_s1.read("missing.txt")
    assert info.value.args == ("not found: alice/s1/missing.txt",)
    with pytest.raises(NotFoundError) as info:
        bob.remove("x.txt")
    assert info.value.args == ("not found: bob/x.txt",)


@pytest.mark.parametrize(
    "owner, other",
    [("alice", "Alice"), ("jose", "jos\u00e9"), ("alice", "ali\u200bce")],
)
def test_users_equal_only_under_the_key_collation_stay_apart(mysql_config, mysql_server, mysql_database, owner, other):
    mine = Workspace(str(mysql_config), user_id=owner)
    theirs = Workspace(str(mysql_config), user_id=other)
    write(mine, "secret-5.txt", "owner's\n", created_by="owner", desc="mine")
    table = "SELECT relative_path, content, created_by, description FROM workspace_files"
    before = mysql_server.sql(table, database=mysql_database)

    for call in (lambda: theirs.read("secret-5.txt"), lambda: theirs.remove("secret-5.txt")):
        with pytest.raises(NotFoundError) as info:
            call()
        assert info.value.args == (f"not found: {other}/secret-5.txt",)
    for ranges in (None, "1-1"):
        with pytest.raises(PathEscapeError) as info:
            write(theirs, "Secret-5.TXT", "stolen\n", ranges=ranges)
        assert info.value.args == (f"path escapes workspace: {other}/Secret-5.TXT",)
    report = theirs.list()
    assert (paths(report), report.file_count, report.total_size_bytes) == ([], 0, 0)
    assert mysql_server.sql(table, database=mysql_database) == before

    # Within one scope, keys still ignore letter case and accents.
    assert mine.read("SECRET-5.txt") == "owner's\n"
    write(mine, "caf\u00e9.txt", "c")
    assert mine.read("CAFE.txt") == "c"
    assert sorted(paths(mine.list())) == ["caf\u00e9.txt", "secret-5.txt"]


# Names whose first character after the directory lies outside the Basic Multilingual Plane.
SUPPLEMENTARY_NAMES = ["\U0001f600 plan.txt", "\U0001f642 plan.txt", "\U00020000.txt", "\U0001f600"]


@pytest.mark.parametrize("scope", [{}, {"user_id": "alice"}, {"user_id": "alice", "session_id": "s1"}])
def test_names_outside_the_basic_plane_are_listed_and_kept_apart(mysql_config, scope):
    ws = Workspace(str(mysql_config), **scope)
    names = SUPPLEMENTARY_NAMES + [f"docs/{name}" for name in SUPPLEMENTARY_NAMES]
    for name in names:
        write(ws, name, f"text of {name}")
    write(ws, "docs/a.txt", "a")
    assert [ws.read(name) for name in names] == [f"text of {name}" for name in names]
    assert sorted(paths(ws.list())) == sorted(names + ["docs/a.txt"])
    assert sorted(paths(ws.list("docs"))) == sorted([f"docs/{name}" for name in SUPPLEMENTARY_NAMES] + ["docs/a.txt"])


def test_concurrent_first_writes_of_one_path_all_succeed(mysql_config):
    ws = Workspace(str(mysql_config))
    threads_count, paths_count = 8, 30
    start_together = threading.Barrier(threads_count)
    errors = []

    def writer(number):
        for index in range(paths_count):
            start_together.wait()
            try:
                write(ws, f"race/{index}.txt", f"by {number}", created_by=f"writer{number}")
            except Exception as error:  # collected for the assertion below
                errors.append(error)

    run_threads(threads_count, writer)
    assert errors == []
    assert ws.list("race").file_count == paths_count


def _wait_for_child(pid):
    """The child's exit status; a child still running after a generous bound (a hang) is killed."""
    give_up = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > give_up:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.01)


def _session_ids(mysql_server, database):
    return {row[0] for row in mysql_server.sql(f"SELECT id FROM information_schema.processlist WHERE db = '{database}'")}


def test_a_forked_child_drops_an_inherited_workspace_and_uses_its_own(mysql_config, mysql_server, mysql_database):
    ws = Workspace(str(mysql_config))
    write(ws, "parent.txt", "parent")
    parent_sessions = _session_ids(mysql_server, mysql_database)
    assert parent_sessions
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # "This process is multi-threaded ..."
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            del ws
            gc.collect()
            own = Workspace(str(mysql_config))
            write(own, "child.txt", "child")
            code = 0 if own.read("parent.txt") == "parent" else 2
        finally:
            os._exit(code)
    assert _wait_for_child(pid) == 0
    # The parent's sessions are still open: the child said no goodbye on them.
    assert parent_sessions <= _session_ids(mysql_server, mysql_database)
    assert ws.read("child.txt") == "child"
    write(ws, "parent.txt", "again")
    assert ws.read("parent.txt") == "again"


def test_threads_share_one_workspace_without_losing_updates(mysql_config):
    ws = Workspace(str(mysql_config))
    write(ws, "log.txt", "start\n")
    expected = append_from_threads(ws, "log.txt", 10, 6)
    lines = ws.read("log.txt").splitlines()
    assert lines[0] == "start"
    assert sorted(lines[1:]) == expected


def test_a_row_locked_elsewhere_raises_lock_conflict(mysql_config, mysql_server, mysql_database):
    ws = Workspace(str(mysql_config))
    write(ws, "held.txt", "original")
    holder = mysql_server.holder(
        mysql_database,
        "BEGIN; SELECT content FROM workspace_files WHERE relative_path = 'held.txt' FOR UPDATE; SELECT SLEEP(60);",
    )
    sessions = []
    try:
        give_up = time.monotonic() + 60
        while not sessions:
            assert holder.poll() is None, holder.stderr.read() if holder.stderr else ""
            assert time.monotonic() < give_up
            time.sleep(0.02)
            sessions = mysql_server.sql("SELECT id FROM information_schema.processlist WHERE info = 'SELECT SLEEP(60)'")
        with pytest.raises(LockConflictError) as info:
            write(ws, "held.txt", "changed")
        assert info.value.args == ("lock conflict: Lock wait timeout exceeded; try restarting transaction",)
        assert ws.read("held.txt") == "original"
    finally:
        # Ending the session on the server releases its lock at once; a killed client would not.
        for [session] in sessions:
            mysql_server.sql(f"KILL {session}")
        holder.kill()
        holder.wait()
    write(ws, "held.txt", "changed")
    assert ws.read("held.txt") == "changed"


def test_hooks_apply_on_mysql(mysql_config):
    upper = [sys.executable, "-c", "import sys; sys.stdout.write(sys.stdin.read().upper())"]
    mysql_config.write_text(
        mysql_config.read_text() + f"hooks:\n  write:\n    command: {upper!r}\n".replace("'", '"')
    )
    ws = Workspace(str(mysql_config))
    write(ws, "h.txt", "quiet\n")
    assert ws.read("h.txt") == "QUIET\n"
    assert ws.list().files[0].size_bytes == 6


def test_opening_errors(tmp_path, mysql_server, mysql_database):
    config = tmp_path / "config.yaml"
    config.write_text(mysql_server.config_text("my-db"))
    with pytest.raises(WorkspaceError) as info:
        Workspace(str(config))
    assert info.value.args == ("invalid mysql identifier: 'my-db', only [A-Za-z0-9_] is allowed",)

    wrong = "wrong-secret-4711"
    config.write_text(
        mysql_server.config_text(mysql_database).replace(f'"{mysql_server.password}"', f'"{wrong}"')
    )
    with pytest.raises(WorkspaceError) as info:
        Workspace(str(config))
    [message] = info.value.args
    denied = f"error returned from database: 1045 (28000): Access denied for user '{mysql_server.user}'@"
    assert message.startswith(denied)
    assert wrong not in message and wrong not in repr(info.value)


def _port_is_closed(host, port):
    with socket.socket() as probe:
        probe.settimeout(2)
        return probe.connect_ex((host, port)) != 0


def test_init_with_mysql_keeps_its_config_when_the_server_is_unreachable(tmp_path, capture_fd):
    if not _port_is_closed("127.0.0.1", 3306):
        pytest.skip("a server listens on localhost:3306, where the starter configuration points")
    with capture_fd(1) as out, pytest.raises(WorkspaceError) as info:
        init(str(tmp_path), backend="mysql")
    assert info.value.args == ("error communicating with database: Connection refused (os error 111)",)
    assert (tmp_path / "config.yaml").read_text().startswith("backend:\n  type: mysql\n")
    assert out.text == ""


def test_init_with_mysql_creates_the_schema(tmp_path, capture_fd, starter_config_server):
    server = starter_config_server
    with capture_fd(1) as out:
        init(str(tmp_path), backend="\tMySQL ")
    real = str(tmp_path.resolve())
    assert out.text == (
        f"Initialized workspace at {real}\n  config: {real}/config.yaml\n  backend:mysql (schema ensured)\n"
    )
    assert server.sql("SHOW TABLES", database="velmora") == [["workspace_files"]]
    ws = Workspace(str(tmp_path / "config.yaml"))
    write(ws, "a.txt", "hello")
    assert ws.read("a.txt") == "hello"
    with pytest.raises(WorkspaceError, match="^already initialized: "):
        init(str(tmp_path), backend="mysql")


_CHURN_CHILD = """
import json, random, sys, threading
from velmora import NotFoundError, Workspace

config, threads_count, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ws = Workspace(config)
keys = ["shared/a.txt", "shared/b.txt", "shared/c.txt"]
start_together = threading.Barrier(threads_count)
failures = []

def churn(number):
    chance = random.Random(number)
    start_together.wait()
    for index in range(rounds):
        key = chance.choice(keys)
        action = chance.randrange(3)
        try:
            if action == 0:
                ws.write(key, f"{number}-{index}\\n", created_by="w", desc="d")
            elif action == 1:
                ws.write(key, f"{number}-{index}\\n", created_by="w", desc="d", ranges="2-2")
            else:
                ws.remove(key)
        except NotFoundError:
            pass  # a remove that another remove beat
        except Exception as error:
            failures.append(f"{type(error).__name__}: {error}")

threads = [threading.Thread(target=churn, args=(n,)) for n in range(threads_count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(failures))
"""


def test_writers_and_removers_of_shared_keys_never_see_a_duplicate_key(mysql_config):
    # Removes make the keys new again and again, so writers keep racing each other's INSERTs.
    children = [
        subprocess.Popen(
            [sys.executable, "-c", _CHURN_CHILD, str(mysql_config), "16", "60"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(3)
    ]
    failures = []
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err
        failures += json.loads(out)
    assert [failure for failure in failures if "1062" in failure] == []
    # A deadlock the server resolves by refusing one transaction stays the caller's LockConflictError.
    assert [failure for failure in failures if not failure.startswith("LockConflictError: lock conflict: ")] == []


# A loopback peer in a process of its own: it prints its port, then answers every connection, each
# on a thread of its own, as a service does, until its standard input closes.
_FAKE_PEER = """
import socket, sys, threading, time

def end_orderly(conn):
    # Unread bytes at close would send a reset: read what the client sends until it closes.
    conn.shutdown(socket.SHUT_WR)
    conn.settimeout(5)
    while conn.recv(256):
        pass

answers = {
    "hang-up": lambda conn: None,
    "half-greeting": lambda conn: (conn.sendall(b"\\x5b\\x00\\x00\\x00\\x0a10.11.19-MariaDB"), end_orderly(conn)),
    "short-greeting": lambda conn: (conn.sendall(b"\\x05\\x00\\x00\\x00\\x0aabcd"), end_orderly(conn)),
    "garbage": lambda conn: conn.sendall(b"garbage\\r\\n"),
    "ssh": lambda conn: (conn.sendall(b"SSH-2.0-OpenSSH_9.2p1\\r\\n"), time.sleep(1)),
}
answer = answers[sys.argv[1]]
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)

def serve(conn):
    with conn:
        answer(conn)

def accept():
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()
"""


@pytest.mark.parametrize(
    "peer, message",
    [
        (
            "hang-up",
            "error communicating with database: the server closed the connection at "
            "'handshake: reading initial communication packet'",
        ),
        (
            "half-greeting",
            "error communicating with database: the server closed the connection at "
            "'handshake: reading initial communication packet'",
        ),
        (
            "short-greeting",
            "error communicating with database: the server closed the connection at 'reading authorization packet'",
        ),
        ("garbage", "encountered unexpected or invalid data: the server's first packet is not a MySQL handshake"),
        ("ssh", "encountered unexpected or invalid data: the server's first packet is not a MySQL handshake"),
    ],
)
def test_a_peer_that_is_no_mysql_server_is_reported_for_what_it_did(tmp_path, mysql_server, peer, message):
    fake = subprocess.Popen(
        [sys.executable, "-c", _FAKE_PEER, peer], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        port = int(fake.stdout.readline())
        config = tmp_path / "config.yaml"
        config.write_text(mysql_server.config_text("ws").replace(f"port: {mysql_server.port}", f"port: {port}"))
        with pytest.raises(WorkspaceError) as info:
            Workspace(str(config))
        assert info.value.args == (message,)
    finally:
        fake.stdin.close()
        fake.wait(timeout=60)

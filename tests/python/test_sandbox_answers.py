"""What a file workspace answers where links, loops, special files, the root's own path and
over-long paths meet a path: whole messages, checked as root and again in a child process that
has dropped to an unprivileged user."""

import json
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile

import pytest

from velmora import Workspace
from workspace_helpers import CHILD_IMPORTS_HELPERS

UNPRIVILEGED = "nobody"
LONG = "/".join(["d" * 200] * 21)  # past PATH_MAX (4096) under any root


def write(ws, path, content="x\n"):
    ws.write(path, content, created_by="bot", desc="d")


def config_in(directory: pathlib.Path) -> str:
    (directory / "data").mkdir(parents=True)
    config = directory / "config.yaml"
    config.write_text("backend:\n  type: file\n  workspace_dir: ./data\n")
    return str(config)


def make_long_file(data: pathlib.Path) -> None:
    """A file below a joined path longer than PATH_MAX, made step by step from descriptors."""
    dir_fd = os.open(data, os.O_PATH | os.O_DIRECTORY)
    try:
        for segment in LONG.split("/"):
            os.mkdir(segment, dir_fd=dir_fd)
            next_fd = os.open(segment, os.O_PATH | os.O_DIRECTORY, dir_fd=dir_fd)
            os.close(dir_fd)
            dir_fd = next_fd
        file_fd = os.open("x.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=dir_fd)
        os.write(file_fd, b"x")
        os.close(file_fd)
    finally:
        os.close(dir_fd)


def bind_socket(path: pathlib.Path) -> None:
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(path))
    sock.close()  # the socket file stays


def chain(data: pathlib.Path, links: int) -> None:
    """c0 -> c1 -> ... -> c<links-1> -> end (a directory holding x.txt)."""
    (data / "end").mkdir()
    (data / "end" / "x.txt").write_text("x")
    for i in range(links):
        os.symlink("end" if i == links - 1 else f"c{i + 1}", data / f"c{i}")


def links_out_and_back(data: pathlib.Path) -> None:
    (data / "real").mkdir()
    (data / "real" / "x.txt").write_text("inside\n")
    os.symlink("../data/real/x.txt", data / "upback")
    os.symlink("../data", data / "self")
    os.symlink("../outside/x.txt", data / "out")
    (data.parent / "outside").mkdir()
    (data.parent / "outside" / "x.txt").write_text("outside\n")


def io(text):
    return ["WorkspaceError", f"io error: {text}"]


def missing(path):
    return ["NotFoundError", f"not found: {path}"]


EEXIST = io("File exists (os error 17)")
ENOTDIR = io("Not a directory (os error 20)")
EISDIR = io("Is a directory (os error 21)")
ELOOP = io("Too many levels of symbolic links (os error 40)")
NOT_REGULAR = io("not a regular file")


# name: (set-up of the data directory, the call, the answer: ["ok", value] or [type, message]).
# The call gets the workspace directory (holding config.yaml and data/) and returns a value.
def _ws(directory, **scope):
    return Workspace(str(directory / "config.yaml"), **scope)


SCENARIOS = {
    "read through ../data": (links_out_and_back, lambda d: _ws(d).read("upback"), ["ok", "inside\n"]),
    "read through a link to the root": (
        links_out_and_back,
        lambda d: _ws(d).read("self/real/x.txt"),
        ["ok", "inside\n"],
    ),
    "write through a link to the root": (
        links_out_and_back,
        lambda d: (write(_ws(d), "self/real/y.txt", "y\n"), (d / "data/real/y.txt").read_text())[1],
        ["ok", "y\n"],
    ),
    "read out through ../outside": (
        links_out_and_back,
        lambda d: _ws(d).read("out"),
        None,  # the escape shows the joined path: filled in by expected()
    ),
    "scope segment through ../data": (
        lambda data: ((data / "dave-real").mkdir(), os.symlink("../data/dave-real", data / "dave")),
        lambda d: (write(_ws(d, user_id="dave"), "a.txt"), sorted(os.listdir(d / "data/dave-real")))[1],
        ["ok", ["a.txt", "a.txt.meta.yaml"]],
    ),
    "read a loop": (lambda data: os.symlink("loop", data / "loop"), lambda d: _ws(d).read("loop"), missing("loop")),
    "remove below a loop": (
        lambda data: os.symlink("loop", data / "loop"),
        lambda d: _ws(d).remove("loop/x.txt"),
        missing("loop/x.txt"),
    ),
    "list a loop": (lambda data: os.symlink("loop", data / "loop"), lambda d: _ws(d).list("loop"), missing("loop")),
    "read through 41 links": (lambda data: chain(data, 41), lambda d: _ws(d).read("c0/x.txt"), missing("c0/x.txt")),
    "remove through 41 links": (
        lambda data: chain(data, 41),
        lambda d: _ws(d).remove("c0/x.txt"),
        missing("c0/x.txt"),
    ),
    "list through 41 links": (lambda data: chain(data, 41), lambda d: _ws(d).list("c0"), missing("c0")),
    "read through 40 links": (lambda data: chain(data, 41), lambda d: _ws(d).read("c1/x.txt"), ["ok", "x"]),
    "write a loop": (lambda data: os.symlink("loop", data / "loop"), lambda d: write(_ws(d), "loop"), ELOOP),
    "write below a loop": (
        lambda data: os.symlink("loop", data / "loop"),
        lambda d: write(_ws(d), "loop/x.txt"),
        EEXIST,
    ),
    "write the empty path": (lambda data: None, lambda d: write(_ws(d), ""), EISDIR),
    "write .": (lambda data: None, lambda d: write(_ws(d), "."), EISDIR),
    "write ..": (lambda data: None, lambda d: write(_ws(d), ".."), EISDIR),
    "write /": (lambda data: None, lambda d: write(_ws(d), "/"), EISDIR),
    "write below a file": (lambda data: (data / "top").write_text("f"), lambda d: write(_ws(d), "top/x"), EEXIST),
    "write two below a file": (
        lambda data: (data / "top").write_text("f"),
        lambda d: write(_ws(d), "top/a/x"),
        ENOTDIR,
    ),
    "user scope that is a file": (
        lambda data: (data / "alice").write_text("f"),
        lambda d: _ws(d, user_id="alice"),
        EEXIST,
    ),
    "session scope below a file": (
        lambda data: (data / "alice").write_text("f"),
        lambda d: _ws(d, user_id="alice", session_id="s1"),
        ENOTDIR,
    ),
    "read a socket": (lambda data: bind_socket(data / "s.txt"), lambda d: _ws(d).read("s.txt"), missing("s.txt")),
    "remove a socket": (lambda data: bind_socket(data / "s.txt"), lambda d: _ws(d).remove("s.txt"), missing("s.txt")),
    "write a socket": (lambda data: bind_socket(data / "s.txt"), lambda d: write(_ws(d), "s.txt"), NOT_REGULAR),
    "write a FIFO": (lambda data: os.mkfifo(data / "p.txt"), lambda d: write(_ws(d), "p.txt"), NOT_REGULAR),
    "write through a dangling link": (
        lambda data: os.symlink("nowhere/deep/f", data / "dl"),
        lambda d: write(_ws(d), "dl/x"),
        EEXIST,
    ),
    "dangling link text makes nothing": (
        lambda data: os.symlink("nowhere/deep/f", data / "dl"),
        lambda d: (_try(lambda: write(_ws(d), "dl")), sorted(os.listdir(d / "data")))[1],
        ["ok", ["dl"]],
    ),
    "read past PATH_MAX": (make_long_file, lambda d: _ws(d).read(LONG + "/x.txt"), missing(LONG + "/x.txt")),
    "remove past PATH_MAX": (make_long_file, lambda d: _ws(d).remove(LONG + "/x.txt"), missing(LONG + "/x.txt")),
    "list past PATH_MAX": (make_long_file, lambda d: _ws(d).list(LONG), missing(LONG)),
    "write past PATH_MAX": (
        make_long_file,
        lambda d: write(_ws(d), LONG + "/x.txt"),
        io("File name too long (os error 36)"),
    ),
}


def _try(call):
    try:
        call()
    except Exception:
        pass


def expected(name, directory: pathlib.Path):
    answer = SCENARIOS[name][2]
    if answer is None:  # the escape through ../outside
        return ["PathEscapeError", f"path escapes workspace: {directory / 'data' / 'out'}"]
    return answer


def run_scenario(name, directory: pathlib.Path):
    """Runs one scenario in a fresh workspace at `directory`; its answer, as JSON takes it."""
    set_up, call, _ = SCENARIOS[name]
    config_in(directory)
    set_up(directory / "data")
    try:
        return ["ok", call(directory)]
    except Exception as error:
        return [type(error).__name__, str(error)]


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_answer_as_root(tmp_path, name):
    assert run_scenario(name, tmp_path) == expected(name, tmp_path)


def _unprivileged_ids():
    if os.geteuid() != 0:
        pytest.skip("needs root to drop to another user")
    try:
        entry = pwd.getpwnam(UNPRIVILEGED)
    except KeyError:
        pytest.skip(f"no user {UNPRIVILEGED}")
    return entry.pw_uid, entry.pw_gid


CHILD = (
    CHILD_IMPORTS_HELPERS
    + """
import json, os, pathlib, sys
import test_sandbox_answers as scenarios
base, uid, gid = pathlib.Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
os.setgroups([])
os.setgid(gid)
os.setuid(uid)
answers = {}
for index, name in enumerate(scenarios.SCENARIOS):
    answers[name] = scenarios.run_scenario(name, base / str(index))
(base / "answers.json").write_text(json.dumps(answers))
"""
)


def test_answers_as_an_unprivileged_user():
    uid, gid = _unprivileged_ids()
    base = pathlib.Path(tempfile.mkdtemp(prefix="velmora-unprivileged-"))
    try:
        os.chown(base, uid, gid)
        done = subprocess.run(
            [sys.executable, "-c", CHILD, str(base), str(uid), str(gid)], capture_output=True, text=True, timeout=120
        )
        assert done.returncode == 0, done.stderr
        answers = json.loads((base / "answers.json").read_text())
        for index, name in enumerate(SCENARIOS):
            assert answers[name] == expected(name, base / str(index)), name
    finally:
        shutil.rmtree(base, ignore_errors=True)


def run_unprivileged(body, config):
    """Runs `body` (Python text that may use `Workspace` and `config`) in a child that has dropped
    to the unprivileged user; returns what it printed."""
    uid, gid = _unprivileged_ids()
    script = CHILD_IMPORTS_HELPERS + (
        "import os, sys\n"
        "from velmora import Workspace\n"
        "config = sys.argv[1]\n"
        "os.setgroups([]); os.setgid(int(sys.argv[3])); os.setuid(int(sys.argv[2]))\n"
        "try:\n" + "".join(f"    {line}\n" for line in body.splitlines()) + "except Exception as error:\n"
        "    print(type(error).__name__, error)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, config, str(uid), str(gid)], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def shared_base():
    """A workspace directory that the unprivileged user owns the data directory of."""
    uid, gid = _unprivileged_ids()
    base = pathlib.Path(tempfile.mkdtemp(prefix="velmora-unprivileged-"))
    base.chmod(0o755)
    config_in(base)
    os.chown(base / "data", uid, gid)
    yield base
    shutil.rmtree(base, ignore_errors=True)


def test_a_session_directory_that_cannot_be_made(shared_base):
    # The error of mkdir, not a scope left unmade.
    (shared_base / "data" / "alice").mkdir(mode=0o555)
    out = run_unprivileged("Workspace(config, user_id='alice', session_id='s1')", str(shared_base / "config.yaml"))
    assert out == "WorkspaceError io error: Permission denied (os error 13)\n"
    assert os.listdir(shared_base / "data" / "alice") == []


def test_a_scope_directory_that_cannot_be_read_lists_nothing(shared_base):
    # Reached but not readable: like any directory of a listing that may not be read, it adds
    # nothing, and the listing succeeds.
    body = (
        "ws = Workspace(config, user_id='alice')\n"
        "ws.write('a.txt', 'x', created_by='u', desc='d')\n"
        "os.chmod(os.path.join(os.path.dirname(config), 'data', 'alice'), 0o300)\n"
        "print(ws.read('a.txt'))\n"
        "listing = ws.list()\n"
        "print(listing.files, listing.file_count)\n"
    )
    out = run_unprivileged(body, str(shared_base / "config.yaml"))
    assert out == "x\n[] 0\n"

"""Listings as a user who may not read every directory: what may not be read is left out without
a report, running out of descriptors fails the listing with that error, and the answers agree
whether the unreadable directory is a subdirectory, the scope asked for or the root."""

import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

from workspace_helpers import write

USER = 65534  # the unprivileged user that a child drops to
OTHER = 65533  # another user, whose private directory USER may not read
ROOT = os.geteuid() == 0


def run_as_user(body, *args):
    """Runs `body` (Python text that may use Workspace, WorkspaceError, `args` and `show`) in a
    child dropped to USER, bounded in time; returns what it printed."""
    script = (
        "import os, resource, sys\n"
        "from velmora import Workspace, WorkspaceError\n"
        "args = sys.argv[2:]\n"
        "os.setgroups([]); os.setgid(int(sys.argv[1])); os.setuid(int(sys.argv[1]))\n"
        "def show(call):\n"
        "    try:\n"
        "        listing = call()\n"
        "    except WorkspaceError as error:\n"
        "        print(type(error).__name__, error)\n"
        "    else:\n"
        "        print(listing.scope, [meta.relative_path for meta in listing.files], listing.file_count)\n"
        + body
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(USER), *map(str, args)], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def shared(make_config, tmp_path):
    """A workspace that USER may reach and write, written as root: top.txt, open/a.txt, and
    OTHER's private 0700 directory priv/ with priv/inner/ in it."""
    if not ROOT:
        pytest.skip("needs root to make another user's directory and drop to a user")
    from velmora import Workspace

    config = make_config()
    data = tmp_path / "data"
    ws = Workspace(str(config))
    for path in ("top.txt", "open/a.txt", "priv/secret.txt", "priv/inner/b.txt", "zz/c.txt"):
        write(ws, path, "x\n")
    os.chown(data / "priv", OTHER, OTHER)
    os.chmod(data / "priv", 0o700)
    os.chmod(data, 0o777)
    parent = tmp_path
    while parent != pathlib.Path(tempfile.gettempdir()) and parent != parent.parent:
        os.chmod(parent, parent.stat().st_mode | 0o055)
        parent = parent.parent
    return config


def test_an_unreadable_directory_is_left_out_and_listed_as_an_empty_scope(shared):
    os.symlink(tempfile.gettempdir(), shared.parent / "data" / "out")
    out = run_as_user(
        "ws = Workspace(args[0])\n"
        "for scope in (None, 'priv', 'open', 'priv/inner', 'out'):\n"
        "    show(lambda: ws.list(scope) if scope else ws.list())\n",
        shared,
    )
    assert out == (
        "None ['open/a.txt', 'top.txt', 'zz/c.txt'] 3\n"
        "priv [] 0\n"
        "open ['open/a.txt'] 1\n"
        "NotFoundError not found: priv/inner\n"
        f"PathEscapeError path escapes workspace: {shared.parent / 'data' / 'out'}\n"
    )


def test_an_unreadable_root_lists_nothing(shared):
    # USER may write and enter the workspace directory, but not read it.
    os.chmod(shared.parent / "data", 0o733)
    out = run_as_user("show(Workspace(args[0]).list)\n", shared)
    assert out == "None [] 0\n"


@pytest.mark.parametrize("free_descriptors", [0, 1, 2, 3])
def test_running_out_of_descriptors_fails_the_listing(shared, free_descriptors):
    # The listing holds the root, one directory per level and one sidecar at a time: 4 here.
    out = run_as_user(
        "ws = Workspace(args[0])\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))\n"
        "taken = []\n"
        "while True:\n"
        "    try:\n"
        "        taken.append(os.dup(0))\n"
        "    except OSError:\n"
        "        break\n"
        "for fd in taken[len(taken) - int(args[1]):]:\n"
        "    os.close(fd)\n"
        "show(ws.list)\n",
        shared,
        free_descriptors,
    )
    assert out == "WorkspaceError io error: Too many open files (os error 24)\n"


def test_with_descriptors_enough_the_same_listing_succeeds(shared):
    out = run_as_user(
        "ws = Workspace(args[0])\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))\n"
        "taken = []\n"
        "while True:\n"
        "    try:\n"
        "        taken.append(os.dup(0))\n"
        "    except OSError:\n"
        "        break\n"
        "for fd in taken[len(taken) - 4:]:\n"
        "    os.close(fd)\n"
        "show(ws.list)\n",
        shared,
    )
    assert out == "None ['open/a.txt', 'top.txt', 'zz/c.txt'] 3\n"

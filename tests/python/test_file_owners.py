"""File-backend writes and removes as hostile and ordinary users meet them: owners and set-ID
bits kept, failures that change nothing, writers who may write a file but not its directory,
forked and killed writers, trees deeper than the descriptors."""

import array
import collections
import fcntl
import hashlib
import os
import pathlib
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from velmora import Workspace, WorkspaceError
from workspace_helpers import write

USER = 65534  # the unprivileged user that a dropped child becomes
OTHER = 65533  # another user, owner of files that USER may write
ROOT = os.geteuid() == 0
FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_IMMUTABLE_FL = 0x10


def in_child(work, as_user=False):
    """Runs work() in a forked child (dropped to USER first when asked) and returns what it
    returned as text, or the text of the exception it raised."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            if as_user:
                os.setgroups([])
                os.setgid(USER)
                os.setuid(USER)
            result = str(work())
        except BaseException as error:  # reported to the parent
            result = f"{type(error).__name__}: {error}"
        os.write(write_end, result.encode())
        os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)
    os.close(read_end)
    os.waitpid(pid, 0)
    return b"".join(chunks).decode()


def listed_digest(ws, path):
    return {meta.relative_path: meta.sha256 for meta in ws.list().files}.get(path)


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def set_immutable(path, on):
    """Sets or clears the immutable attribute; False where it cannot be done here."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        flags = array.array("i", [0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, flags, True)
        flags[0] = flags[0] | FS_IMMUTABLE_FL if on else flags[0] & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, flags, True)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def hidden(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob(".*"))


def test_a_set_user_id_file_written_by_root_keeps_its_owner(workspace, data_dir):
    write(workspace, "tool.sh", "#!/bin/sh\necho old\n")
    tool = data_dir / "tool.sh"
    owner = USER if ROOT else os.geteuid()
    group = USER if ROOT else os.getegid()
    if ROOT:
        os.chown(tool, USER, USER)
        os.chown(data_dir / "tool.sh.meta.yaml", USER, USER)
    os.chmod(tool, 0o4755)
    write(workspace, "tool.sh", "#!/bin/sh\necho new\n")
    info = tool.stat()
    # The user's file stays the user's: no root-owned set-user-ID program with their bytes.
    assert (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (owner, group, 0o4755)
    assert (data_dir / "tool.sh.meta.yaml").stat().st_uid == owner
    assert tool.read_text() == "#!/bin/sh\necho new\n"
    assert listed_digest(workspace, "tool.sh") == digest(tool)


def test_an_owner_who_writes_their_own_set_id_file_keeps_its_bits(workspace, data_dir):
    # Writing a file clears its set-ID bits for a writer without CAP_FSETID: the bits that the
    # new file got as the old one's must survive the writing of its text.
    own = data_dir / "own"
    own.mkdir()
    if ROOT:
        os.chown(own, USER, USER)
        parent = data_dir
        while parent != pathlib.Path(tempfile.gettempdir()) and parent != parent.parent:
            os.chmod(parent, parent.stat().st_mode | 0o055)
            parent = parent.parent

    def writes():
        write(workspace, "own/tool.sh", "#!/bin/sh\necho old\n")
        os.chmod(own / "tool.sh", 0o6755)
        write(workspace, "own/tool.sh", "#!/bin/sh\necho new\n")
        write(workspace, "own/tool.sh", "echo newer\n", ranges="2-2")
        info = (own / "tool.sh").stat()
        return f"{info.st_uid == os.geteuid()} {info.st_mode & 0o7777:o}"

    assert in_child(writes, as_user=ROOT) == "True 6755"
    assert (own / "tool.sh").read_text() == "#!/bin/sh\necho newer\n"
    assert listed_digest(workspace, "own/tool.sh") == digest(own / "tool.sh")


@pytest.mark.parametrize("directory", ["readonly", "sticky"])
def test_a_writer_who_may_write_the_file_but_not_its_directory_still_writes_it(workspace, data_dir, directory):
    if directory == "sticky" and not ROOT:
        pytest.skip("needs root to give the file to another user")
    write(workspace, f"{directory}/notes.txt", "line 1\nline 2\n")
    write(workspace, f"{directory}/linked.txt", "kept\n")
    os.link(data_dir / directory / "linked.txt", data_dir / directory / "second-link")
    for name in ("notes.txt", "notes.txt.meta.yaml", "linked.txt", "linked.txt.meta.yaml"):
        if ROOT:
            os.chown(data_dir / directory / name, OTHER, OTHER)
        os.chmod(data_dir / directory / name, 0o666)
    os.chmod(data_dir / directory, 0o555 if directory == "readonly" else 0o1777)
    if ROOT:
        # Every user may reach the workspace (pytest's directories are their creator's alone).
        parent = data_dir
        while parent != pathlib.Path(tempfile.gettempdir()) and parent != parent.parent:
            os.chmod(parent, parent.stat().st_mode | 0o055)
            parent = parent.parent
    before = sorted(p.name for p in (data_dir / directory).iterdir())
    linked_sidecar = (data_dir / directory / "linked.txt.meta.yaml").read_text()

    def writes():
        ws = workspace  # opened before the child dropped to another user
        write(ws, f"{directory}/notes.txt", "new 1\n")
        write(ws, f"{directory}/notes.txt", "new 2\n", ranges="2-2")
        try:
            write(ws, f"{directory}/linked.txt", "lost\n")
        except WorkspaceError as error:
            return str(error)
        return "linked written"

    try:
        result = in_child(writes, as_user=ROOT)
    finally:
        os.chmod(data_dir / directory, 0o755)
    refused = "io error: Permission denied (os error 13)" if directory == "readonly" else "io error: Operation not permitted (os error 1)"
    assert result == refused
    notes = data_dir / directory / "notes.txt"
    assert notes.read_text() == "new 1\nnew 2\n"
    if ROOT:
        assert notes.stat().st_uid == OTHER
    assert listed_digest(workspace, f"{directory}/notes.txt") == digest(notes)
    # A file with a second link is never written in place.
    assert (data_dir / directory / "linked.txt").read_text() == "kept\n"
    assert (data_dir / directory / "linked.txt.meta.yaml").read_text() == linked_sidecar
    assert sorted(p.name for p in (data_dir / directory).iterdir()) == before


@pytest.mark.parametrize("new_file", [False, True])
def test_an_immutable_sidecar_fails_the_write_with_the_data_untouched(workspace, data_dir, new_file):
    write(workspace, "a.txt", "old\n")
    if new_file:
        (data_dir / "a.txt").unlink()
    sidecar = data_dir / "a.txt.meta.yaml"
    if not set_immutable(sidecar, True):
        pytest.skip("the immutable attribute cannot be set here")
    before = sidecar.read_text()
    try:
        with pytest.raises(WorkspaceError) as raised:
            write(workspace, "a.txt", "new\n")
    finally:
        set_immutable(sidecar, False)
    assert str(raised.value) == "io error: Operation not permitted (os error 1)"
    assert sidecar.read_text() == before
    if new_file:
        assert not (data_dir / "a.txt").exists()
    else:
        assert (data_dir / "a.txt").read_text() == "old\n"
    assert sorted(p.name for p in data_dir.iterdir()) == (["a.txt.meta.yaml"] if new_file else ["a.txt", "a.txt.meta.yaml"])


def test_a_remove_of_a_data_file_that_is_a_mount_point_changes_nothing(workspace, data_dir, tmp_path):
    write(workspace, "a.txt", "mounted\n")
    source = tmp_path / "source"
    source.write_text("mounted\n")
    if not ROOT or subprocess.run(["mount", "--bind", str(source), str(data_dir / "a.txt")], capture_output=True).returncode:
        pytest.skip("needs root and bind mounts")
    try:
        with pytest.raises(WorkspaceError) as raised:
            workspace.remove("a.txt")
        assert str(raised.value) == "io error: Device or resource busy (os error 16)"
        assert sorted(p.name for p in data_dir.iterdir()) == ["a.txt", "a.txt.meta.yaml"]
        assert [meta.relative_path for meta in workspace.list().files] == ["a.txt"]
    finally:
        subprocess.run(["umount", "-l", str(data_dir / "a.txt")], check=True)
    workspace.remove("a.txt")
    assert list(data_dir.iterdir()) == []


def test_forked_writers_never_collide(workspace, data_dir):
    def writes(n):
        ws = Workspace(workspace.config_path)
        failures = []
        for i in range(150):
            for path in (f"w{n}/f{i % 10}.txt", f"shared/f{i % 7}.txt"):
                try:
                    write(ws, path, f"text {i}\n")
                except WorkspaceError as error:
                    failures.append(f"{path}: {error}")
        return "\n".join(failures)

    read_ends = []
    pids = []
    for n in range(16):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            os.write(write_end, writes(n).encode())
            os._exit(0)
        os.close(write_end)
        pids.append(pid)
        read_ends.append(read_end)
    failures = []
    for pid, read_end in zip(pids, read_ends):
        while chunk := os.read(read_end, 65536):
            failures.append(chunk.decode())
        os.close(read_end)
        os.waitpid(pid, 0)
    assert "".join(failures) == ""
    assert hidden(data_dir) == []


def test_a_tree_deeper_than_the_descriptors_fails_instead_of_hiding_or_half_making(workspace, data_dir):
    depth = 300
    write(workspace, "top.txt", "top\n")
    write(workspace, "d/" * depth + "deep.txt", "deep\n")

    def deep():
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
        try:
            listed = f"listed {len(workspace.list().files)}"
        except WorkspaceError as error:
            listed = str(error)
        try:
            write(workspace, "e/" * depth + "x.txt", "x\n")
            written = "written"
        except WorkspaceError as error:
            written = str(error)
        return f"{listed}|{written}"

    assert in_child(deep) == "io error: Too many open files (os error 24)|io error: Too many open files (os error 24)"
    assert not (data_dir / "e").exists()
    assert len(workspace.list().files) == 2


STAGING_NAME = re.compile(r"\.velmora-[0-9a-f]{16}\.tmp")


def test_killed_writers_leave_only_staging_files_and_a_listing_takes_them_away(workspace, data_dir):
    names = ["a.txt", "b.txt", "sub/c.txt"]
    for name in names:
        write(workspace, name, "start\n")
    for round_ in range(20):
        pids = []
        for w in range(3):
            pid = os.fork()
            if pid == 0:
                ws = Workspace(workspace.config_path)
                version = 0
                while True:
                    name = names[(version + w) % len(names)]
                    try:
                        if version % 9 == 8:
                            ws.remove(name)
                        else:
                            write(ws, name, "x" * (20000 + version))
                    except WorkspaceError:
                        pass
                    version += 1
            pids.append(pid)
        time.sleep(0.005 + (round_ * 0.0037) % 0.02)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        for pid in pids:
            os.waitpid(pid, 0)
        # A writer killed while its Workspace() was being made may leave the configuration's write
        # probe; it is no file of the store's.
        for probe in data_dir.glob(".ws_write_test*"):
            probe.unlink()
        # Only the store's staging files are left, and a listing of their folders takes them away.
        for left in hidden(data_dir):
            assert STAGING_NAME.fullmatch(pathlib.PurePath(left).name), left
        workspace.list()
        assert hidden(data_dir) == []
    for name in names:
        write(workspace, name, "end\n")
    for name in names:
        assert listed_digest(workspace, name) == digest(data_dir / name)


RACE_SECONDS = 8
# One loop of a racing writer or remover: the calls it makes for RACE_SECONDS, then each failure
# other than "not found" (a remove of a name already gone) on its own line.
RACER = """
import os, sys, time
from velmora import NotFoundError, Workspace
config, role, as_user = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
os.umask(0)  # every file may be written by both users
if as_user:
    os.setgroups([]); os.setgid(int(sys.argv[4])); os.setuid(int(sys.argv[4]))
ws = Workspace(config)
deadline = time.monotonic() + float(sys.argv[5])
while time.monotonic() < deadline:
    try:
        ws.write("s/n.txt", role + "\\n", created_by=role, desc="d")
        if role == "remover":
            ws.remove("s/n.txt")
    except NotFoundError:
        pass
    except Exception as error:
        print(f"{role} (uid {os.getuid()}): {type(error).__name__}: {error}", flush=True)
"""


@pytest.mark.skipif(not ROOT, reason="needs root and a second user")
def test_writers_of_two_users_racing_a_remove_never_fail(make_config, data_dir):
    # A name whose data file is missing holds no lock, so another user's sidecar may come and go
    # under a writer of a new file: that writer must take the name as it finds it, never fail.
    config = make_config()
    os.chmod(data_dir, 0o777)
    parent = data_dir
    while parent != pathlib.Path(tempfile.gettempdir()) and parent != parent.parent:
        os.chmod(parent, parent.stat().st_mode | 0o055)
        parent = parent.parent
    os.chmod(config, 0o644)
    racers = [
        subprocess.Popen(
            [sys.executable, "-c", RACER, str(config), role, "1" if as_user else "0", str(USER), str(RACE_SECONDS)],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        for role, as_user in [("remover", False)] * 6 + [("writer", True)] * 6
    ]
    failures = []
    for racer in racers:
        try:
            output, _ = racer.communicate(timeout=RACE_SECONDS + 30)
        except subprocess.TimeoutExpired:
            racer.kill()
            output, _ = racer.communicate()
            failures.append("a racer hung")
        failures += output.splitlines()
    assert dict(collections.Counter(failures)) == {}

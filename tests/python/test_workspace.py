import fcntl
import hashlib
import os
import re
import threading
import time

import pytest

from velmora import (
    FileMeta,
    InvalidPathError,
    InvalidRangesError,
    NotFoundError,
    PathEscapeError,
    Workspace,
    WorkspaceError,
)

from workspace_helpers import append_from_threads, run_threads, write

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d$")


def test_round_trip_with_metadata(workspace, data_dir):
    write(workspace, "notes/a.txt", "hello\nworld\n", created_by="alice", desc="greeting")
    assert workspace.read("notes/a.txt") == "hello\nworld\n"
    assert (data_dir / "notes" / "a.txt").read_text() == "hello\nworld\n"
    assert (data_dir / "notes" / "a.txt.meta.yaml").exists()

    report = workspace.list()
    assert (report.scope, report.file_count, report.total_size_bytes) == (None, 1, 12)
    [meta] = report.files
    assert isinstance(meta, FileMeta)
    assert meta.relative_path == "notes/a.txt"
    assert (meta.created_by, meta.desc, meta.size_bytes) == ("alice", "greeting", 12)
    assert meta.sha256 == hashlib.sha256(b"hello\nworld\n").hexdigest()
    assert RFC3339.match(meta.created_at) and meta.created_at == meta.updated_at
    assert not meta.created_at.endswith("Z")


def test_second_write_keeps_creation_fields(workspace):
    write(workspace, "a.txt", "one", created_by="first", desc="d1")
    first = workspace.list().files[0]
    time.sleep(0.01)
    write(workspace, "a.txt", "two!", created_by="second", desc="d2")
    second = workspace.list().files[0]
    assert (second.created_by, second.created_at) == ("first", first.created_at)
    assert (second.desc, second.size_bytes) == ("d2", 4)
    assert second.updated_at != first.updated_at


def test_ranges_on_read_and_write(workspace):
    write(workspace, "f.txt", "a\nb\nc\nd\n")
    assert workspace.read("f.txt", "2-3") == "b\nc\n"
    assert workspace.read("f.txt", ranges="4,1") == "a\nd\n"
    assert workspace.read("f.txt", None) == "a\nb\nc\nd\n"
    write(workspace, "f.txt", "X\n", ranges=" 2-3 , ")
    assert workspace.read("f.txt") == "a\nX\nd\n"
    write(workspace, "new.txt", "only\n", ranges="5-6")
    assert workspace.read("new.txt") == "only\n"


@pytest.mark.parametrize(
    "spec,message",
    [
        ("0-1", "invalid ranges: line numbers are 1-indexed and must be >= 1"),
        ("", "invalid ranges: no valid ranges specified"),
        ("4-2", "invalid ranges: start (4) must be <= end (2)"),
        ("1-2,x", "invalid ranges: invalid start in 'x'"),
    ],
)
def test_bad_ranges_raise_before_storage(workspace, spec, message):
    with pytest.raises(InvalidRangesError) as info:
        workspace.read("does/not/exist.txt", spec)
    assert info.value.args == (message,)


@pytest.mark.parametrize("spec", ["1-3,2-5", "4,4"])
def test_write_refuses_several_ranges(workspace, spec):
    write(workspace, "f.txt", "a\nb\n")
    with pytest.raises(InvalidRangesError) as info:
        write(workspace, "f.txt", "zzz", ranges=spec)
    assert str(info.value) == "write supports only a single range (START-END)"
    assert workspace.read("f.txt") == "a\nb\n"


def test_missing_file_and_sidecar_names(workspace):
    with pytest.raises(NotFoundError) as info:
        workspace.read("missing.txt")
    assert info.value.args == ("not found: missing.txt",)
    for path in ["notes.meta.yaml", "x/../notes.meta.yaml", "./notes.meta.yaml"]:
        with pytest.raises(NotFoundError, match="^not found: notes.meta.yaml$"):
            write(workspace, path, "x")
    with pytest.raises(NotFoundError) as info:
        workspace.remove("missing.txt")
    assert info.value.args == ("not found: missing.txt",)
    with pytest.raises(WorkspaceError):
        workspace.read("missing.txt")


def test_remove(workspace, data_dir):
    write(workspace, "d/a.txt", "x")
    workspace.remove("d/a.txt")
    assert not (data_dir / "d" / "a.txt").exists()
    assert not (data_dir / "d" / "a.txt.meta.yaml").exists()
    assert (data_dir / "d").is_dir()
    assert workspace.list().file_count == 0


def test_symlink_escape_refused(workspace, data_dir, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("s")
    os.symlink(outside, data_dir / "link")
    for op in (
        lambda: workspace.read("link/secret.txt"),
        lambda: write(workspace, "link/new.txt", "x"),
        lambda: workspace.remove("link/secret.txt"),
    ):
        with pytest.raises(PathEscapeError) as info:
            op()
        assert str(info.value).startswith("path escapes workspace: ")
        assert str(data_dir / "link") in str(info.value)
    assert sorted(os.listdir(outside)) == ["secret.txt"]


def test_dotdot_cannot_leave_root(workspace, data_dir, tmp_path):
    write(workspace, "../../escape.txt", "x")
    assert (data_dir / "escape.txt").read_text() == "x"
    assert not (tmp_path / "escape.txt").exists()


def test_listing_sorted_by_bytes_and_scoped(workspace):
    for path in ["ab", "a/b", "a.txt", "A", "docs/x.txt", "docs/sub/y.txt"]:
        write(workspace, path, "1")
    assert [m.relative_path for m in workspace.list().files] == ["A", "a.txt", "a/b", "ab", "docs/sub/y.txt", "docs/x.txt"]
    docs = workspace.list("/docs/./")
    assert docs.scope == "docs"
    assert [m.relative_path for m in docs.files] == ["docs/sub/y.txt", "docs/x.txt"]
    assert workspace.list(".").scope is None
    for scope in ["nope", "ab"]:
        with pytest.raises(NotFoundError, match=f"^not found: {scope}$"):
            workspace.list(scope)


def test_damaged_sidecar_is_skipped_and_replaced(workspace, data_dir):
    write(workspace, "a.txt", "1", created_by="orig")
    write(workspace, "b.txt", "22")
    (data_dir / "a.txt.meta.yaml").write_text("relative_path: [unclosed\n")
    assert [m.relative_path for m in workspace.list().files] == ["b.txt"]
    write(workspace, "a.txt", "333", created_by="new")
    meta = {m.relative_path: m for m in workspace.list().files}["a.txt"]
    assert (meta.created_by, meta.size_bytes) == ("new", 3)


def test_scoped_workspaces_are_disjoint(make_config, data_dir):
    config = str(make_config())
    alice = Workspace(config, user_id="alice", session_id="s1")
    bob = Workspace(config, user_id="bob")
    write(alice, "notes.txt", "a")
    write(bob, "notes.txt", "b")
    assert (data_dir / "alice" / "s1" / "notes.txt").read_text() == "a"
    assert [m.relative_path for m in alice.list().files] == ["notes.txt"]
    assert bob.read("notes.txt") == "b"
    with pytest.raises(NotFoundError, match="^not found: missing.txt$"):
        alice.read("missing.txt")
    # The unscoped view lists by the stored relative paths.
    assert [m.relative_path for m in Workspace(config).list().files] == ["notes.txt", "notes.txt"]
    assert Workspace(config, session_id="s1").list().file_count == 2


@pytest.mark.parametrize(
    "user,session,message",
    [
        ("", None, "invalid path: user_id and session_id must be non-empty when provided"),
        ("  ", None, "invalid path: user_id and session_id must be non-empty when provided"),
        ("alice", "", "invalid path: user_id and session_id must be non-empty when provided"),
        (" a/b ", None, "invalid path: invalid scope segment 'a/b': must be a single path component"),
        ("..", None, "invalid path: invalid scope segment '..': must be a single path component"),
        ("bad/one", "", "invalid path: invalid scope segment 'bad/one': must be a single path component"),
    ],
)
def test_bad_scope_segments(make_config, data_dir, user, session, message):
    with pytest.raises(InvalidPathError) as info:
        Workspace(str(make_config()), user_id=user, session_id=session)
    assert info.value.args == (message,)
    assert os.listdir(data_dir) == []


def test_configuration_error_wins_over_bad_user(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VELMORA_CONFIG", raising=False)
    with pytest.raises(WorkspaceError) as info:
        Workspace(user_id="a/b")
    assert type(info.value) is WorkspaceError
    assert str(info.value).startswith("config not found: set VELMORA_CONFIG or place config.yaml in cwd (")


def test_argument_errors(workspace, make_config):
    import pathlib

    with pytest.raises(TypeError):
        Workspace(pathlib.Path(make_config()))
    with pytest.raises(TypeError):
        workspace.write("a.txt", "x", created_by="b", desc="d", ranges="1-3,2-5", skip_hooks=1)
    with pytest.raises(TypeError, match="created_by"):
        workspace.write("a.txt", "x", desc="d")
    with pytest.raises(TypeError, match="desc"):
        workspace.write("a.txt", "x", created_by="b")
    with pytest.raises(TypeError):
        workspace.write("a.txt", "x", "1-2", created_by="b", desc="d")
    with pytest.raises(TypeError):
        workspace.read("a.txt", None, True)
    with pytest.raises(TypeError):
        workspace.read(b"a.txt")
    with pytest.raises(TypeError):
        workspace.read("a.txt", skip_hooks=0)
    with pytest.raises(TypeError):
        workspace.list(scope=3)
    with pytest.raises(UnicodeEncodeError):
        workspace.read("\ud800")
    assert workspace.list().file_count == 0  # still usable


def test_representations(workspace, make_config):
    config = str(make_config())
    assert repr(workspace) == f'Workspace(config_path="{config}")' == str(workspace)
    assert workspace.config_path == config
    write(workspace, 'tab\t"q"\\é\u0301\n.txt', "abc", created_by="it's")
    meta = workspace.list().files[0]
    assert repr(meta) == (
        'FileMeta(relative_path="tab\\t\\"q\\"\\\\é\\u{301}\\n.txt", created_by="it\'s", '
        f'size_bytes=3, updated_at="{meta.updated_at}")'
    )
    assert repr(workspace.list()) == "ListReport(scope=None, file_count=1, total_size_bytes=3)"


def test_value_objects_are_immutable_and_fresh(workspace):
    write(workspace, "docs/a.txt", "x")
    report = workspace.list("docs")
    assert repr(report) == 'ListReport(scope=Some("docs"), file_count=1, total_size_bytes=1)'
    first, second = report.files, report.files
    assert first is not second and first[0] is not second[0]
    assert first[0] != second[0] and first[0].relative_path == second[0].relative_path
    first.clear()
    assert len(report.files) == 1
    with pytest.raises(AttributeError):
        second[0].desc = "changed"
    with pytest.raises(AttributeError):
        report.file_count = 3
    assert second[0].desc == "d"


def test_write_waits_for_shared_lock_while_other_threads_run(workspace, data_dir):
    write(workspace, "locked.txt", "old")
    holder = open(data_dir / "locked.txt", "rb")
    fcntl.flock(holder, fcntl.LOCK_SH)
    done = threading.Event()

    def writer():
        write(workspace, "locked.txt", "new")
        done.set()

    thread = threading.Thread(target=writer)
    thread.start()
    # The main thread keeps running Python while the writer waits on the file lock.
    ticks = 0
    deadline = time.monotonic() + 0.3
    while time.monotonic() < deadline:
        ticks += 1
    assert ticks > 1000
    assert not done.is_set()
    assert workspace.read("locked.txt") == "old"
    fcntl.flock(holder, fcntl.LOCK_UN)
    holder.close()
    thread.join(timeout=30)
    assert done.is_set()
    assert workspace.read("locked.txt") == "new"


def test_concurrent_ranged_writes_lose_nothing(workspace):
    write(workspace, "log.txt", "")
    expected = append_from_threads(workspace, "log.txt", 8, 20)
    assert sorted(workspace.read("log.txt").splitlines()) == expected


def test_threads_writing_different_files(workspace):
    def worker(n):
        for i in range(10):
            write(workspace, f"t{n}/f{i}.txt", str(n * i))

    run_threads(6, worker)
    assert workspace.list().file_count == 60

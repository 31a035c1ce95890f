import json
import os
import pathlib
import sys
import time

import pytest

from velmora import NotFoundError, Workspace, WorkspaceError

from workspace_helpers import child_pids, run_threads, write

# Small hook programs, written next to config.yaml and run with this interpreter.
HOOK_SCRIPTS = {
    "upper.py": "import sys; sys.stdout.write(sys.stdin.read().upper())",
    "lower.py": "import sys; sys.stdout.write(sys.stdin.read().lower())",
    "header.py": "import sys; sys.stdout.write('header\\n' + sys.stdin.read())",
    "env.py": (
        "import json, os, sys\n"
        "sys.stdin.read()\n"
        "print(json.dumps([os.environ['WS_HOOK'], os.environ['WS_PATH'], os.getcwd()]))\n"
    ),
    "fail.py": "import sys; sys.stdin.read(); sys.stderr.write('  refused: ' + sys.argv[1] + '\\n'); sys.exit(1)",
    "sleep.py": "import sys, time; sys.stdin.read(); time.sleep(60)",
    "bad_utf8.py": "import sys; sys.stdin.read(); sys.stdout.buffer.write(b'ok\\xff')",
}


def hook_block(read=None, write=None, timeout_ms=None):
    """A hooks block whose commands run this interpreter over a script in the config's directory."""
    lines = ["hooks:\n"]
    for name, script in (("read", read), ("write", write)):
        if script is None:
            continue
        argv = [sys.executable, *script.split()]
        lines.append(f"  {name}:\n    command: {json.dumps(argv)}\n")
        if timeout_ms is not None:
            lines.append(f"    timeout_ms: {timeout_ms}\n")
    return "".join(lines)


@pytest.fixture
def hooked(make_config, tmp_path, capture_fd):
    """Opens a workspace with the given hooks; the scripts live beside config.yaml."""

    def make(read=None, write=None, timeout_ms=None, directory=tmp_path, **kwargs):
        directory.mkdir(parents=True, exist_ok=True)
        for name, source in HOOK_SCRIPTS.items():
            (directory / name).write_text(source)
        config = make_config(hook_block(read, write, timeout_ms), directory=directory)
        # A hooks block with one hook prints a warning straight to descriptor 2.
        with capture_fd(2):
            return Workspace(str(config), **kwargs)

    return make


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def test_read_and_write_hooks_round_trip(hooked, data_dir):
    ws = hooked(read="upper.py", write="lower.py")
    write(ws, "notes/a.txt", "Hello\n")
    assert (data_dir / "notes" / "a.txt").read_text() == "hello\n"
    assert ws.read("notes/a.txt") == "HELLO\n"
    assert ws.read("notes/a.txt", skip_hooks=True) == "hello\n"
    write(ws, "notes/a.txt", "Raw Text", skip_hooks=True)
    assert (data_dir / "notes" / "a.txt").read_text() == "Raw Text"
    [meta] = ws.list().files
    assert meta.size_bytes == len("Raw Text")


def test_only_one_hook(hooked, data_dir):
    only_write = hooked(write="upper.py", directory=data_dir.parent / "w")
    write(only_write, "a.txt", "abc\n")
    assert only_write.read("a.txt") == "ABC\n"

    only_read = hooked(read="upper.py", directory=data_dir.parent / "r")
    write(only_read, "a.txt", "abc\n")
    assert (data_dir.parent / "r" / "data" / "a.txt").read_text() == "abc\n"
    assert only_read.read("a.txt") == "ABC\n"


def test_read_ranges_select_lines_of_the_hook_output(hooked):
    ws = hooked(read="header.py")
    write(ws, "f.txt", "a\nb\nc\n")
    assert ws.read("f.txt", "1") == "header\n"
    assert ws.read("f.txt", "2-3") == "a\nb\n"
    assert ws.read("f.txt", "2-3", skip_hooks=True) == "b\nc\n"


def test_range_write_splices_into_the_logical_text(hooked, data_dir):
    ws = hooked(read="upper.py", write="lower.py")
    write(ws, "f.txt", "a\nb\nc\n")
    write(ws, "f.txt", "X\n", ranges="2-2")
    assert (data_dir / "f.txt").read_text() == "a\nx\nc\n"

    # A missing file reads back as the empty text; the write creates it.
    write(ws, "new.txt", "Only\n", ranges="1-1")
    assert (data_dir / "new.txt").read_text() == "only\n"

    # With skip_hooks the range replaces lines of the stored text, unchanged.
    write(ws, "f.txt", "RAW\n", ranges="1-1", skip_hooks=True)
    assert (data_dir / "f.txt").read_text() == "RAW\nx\nc\n"


def test_failing_write_hook_changes_nothing(hooked, data_dir):
    ws = hooked(write="fail.py because")
    write(ws, "f.txt", "kept\n", skip_hooks=True)
    sidecar = (data_dir / "f.txt.meta.yaml").read_bytes()
    for ranges in (None, "1-1"):
        with pytest.raises(WorkspaceError) as info:
            write(ws, "f.txt", "new\n", ranges=ranges, created_by="other", desc="other")
        assert type(info.value) is WorkspaceError
        assert info.value.args == ("hook command failed with status exit code: 1: refused: because",)
    with pytest.raises(WorkspaceError) as info:
        write(ws, "missing.txt", "new\n")
    assert type(info.value) is WorkspaceError
    assert info.value.args == ("hook command failed with status exit code: 1: refused: because",)
    assert (data_dir / "f.txt").read_text() == "kept\n"
    assert (data_dir / "f.txt.meta.yaml").read_bytes() == sidecar
    assert not (data_dir / "missing.txt").exists()


def test_failing_read_hook_stops_a_range_write(hooked, data_dir):
    ws = hooked(read="bad_utf8.py", write="lower.py")
    write(ws, "f.txt", "a\nb\n", skip_hooks=True)
    with pytest.raises(WorkspaceError) as info:
        write(ws, "f.txt", "X\n", ranges="1-1")
    assert info.value.args == (
        "hook command produced invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index 2",
    )
    assert (data_dir / "f.txt").read_text() == "a\nb\n"


def test_list_and_remove_run_no_hook(hooked):
    ws = hooked(read="fail.py read", write="fail.py write")
    write(ws, "f.txt", "x", skip_hooks=True)
    assert [m.relative_path for m in ws.list().files] == ["f.txt"]
    ws.remove("f.txt")
    with pytest.raises(NotFoundError):
        ws.read("f.txt")


def test_hook_sees_the_path_as_written(hooked, tmp_path):
    ws = hooked(read="env.py", write="lower.py", user_id="alice", session_id="s1")
    write(ws, "./notes//a.txt", "x")
    hook, path, cwd = json.loads(ws.read("./notes//a.txt"))
    assert (hook, path) == ("read", "./notes//a.txt")
    assert pathlib.Path(cwd) == tmp_path.resolve()


@pytest.mark.parametrize("config_dir", ["", "conf", "absolute"])
def test_hooks_run_in_the_config_directory(make_config, tmp_path, monkeypatch, capture_fd, config_dir):
    directory = tmp_path / (config_dir or ".")
    if config_dir == "absolute":
        directory = tmp_path / "elsewhere"
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "hooks").mkdir()
    (directory / "hooks" / "env.py").write_text(HOOK_SCRIPTS["env.py"])
    config = make_config(hook_block(read="hooks/env.py"), directory=directory)
    monkeypatch.chdir(tmp_path)
    given = str(config) if config_dir == "absolute" else os.path.relpath(config, tmp_path)
    with capture_fd(2):
        ws = Workspace(given)
    write(ws, "a.txt", "x")
    _, _, cwd = json.loads(ws.read("a.txt"))
    assert pathlib.Path(cwd) == directory.resolve()


def test_time_out_kills_the_hook_and_keeps_the_store(hooked, data_dir):
    ws = hooked(read="sleep.py", write="sleep.py", timeout_ms=300)
    write(ws, "f.txt", "kept", skip_hooks=True)
    before = open_fds()
    # Helper processes that earlier tests leave running (multiprocessing's resource tracker)
    # are children of this process too: only new children would be the hooks'.
    children_before = child_pids()
    started = time.monotonic()
    with pytest.raises(WorkspaceError) as info:
        write(ws, "f.txt", "new")
    assert info.value.args == ("hook command timed out after 300 ms",)
    with pytest.raises(WorkspaceError) as info:
        ws.read("f.txt")
    assert info.value.args == ("hook command timed out after 300 ms",)
    assert time.monotonic() - started < 30  # only catches a hang
    assert (data_dir / "f.txt").read_text() == "kept"
    assert open_fds() == before
    assert child_pids() <= children_before  # both hooks killed and reaped


def test_hooks_from_several_threads(hooked):
    ws = hooked(read="upper.py", write="lower.py")

    def work(n):
        for i in range(5):
            path = f"t{n}/f{i}.txt"
            write(ws, path, f"Thread {n} File {i}\n")
            assert ws.read(path) == f"THREAD {n} FILE {i}\n"

    run_threads(6, work)
    assert ws.list().file_count == 30


def test_large_content_through_both_hooks(hooked, data_dir):
    ws = hooked(read="upper.py", write="lower.py")
    content = "".join(f"Line {i}\n" for i in range(400_000))
    write(ws, "big.txt", content)
    assert (data_dir / "big.txt").read_text() == content.lower()
    assert ws.read("big.txt") == content.upper()

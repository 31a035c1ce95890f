"""Hostile inputs: each ends in its documented error (or works), never in a crash, a hang,
unbounded memory, or a change outside the workspace."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from velmora import (
    InvalidRangesError,
    NotFoundError,
    PathEscapeError,
    Workspace,
    WorkspaceError,
)

from workspace_helpers import write

NUL_IN_PATH = "io error: file name contained an unexpected NUL byte"
NAME_TOO_LONG = "io error: File name too long (os error 36)"
NOT_UTF8 = "io error: stream did not contain valid UTF-8"


def snapshot(directory: pathlib.Path):
    """Every entry below `directory` with the bytes of each file."""
    found = {}
    for base, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = pathlib.Path(base) / name
            found[str(path.relative_to(directory))] = None if path.is_dir() else path.read_bytes()
    return found


@pytest.fixture
def seeded(workspace, data_dir):
    write(workspace, "a", "precious\n")
    (data_dir / "bad.txt").write_bytes(b"ok\n\xff\n")
    return workspace


OPERATION_CASES = [
    # A NUL would cut the path short in the kernel: "a\0b" would name "a".
    ("write", ("a\0b",), {}, WorkspaceError, NUL_IN_PATH),
    ("write", ("..\0/x.txt",), {}, WorkspaceError, NUL_IN_PATH),
    ("write", ("a\0b",), {"ranges": "1-1"}, WorkspaceError, NUL_IN_PATH),
    ("read", ("a\0b",), {}, NotFoundError, "not found: a\0b"),
    ("remove", ("a\0b",), {}, NotFoundError, "not found: a\0b"),
    ("list", ("a\0",), {}, NotFoundError, "not found: a\0"),
    # Names longer than the file system takes.
    ("write", ("x" * 300,), {}, WorkspaceError, NAME_TOO_LONG),
    ("write", ("d/" * 2100 + "f",), {}, WorkspaceError, NAME_TOO_LONG),
    ("read", ("x" * 300,), {}, NotFoundError, "not found: " + "x" * 300),
    ("remove", ("x" * 300,), {}, NotFoundError, "not found: " + "x" * 300),
    # Bytes that are not UTF-8, found in a stored file.
    ("read", ("bad.txt",), {}, WorkspaceError, NOT_UTF8),
    ("read", ("bad.txt", "1-1"), {}, WorkspaceError, NOT_UTF8),
    ("write", ("bad.txt",), {"ranges": "1-1"}, WorkspaceError, NOT_UTF8),
    # Range specs.
    ("read", ("a", "18446744073709551616"), {}, InvalidRangesError,
     "invalid ranges: invalid start in '18446744073709551616'"),
    ("read", ("a", "1\0"), {}, InvalidRangesError, "invalid ranges: invalid start in '1\0'"),
    ("read", ("a", "1-" + "9" * 100000), {}, InvalidRangesError,
     "invalid ranges: invalid end in '1-" + "9" * 100000 + "'"),
    ("read", ("a", ",".join(["1"] * 100000) + ",x"), {}, InvalidRangesError, "invalid ranges: invalid start in 'x'"),
    ("write", ("a",), {"ranges": "1-2,3-4"}, InvalidRangesError, "write supports only a single range (START-END)"),
    # Python strings that have no UTF-8 form.
    ("write", ("\ud800",), {}, UnicodeEncodeError, None),
    ("read", ("a", "\udfff"), {}, UnicodeEncodeError, None),
]


@pytest.mark.parametrize("operation,args,kwargs,error,message", OPERATION_CASES)
def test_operation_inputs(seeded, tmp_path, operation, args, kwargs, error, message):
    before = snapshot(tmp_path)
    call = getattr(seeded, operation)
    if operation == "write":
        kwargs = dict(kwargs, created_by="bot", desc="d")
        args = args + ("new text\n",)
    with pytest.raises(error) as info:
        call(*args, **kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert snapshot(tmp_path) == before


# Stored bytes that are not UTF-8, each a different way to break it; the last hides one bad byte
# at the end of a text long enough that a reader checks it in large blocks.
NOT_UTF8_CONTENTS = [
    b"\xff",
    b"ok\n\xc3",  # cut short at the end
    b"a\xed\xa0\x80b",  # an encoded surrogate
    b"\xc0\x80",  # an overlong NUL
    b"\xf4\x90\x80\x80",  # beyond U+10FFFF
    b"line\n" * 400_000 + b"\x80",
]


@pytest.mark.parametrize("content", NOT_UTF8_CONTENTS, ids=range(len(NOT_UTF8_CONTENTS)))
@pytest.mark.parametrize(
    "hooks,read_kwargs",
    [
        ("", {}),
        ("", {"ranges": "1-1"}),
        ('hooks:\n  read:\n    command: ["cat"]\n', {}),
        ('hooks:\n  read:\n    command: ["cat"]\n', {"skip_hooks": True}),
        ('hooks:\n  read:\n    command: ["cat"]\n', {"skip_hooks": True, "ranges": "1-1"}),
    ],
    ids=["whole", "ranged", "hooked", "hooks skipped", "hooks skipped, ranged"],
)
def test_stored_text_that_is_not_utf8_fails_every_read_with_one_message(
    make_config, data_dir, capture_fd, content, hooks, read_kwargs
):
    config = make_config(hooks)
    with capture_fd(2):  # a hooks block with one hook warns on descriptor 2
        workspace = Workspace(str(config))
    (data_dir / "bad.txt").write_bytes(content)
    with pytest.raises(WorkspaceError) as info:
        workspace.read("bad.txt", **read_kwargs)
    assert type(info.value) is WorkspaceError
    assert str(info.value) == NOT_UTF8
    # Reported as the store's error, not as a decode failure behind it.
    assert info.value.__context__ is None and info.value.__cause__ is None
    assert (data_dir / "bad.txt").read_bytes() == content


def test_stored_text_that_is_utf8_reads_back_whole(workspace, data_dir):
    content = "a\u00e9\u20ac\U0001f600\n".encode() * 100_000
    (data_dir / "good.txt").write_bytes(content)
    assert workspace.read("good.txt") == content.decode()


@pytest.mark.parametrize(
    "user_id,session_id",
    [("..\0", None), ("alice", "..\0"), ("..\0", "..\0"), ("al\0ice", None)],
)
def test_scope_with_nul_opens_nothing_above_the_workspace(make_config, tmp_path, user_id, session_id):
    config = make_config()
    before = snapshot(tmp_path)
    with pytest.raises(WorkspaceError) as info:
        Workspace(str(config), user_id=user_id, session_id=session_id)
    assert str(info.value) == NUL_IN_PATH
    assert snapshot(tmp_path) == before


def test_a_scope_directory_that_leads_out_is_an_escape(make_config, tmp_path):
    config = make_config()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (tmp_path / "data" / "mallory").symlink_to(elsewhere)
    with pytest.raises(PathEscapeError) as info:
        Workspace(str(config), user_id="mallory", session_id="s1")
    assert str(info.value) == f"path escapes workspace: {tmp_path}/data/mallory/s1"
    # Replaced after the workspace was opened: every operation refuses, nothing lands outside.
    alice = Workspace(str(config), user_id="alice")
    write(alice, "a.txt")
    (tmp_path / "data" / "alice").rename(tmp_path / "alice-moved")
    (tmp_path / "data" / "alice").symlink_to(elsewhere)
    for call in (lambda: write(alice, "b.txt"), lambda: alice.read("a.txt"), alice.list, lambda: alice.remove("a.txt")):
        with pytest.raises(PathEscapeError):
            call()
    assert list(elsewhere.iterdir()) == []


def test_special_files_in_the_workspace_never_block(workspace, data_dir):
    os.mkfifo(data_dir / "pipe.txt")
    with pytest.raises(NotFoundError) as info:
        workspace.read("pipe.txt")
    assert info.value.args == ("not found: pipe.txt",)
    with pytest.raises(WorkspaceError) as info:
        write(workspace, "pipe.txt")
    assert (type(info.value), info.value.args) == (WorkspaceError, ("io error: not a regular file",))
    write(workspace, "a.txt", "old\n")
    (data_dir / "a.txt.meta.yaml").unlink()
    os.mkfifo(data_dir / "a.txt.meta.yaml")
    with pytest.raises(WorkspaceError) as info:
        write(workspace, "a.txt", "new\n")
    assert (type(info.value), info.value.args) == (WorkspaceError, ("io error: not a regular file",))
    assert (data_dir / "a.txt").read_text() == "old\n"
    assert workspace.list().file_count == 0


def test_nul_in_configuration_paths(make_config, tmp_path):
    with pytest.raises(WorkspaceError) as info:
        Workspace(str(tmp_path / "conf\0ig.yaml"))
    assert str(info.value) == f"failed to read config {tmp_path}/conf\0ig.yaml: file name contained an unexpected NUL byte"
    config = tmp_path / "nul.yaml"
    config.write_text('workspace_dir: "./data\\0/../.."\n')
    with pytest.raises(WorkspaceError) as info:
        Workspace(str(config))
    assert str(info.value) == (
        f"workspace_dir {tmp_path}/./data\0/../.. does not exist or is inaccessible: "
        "file name contained an unexpected NUL byte"
    )


def test_texts_with_control_and_separator_characters_round_trip(workspace):
    texts = ["a\0b", "\u2028\x85\ufeff\x1b\t \n x", " lead", "trail ", "true", "~", "- x", "#c", "'\"", "\x7f"]
    for number, text in enumerate(texts):
        write(workspace, f"t{number}.txt", text, created_by=text, desc=text)
    files = {meta.relative_path: meta for meta in workspace.list().files}
    for number, text in enumerate(texts):
        meta = files[f"t{number}.txt"]
        assert (meta.created_by, meta.desc) == (text, text)
        assert workspace.read(f"t{number}.txt") == text


def test_invalid_utf8_in_sidecar_and_file_names_is_left_out(workspace, data_dir):
    write(workspace, "good.txt")
    (data_dir / "bad.txt.meta.yaml").write_bytes(b"relative_path: \xff\n")
    os.makedirs(os.fsencode(data_dir) + b"/\xff", exist_ok=True)
    (pathlib.Path(os.fsdecode(os.fsencode(data_dir) + b"/\xff")) / "x.meta.yaml").write_text("x: 1\n")
    assert [meta.relative_path for meta in workspace.list().files] == ["good.txt"]


def test_invalid_utf8_from_a_hook(make_config):
    config = make_config(
        """\
        hooks:
          read:
            command: [sh, -c, 'cat >/dev/null; printf "\\377"']
          write:
            command: [cat]
        """
    )
    ws = Workspace(str(config))
    write(ws, "a.txt", "text\n")
    with pytest.raises(WorkspaceError) as info:
        ws.read("a.txt")
    assert str(info.value) == "hook command produced invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index 0"
    assert ws.read("a.txt", skip_hooks=True) == "text\n"


# Large inputs run in a child process under a memory limit: a bomb that escaped its bound
# would end there (MemoryError or a kill), not take this process down. The time-out only
# catches a hang.
ISOLATED_MEMORY_LIMIT = 2 << 30
HANG_LIMIT_SECONDS = 300


def run_isolated(script: str, cwd: pathlib.Path) -> str:
    def limit_memory():
        import resource

        if os.environ.get("VELMORA_SANITIZED"):
            return  # AddressSanitizer reserves far more address space than any limit allows
        resource.setrlimit(resource.RLIMIT_AS, (ISOLATED_MEMORY_LIMIT, ISOLATED_MEMORY_LIMIT))

    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=HANG_LIMIT_SECONDS,
        preexec_fn=limit_memory,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.strip()


LOAD_SCRIPT = """
    import sys
    from velmora import Workspace, WorkspaceError
    try:
        Workspace("config.yaml")
        print("loaded")
    except WorkspaceError as error:
        print(str(error)[:200])
"""


def laughs(levels: int) -> str:
    """An alias bomb: 9 ** levels leaves from a few hundred bytes of text."""
    text = 'l0: &l0 ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]\n'
    for level in range(1, levels + 1):
        text += f"l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * 9) + "]\n"
    return text


CONFIG_CASES = [
    ("a 40 MB comment", "# " + "x" * (40 << 20) + "\nworkspace_dir: ./data\n", "loaded"),
    ("a list of 2 million items under an ignored key", "junk:\n" + "  - item\n" * (2 << 20) + "workspace_dir: ./data\n",
     "loaded"),
    ("100000 open brackets", "x: " + "[" * 100000 + "\nworkspace_dir: ./data\n",
     "failed to parse config config.yaml: recursion limit exceeded at line 1 column 131"),
    ("an alias bomb under an ignored key", laughs(9) + "workspace_dir: ./data\n",
     "failed to parse config config.yaml: repetition limit exceeded"),
    ("an alias bomb as a hook command", laughs(9) + "workspace_dir: ./data\nhooks:\n  read:\n    command: *l9\n",
     "failed to parse config config.yaml: repetition limit exceeded"),
    ("an alias bomb as the backend", laughs(9) + "backend: *l9\n",
     "failed to parse config config.yaml: repetition limit exceeded"),
]


@pytest.mark.parametrize("label,text,outcome", CONFIG_CASES, ids=[case[0] for case in CONFIG_CASES])
def test_large_and_explosive_configurations(tmp_path, label, text, outcome):
    (tmp_path / "data").mkdir()
    (tmp_path / "config.yaml").write_text(text)
    assert run_isolated(LOAD_SCRIPT, tmp_path) == outcome


def test_huge_range_lists(make_config, tmp_path):
    config = make_config()
    script = f"""
        from velmora import Workspace
        ws = Workspace({str(config)!r})
        ws.write("big.txt", "line\\n" * 100000, created_by="a", desc="d")
        every = ",".join(str(n) for n in range(1, 1000001))
        print(len(ws.read("big.txt", every)))
        print(len(ws.read("big.txt", ",".join(["1-18446744073709551615"] * 200000))))
        print(len(ws.read("big.txt", ",".join(["18446744073709551615"] * 200000))))
        ws.write("big.txt", "x\\n", created_by="a", desc="d", ranges="18446744073709551615-18446744073709551615")
        print(ws.read("big.txt", "100000-100001"))
    """
    assert run_isolated(script, tmp_path).split("\n") == ["500000", "500000", "0", "line", "x"]

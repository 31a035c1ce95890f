import os

import pytest

from velmora import Workspace, WorkspaceError, init

FILE_TEMPLATE = (
    "backend:\n"
    "  type: file\n"
    "  workspace_dir: ./data\n"
    '  metadata_suffix: ".meta.yaml"\n'
    "\n"
    "# Optional content transformation hooks (external commands).\n"
    "# hooks:\n"
    "#   read:\n"
    '#     command: ["python", "hooks/decode.py"]\n'
    "#   write:\n"
    '#     command: ["python", "hooks/encode.py"]\n'
)


def test_init_current_directory(tmp_path, monkeypatch, capture_fd):
    monkeypatch.chdir(tmp_path)
    with capture_fd(1) as out:
        init()
    config = tmp_path / "config.yaml"
    assert config.read_bytes() == FILE_TEMPLATE.encode() and len(FILE_TEMPLATE.encode()) == 260
    assert (tmp_path / "data").is_dir() and os.listdir(tmp_path / "data") == []
    real = os.path.realpath(tmp_path)
    assert out.text == (
        f"Initialized workspace at {real}\n  config: {real}/config.yaml\n  data:   {real}/data\n"
    )
    ws = Workspace(str(config))
    ws.write("a.txt", "x", created_by="me", desc="d")
    assert ws.read("a.txt") == "x"


def test_init_nested_target_and_backend_spellings(tmp_path, capture_fd):
    for i, name in enumerate(["FILE", " File ", "\tfile\u2003"]):
        target = tmp_path / f"w{i}" / "b" / "c"
        with capture_fd(1):
            init(str(target), backend=name)
        assert (target / "data").is_dir()


def test_second_init_refused_whatever_backend(tmp_path, capture_fd):
    with capture_fd(1):
        init(str(tmp_path))
    expected = f"already initialized: {os.path.realpath(tmp_path)}/config.yaml exists"
    for backend in ["file", "Postgres"]:
        with pytest.raises(WorkspaceError) as info:
            init(str(tmp_path), backend=backend)
        assert info.value.args == (expected,)


@pytest.mark.parametrize("backend,shown", [("Postgres", "postgres"), ("", ""), ("   ", "")])
def test_invalid_backend_leaves_empty_directory(tmp_path, capture_fd, backend, shown):
    target = tmp_path / "new"
    with capture_fd(1) as out, pytest.raises(WorkspaceError) as info:
        init(str(target), backend=backend)
    assert info.value.args == (f"invalid backend '{shown}', expected 'file' or 'mysql'",)
    assert target.is_dir() and os.listdir(target) == []
    assert out.text == ""


def test_target_that_is_a_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes.txt").write_text("x")
    with pytest.raises(WorkspaceError) as info:
        init("notes.txt")
    assert info.value.args == ("notes.txt is a file, expected a directory",)


@pytest.mark.parametrize("in_the_way", ["file", "dangling link"])
def test_data_path_taken_by_a_non_directory(tmp_path, in_the_way):
    # What mkdir(2) reports for a name already taken, not a synthesised "Not a directory".
    if in_the_way == "file":
        (tmp_path / "data").write_text("x")
    else:
        (tmp_path / "data").symlink_to(tmp_path / "nowhere")
    with pytest.raises(WorkspaceError) as info:
        init(str(tmp_path))
    assert type(info.value) is WorkspaceError
    assert info.value.args == ("io error: File exists (os error 17)",)
    assert sorted(os.listdir(tmp_path)) == ["data"]


def test_target_below_a_file(tmp_path):
    (tmp_path / "notes.txt").write_text("x")
    with pytest.raises(WorkspaceError) as info:
        init(str(tmp_path / "notes.txt" / "sub"))
    assert info.value.args == ("io error: Not a directory (os error 20)",)


@pytest.mark.parametrize("target", ["new\0dir", "new/\0", "\0"])
def test_target_with_a_nul_creates_nothing(tmp_path, monkeypatch, target):
    # The kernel would stop at the NUL and create "new" instead.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(WorkspaceError) as info:
        init(target)
    assert info.value.args == ("io error: file name contained an unexpected NUL byte",)
    assert os.listdir(tmp_path) == []


def test_empty_target_is_not_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(WorkspaceError, match="^io error: .*\\(os error 2\\)$"):
        init("")
    assert os.listdir(tmp_path) == []


def test_init_argument_errors(tmp_path):
    with pytest.raises(TypeError):
        init(str(tmp_path), backend=None)
    with pytest.raises(TypeError):
        init(str(tmp_path), backend=1)
    with pytest.raises(TypeError):
        init(str(tmp_path), "file")
    with pytest.raises(TypeError):
        init(tmp_path)
    assert os.listdir(tmp_path) == []

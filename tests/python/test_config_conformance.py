"""config.yaml through the Python surface: what each document reads as, the exact
message of each failure, the warnings on descriptor 2, and discovery."""

import os
import pathlib

import pytest

from velmora import Workspace, WorkspaceError

NO_VARIANT = "data did not match any variant of untagged enum RawBackend"
MYSQL_KEYS = "host: h\nuser: u\ndatabase: d\n"


def load_error(config: pathlib.Path) -> str:
    with pytest.raises(WorkspaceError) as info:
        Workspace(str(config))
    assert type(info.value) is WorkspaceError
    return str(info.value)


@pytest.fixture
def config_in(tmp_path):
    """Writes config.yaml (text or bytes) beside an existing data directory."""
    (tmp_path / "data").mkdir()

    def write(content) -> pathlib.Path:
        path = tmp_path / "config.yaml"
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
        return path

    return write


@pytest.mark.parametrize(
    "text, detail",
    [
        ("", NO_VARIANT),
        ("# one\n# two\n", NO_VARIANT + " at line 3 column 1"),
        ("# one\n# two\nworkspace_dir: 5\n", NO_VARIANT + " at line 3 column 1"),
        ("hooks:\n", NO_VARIANT),
        (MYSQL_KEYS + "password: 123\n", NO_VARIANT),
        (MYSQL_KEYS + "password:\n", NO_VARIANT),
        (MYSQL_KEYS + "password: ''\nport: '3306'\n", NO_VARIANT),
        ("backend: file\n", NO_VARIANT),
        ("workspace_dir: ./data\nworkspace_dir: ./data\n", NO_VARIANT),
        ("<<: {workspace_dir: ./data}\n", NO_VARIANT),
        ("- workspace_dir\n", "invalid type: sequence, expected struct RawConfig"),
        ("just text\n", 'invalid type: string "just text", expected struct RawConfig'),
        ("workspace_dir: ./data\nhooks: ~\nhooks: ~\n", "duplicate field `hooks`"),
        ("workspace_dir: ./data\nhooks: [a]\n",
         "hooks: invalid type: sequence, expected struct RawHooks at line 2 column 8"),
        ("workspace_dir: ./data\nhooks:\n  read: ~\n  read: ~\n", "hooks: duplicate field `read` at line 3 column 3"),
        ("workspace_dir: ./data\nhooks:\n  write: 5\n",
         "hooks.write: invalid type: integer `5`, expected struct RawHookCommand at line 3 column 10"),
        ("workspace_dir: ./data\nhooks:\n  read:\n    timeout_ms: 5\n",
         "hooks.read: missing field `command` at line 4 column 5"),
        ("workspace_dir: ./data\nhooks:\n  read:\n    command: run.sh\n",
         'hooks.read.command: invalid type: string "run.sh", expected a sequence at line 4 column 14'),
        ("workspace_dir: ./data\nhooks:\n  read:\n    command: [a, {b: c}]\n",
         "hooks.read.command[1]: invalid type: map, expected a string at line 4 column 18"),
        ("workspace_dir: ./data\nhooks:\n  read:\n    command: [a]\n    timeout_ms: -1\n",
         "hooks.read.timeout_ms: invalid type: integer `-1`, expected u64 at line 5 column 17"),
        ("workspace_dir: ./data\nhooks:\n  write:\n    command: [a]\n    timeout_ms: '5'\n",
         'hooks.write.timeout_ms: invalid type: string "5", expected u64 at line 5 column 17'),
        ("workspace_dir: ./data\nhooks:\n  write:\n    command: [a]\n    command: [b]\n",
         "hooks.write: duplicate field `command` at line 4 column 5"),
        ("workspace_dir: ./data\nhooks:\n  [read]: x\n",
         "hooks: invalid type: sequence, expected field identifier at line 3 column 3"),
        # A hooks error is reported before anything about the backend.
        ("workspace_dir: 5\nhooks: {read: {}}\n", "hooks.read: missing field `command` at line 2 column 15"),
        ("workspace_dir: ./data\nextra: !local x\n",
         "extra: untagged and internally tagged enums do not support enum input at line 2 column 8"),
        ("workspace_dir: ./data\n---\nworkspace_dir: ./data\n",
         "deserializing from YAML containing more than one document is not supported"),
        ("workspace_dir: *nowhere\n", "unknown anchor at line 1 column 16"),
        ("workspace_dir: ./data\nk: " + "[" * 128 + "]" * 128 + "\n", "recursion limit exceeded at line 2 column 131"),
    ],
)
def test_malformed_documents(config_in, text, detail):
    config = config_in(text)
    assert load_error(config) == f"failed to parse config {config}: {detail}"


@pytest.mark.parametrize(
    "text",
    [
        # The starter template: its hooks lines are comments.
        'backend:\n  type: file\n  workspace_dir: ./data\n  metadata_suffix: ".meta.yaml"\n\n# hooks:\n#   read:\n',
        "workspace_dir: ./data\n",
        "backend:\n  workspace_dir: ./data\n" + MYSQL_KEYS + "password: ''\n",
        "backend: file\nworkspace_dir: ./data\n",
        "backend: {1: ./data, 7: ignored}\n",
        "workspace_dir: ./data\nhooks:\n",
        "workspace_dir: ./data\nhooks: ~\n",
        "workspace_dir: ./data\nHooks: {read: {command: []}}\n",
        "backend: {workspace_dir: ./data, hooks: {read: 5}}\n",
        "workspace_dir: ./data\n<<: {hooks: {read: {command: []}}}\n",
    ],
)
def test_documents_that_load(config_in, tmp_path, text):
    config = config_in(text)
    assert Workspace(str(config)).config_path == str(config)


@pytest.mark.parametrize(
    "text, message",
    [
        # Read as a file record: the MySQL type stays and is refused before the directory is looked at.
        ("type: mysql\nworkspace_dir: ./missing\n" + MYSQL_KEYS + "password: ''\n", "unknown backend type 'mysql' in {}"),
        # Read as a MySQL record (default port, empty quoted password).
        ("type: file\n" + MYSQL_KEYS + "password: ''\n", "unknown backend type 'file', expected 'mysql'"),
        ("type: file\nworkspace_dir: 5\n" + MYSQL_KEYS + "password: ''\n", "unknown backend type 'file', expected 'mysql'"),
        ("host: ''\nuser: u\ndatabase: d\npassword: ''\n", "mysql backend requires host, user, and database"),
        ("host: h\nuser: ''\ndatabase: d\npassword: ''\n", "mysql backend requires host, user, and database"),
        ("host: h\nuser: u\ndatabase: ''\npassword: ''\n", "mysql backend requires host, user, and database"),
        ("workspace_dir: ./data\nhooks: {}\n",
         "hooks block is present but neither hooks.read nor hooks.write is configured"),
        ("workspace_dir: ./data\nhooks: {read: ~, write: ~}\n",
         "hooks block is present but neither hooks.read nor hooks.write is configured"),
        ("workspace_dir: ./data\nhooks: {read: {command: []}}\n", "hooks.read.command must be a non-empty argv array"),
        ("workspace_dir: ./data\nhooks:\n  read:\n    command:\n", "hooks.read.command must be a non-empty argv array"),
        ("workspace_dir: ./data\nhooks: {read: {command: [a], timeout_ms: 0}}\n",
         "hooks.read.timeout_ms must be greater than 0"),
        ("workspace_dir: ./data\nhooks: {write: {command: [a], timeout_ms: 0}}\n",
         "hooks.write.timeout_ms must be greater than 0"),
        ("workspace_dir: ./data\nhooks: {read: {command: [], timeout_ms: 0}}\n",
         "hooks.read.command must be a non-empty argv array"),
        # Both hooks bad: only read is reported; a bad directory and bad hooks: only the directory.
        ("workspace_dir: ./data\nhooks: {read: {command: []}, write: {command: [], timeout_ms: 0}}\n",
         "hooks.read.command must be a non-empty argv array"),
        ("workspace_dir: ./missing\nhooks: {read: {command: []}}\n",
         "workspace_dir {dir}/./missing does not exist or is inaccessible: No such file or directory (os error 2)"),
    ],
)
def test_validation_messages(config_in, capture_fd, text, message):
    config = config_in(text)
    with capture_fd(2) as err:
        assert load_error(config) == message.format(config, dir=config.parent)
    assert err.text == ""
    assert sorted(os.listdir(config.parent / "data")) == []


def test_workspace_dir_resolution(tmp_path, monkeypatch):
    (tmp_path / "data").mkdir()
    (tmp_path / "sub" / "data").mkdir(parents=True)
    (tmp_path / "sub" / "config.yaml").write_text("workspace_dir: ./data\n")
    (tmp_path / "config.yaml").write_text("workspace_dir: ./data\n")
    (tmp_path / "abs.yaml").write_text(f"workspace_dir: {tmp_path / 'sub' / 'data'}\n")
    monkeypatch.chdir(tmp_path)

    # A bare name resolves against the current directory; config_path stays as given.
    for given, stored_in in [("config.yaml", tmp_path / "data"), (str(tmp_path / "sub" / "config.yaml"),
                             tmp_path / "sub" / "data"), ("sub/config.yaml", tmp_path / "sub" / "data"),
                             ("abs.yaml", tmp_path / "sub" / "data")]:
        ws = Workspace(given)
        assert ws.config_path == given
        ws.write("f.txt", "x", created_by="c", desc="d")
        assert (stored_in / "f.txt").read_text() == "x"
        ws.remove("f.txt")
    # The probe leaves nothing behind.
    assert os.listdir(tmp_path / "data") == [] and os.listdir(tmp_path / "sub" / "data") == []


def test_workspace_dir_failures(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "file.txt").write_text("x")
    os.symlink(tmp_path / "file.txt", tmp_path / "link")
    config = tmp_path / "config.yaml"

    config.write_text("workspace_dir: ./nope/../data\n")
    assert load_error(config) == (f"workspace_dir {tmp_path}/./nope/../data does not exist or is inaccessible: "
                                  "No such file or directory (os error 2)")
    assert not (tmp_path / "nope").exists()

    config.write_text("workspace_dir: ./link\n")
    assert load_error(config) == f"workspace_dir {tmp_path}/file.txt is not a directory"


def test_stored_probe_name_is_left_intact(config_in, tmp_path):
    (tmp_path / "data" / ".ws_write_test").write_text("user content")
    Workspace(str(config_in("workspace_dir: ./data\n")))
    assert os.listdir(tmp_path / "data") == [".ws_write_test"]
    assert (tmp_path / "data" / ".ws_write_test").read_text() == "user content"


READ_WARNING = ("warning: hooks.read is not configured; read operations will see physical content while writes may "
                "be transformed\n")
WRITE_WARNING = ("warning: hooks.write is not configured; write operations will store logical content while reads "
                 "may be transformed\n")


@pytest.mark.parametrize(
    "hooks, warning",
    [
        ("hooks: {read: {command: [cat]}}\n", WRITE_WARNING),
        ("hooks: {write: {command: [cat]}}\n", READ_WARNING),
        ("hooks: {read: {command: [cat]}, write: {command: [cat]}}\n", ""),
        ("", ""),
    ],
)
def test_one_sided_hooks_warn_on_every_load(config_in, capture_fd, hooks, warning):
    config = config_in("workspace_dir: ./data\n" + hooks)
    with capture_fd(2) as err:
        Workspace(str(config))
        Workspace(str(config))
    assert err.text == warning * 2
    assert len(READ_WARNING.encode()) == 113 and len(WRITE_WARNING.encode()) == 115


def test_read_failures(tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_bytes(b"workspace_dir: \xff\n")
    assert load_error(bad) == f"failed to read config {bad}: stream did not contain valid UTF-8"
    missing = tmp_path / "missing.yaml"
    assert load_error(missing) == f"failed to read config {missing}: No such file or directory (os error 2)"


def test_discovery(tmp_path, monkeypatch):
    (tmp_path / "data").mkdir()
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VELMORA_CONFIG", raising=False)
    with pytest.raises(WorkspaceError) as info:
        Workspace()
    assert str(info.value) == f"config not found: set VELMORA_CONFIG or place config.yaml in cwd ({tmp_path}/config.yaml)"

    (tmp_path / "config.yaml").write_text("workspace_dir: ./data\n")
    assert Workspace().config_path == f"{tmp_path}/config.yaml"

    (tmp_path / "named.yaml").write_text("workspace_dir: ./data\n")
    monkeypatch.setenv("VELMORA_CONFIG", "named.yaml")
    assert Workspace().config_path == "named.yaml"

    # A value that names no regular file fails, even with config.yaml in the current directory.
    for value in ["data", "missing.yaml", ""]:
        monkeypatch.setenv("VELMORA_CONFIG", value)
        with pytest.raises(WorkspaceError) as info:
            Workspace()
        assert str(info.value) == f"VELMORA_CONFIG points to non-existent file: {value}"

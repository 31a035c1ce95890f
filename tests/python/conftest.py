import os
import pathlib
import textwrap

import pytest

# The MariaDB server fixtures of the MySQL tests.
pytest_plugins = ["mysql_server"]


@pytest.fixture
def make_config(tmp_path: pathlib.Path):
    """Writes a file-backend config.yaml (with an optional hooks block) and returns its path."""

    def make(extra: str = "", *, data: str = "data", directory: pathlib.Path = tmp_path) -> pathlib.Path:
        directory.mkdir(parents=True, exist_ok=True)
        (directory / data).mkdir(exist_ok=True)
        config = directory / "config.yaml"
        config.write_text(
            textwrap.dedent(
                f"""\
                backend:
                  type: file
                  workspace_dir: ./{data}
                """
            )
            + textwrap.dedent(extra)
        )
        return config

    return make


@pytest.fixture
def workspace(make_config):
    from velmora import Workspace

    return Workspace(str(make_config()))


@pytest.fixture
def data_dir(tmp_path: pathlib.Path) -> pathlib.Path:
    return tmp_path / "data"


@pytest.fixture
def capture_fd():
    """Captures what native code writes straight to descriptor 1 or 2 (not sys.stdout/sys.stderr)."""
    import tempfile

    class Capture:
        def __init__(self, fd: int) -> None:
            self.fd = fd
            self.text = ""

        def __enter__(self) -> "Capture":
            self.saved = os.dup(self.fd)
            self.file = tempfile.TemporaryFile()
            os.dup2(self.file.fileno(), self.fd)
            return self

        def __exit__(self, *exc: object) -> None:
            os.dup2(self.saved, self.fd)
            os.close(self.saved)
            self.file.seek(0)
            self.text = self.file.read().decode()
            self.file.close()

    return Capture


@pytest.fixture(scope="session", autouse=True)
def hook_watcher_started(tmp_path_factory):
    """The first hook run of a process starts its hook watcher, whose socket the process keeps
    for its whole life: started here once, so that tests that count this process's descriptors
    count from a process that has it already."""
    from velmora import Workspace

    directory = tmp_path_factory.mktemp("watcher")
    (directory / "data").mkdir()
    (directory / "config.yaml").write_text(
        "backend:\n  type: file\n  workspace_dir: ./data\n"
        'hooks:\n  read:\n    command: ["cat"]\n  write:\n    command: ["cat"]\n'
    )
    Workspace(str(directory / "config.yaml")).write("w.txt", "x", created_by="a", desc="d")

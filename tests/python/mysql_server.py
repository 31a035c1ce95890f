"""A MariaDB server for the MySQL tests (a pytest plugin).

The session fixture `mysql_server` uses the server named by VELMORA_TEST_MYSQL_HOST, _PORT, _USER
and _PASSWORD when HOST is set; otherwise it starts a throwaway server on loopback with
scripts/mariadb-test-server and stops it after the session. Without a server the MySQL tests are
skipped, except under CI=true, where they fail.
"""

from __future__ import annotations

import dataclasses
import itertools
import os
import pathlib
import shutil
import subprocess
import tempfile
import textwrap
from typing import Iterator, List, Optional

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
SERVER_SCRIPT = REPOSITORY / "scripts" / "mariadb-test-server"
_database_numbers = itertools.count()


@dataclasses.dataclass(frozen=True)
class MysqlServer:
    host: str
    port: int
    user: str
    password: str = dataclasses.field(repr=False)

    def config_text(self, database: str) -> str:
        """A config.yaml for a workspace on `database` of this server."""
        return textwrap.dedent(
            f"""\
            backend:
              type: mysql
              host: {self.host}
              port: {self.port}
              user: {_yaml_quoted(self.user)}
              password: {_yaml_quoted(self.password)}
              database: {database}
            """
        )

    def sql(self, statement: str, database: Optional[str] = None) -> List[List[str]]:
        """Runs one statement with the command-line client; the rows as lists of texts."""
        client = shutil.which("mariadb") or shutil.which("mysql")
        if client is None:
            pytest.skip("the mariadb command-line client is not installed")
        command = [client, "--no-defaults", "--batch", "--skip-column-names", "--protocol=TCP",
                   f"--host={self.host}", f"--port={self.port}", f"--user={self.user}"]
        if database is not None:
            command.append(f"--database={database}")
        # The password travels in the environment, never on the command line.
        environment = dict(os.environ, MYSQL_PWD=self.password)
        done = subprocess.run(command + ["-e", statement], env=environment, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return [line.split("\t") for line in done.stdout.splitlines()]

    def holder(self, database: str, statements: str) -> subprocess.Popen[str]:
        """Runs `statements` in a client session of its own that stays open until it is killed."""
        client = shutil.which("mariadb") or shutil.which("mysql")
        if client is None:
            pytest.skip("the mariadb command-line client is not installed")
        command = [client, "--no-defaults", "--batch", "--protocol=TCP", f"--host={self.host}",
                   f"--port={self.port}", f"--user={self.user}", f"--database={database}", "-e", statements]
        environment = dict(os.environ, MYSQL_PWD=self.password)
        return subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def _yaml_quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _under_ci() -> bool:
    return os.environ.get("CI", "").lower() in ("true", "1")


def _unavailable(reason: str) -> None:
    message = f"no MariaDB server for the MySQL tests: {reason}"
    if _under_ci():
        pytest.fail(message)
    pytest.skip(message)


def _start_throwaway(directory: str, *options: str) -> MysqlServer:
    done = subprocess.run(
        [str(SERVER_SCRIPT), "start", directory, "--watch", str(os.getpid()), *options],
        capture_output=True,
        text=True,
    )
    values = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    if done.returncode != 0 or "VELMORA_TEST_MYSQL_PORT" not in values:
        raise RuntimeError((done.stdout + done.stderr).strip() or f"exit status {done.returncode}")
    return MysqlServer(
        host=values["VELMORA_TEST_MYSQL_HOST"],
        port=int(values["VELMORA_TEST_MYSQL_PORT"]),
        user=values["VELMORA_TEST_MYSQL_USER"],
        password=values["VELMORA_TEST_MYSQL_PASSWORD"],
    )


def _throwaway_server(prefix: str, *options: str) -> Iterator[MysqlServer]:
    """Starts a throwaway server for the caller's fixture and stops it afterwards."""
    if not SERVER_SCRIPT.exists():
        _unavailable(f"{SERVER_SCRIPT} was not found")
    directory = tempfile.mkdtemp(prefix=prefix)
    try:
        server = _start_throwaway(directory, *options)
    except (OSError, RuntimeError) as error:
        shutil.rmtree(directory, ignore_errors=True)
        _unavailable(str(error))
    try:
        yield server
    finally:
        subprocess.run([str(SERVER_SCRIPT), "stop", directory], capture_output=True)


@pytest.fixture(scope="session")
def mysql_server() -> Iterator[MysqlServer]:
    host = os.environ.get("VELMORA_TEST_MYSQL_HOST")
    if host:
        yield MysqlServer(
            host=host,
            port=int(os.environ.get("VELMORA_TEST_MYSQL_PORT", "3306")),
            user=os.environ.get("VELMORA_TEST_MYSQL_USER", "root"),
            password=os.environ.get("VELMORA_TEST_MYSQL_PASSWORD", ""),
        )
        return
    yield from _throwaway_server("velmora-mysql-py-")


@pytest.fixture
def mysql_database(mysql_server: MysqlServer) -> Iterator[str]:
    """A database name of its own for one test; dropped afterwards."""
    name = f"velmora_py_{os.getpid()}_{next(_database_numbers)}"
    yield name
    mysql_server.sql(f"DROP DATABASE IF EXISTS {name}")


@pytest.fixture
def mysql_config(tmp_path: pathlib.Path, mysql_server: MysqlServer, mysql_database: str) -> pathlib.Path:
    """The path of a config.yaml for a MySQL workspace on a database of its own."""
    config = tmp_path / "config.yaml"
    config.write_text(mysql_server.config_text(mysql_database))
    return config


@pytest.fixture
def starter_config_server() -> Iterator[MysqlServer]:
    """A throwaway server where the starter configuration of `init` points: localhost:3306,
    user ws_user, password set_later."""
    import socket

    with socket.socket() as probe:
        probe.settimeout(2)
        if probe.connect_ex(("127.0.0.1", 3306)) == 0:
            pytest.skip("port 3306 is taken by another server")
    yield from _throwaway_server(
        "velmora-mysql-starter-", "--port", "3306", "--user", "ws_user", "--password", "set_later"
    )

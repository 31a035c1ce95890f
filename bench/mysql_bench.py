"""The MySQL backend against PyMySQL sending the same statements on one connection."""

from __future__ import annotations

import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from typing import Iterator, List, Optional

from baselines import PlainMysqlStore
from setting import Sizes, core_count, file_text_of_size
from thread_bench import scaling_figures
from timing import Figure, Target, time_figure, timed

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
OPERATION_TARGET = Target("<=", 1.1)
EIGHT_THREAD_TARGET = Target(">=", 3.0)
ROW_BYTES = 256


def _server_module():
    """The test suite's throwaway-server helpers (tests/python/mysql_server.py)."""
    tests = str(REPOSITORY / "tests" / "python")
    if tests not in sys.path:
        sys.path.insert(0, tests)
    import mysql_server

    return mysql_server


@contextlib.contextmanager
def mysql_server() -> Iterator[object]:
    """The server named by VELMORA_TEST_MYSQL_* (as the tests read them), else a throwaway one."""
    helpers = _server_module()
    host = os.environ.get("VELMORA_TEST_MYSQL_HOST")
    if host:
        yield helpers.MysqlServer(
            host=host,
            port=int(os.environ.get("VELMORA_TEST_MYSQL_PORT", "3306")),
            user=os.environ.get("VELMORA_TEST_MYSQL_USER", "root"),
            password=os.environ.get("VELMORA_TEST_MYSQL_PASSWORD", ""),
        )
        return
    directory = tempfile.mkdtemp(prefix="velmora-mysql-bench-")
    try:
        server = helpers._start_throwaway(directory)
    except BaseException:
        shutil.rmtree(directory, ignore_errors=True)
        raise
    try:
        yield server
    finally:
        subprocess.run([str(helpers.SERVER_SCRIPT), "stop", directory], capture_output=True)


def mysql_figures(server, scratch: pathlib.Path, sizes: Sizes) -> List[Figure]:
    import pymysql
    import velmora

    database = f"velmora_bench_{os.getpid()}"
    config = scratch / "mysql" / "config.yaml"
    config.parent.mkdir(parents=True)
    config.write_text(server.config_text(database))
    workspace: Optional[velmora.Workspace] = None
    plain: Optional[PlainMysqlStore] = None
    try:
        workspace = velmora.Workspace(str(config))  # creates the database and the table
        plain = PlainMysqlStore(server.host, server.port, server.user, server.password, database)
        return _figures(workspace, plain, sizes)
    finally:
        if plain is not None:
            plain.close()
        del workspace
        admin = pymysql.connect(host=server.host, port=server.port, user=server.user, password=server.password)
        try:
            with admin.cursor() as cursor:
                cursor.execute(f"DROP DATABASE IF EXISTS {database}")
        finally:
            admin.close()


def _figures(workspace, plain: PlainMysqlStore, sizes: Sizes) -> List[Figure]:
    content = file_text_of_size(ROW_BYTES)
    count = sizes.mysql_ops
    names = [f"f{number:04d}.txt" for number in range(count)]

    # The listed rows first, while the table holds nothing else.
    for number in range(sizes.mysql_list_rows):
        workspace.write(f"listed/f{number:05d}.txt", content, created_by="bench", desc="listed")
    if workspace.list("listed").file_count != sizes.mysql_list_rows or len(plain.list("listed")[0]) != sizes.mysql_list_rows:
        raise RuntimeError("the MySQL listing does not hold the rows just written")

    for prefix, store in (("v", workspace), ("p", plain)):
        for name in names:
            store.write(f"{prefix}/over/{name}", content, created_by="bench", desc="row")

    def each(action):
        return lambda _: timed(lambda: [action(name) for name in names])

    def new_rows(prefix, store):
        def one_round(number: int) -> float:
            folder = f"{prefix}/new{number + 1}"
            return timed(lambda: [
                store.write(f"{folder}/{name}", content, created_by="bench", desc="row") for name in names
            ])

        return one_round

    def removals(prefix, store):
        def one_round(_: int) -> float:
            for name in names:
                store.write(f"{prefix}/gone/{name}", content, created_by="bench", desc="to remove")
            return timed(lambda: [store.remove(f"{prefix}/gone/{name}") for name in names])

        return one_round

    def overwrite(prefix, store):
        return lambda name: store.write(f"{prefix}/over/{name}", content, created_by="bench", desc="again")

    group = f"MySQL ({ROW_BYTES}-byte rows)"
    common = dict(rounds=sizes.rounds, operations=count, warmup=sizes.warmup)
    listing = dict(rounds=sizes.rounds, operations=1, warmup=sizes.warmup)
    figures = [
        time_figure(group, "write, new row", "PyMySQL", velmora=new_rows("v", workspace),
                    baseline=new_rows("p", plain), target=OPERATION_TARGET, **common),
        time_figure(group, "write, overwrite", "PyMySQL", velmora=each(overwrite("v", workspace)),
                    baseline=each(overwrite("p", plain)), target=OPERATION_TARGET, **common),
        time_figure(group, "read", "PyMySQL", velmora=each(lambda name: workspace.read(f"v/over/{name}")),
                    baseline=each(lambda name: plain.read(f"p/over/{name}")), target=OPERATION_TARGET, **common),
        time_figure(group, "remove", "PyMySQL", velmora=removals("v", workspace), baseline=removals("p", plain),
                    target=OPERATION_TARGET, **common),
        time_figure(group, f"list, scope ({sizes.mysql_list_rows} rows)", "PyMySQL",
                    velmora=lambda _: timed(lambda: workspace.list("listed").files),
                    baseline=lambda _: timed(lambda: plain.list("listed")), target=OPERATION_TARGET, **listing),
    ]

    operations = sizes.mysql_thread_ops

    def thread_writer(count: int):
        def work(number: int) -> None:
            for index in range(operations):
                workspace.write(f"v/threads/c{count}/t{number}/f{index:04d}.txt", content, created_by="bench",
                                desc="thread")

        return work

    def thread_reader(count: int):
        def work(number: int) -> None:
            for index in range(operations):
                workspace.read(f"v/over/{names[(number * operations + index) % len(names)]}")

        return work

    scaling_group = f"MySQL threads through one Workspace ({core_count()}; pool of 5 connections)"
    scaling = dict(thread_counts=sizes.mysql_thread_counts, operations=operations, rounds=sizes.rounds,
                   warmup=sizes.warmup)
    figures += scaling_figures(scaling_group, "write", make_work=thread_writer, targets={8: EIGHT_THREAD_TARGET},
                               **scaling)
    figures += scaling_figures(scaling_group, "read", make_work=thread_reader, targets={8: EIGHT_THREAD_TARGET},
                               **scaling)
    return figures

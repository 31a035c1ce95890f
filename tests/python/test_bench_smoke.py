"""The benchmarks in smoke mode (tiny sizes, one round): they still run and print their ratios.

No ratio is judged here: timings on a shared CI machine say nothing, and bench/RESULTS.md holds
the figures of a full run.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
RUN = REPOSITORY / "bench" / "run.py"
RATIO = re.compile(r"ratio +\d+\.\d\d")
# Generous: a hang, not a slow machine, is what this bound is for.
HANG_SECONDS = 600


def run_smoke(groups, environment=None, workdir=None):
    extra = ["--workdir", str(workdir)] if workdir is not None else []
    done = subprocess.run(
        [sys.executable, str(RUN), "--smoke", "--only", ",".join(groups), *extra],
        capture_output=True,
        text=True,
        timeout=HANG_SECONDS,
        env=environment,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def assert_ratios_for(output, groups):
    for group in groups:
        section = output.split(f"[{group}]", 1)
        assert len(section) == 2, f"no section for {group}:\n{output}"
        assert RATIO.search(section[1]), f"no ratio printed for {group}:\n{output}"


def test_file_benchmarks_run_and_print_ratios():
    groups = ["small", "list", "large", "threads", "hooks"]
    output = run_smoke(groups)
    assert_ratios_for(output, groups)
    threads = output.split("[threads]", 1)[1]
    # velmora's threads against as many threads of the baseline, and the interpreter's own ceiling.
    assert re.search(r"write, 8 threads +velmora .* plain Python x8 ", threads), output
    assert re.search(r"pread, 8 threads +os\.pread ", threads), output


def test_journaled_ext4_group_runs_and_leaves_nothing_mounted(tmp_path):
    output = run_smoke(["small-journaled"], workdir=tmp_path)
    if "[small-journaled] skipped:" in output:
        pytest.skip(output.split("[small-journaled] skipped:", 1)[1].splitlines()[0].strip())
    assert_ratios_for(output, ["small-journaled"])
    assert "on journaled ext4" in output
    mounted = [line.split()[1] for line in pathlib.Path("/proc/mounts").read_text().splitlines()]
    assert not [point for point in mounted if point.startswith(str(tmp_path))]
    assert list(tmp_path.iterdir()) == []


def test_mysql_benchmarks_run_and_print_ratios(mysql_server):
    if os.environ.get("CI", "").lower() not in ("true", "1"):
        pytest.importorskip("pymysql")
    environment = dict(
        os.environ,
        VELMORA_TEST_MYSQL_HOST=mysql_server.host,
        VELMORA_TEST_MYSQL_PORT=str(mysql_server.port),
        VELMORA_TEST_MYSQL_USER=mysql_server.user,
        VELMORA_TEST_MYSQL_PASSWORD=mysql_server.password,
    )
    output = run_smoke(["mysql"], environment)
    assert_ratios_for(output, ["mysql"])
    assert "threads" in output


def test_unknown_group_is_refused():
    done = subprocess.run([sys.executable, str(RUN), "--smoke", "--only", "nosuch"], capture_output=True, text=True,
                          timeout=HANG_SECONDS)
    assert done.returncode == 2
    assert "unknown group(s) nosuch" in done.stderr

#!/usr/bin/env python3
"""velmora's benchmarks: each figure is velmora's time over a baseline's, measured in one run.

    python3 bench/run.py                  full sizes (a few minutes)
    python3 bench/run.py --smoke          tiny sizes and one round: only checks that all runs
    python3 bench/run.py --only small,list --rounds 5 --json figures.json

Every ratio is the median over rounds of velmora/baseline measured side by side in the same
round (the side that goes first alternates), so it can be compared across runs and machines;
absolute times are printed for context only. Targets are reported, never enforced: the exit
status is 0 whatever the ratios.

The MySQL group uses the server named by VELMORA_TEST_MYSQL_HOST/_PORT/_USER/_PASSWORD, or
starts a throwaway MariaDB with scripts/mariadb-test-server. Without a server or PyMySQL that
group is skipped, except under CI=true, where that is an error.

The small-journaled group mounts a journaled ext4 image made under --workdir on a loop device
(it needs root) and unmounts it afterwards; where it cannot be made, the group is skipped.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import os
import pathlib
import platform
import shutil
import sys
import tempfile
import traceback
from typing import Callable, Dict, List, Optional

BENCH = pathlib.Path(__file__).resolve().parent
if str(BENCH) not in sys.path:
    sys.path.insert(0, str(BENCH))

from setting import FULL, SMOKE, Sizes, core_count  # noqa: E402
from timing import Figure, format_figure  # noqa: E402

GROUPS = ("small", "small-tmpfs", "small-journaled", "list", "large", "threads", "hooks", "mysql")


def _under_ci() -> bool:
    return os.environ.get("CI", "").lower() in ("true", "1")


def _file_groups() -> Dict[str, Callable[[pathlib.Path, Sizes], List[Figure]]]:
    from file_bench import listing_figures, small_file_figures
    from hook_bench import hook_figures
    from large_bench import large_file_figures
    from thread_bench import file_thread_figures

    return {
        "small": small_file_figures,
        # The same group with its scratch on a tmpfs: no disk's inode allocator in new-file times.
        "small-tmpfs": lambda scratch, sizes: small_file_figures(scratch, sizes, where="tmpfs"),
        # And on a journaled ext4 made on a loop device under --workdir (this disk's has no journal).
        "small-journaled": lambda scratch, sizes: small_file_figures(
            scratch, sizes, where="journaled ext4 (loop device)"),
        "list": listing_figures,
        "large": large_file_figures,
        "threads": file_thread_figures,
        "hooks": hook_figures,
    }


def _mysql(scratch: pathlib.Path, sizes: Sizes) -> List[Figure]:
    try:
        import pymysql  # noqa: F401
    except ImportError:
        raise _Unavailable("PyMySQL is not installed (pip install -r requirements-dev.txt)")
    from mysql_bench import mysql_figures, mysql_server

    stack = contextlib.ExitStack()
    try:
        server = stack.enter_context(mysql_server())
    except (OSError, RuntimeError) as error:
        raise _Unavailable(f"no MariaDB server: {error}")
    with stack:
        return mysql_figures(server, scratch, sizes)


class _Unavailable(Exception):
    """A group that cannot run here (no server, no driver)."""


def _is_tmpfs(path: pathlib.Path) -> bool:
    """Whether `path` lies on a tmpfs, by the longest mount point of /proc/mounts above it."""
    try:
        mounts = pathlib.Path("/proc/mounts").read_text().splitlines()
    except OSError:
        return False
    resolved = str(path.resolve())
    best, kind = "", ""
    for line in mounts:
        fields = line.split()
        if len(fields) < 3:
            continue
        point = fields[1].replace("\\040", " ")
        if (resolved == point or resolved.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
            best, kind = point, fields[2]
    return kind == "tmpfs"


def _load() -> str:
    try:
        return " ".join(f"{value:.2f}" for value in os.getloadavg()) + " (1, 5, 15 min)"
    except OSError:
        return "unknown"


def _print(text: str = "") -> None:
    print(text, flush=True)


def _run_group(group: str, parent, sizes: Sizes, file_groups) -> Optional[List[Figure]]:
    """The group's figures; [] when it is skipped here, None when it failed."""
    scratch = pathlib.Path(tempfile.mkdtemp(prefix=f"velmora-bench-{group}-", dir=parent))
    try:
        return _mysql(scratch, sizes) if group == "mysql" else file_groups[group](scratch, sizes)
    except _Unavailable as reason:
        if _under_ci():
            _print(f"\n[{group}] cannot run under CI: {reason}")
            return None
        _print(f"\n[{group}] skipped: {reason}")
        return []
    except Exception:
        _print(f"\n[{group}] failed:")
        traceback.print_exc()
        return None
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one round (CI)")
    parser.add_argument("--only", default=",".join(GROUPS), help=f"comma-separated groups of: {', '.join(GROUPS)}")
    parser.add_argument("--rounds", type=int, help="rounds per figure (default 11; smoke 1)")
    parser.add_argument("--json", type=pathlib.Path, help="also write the figures to this JSON file")
    parser.add_argument("--workdir", type=pathlib.Path, help="directory for scratch workspaces and the small-journaled group's ext4 image "
                             "(default: a temp dir)")
    parser.add_argument("--tmpfs", type=pathlib.Path, default=pathlib.Path("/dev/shm"),
                        help="a directory on a tmpfs for the small-tmpfs group (default /dev/shm)")
    arguments = parser.parse_args(argv)

    sizes = SMOKE if arguments.smoke else FULL
    if arguments.rounds is not None:
        if arguments.rounds < 1:
            parser.error("--rounds must be at least 1")
        sizes = dataclasses.replace(sizes, rounds=arguments.rounds, large_rounds=min(sizes.large_rounds, arguments.rounds))
    wanted = [group.strip() for group in arguments.only.split(",") if group.strip()]
    unknown = [group for group in wanted if group not in GROUPS]
    if unknown:
        parser.error(f"unknown group(s) {', '.join(unknown)}; choose from {', '.join(GROUPS)}")

    import velmora

    _print(f"velmora {velmora.__version__} benchmarks ({'smoke' if arguments.smoke else 'full'} mode, "
           f"{sizes.rounds} round(s), median of paired ratios velmora/baseline)")
    _print(f"machine: {core_count()}; {platform.machine()}; Python {platform.python_version()}; "
           f"{platform.system()} {platform.release()}")
    _print(f"load average at start: {_load()}")
    if arguments.smoke:
        _print("smoke sizes are too small for the targets to mean anything: no verdicts")

    file_groups = _file_groups()
    figures: List[Figure] = []
    failed = False
    for group in wanted:
        parent = arguments.workdir
        if group == "small-tmpfs":
            parent = arguments.tmpfs
            if not parent.is_dir() or not _is_tmpfs(parent):
                _print(f"\n[{group}] skipped: {parent} is not a directory on a tmpfs (see --tmpfs)")
                continue
        if parent is not None:
            parent.mkdir(parents=True, exist_ok=True)
        mounted = contextlib.ExitStack()
        if group == "small-journaled":
            from journaled_ext4 import CannotMount, journaled_ext4

            try:
                parent = mounted.enter_context(journaled_ext4(parent))
            except CannotMount as reason:
                _print(f"\n[{group}] skipped: {reason}")
                continue
        with mounted:
            made = _run_group(group, parent, sizes, file_groups)
        if made is None:
            failed = True
            continue
        if not made:
            continue
        shown = None
        for figure in made:
            if figure.group != shown:
                _print(f"\n[{group}] {figure.group}")
                shown = figure.group
            if arguments.smoke:
                figure = dataclasses.replace(figure, target=None)
            _print(format_figure(figure))
        figures.extend(made)

    _print(f"\nload average at end: {_load()}")
    if not arguments.smoke:
        judged = [figure for figure in figures if figure.target is not None]
        missed = [figure for figure in judged if not figure.target.met(figure.ratio)]
        _print(f"\n{len(figures)} figures; {len(judged) - len(missed)} of {len(judged)} targets met")
        for figure in missed:
            _print(f"  missed: {figure.group} / {figure.name}: ratio {figure.ratio:.2f}, target {figure.target}")
    if arguments.json is not None:
        arguments.json.write_text(json.dumps(
            {"cores": core_count(), "smoke": arguments.smoke, "rounds": sizes.rounds,
             "figures": [dict(dataclasses.asdict(figure), target=str(figure.target) if figure.target else None)
                         for figure in figures]},
            indent=2,
        ))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

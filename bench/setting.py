"""Sizes of a run and the scratch workspaces that the benchmarks create."""

from __future__ import annotations

import dataclasses
import os
import pathlib
import textwrap
from typing import Optional

KIB = 1024
MIB = 1024 * KIB


@dataclasses.dataclass(frozen=True)
class Sizes:
    rounds: int
    warmup: bool
    small_ops: int  # operations per round on 1 KiB files
    list_files: int  # files in the listed tree (a multiple of 100)
    large_bytes: int
    large_rounds: int
    thread_ops: int  # writes per thread per round (long rounds: thread start-up and stragglers stay small)
    thread_counts: tuple
    hook_ops: int
    mysql_ops: int
    mysql_list_rows: int
    mysql_thread_ops: int
    mysql_thread_counts: tuple


FULL = Sizes(
    rounds=11,
    warmup=True,
    small_ops=500,
    list_files=10_000,
    large_bytes=64 * MIB,
    large_rounds=5,
    thread_ops=2000,
    thread_counts=(1, 2, 4, 8),
    hook_ops=100,
    mysql_ops=1000,
    mysql_list_rows=1_000,
    mysql_thread_ops=150,
    mysql_thread_counts=(1, 8),
)

SMOKE = Sizes(
    rounds=1,
    warmup=False,
    small_ops=5,
    list_files=200,
    large_bytes=1 * MIB,
    large_rounds=1,
    thread_ops=5,
    thread_counts=(1, 2, 4, 8),
    hook_ops=2,
    mysql_ops=5,
    mysql_list_rows=20,
    mysql_thread_ops=5,
    mysql_thread_counts=(1, 8),
)


def file_text_of_size(size: int, seed: int = 0, line_bytes: int = 32) -> str:
    """ASCII text of exactly `size` bytes in lines of `line_bytes` (the last may be shorter)."""
    line = f"{seed:08d} " + "x" * (line_bytes - 10) + "\n"
    whole, rest = divmod(size, line_bytes)
    # One allocation of the final size: `line * whole + tail` would briefly hold two copies.
    return "".join([line] * whole + [line[:rest]])


def write_file_config(directory: pathlib.Path, hooks: Optional[str] = None) -> pathlib.Path:
    """A config.yaml for a file workspace in `directory` (data under ./data)."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "data").mkdir(exist_ok=True)
    config = directory / "config.yaml"
    text = "backend:\n  type: file\n  workspace_dir: ./data\n"
    if hooks:
        text += textwrap.dedent(hooks)
    config.write_text(text)
    return config


def core_count() -> str:
    logical = os.cpu_count() or 0
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = logical
    return f"{usable} usable of {logical} logical processors"

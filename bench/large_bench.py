"""Large files: time of a whole read and write against plain Python, and peak memory."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
from typing import Dict, List

from baselines import PlainFileStore
from setting import MIB, Sizes, file_text_of_size, write_file_config
from timing import Figure, Target, time_figure, timed

READ_TIME_TARGET = Target("<=", 1.0)
WRITE_TIME_TARGET = Target("<=", 1.0)
MEMORY_TARGET = Target("<=", 3.0)
WRITE_MEMORY_TARGET = Target("<=", 2.5)
PROBE = pathlib.Path(__file__).resolve().parent / "peak_memory.py"


def _peak(side: str, operation: str, root: pathlib.Path, size: int) -> Dict[str, int]:
    done = subprocess.run([sys.executable, str(PROBE), side, operation, str(root), str(size)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"memory probe {side} {operation} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def large_file_figures(scratch: pathlib.Path, sizes: Sizes) -> List[Figure]:
    import velmora

    size = sizes.large_bytes
    velmora_root = scratch / "large-velmora"
    plain_root = scratch / "large-plain"
    workspace = velmora.Workspace(str(write_file_config(velmora_root)))
    write_file_config(plain_root)
    plain = PlainFileStore(str(plain_root / "data"))
    contents = [file_text_of_size(size, seed=seed, line_bytes=80) for seed in range(2)]

    def writes(store):
        return lambda number: timed(
            lambda: store.write("large.txt", contents[number % 2], created_by="bench", desc="large")
        )

    def reads(store):
        return lambda _: timed(lambda: store.read("large.txt"))

    group = f"large file ({size // MIB} MiB)"
    common = dict(rounds=max(sizes.large_rounds, 1), operations=1, warmup=sizes.warmup)
    figures = [
        time_figure(group, "write", "plain Python", velmora=writes(workspace), baseline=writes(plain),
                    target=WRITE_TIME_TARGET, **common),
        time_figure(group, "read", "plain Python", velmora=reads(workspace), baseline=reads(plain),
                    target=READ_TIME_TARGET, **common),
    ]
    del contents

    for operation in ("write", "read"):
        velmora_peak = _peak("velmora", operation, velmora_root, size)
        plain_peak = _peak("plain", operation, plain_root, size)
        figures.append(Figure(
            group=group,
            name=f"peak RSS, {operation}",
            baseline="file size",
            velmora_value=velmora_peak["peak"] / MIB,
            baseline_value=size / MIB,
            unit="MiB",
            ratio=velmora_peak["peak"] / size,
            target=WRITE_MEMORY_TARGET if operation == "write" else MEMORY_TARGET,
            note=(f"fresh interpreter; {velmora_peak['before'] / MIB:.0f} MiB before the {operation}; "
                  f"plain Python peak {plain_peak['peak'] / MIB:.0f} MiB = {plain_peak['peak'] / size:.2f}x"),
        ))
    return figures

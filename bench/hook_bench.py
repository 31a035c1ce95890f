"""A hooked read (an identity hook, cat) against subprocess.run of the same program."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
from typing import List

from setting import KIB, Sizes, file_text_of_size, write_file_config
from timing import Figure, Target, time_figure, timed

HOOK_TARGET = Target("<=", 1.2)


def hook_figures(scratch: pathlib.Path, sizes: Sizes) -> List[Figure]:
    import velmora

    cat = shutil.which("cat")
    if cat is None:
        raise RuntimeError("cat is not on PATH")
    # Both hooks are configured so that loading the configuration prints no warning.
    hooks = f"""\
        hooks:
          read:
            command: ["{cat}"]
          write:
            command: ["{cat}"]
        """
    config = write_file_config(scratch / "hooks", hooks=hooks)
    workspace = velmora.Workspace(str(config))
    content = file_text_of_size(KIB)
    workspace.write("hooked.txt", content, created_by="bench", desc="hooked")
    directory = str(config.parent)

    def run_cat(hook: str) -> str:
        # What the hook runner does: the content on stdin, the caller's environment plus WS_HOOK and
        # WS_PATH, the configuration's directory as working directory, UTF-8 output checked.
        done = subprocess.run([cat], input=content.encode(), capture_output=True, cwd=directory,
                              env=dict(os.environ, WS_HOOK=hook, WS_PATH="hooked.txt"), check=True)
        return done.stdout.decode("utf-8")

    count = sizes.hook_ops
    group = "hooks (identity hook: cat, 1 KiB)"
    common = dict(rounds=sizes.rounds, operations=count, warmup=sizes.warmup)
    return [
        time_figure(group, "hooked read", "subprocess.run(cat)",
                    velmora=lambda _: timed(lambda: [workspace.read("hooked.txt") for _ in range(count)]),
                    baseline=lambda _: timed(lambda: [run_cat("read") for _ in range(count)]),
                    target=HOOK_TARGET, **common),
        time_figure(group, "hooked write", "subprocess.run(cat)",
                    velmora=lambda _: timed(lambda: [
                        workspace.write("hooked.txt", content, created_by="bench", desc="hooked") for _ in range(count)
                    ]),
                    baseline=lambda _: timed(lambda: [run_cat("write") for _ in range(count)]),
                    note="context: the write also stores the file and its sidecar", **common),
    ]

"""One large read or write in a fresh interpreter; prints its peak resident set size as JSON.

    peak_memory.py velmora|plain read|write ROOT SIZE

ROOT is the workspace directory (its config.yaml for velmora, its data directory for plain
Python); the file is large.txt in it. For a write the content is made first, so the caller's
own text counts in the peak, as it does in any program that writes one.

Linux carries the resident size of the process that starts a program over into the program's
ru_maxrss (the peak of the memory image that exec replaces counts), so a probe started straight
from the benchmark would report the benchmark's own peak. The probe therefore runs one level
further down, started by a small relay interpreter.
"""

from __future__ import annotations

import json
import pathlib
import resource
import subprocess
import sys


def max_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


def relay() -> int:
    done = subprocess.run([sys.executable, __file__, "--measure", *sys.argv[1:]], capture_output=True, text=True)
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    return done.returncode


def measure(side: str, operation: str, root: str, size_text: str) -> int:
    size = int(size_text)
    if side == "velmora":
        import velmora

        store = velmora.Workspace(str(pathlib.Path(root) / "config.yaml"))
    else:
        from baselines import PlainFileStore

        store = PlainFileStore(str(pathlib.Path(root) / "data"))
    from setting import file_text_of_size

    content = file_text_of_size(size, seed=3, line_bytes=80) if operation == "write" else None
    before = max_rss_bytes()
    if operation == "write":
        store.write("large.txt", content, created_by="bench", desc="large")
    else:
        text = store.read("large.txt")
        if len(text) != size:
            raise SystemExit(f"read {len(text)} characters, expected {size}")
    print(json.dumps({"before": before, "peak": max_rss_bytes()}))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        sys.exit(measure(*sys.argv[2:6]))
    sys.exit(relay())

"""The main job: create a file-backed workspace and use it end to end."""

import os
import sys
import tempfile

import velmora
from velmora import NotFoundError, Workspace


def main() -> int:
    root = tempfile.mkdtemp(prefix="velmora-demo-")
    print(f"velmora {velmora.__version__}")
    sys.stdout.flush()
    velmora.init(root)  # writes config.yaml and data/ and prints a summary

    ws = Workspace(os.path.join(root, "config.yaml"))
    ws.write("notes/plan.md", "# Plan\n1. read\n2. write\n3. list\n", created_by="demo", desc="the plan")
    ws.write("notes/todo.txt", "buy milk\n", created_by="demo", desc="errands")
    ws.write("notes/plan.md", "2. write (done)\n", created_by="demo", desc="the plan, updated", ranges="3-3")

    print("\nlines 2-3 of notes/plan.md:")
    print(ws.read("notes/plan.md", "2-3"), end="")

    report = ws.list()
    print(f"\n{report.file_count} files, {report.total_size_bytes} bytes")
    print(f"{'path':<18} {'size':>5}  {'created_by':<10} {'updated_at':<35} desc")
    for meta in report.files:
        print(f"{meta.relative_path:<18} {meta.size_bytes:>5}  {meta.created_by:<10} {meta.updated_at:<35} {meta.desc}")

    try:
        ws.read("notes/missing.txt")
    except NotFoundError as error:
        print(f"\ncaught {type(error).__name__}: {error}")

    ws.remove("notes/todo.txt")
    print(f"after remove: {[m.relative_path for m in ws.list().files]}")
    print(f"workspace left at {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Small helpers shared by the Python tests."""

import os
import threading


# The first line of a script for a child interpreter that imports these helpers (and nothing else).
CHILD_IMPORTS_HELPERS = f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"


def write(ws, path, content="x\n", **kw):
    """Workspace.write with a default creator and description."""
    kw.setdefault("created_by", "bot")
    kw.setdefault("desc", "d")
    ws.write(path, content, **kw)


def paths(report):
    return [meta.relative_path for meta in report.files]


def run_threads(count, work):
    """Runs work(n) for each n in range(count), each on a thread of its own, waits for all of
    them, and raises the first failure of any (a failing thread never stops the others)."""
    failures = []

    def run(n):
        try:
            work(n)
        except BaseException as error:  # raised below, in the caller's thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def append_from_threads(ws, path, threads, lines_each):
    """Each of `threads` threads appends its own numbered lines to `path` with ranged writes (a
    range past the end appends); returns every line that should now be there, sorted."""

    def append(n):
        for i in range(lines_each):
            write(ws, path, f"{n}-{i}\n", ranges="1000000-1000000")

    run_threads(threads, append)
    return sorted(f"{n}-{i}" for n in range(threads) for i in range(lines_each))


def child_pids():
    """The processes this process has started and not reaped yet (running or zombie), whichever
    of its threads started them."""
    pids = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as listing:
                pids.update(int(pid) for pid in listing.read().split())
        except FileNotFoundError:  # a thread that has just ended
            continue
    return pids

"""Many threads and processes on one workspace at once, on both backends.

Every completed write is read whole, no ranged update is lost, listings never fail while
sidecars (or rows) are replaced, and no descriptor, thread or child process is left behind.
"""

import multiprocessing
import os
import threading
import time

import pytest

from velmora import LockConflictError, NotFoundError, Workspace

from workspace_helpers import child_pids, run_threads

THREADS = 12
ROUNDS = 60


def whole_text(writer: int, round_: int) -> str:
    """A text that proves itself whole: its first line says how many copies of it follow."""
    count = 1 + (writer * 7 + round_) % 30
    head = f"w{writer}-r{round_}-n{count}\n"
    return head * (count + 1)


def is_whole(text: str) -> bool:
    head, _, _ = text.partition("\n")
    if "-n" not in head:
        return False
    count = int(head.rsplit("-n", 1)[1])
    return text == (head + "\n") * (count + 1)


def descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def sockets() -> int:
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:  # closed meanwhile
            continue
    return count


def children() -> int:
    return len(child_pids())


def tasks() -> int:
    return len(os.listdir("/proc/self/task"))


def no_more_than(before, measure=lambda: (descriptors(), tasks(), children())) -> bool:
    """Whether the counts fall back to at most what they were before, once the threads that
    Python has joined have also left the kernel's task list (a joined thread may still be
    exiting, and so may threads of earlier tests). The wait only bounds a real leak."""
    for _ in range(1000):
        if all(now <= then for now, then in zip(measure(), before)):
            return True
        time.sleep(0.01)
    print("counts before", before, "after", measure())
    return False


def retry_on_conflict(call, *args, **kwargs):
    """A lock-wait time-out or deadlock rolls the whole operation back: do it again."""
    while True:
        try:
            return call(*args, **kwargs)
        except LockConflictError:
            continue


def hammer(ws, writer: int, rounds: int, failures: list) -> None:
    """One worker: whole writes of shared files, appends to a shared log, its own files."""
    for round_ in range(1, rounds + 1):
        try:
            retry_on_conflict(ws.write, f"shared/whole{round_ % 3}.txt", whole_text(writer, round_),
                              created_by="w", desc="d")
            retry_on_conflict(ws.write, "shared/log.txt", f"w{writer} r{round_}\n", created_by="w", desc="d",
                              ranges="1000000-1000000")
            retry_on_conflict(ws.write, "shared/lines.txt", f"line {writer} {round_}\n", created_by="w", desc="d",
                              ranges=f"{writer + 1}-{writer + 1}")
            own = f"own/{writer}/f{round_ % 4}.txt"
            retry_on_conflict(ws.write, own, whole_text(writer, round_), created_by="w", desc="d")
            if not is_whole(ws.read(own)):
                failures.append(f"{own} not whole")
            if round_ % 2 == 0:
                retry_on_conflict(ws.remove, own)
        except Exception as error:  # noqa: BLE001 - every failure is a finding here
            failures.append(repr(error))


def observe(ws, stop: threading.Event, failures: list, counts: dict) -> None:
    while not stop.is_set():
        try:
            ws.list()
            ws.list("shared")
            counts["listings"] += 1
            for number in range(3):
                try:
                    text = ws.read(f"shared/whole{number}.txt")
                except NotFoundError:
                    continue
                if not is_whole(text):
                    failures.append(f"torn read: {text[:60]!r}")
        except Exception as error:  # noqa: BLE001
            failures.append(repr(error))


def prepare_shared(ws, threads: int) -> None:
    """The shared files exist before the workers start. (Two first writes of one new path
    may both insert on MySQL, and the second then fails: a documented outcome, not tested here.)"""
    ws.write("shared/lines.txt", "".join(f"line {w} 0\n" for w in range(threads)), created_by="w", desc="d")
    ws.write("shared/log.txt", "", created_by="w", desc="d")
    for number in range(3):
        ws.write(f"shared/whole{number}.txt", whole_text(0, 0), created_by="w", desc="d")


def run_stress(ws, threads: int, rounds: int) -> None:
    prepare_shared(ws, threads)
    failures: list = []
    counts = {"listings": 0}
    stop = threading.Event()
    observers = [threading.Thread(target=observe, args=(ws, stop, failures, counts)) for _ in range(2)]
    for thread in observers:
        thread.start()
    try:
        run_threads(threads, lambda w: hammer(ws, w, rounds, failures))
    finally:
        stop.set()
        for thread in observers:
            thread.join()

    assert failures == []
    assert counts["listings"] > 0
    assert ws.read("shared/lines.txt") == "".join(f"line {w} {rounds}\n" for w in range(threads))
    appended = sorted(ws.read("shared/log.txt").splitlines())
    assert appended == sorted(f"w{w} r{r}" for w in range(threads) for r in range(1, rounds + 1))
    for number in range(3):
        assert is_whole(ws.read(f"shared/whole{number}.txt"))
    report = ws.list()
    listed = {meta.relative_path for meta in report.files}
    expected_own = {f"own/{w}/f{r % 4}.txt" for w in range(threads) for r in range(1, rounds + 1) if r % 2 == 1}
    assert listed == {"shared/whole0.txt", "shared/whole1.txt", "shared/whole2.txt", "shared/log.txt",
                      "shared/lines.txt"} | expected_own


def start_the_closer(ws) -> None:
    """Replaces a file once: the thread that closes replaced files off the caller's path starts
    then, and stays, so it is no thread that the counts below must fall back from."""
    ws.write("closer-start.txt", "a\n", created_by="w", desc="d")
    ws.write("closer-start.txt", "b\n", created_by="w", desc="d")
    ws.remove("closer-start.txt")


def test_threads_on_a_file_workspace(workspace):
    start_the_closer(workspace)
    fds, threads_before, children_before = descriptors(), tasks(), children()
    run_stress(workspace, THREADS, ROUNDS)
    assert no_more_than((fds, threads_before, children_before))


def _process_worker(config: str, writer: int, rounds: int, queue) -> None:
    failures: list = []
    hammer(Workspace(config), writer, rounds, failures)
    queue.put(failures)


def test_processes_on_a_file_workspace(make_config, data_dir):
    config = str(make_config())
    ws = Workspace(config)
    processes = 4
    ws.write("shared/lines.txt", "".join(f"line {w} 0\n" for w in range(processes)), created_by="w", desc="d")
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    workers = [context.Process(target=_process_worker, args=(config, w, ROUNDS, queue)) for w in range(processes)]
    for worker in workers:
        worker.start()
    results = [queue.get(timeout=600) for _ in workers]
    for worker in workers:
        worker.join()
        assert worker.exitcode == 0
    assert results == [[]] * processes
    assert ws.read("shared/lines.txt") == "".join(f"line {w} {ROUNDS}\n" for w in range(processes))
    appended = sorted(ws.read("shared/log.txt").splitlines())
    assert appended == sorted(f"w{w} r{r}" for w in range(processes) for r in range(1, ROUNDS + 1))


def test_threads_on_a_hooked_workspace_leave_no_process(make_config):
    ws = Workspace(str(make_config("hooks:\n  read:\n    command: [cat]\n  write:\n    command: [cat]\n")))
    start_the_closer(ws)
    fds, threads_before, children_before = descriptors(), tasks(), children()
    failures: list = []
    run_threads(8, lambda w: hammer(ws, w, 10, failures))
    # Ranged writes through hooks are two store operations and may overwrite each other
    # (documented), so only failures, descriptors and processes are checked here.
    assert failures == []
    assert no_more_than((fds, threads_before, children_before))


def test_more_threads_than_connections_on_mysql(mysql_config):
    sockets_before = sockets()
    ws = Workspace(str(mysql_config))
    threads = 16
    pool_size = 5  # the most connections the pool holds
    # Warm the pool first: its connections (and their descriptors) stay open.
    prepare_shared(ws, threads)
    warm: list = []
    run_threads(threads, lambda w: hammer(ws, 100 + w, 2, warm))
    assert warm == []
    for meta in ws.list().files:
        ws.remove(meta.relative_path)
    fds, threads_before = descriptors() - sockets(), tasks()
    run_stress(ws, threads, 25)
    # The warm-up need not have filled the pool, which may open connections until it is full:
    # sockets are bounded by its size, every other descriptor falls back.
    assert no_more_than(
        (fds, threads_before, sockets_before + pool_size), lambda: (descriptors() - sockets(), tasks(), sockets())
    )

"""Throughput of several threads writing distinct files through one store, against one thread."""

from __future__ import annotations

import itertools
import pathlib
import statistics
import threading
import time
from typing import Callable, Dict, List, Sequence

from baselines import PlainFileStore
from setting import KIB, Sizes, core_count, file_text_of_size, write_file_config
from timing import Figure, Target

FOUR_THREAD_TARGET = Target(">=", 2.5)
SHARED_DIRECTORY_TARGET = Target(">=", 2.0)


# Runs `work(thread_number)` on `count` threads started together; the wall time of the lot.
def run_threads(count: int, work: Callable[[int], None]) -> float:
    start_line = threading.Barrier(count + 1)
    failures: List[BaseException] = []

    def body(number: int) -> None:
        start_line.wait()
        try:
            work(number)
        except BaseException as error:  # reported after the join
            failures.append(error)

    threads = [threading.Thread(target=body, args=(number,)) for number in range(count)]
    for thread in threads:
        thread.start()
    start_line.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise failures[0]
    return elapsed


def scaling_figures(
    group: str,
    label: str,
    thread_counts: Sequence[int],
    operations: int,
    rounds: int,
    make_work: Callable[[int], Callable[[int], None]],
    targets: Dict[int, Target],
    warmup: bool,
    note: str = "",
    subject: str = "velmora",
) -> List[Figure]:
    """Throughput of each count against one thread, as the median of paired per-round ratios.

    `make_work(count)` gives the per-thread body for `count` threads; each body does `operations`
    operations. Every round measures every count, so each ratio pairs measurements that are close
    in time.
    """
    counts = sorted(set(thread_counts) | {1})
    throughput: Dict[int, List[float]] = {count: [] for count in counts}
    if warmup:
        for count in counts:
            run_threads(count, make_work(count))
    for _ in range(rounds):
        for count in counts:
            seconds = run_threads(count, make_work(count))
            throughput[count].append(count * operations / seconds)
    figures = []
    for count in counts:
        if count == 1:
            continue
        ratios = [many / one for many, one in zip(throughput[count], throughput[1])]
        figures.append(Figure(
            group=group,
            name=f"{label}, {count} threads",
            baseline="1 thread",
            velmora_value=statistics.median(throughput[count]),
            baseline_value=statistics.median(throughput[1]),
            unit="ops/s",
            ratio=statistics.median(ratios),
            target=targets.get(count),
            note=note,
            subject=subject,
        ))
    return figures


def file_thread_figures(scratch: pathlib.Path, sizes: Sizes) -> List[Figure]:
    """1 KiB writes of distinct files (a directory per thread) through one Workspace."""
    import velmora

    workspace = velmora.Workspace(str(write_file_config(scratch / "threads-velmora")))
    (scratch / "threads-plain").mkdir()
    plain = PlainFileStore(str(scratch / "threads-plain"))
    content = file_text_of_size(KIB)
    operations = sizes.thread_ops

    def writer(store, count: int, operations: int = operations) -> Callable[[int], None]:
        def work(number: int) -> None:
            for index in range(operations):
                store.write(f"c{count}/t{number}/f{index:04d}.txt", content, created_by="bench", desc="thread")

        return work

    group = f"threads writing 1 KiB files ({core_count()})"
    common = dict(thread_counts=sizes.thread_counts, operations=operations, rounds=sizes.rounds, warmup=sizes.warmup)
    figures = scaling_figures(group, "write", make_work=lambda count: writer(workspace, count),
                              targets={4: FOUR_THREAD_TARGET}, **common)
    # The baseline collapses under the GIL (each of its many system calls hands the lock over), so it
    # gets fewer operations to keep the run short.
    plain_operations = max(1, operations // 4)
    figures += scaling_figures(group, "write", make_work=lambda count: writer(plain, count, plain_operations),
                               targets={}, note="context: the baseline under the GIL", subject="plain Python",
                               **dict(common, operations=plain_operations))

    # New files created by every thread in one directory: the threads meet in that directory's
    # lock and in the creation of its entries. A fresh directory per run keeps every file new.
    batches = itertools.count()

    def shared_writer(count: int) -> Callable[[int], None]:
        folder = f"shared{next(batches)}"

        def work(number: int) -> None:
            for index in range(operations):
                workspace.write(f"{folder}/t{number}-{index:05d}.txt", content, created_by="bench", desc="shared")

        return work

    figures += scaling_figures(f"threads creating 1 KiB files in one shared directory ({core_count()})",
                               "write, new file", make_work=shared_writer, targets={8: SHARED_DIRECTORY_TARGET},
                               **dict(common, thread_counts=(8,)))
    return figures

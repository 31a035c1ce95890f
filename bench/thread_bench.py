"""Throughput of several threads writing distinct files through one store, against one thread."""

from __future__ import annotations

import dataclasses
import itertools
import os
import pathlib
import shutil
import statistics
import subprocess
import threading
import time
from typing import Callable, Dict, List, Optional, Sequence

from baselines import PlainFileStore
from setting import KIB, Sizes, core_count, file_text_of_size, write_file_config
from timing import Figure, Target

BENCH = pathlib.Path(__file__).resolve().parent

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


# What one side of a thread figure runs: `count` threads doing `operations` operations each, and
# the wall seconds of the lot.
@dataclasses.dataclass(frozen=True)
class Side:
    run: Callable[[int], float]
    operations: int


def python_side(make_work: Callable[[int], Callable[[int], None]], operations: int) -> Side:
    """`make_work(count)` gives the per-thread body for `count` threads."""
    return Side(lambda count: run_threads(count, make_work(count)), operations)


def measure_throughputs(sides: Dict[str, Side], counts: Sequence[int], rounds: int,
                        warmup: bool) -> Dict[str, Dict[int, List[float]]]:
    """Operations per second of every side at every count, one value per round.

    Every round measures every side at every count, so ratios between any two of them pair
    measurements that are close in time.
    """
    throughput = {name: {count: [] for count in counts} for name in sides}
    if warmup:
        for side in sides.values():
            for count in counts:
                side.run(count)
    for _ in range(rounds):
        for name, side in sides.items():
            for count in counts:
                throughput[name][count].append(count * side.operations / side.run(count))
    return throughput


def throughput_figure(group: str, name: str, subject: str, baseline: str, mine: List[float], theirs: List[float],
                      target: Optional[Target] = None, note: str = "") -> Figure:
    """Throughput over throughput, as the median of the per-round ratios."""
    return Figure(
        group=group,
        name=name,
        baseline=baseline,
        velmora_value=statistics.median(mine),
        baseline_value=statistics.median(theirs),
        unit="ops/s",
        ratio=statistics.median(many / one for many, one in zip(mine, theirs)),
        target=target,
        note=note,
        subject=subject,
    )


def scaling_from(group: str, label: str, subject: str, throughput: Dict[int, List[float]],
                 targets: Dict[int, Target], note: str = "") -> List[Figure]:
    """Throughput of each count over one thread's."""
    return [
        throughput_figure(group, f"{label}, {count} threads", subject, "1 thread", throughput[count], throughput[1],
                          target=targets.get(count), note=note)
        for count in sorted(throughput) if count != 1
    ]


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
    operations.
    """
    counts = sorted(set(thread_counts) | {1})
    measured = measure_throughputs({subject: python_side(make_work, operations)}, counts, rounds, warmup)
    return scaling_from(group, label, subject, measured[subject], targets, note)


def _c_pread_side(scratch: pathlib.Path, prefix: pathlib.Path, operations: int) -> Optional[Side]:
    """The C program's side of the pread rows; absent where no C compiler is at hand."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    program = scratch / "pread_threads"
    built = subprocess.run([compiler, "-O2", "-pthread", "-o", str(program), str(BENCH / "pread_threads.c")],
                           capture_output=True, text=True)
    if built.returncode != 0:
        return None

    def run(count: int) -> float:
        done = subprocess.run([str(program), str(prefix), str(count), str(operations)], capture_output=True,
                              text=True, check=True)
        return float(done.stdout)

    return Side(run, operations)


def file_thread_figures(scratch: pathlib.Path, sizes: Sizes) -> List[Figure]:
    """1 KiB writes of distinct files (a directory per thread) through one Workspace."""
    import velmora

    workspace = velmora.Workspace(str(write_file_config(scratch / "threads-velmora")))
    (scratch / "threads-plain").mkdir()
    plain = PlainFileStore(str(scratch / "threads-plain"))
    content = file_text_of_size(KIB)
    operations = sizes.thread_ops

    def writer(store, operations: int) -> Callable[[int], Callable[[int], None]]:
        def make_work(count: int) -> Callable[[int], None]:
            def work(number: int) -> None:
                for index in range(operations):
                    store.write(f"c{count}/t{number}/f{index:04d}.txt", content, created_by="bench", desc="thread")

            return work

        return make_work

    group = f"threads writing 1 KiB files ({core_count()})"
    counts = sorted(set(sizes.thread_counts) | {1})
    # The baseline collapses under the GIL (each of its many system calls hands the lock over), so it
    # gets fewer operations to keep the run short; throughput is per second either way.
    plain_operations = max(1, operations // 4)
    measured = measure_throughputs(
        {"velmora": python_side(writer(workspace, operations), operations),
         "plain Python": python_side(writer(plain, plain_operations), plain_operations)},
        counts, sizes.rounds, sizes.warmup)
    figures = scaling_from(group, "write", "velmora", measured["velmora"], targets={4: FOUR_THREAD_TARGET})
    figures += scaling_from(group, "write", "plain Python", measured["plain Python"], targets={},
                            note="context: the baseline under the GIL")
    # velmora releases the GIL around its work and the baseline cannot: the gain of running both
    # on N threads, side by side.
    figures += [
        throughput_figure(group, f"write, {count} thread{'s' if count > 1 else ''}", "velmora",
                          f"plain Python x{count}", measured["velmora"][count], measured["plain Python"][count],
                          note="throughput over plain Python's on as many threads: higher is better")
        for count in counts
    ]
    figures += _interpreter_ceiling_figures(scratch, sizes, max(counts))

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
                               thread_counts=(8,), operations=operations, rounds=sizes.rounds, warmup=sizes.warmup)
    return figures


def _interpreter_ceiling_figures(scratch: pathlib.Path, sizes: Sizes, count: int) -> List[Figure]:
    """What scaling the interpreter itself allows, next to the same calls in C.

    Each thread preads 1 KiB of its own file: a call that releases the GIL and does almost no
    work, so every call hands the GIL over and takes it back. No Python code on threads scales
    better than that; the C program making the same calls on threads shows the machine's ceiling.
    """
    prefix = scratch / "pread-"
    for number in range(count):
        (pathlib.Path(f"{prefix}{number}")).write_bytes(file_text_of_size(KIB).encode())
    python_operations = sizes.thread_ops * 5
    c_operations = sizes.thread_ops * 100

    def make_work(_: int) -> Callable[[int], None]:
        def work(number: int) -> None:
            descriptor = os.open(f"{prefix}{number}", os.O_RDONLY | os.O_CLOEXEC)
            try:
                for _ in range(python_operations):
                    os.pread(descriptor, KIB, 0)
            finally:
                os.close(descriptor)

        return work

    sides = {"os.pread": python_side(make_work, python_operations)}
    c_side = _c_pread_side(scratch, prefix, c_operations)
    if c_side is not None:
        sides["C pread"] = c_side
    measured = measure_throughputs(sides, (1, count), sizes.rounds, sizes.warmup)
    group = f"the ceiling of threads: 1 KiB pread of a file per thread ({core_count()})"
    figures = scaling_from(group, "pread", "os.pread", measured["os.pread"], targets={},
                           note="what the interpreter allows: each call hands the GIL over and takes it back")
    if c_side is not None:
        figures += scaling_from(group, "pread", "C pread", measured["C pread"], targets={},
                                note="the same calls on threads of a C program: the machine's ceiling")
    return figures

"""Paired timing rounds, medians and the figure that each benchmark reports.

Shared machines drift: a figure is only ever a ratio of two measurements taken in the same
round, side by side, and the reported ratio is the median of those per-round ratios.
"""

from __future__ import annotations

import dataclasses
import gc
import statistics
import time
from typing import Callable, List, Optional, Tuple

# A round runs its own (untimed) preparation and returns the seconds of its timed part.
Round = Callable[[int], float]


@dataclasses.dataclass(frozen=True)
class Target:
    """What we aim for: the ratio at most (`<=`) or at least (`>=`) `bound`."""

    relation: str
    bound: float

    def met(self, ratio: float) -> bool:
        return ratio <= self.bound if self.relation == "<=" else ratio >= self.bound

    def __str__(self) -> str:
        return f"{self.relation} {self.bound:g}"


@dataclasses.dataclass(frozen=True)
class Figure:
    """One line of the report: velmora's value, the baseline's, and their ratio."""

    group: str
    name: str
    baseline: str
    velmora_value: float
    baseline_value: float
    unit: str
    ratio: float
    target: Optional[Target] = None
    note: str = ""
    subject: str = "velmora"

    def verdict(self) -> str:
        if self.target is None:
            return ""
        return "met" if self.target.met(self.ratio) else "MISSED"


def timed(action: Callable[[], object]) -> float:
    """Seconds that `action` takes, with the collector held off as timeit does."""
    collecting = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        action()
        return time.perf_counter() - start
    finally:
        if collecting:
            gc.enable()


def paired_rounds(rounds: int, velmora: Round, baseline: Round, *, warmup: bool) -> Tuple[List[float], List[float]]:
    """Runs both sides once per round, alternating which goes first; the seconds of each."""
    if warmup:
        velmora(-1)
        baseline(-1)
    velmora_seconds: List[float] = []
    baseline_seconds: List[float] = []
    for number in range(rounds):
        if number % 2 == 0:
            velmora_seconds.append(velmora(number))
            baseline_seconds.append(baseline(number))
        else:
            baseline_seconds.append(baseline(number))
            velmora_seconds.append(velmora(number))
    return velmora_seconds, baseline_seconds


def median_ratio(numerators: List[float], denominators: List[float]) -> float:
    return statistics.median(n / d if d > 0 else float("inf") for n, d in zip(numerators, denominators))


def time_figure(
    group: str,
    name: str,
    baseline_name: str,
    *,
    rounds: int,
    operations: int,
    velmora: Round,
    baseline: Round,
    target: Optional[Target] = None,
    warmup: bool = True,
    note: str = "",
) -> Figure:
    """A per-operation time figure: microseconds per operation and the median paired ratio."""
    velmora_seconds, baseline_seconds = paired_rounds(rounds, velmora, baseline, warmup=warmup)
    return Figure(
        group=group,
        name=name,
        baseline=baseline_name,
        velmora_value=statistics.median(velmora_seconds) / operations * 1e6,
        baseline_value=statistics.median(baseline_seconds) / operations * 1e6,
        unit="us/op",
        ratio=median_ratio(velmora_seconds, baseline_seconds),
        target=target,
        note=note,
    )


def format_value(value: float, unit: str) -> str:
    if unit == "us/op" and value >= 100_000:
        return f"{value / 1000:.1f} ms/op"
    if value >= 100:
        return f"{value:.0f} {unit}"
    return f"{value:.2f} {unit}" if value < 10 else f"{value:.1f} {unit}"


def format_figure(figure: Figure) -> str:
    target = f"target {figure.target}: {figure.verdict()}" if figure.target else ""
    line = (
        f"  {figure.name:<28} {figure.subject:<12} {format_value(figure.velmora_value, figure.unit):>14}"
        f"   {figure.baseline:<18} {format_value(figure.baseline_value, figure.unit):>14}"
        f"   ratio {figure.ratio:6.2f}   {target}"
    )
    if figure.note:
        line += f"  ({figure.note})"
    return line.rstrip()

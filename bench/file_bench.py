"""Small files on the file backend, and listings, against plain Python and the bare floor."""

from __future__ import annotations

import itertools
import pathlib
from typing import Callable, List

from baselines import BareFiles, NaiveFiles, PlainFileStore
from setting import KIB, Sizes, file_text_of_size, write_file_config
from timing import Figure, Target, time_figure, timed

# Against plain Python taking the same steps: reads cost least, a new file most (its inode).
READ_TARGET = Target("<=", 0.25)
WRITE_TARGET = Target("<=", 0.3)
NEW_FILE_TARGET = Target("<=", 0.35)
LIST_TARGET = Target("<=", 0.5)
READ_RANGES = "10-20"
WRITE_RANGE = "10-12"


def small_file_figures(scratch: pathlib.Path, sizes: Sizes, where: str = "") -> List[Figure]:
    """The small-file group; `where` names the file system when it is not the scratch default."""
    import velmora

    workspace = velmora.Workspace(str(write_file_config(scratch / "velmora")))
    plain = PlainFileStore(str(scratch / "plain"))
    (scratch / "plain").mkdir()
    bare = BareFiles(str(scratch / "bare"))
    naive = NaiveFiles(str(scratch / "naive"))
    count = sizes.small_ops
    names = [f"f{number:04d}.txt" for number in range(count)]
    content = file_text_of_size(KIB)
    # Ranged writes replace three lines by three lines of the same length, so sizes stay put.
    replacement = file_text_of_size(96, seed=7)

    for name in names:
        workspace.write(f"over/{name}", content, created_by="bench", desc="small file")
        plain.write(f"over/{name}", content, created_by="bench", desc="small file")
        bare.write(f"over/{name}", content)
        naive.write(f"over/{name}", content, created_by="bench", desc="small file")

    def rounds_of(action: Callable[[str], object]) -> Callable[[int], float]:
        return lambda _: timed(lambda: [action(name) for name in names])

    # Every round of every new-file figure writes into a folder that no round used before: a
    # folder filled earlier would turn velmora's "new" files into overwrites.
    fresh_folders = itertools.count()

    def new_files(store) -> Callable[[int], float]:
        def one_round(_: int) -> float:
            folder = f"new{next(fresh_folders)}"
            return timed(lambda: [
                store.write(f"{folder}/{name}", content, created_by="bench", desc="small file") for name in names
            ])

        return one_round

    def removals(store) -> Callable[[int], float]:
        def one_round(_: int) -> float:
            for name in names:
                store.write(f"gone/{name}", content, created_by="bench", desc="to remove")
            return timed(lambda: [store.remove(f"gone/{name}") for name in names])

        return one_round

    def overwrite(store) -> Callable[[str], object]:
        return lambda name: store.write(f"over/{name}", content, created_by="bench", desc="overwritten")

    def ranged_write(store) -> Callable[[str], object]:
        return lambda name: store.write(
            f"over/{name}", replacement, created_by="bench", desc="ranged", ranges=WRITE_RANGE
        )

    def bare_creates() -> Callable[[int], float]:
        def one_round(_: int) -> float:
            folder = f"bare-new{next(fresh_folders)}"
            return timed(lambda: [bare.write(f"{folder}/{name}", content) for name in names])

        return one_round

    common = dict(rounds=sizes.rounds, operations=count, warmup=sizes.warmup)
    group = "small files (1 KiB)" + (f" on {where}" if where else "")
    figures = [
        time_figure(group, "write, new file", "plain Python", velmora=new_files(workspace),
                    baseline=new_files(plain), target=NEW_FILE_TARGET, **common),
        time_figure(group, "write, overwrite", "plain Python", velmora=rounds_of(overwrite(workspace)),
                    baseline=rounds_of(overwrite(plain)), target=WRITE_TARGET, **common),
        time_figure(group, "read", "plain Python", velmora=rounds_of(lambda name: workspace.read(f"over/{name}")),
                    baseline=rounds_of(lambda name: plain.read(f"over/{name}")), target=READ_TARGET, **common),
        time_figure(group, f"read ranges {READ_RANGES}", "plain Python",
                    velmora=rounds_of(lambda name: workspace.read(f"over/{name}", READ_RANGES)),
                    baseline=rounds_of(lambda name: plain.read(f"over/{name}", READ_RANGES)),
                    target=READ_TARGET, **common),
        time_figure(group, f"write range {WRITE_RANGE}", "plain Python", velmora=rounds_of(ranged_write(workspace)),
                    baseline=rounds_of(ranged_write(plain)), target=WRITE_TARGET, **common),
        time_figure(group, "remove", "plain Python", velmora=removals(workspace), baseline=removals(plain),
                    target=WRITE_TARGET, **common),
        time_figure(group, "write, new file", "bare create", velmora=new_files(workspace), baseline=bare_creates(),
                    note="floor: open(w).write of a new name, no lock, checks or metadata; the file "
                         "system's inode allocation dominates", **common),
        time_figure(group, "write, overwrite", "bare open().write", velmora=rounds_of(overwrite(workspace)),
                    baseline=rounds_of(lambda name: bare.write(f"over/{name}", content)),
                    note="floor: no lock, checks or metadata; mode w truncates first, and ext4 then "
                         "starts writeback at close", **common),
        time_figure(group, "write, overwrite", "bare write + rename", velmora=rounds_of(overwrite(workspace)),
                    baseline=rounds_of(lambda name: bare.replace(f"over/{name}", content)),
                    note="floor: a new file renamed over the name, no lock, checks or metadata", **common),
        time_figure(group, "read", "bare open().read", velmora=rounds_of(lambda name: workspace.read(f"over/{name}")),
                    baseline=rounds_of(lambda name: bare.read(f"over/{name}")),
                    note="floor: no lock, checks or metadata", **common),
        # What a user would write without velmora (NaiveFiles): no lock and no checks, but the same
        # power-loss promise for a replaced name that os.replace gives.
        time_figure(group, "write, new file", "tmp + os.replace + JSON", velmora=new_files(workspace),
                    baseline=new_files(naive), note="by hand: a temporary file renamed over the name, "
                    "a JSON sidecar the same way", **common),
        time_figure(group, "write, overwrite", "tmp + os.replace + JSON", velmora=rounds_of(overwrite(workspace)),
                    baseline=rounds_of(overwrite(naive)), note="by hand: the rename over a name starts "
                    "writeback of the new file (ext4 auto_da_alloc), as velmora does before it places one",
                    **common),
        time_figure(group, "remove", "two os.remove", velmora=removals(workspace), baseline=removals(naive),
                    note="by hand: the data file and its sidecar, no lock", **common),
    ]
    return figures


def listing_figures(scratch: pathlib.Path, sizes: Sizes) -> List[Figure]:
    import velmora

    config = write_file_config(scratch / "listing")
    workspace = velmora.Workspace(str(config))
    # Both sides list the same tree: ten top directories of ten subdirectories each.
    per_folder = sizes.list_files // 100
    content = file_text_of_size(KIB)
    for top in range(10):
        for sub in range(10):
            for number in range(per_folder):
                workspace.write(f"d{top}/s{sub}/f{number:04d}.txt", content, created_by="bench", desc="listed")
    plain = PlainFileStore(str(config.parent / "data"))

    expected = workspace.list().file_count
    records, _ = plain.list()
    if expected != sizes.list_files or len(records) != expected:
        raise RuntimeError(f"listing mismatch: velmora {expected}, plain {len(records)}, made {sizes.list_files}")

    # The caller gets its records: velmora builds the FileMeta objects when `files` is read.
    group = f"listing ({sizes.list_files} files)"
    common = dict(rounds=sizes.rounds, operations=1, warmup=sizes.warmup)
    return [
        time_figure(group, "list, whole workspace", "os.walk + sidecars",
                    velmora=lambda _: timed(lambda: workspace.list().files), baseline=lambda _: timed(plain.list),
                    target=LIST_TARGET, **common),
        time_figure(group, f"list, scope d3 ({sizes.list_files // 10} files)", "os.walk + sidecars",
                    velmora=lambda _: timed(lambda: workspace.list("d3").files),
                    baseline=lambda _: timed(lambda: plain.list("d3")), target=LIST_TARGET, **common),
    ]

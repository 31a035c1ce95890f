"""A journaled ext4 file system for one group: an image file on a loop device, mounted for the run.

This machine's own ext4 has no journal, which makes the freeing of a replaced file's blocks
(a synchronous discard) part of every overwrite; a journaled ext4 frees them differently, so the
small-file group is also measured there.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import time
from typing import Iterator, Optional

GIB = 1024 * 1024 * 1024


class CannotMount(Exception):
    """No journaled ext4 can be made here (not root, no mkfs.ext4, no loop device)."""


def _program(name: str) -> Optional[str]:
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def _run(argv) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True)


def _unmount(point: pathlib.Path, umount: str) -> None:
    # A mount point that something still holds is detached lazily after a few tries: the loop
    # device goes when the last user lets go, and nothing is left mounted under the workdir.
    for _ in range(5):
        if _run([umount, str(point)]).returncode == 0:
            return
        time.sleep(0.2)
    _run([umount, "-l", str(point)])


@contextlib.contextmanager
def journaled_ext4(parent: Optional[pathlib.Path], size: int = GIB) -> Iterator[pathlib.Path]:
    """The root of a fresh journaled ext4 mounted below `parent` (the system's temp dir if None).

    The image is sparse; its inode tables and journal are written by mkfs, so that no background
    initialisation runs during the measurements. Unmounted and deleted on leaving.
    """
    if os.geteuid() != 0:
        raise CannotMount("mounting a loop device needs root")
    mkfs, mount, umount = _program("mkfs.ext4"), _program("mount"), _program("umount")
    if not (mkfs and mount and umount):
        raise CannotMount("mkfs.ext4, mount or umount is missing")
    place = pathlib.Path(tempfile.mkdtemp(prefix="velmora-bench-ext4-", dir=parent))
    try:
        image, point = place / "ext4.img", place / "mnt"
        with open(image, "wb") as stream:
            stream.truncate(size)
        # One inode per 4 KiB: the group makes tens of thousands of small files.
        made = _run([mkfs, "-q", "-F", "-O", "has_journal", "-i", "4096",
                     "-E", "lazy_itable_init=0,lazy_journal_init=0", str(image)])
        if made.returncode != 0:
            raise CannotMount(f"mkfs.ext4 failed: {made.stderr.strip()}")
        point.mkdir()
        mounted = _run([mount, "-o", "loop", str(image), str(point)])
        if mounted.returncode != 0:
            raise CannotMount(f"mount -o loop failed: {mounted.stderr.strip()}")
        try:
            yield point
        finally:
            _unmount(point, umount)
    finally:
        shutil.rmtree(place, ignore_errors=True)

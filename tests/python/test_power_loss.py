"""A power loss right after writes: every name holds its old text or its new text, with a sidecar
that agrees, and a new file holds its new text or is not there; never an empty or cut file.

The power loss is a copy of a journaled ext4 image (on a loop device, mounted with commit=1)
taken after the journal has committed the writes and before the kernel's own writeback of
dirty data would have run; the copy is checked with e2fsck and mounted read-only."""

import hashlib
import itertools
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

import power_loss_writer as writer

WRITER = pathlib.Path(writer.__file__)
IMAGE_BYTES = 64 << 20
# After the writes: past the journal commit (1 s), well before dirty data expires (30 s by default).
SETTLE_SECONDS = 3
# How long the copy is taken again while the journal has not committed the writes yet.
MAX_SETTLE_SECONDS = 10
TOOL_SECONDS = 60


def run(*command, check=True):
    return subprocess.run(command, capture_output=True, text=True, timeout=TOOL_SECONDS, check=check)


def attach(image, read_only=False):
    """The loop device made for `image`; None where none can be made here."""
    try:
        made = run("losetup", "--find", "--show", *(["--read-only"] if read_only else []), str(image), check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return made.stdout.strip() if made.returncode == 0 and made.stdout.strip() else None


class Mounts:
    """The loop devices and mounts that one test makes, undone in reverse order whatever happens."""

    def __init__(self):
        self.undo = []

    def device(self, image, read_only=False):
        device = attach(image, read_only)
        if device is not None:
            self.undo.append(("losetup", "--detach", device))
        return device

    def mount(self, device, where, options):
        where.mkdir()
        run("mount", "-t", "ext4", "-o", options, device, str(where))
        self.undo.append(("umount", str(where)))

    @staticmethod
    def run_undo(command):
        try:
            if run(*command, check=False).returncode != 0 and command[0] == "umount":
                run("umount", "--lazy", command[1], check=False)
        except subprocess.TimeoutExpired:
            pass

    def unmount_last(self):
        """Undoes the last mount and the loop device under it."""
        for _ in range(2):
            if self.undo:
                self.run_undo(self.undo.pop())

    def close(self):
        while self.undo:
            self.run_undo(self.undo.pop())


def write_config(directory, data):
    config = directory / "config.yaml"
    config.write_text(f"backend:\n  type: file\n  workspace_dir: {data}\n")
    return config


def run_writer(config, step):
    done = subprocess.run(
        [sys.executable, str(WRITER), str(config), step], capture_output=True, text=True, timeout=TOOL_SECONDS
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def sidecar_fields(path):
    """The top-level `key: value` lines of a sidecar, as far as they go."""
    fields = {}
    for line in path.read_text().splitlines():
        key, sep, value = line.partition(": ")
        if sep and not line.startswith(" "):
            fields[key] = value.strip().strip("'\"")
    return fields


@pytest.fixture
def mounts():
    made = Mounts()
    yield made
    made.close()


def test_a_power_loss_after_writes_leaves_old_or_new_texts_with_agreeing_sidecars(tmp_path, mounts):
    if os.geteuid() != 0:
        pytest.skip("loop devices and mounts need root")
    for tool in ("losetup", "mkfs.ext4", "e2fsck", "mount", "umount"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    expire = int(pathlib.Path("/proc/sys/vm/dirty_expire_centisecs").read_text())
    if expire < 1000:
        pytest.skip(f"dirty data expires after {expire / 100} s here: the kernel writes it back before the copy")

    image = tmp_path / "disk.img"
    with open(image, "wb") as made:
        made.truncate(IMAGE_BYTES)
    run("mkfs.ext4", "-q", "-F", str(image))
    device = mounts.device(image)
    if device is None:
        pytest.skip("no loop device can be made here")
    disk = tmp_path / "disk"
    mounts.mount(device, disk, "commit=1")
    (disk / "data").mkdir()
    config = write_config(tmp_path, disk / "data")

    old = run_writer(config, "old")
    run("sync", "--file-system", str(disk))  # the old texts are on the disk before the writes start
    new = run_writer(config, "new")
    assert new[writer.OVERWRITTEN] != old[writer.OVERWRITTEN]
    assert new[writer.RANGED] != old[writer.RANGED]
    # The power loss: what the disk holds some seconds later. Taken again a little later while
    # the journal has not committed the overwrite yet (a busy machine), so that the copy shows
    # the writes' outcome, not the state before them.
    deadline = time.monotonic() + MAX_SETTLE_SECONDS
    for attempt in itertools.count():
        time.sleep(SETTLE_SECONDS if attempt == 0 else 1)
        outcomes = check_power_loss_copy(tmp_path / f"after-{attempt}", image, mounts, old, new)
        if outcomes[writer.OVERWRITTEN] == "new" or time.monotonic() > deadline:
            break
    assert outcomes[writer.OVERWRITTEN] == "new", f"the journal never committed the writes: {outcomes}"


def check_power_loss_copy(where, image, mounts, old, new):
    """Copies `image` as it is now, repairs the copy with e2fsck and checks every name on it;
    returns what each name holds: "old", "new" or "absent"."""
    where.mkdir()
    copy = where / "disk.img"
    run("cp", "--sparse=always", str(image), str(copy))
    checked = run("e2fsck", "-fy", str(copy), check=False)
    assert checked.returncode < 4, checked.stdout + checked.stderr  # 1 and 2: errors corrected
    device = mounts.device(copy, read_only=True)
    assert device is not None
    mounted = where / "mounted"
    mounts.mount(device, mounted, "ro")
    data = mounted / "data"
    try:
        outcomes, faults = {}, []
        for name in (writer.OVERWRITTEN, writer.RANGED, writer.FRESH):
            try:
                outcomes[name] = check_name(data, name, old, new)
            except AssertionError as fault:  # every name's fault shown at once
                faults.append(str(fault).splitlines()[0])
        assert not faults, "; ".join(faults)
        # The store's own reading of the sidecars agrees (a workspace must be writable: a copy).
        from velmora import Workspace

        copied = where / "copied"
        shutil.copytree(data, copied / "data", symlinks=True)
        store = Workspace(str(write_config(copied, copied / "data")))
        listed = {meta.relative_path: meta.sha256 for meta in store.list().files}
        for name, outcome in outcomes.items():
            if outcome != "absent":
                assert listed.get(name) == hashlib.sha256((data / name).read_bytes()).hexdigest(), name
        return outcomes
    finally:
        mounts.unmount_last()


def check_name(data, name, old, new):
    file, sidecar = data / name, data / (name + ".meta.yaml")
    if not file.exists():
        # Only a new file may be missing, and then its sidecar too.
        assert name not in old, f"{name}: gone"
        assert not sidecar.exists(), f"{name}: a sidecar without its file"
        return "absent"
    text = file.read_bytes().decode()
    allowed = {"new": new[name]}
    if name in old:
        allowed["old"] = old[name]
    which = [label for label, expected in allowed.items() if text == expected]
    assert which, f"{name}: {len(text)} bytes, neither the old nor the new text"
    fields = sidecar_fields(sidecar) if sidecar.exists() else {}
    assert fields.get("relative_path") == name, f"{name}: sidecar {sidecar.read_bytes()[:200]!r}"
    assert fields.get("sha256") == hashlib.sha256(text.encode()).hexdigest(), f"{name}: the sidecar disagrees"
    return which[0]

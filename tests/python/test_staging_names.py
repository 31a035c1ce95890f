"""The file store's staging names (.velmora-<16 hex digits>.tmp) are its own: refused as paths,
left out of listings, and nothing standing at one disturbs another file; a peer's lock on a
sidecar holds up no call."""

import os
import subprocess
import sys
import threading

import pytest

from velmora import NotFoundError

from workspace_helpers import write

STAGING = ".velmora-a5dbb1755b285de7.tmp"


def finishes_within(seconds, work):
    """Runs work() on a daemon thread; returns its result, or fails the test if it has not
    ended within `seconds` (a hang)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = work()
        except BaseException as error:
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        pytest.fail(f"did not finish within {seconds} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.mark.parametrize(
    "path, normalized",
    [
        (f"notes/{STAGING}", f"notes/{STAGING}"),
        (f"./notes/../notes/{STAGING}", f"notes/{STAGING}"),
        (f"{STAGING}/x.txt", f"{STAGING}/x.txt"),
    ],
)
def test_a_staging_name_is_refused_by_every_operation(workspace, data_dir, path, normalized):
    (data_dir / "notes").mkdir(parents=True)
    (data_dir / "notes" / STAGING).write_text("made from outside\n")
    calls = [
        lambda: workspace.read(path),
        lambda: write(workspace, path, "x\n"),
        lambda: write(workspace, path, "x\n", ranges="1-1"),
        lambda: workspace.remove(path),
        lambda: workspace.list(path),
    ]
    for call in calls:
        with pytest.raises(NotFoundError) as info:
            call()
        assert str(info.value) == f"not found: {normalized}"
    assert (data_dir / "notes" / STAGING).read_text() == "made from outside\n"


@pytest.mark.parametrize("kind", ["file", "directory", "hard link of the data file"])
def test_nothing_at_a_staging_name_disturbs_another_file(workspace, data_dir, kind):
    write(workspace, "notes/a.txt", "start\n")
    at = data_dir / "notes" / STAGING
    if kind == "file":
        at.write_text("precious\n")
    elif kind == "directory":
        at.mkdir()
        (at / "x").write_text("precious\n")
    else:
        os.link(data_dir / "notes" / "a.txt", at)  # Path.hardlink_to is 3.10 and later

    def calls():
        write(workspace, "notes/a.txt", "whole\n")
        write(workspace, "notes/a.txt", "second\n", ranges="2-2")
        workspace.remove("notes/a.txt")
        write(workspace, "notes/a.txt", "again\n")
        return workspace.read("notes/a.txt")

    assert finishes_within(20, calls) == "again\n"
    if kind == "directory":
        assert (at / "x").read_text() == "precious\n"
    else:
        assert at.read_text() == ("precious\n" if kind == "file" else "start\n")
    assert [meta.relative_path for meta in workspace.list().files] == ["notes/a.txt"]


@pytest.mark.parametrize("mode", ["LOCK_SH", "LOCK_EX"])
def test_a_peers_lock_on_a_sidecar_holds_up_no_write_or_read(workspace, data_dir, mode):
    write(workspace, "x.txt", "one\n")
    peer = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import fcntl, sys, time\n"
            f"f = open({str(data_dir / 'x.txt.meta.yaml')!r})\n"
            f"fcntl.flock(f, fcntl.{mode})\n"
            "print('held', flush=True)\n"
            "time.sleep(10)\n",
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert peer.stdout.readline() == "held\n"

        def calls():
            write(workspace, "x.txt", "two\n")
            write(workspace, "x.txt", "three\n", ranges="2-2")
            return workspace.read("x.txt")

        assert finishes_within(3, calls) == "two\nthree\n"
    finally:
        peer.kill()
        peer.wait()


@pytest.mark.parametrize("scope", [{"user_id": STAGING}, {"user_id": "alice", "session_id": STAGING}])
def test_a_scope_of_the_staging_form_stores_nothing_under_a_staging_name(make_config, data_dir, scope):
    # The scope's folder is a component of every stored path: one of the staging form would hide
    # the scope's files from every unscoped call: the scope is refused when the workspace is made.
    from velmora import InvalidPathError, Workspace

    config = str(make_config())
    with pytest.raises(InvalidPathError) as refused:
        Workspace(config, **scope)
    assert str(refused.value) == (
        f"invalid path: invalid scope segment '{STAGING}': the name is reserved for the store's staging files"
    )
    assert not (data_dir / STAGING).exists() and not (data_dir / "alice" / STAGING).exists()

"""Hand-edited sidecars and config.yaml read by the one YAML layer: aliases, tags, repeated
unknown keys, one integer grammar, and one nesting bound of 128 levels."""

import pytest

from velmora import Workspace, WorkspaceError

TIMES = "created_at: 2026-06-16T09:30:00.500+02:00\nupdated_at: 2026-06-17T10:00:00Z\n"


def nested(levels):
    return "[" * levels + "]" * levels


# (name, sidecar text, (created_by, desc, size_bytes) or None when the sidecar is refused)
SIDECARS = [
    ("alias", "relative_path: a.txt\ncreated_by: &w alice\ndesc: *w\n" + TIMES + "size_bytes: 5\n",
     ("alice", "alice", 5)),
    ("unknown key twice", "relative_path: a.txt\nnote: 1\ncreated_by: alice\nnote: 2\ndesc: d\n" + TIMES
     + "size_bytes: 5\n", ("alice", "d", 5)),
    ("tags on texts", "relative_path: a.txt\ncreated_by: !who alice\ndesc: !!int 5\n" + TIMES + "size_bytes: 5\n",
     ("alice", "5", 5)),
    ("size with leading zeros", "relative_path: a.txt\ncreated_by: alice\ndesc: d\n" + TIMES + "size_bytes: 007\n",
     None),
    ("binary size", "relative_path: a.txt\ncreated_by: alice\ndesc: d\n" + TIMES + "size_bytes: 0b101\n",
     ("alice", "d", 5)),
    ("127 levels under an unknown key", "note: " + nested(126) + "\nrelative_path: a.txt\ncreated_by: alice\n"
     "desc: d\n" + TIMES + "size_bytes: 5\n", ("alice", "d", 5)),
    ("128 levels under an unknown key", "note: " + nested(127) + "\nrelative_path: a.txt\ncreated_by: alice\n"
     "desc: d\n" + TIMES + "size_bytes: 5\n", ("alice", "d", 5)),
    ("129 levels under an unknown key", "note: " + nested(128) + "\nrelative_path: a.txt\ncreated_by: alice\n"
     "desc: d\n" + TIMES + "size_bytes: 5\n", None),
    ("40000 brackets under an unknown key", "relative_path: a.txt\ncreated_by: alice\ndesc: d\n" + TIMES
     + "size_bytes: 5\nnote: " + "[" * 40000 + "\n", None),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in SIDECARS], ids=[c[0] for c in SIDECARS])
def test_hand_edited_sidecars(workspace, data_dir, text, expected):
    workspace.write("a.txt", "hello", created_by="bot", desc="d")
    (data_dir / "a.txt.meta.yaml").write_text(text)
    listed = {m.relative_path: m for m in workspace.list().files}
    if expected is None:
        assert "a.txt" not in listed
    else:
        meta = listed["a.txt"]
        assert (meta.created_by, meta.desc, meta.size_bytes) == expected
    # The next write keeps the creator of a sidecar that reads, and starts afresh otherwise.
    workspace.write("a.txt", "hello", created_by="next", desc="d")
    meta = {m.relative_path: m for m in workspace.list().files}["a.txt"]
    assert meta.created_by == ("next" if expected is None else expected[0])


def deep_hooks(levels_below_other):
    return "hooks:\n  read:\n    command: [cat]\n    other: " + nested(levels_below_other) + "\n"


@pytest.mark.parametrize(
    "extra, error",
    [
        # The top mapping, hooks and read: three levels above the skipped value.
        (deep_hooks(124), None),
        (deep_hooks(125), None),
        (deep_hooks(126), "recursion limit exceeded at line 7 column 137"),
        # A backend value kept aside: the top mapping, then the value.
        ("k: " + nested(126) + "\n", None),
        ("k: " + nested(127) + "\n", None),
        ("k: " + nested(128) + "\n", "recursion limit exceeded at line 4 column 131"),
        ("hooks:\n  read:\n    command: [cat]\n    timeout_ms: 0b101\n", None),
        ("hooks:\n  read:\n    command: [cat]\n    timeout_ms: 007\n",
         'hooks.read.timeout_ms: invalid type: string "007", expected u64 at line 7 column 17'),
    ],
)
def test_config_nesting_and_integers(make_config, extra, error):
    config = make_config(extra)
    if error is None:
        Workspace(str(config))
        return
    with pytest.raises(WorkspaceError) as info:
        Workspace(str(config))
    assert str(info.value) == f"failed to parse config {config}: {error}"

"""A replaced data file and sidecar keep the old ones' extended attributes and POSIX ACL: a write
as root of another user's files, whole and ranged, never drops a named ACL entry, widens the
owning group's rights or loses a user.* attribute."""

import os
import pathlib
import struct
import subprocess
import sys
import tempfile

import pytest

from workspace_helpers import write

USER = 65534  # named in the ACL: may read the files though others may not
OTHER = 65533  # owner of the files
ROOT = os.geteuid() == 0

ACL_XATTR = "system.posix_acl_access"
TAGS = {0x01: "user", 0x02: "user", 0x04: "group", 0x08: "group", 0x10: "mask", 0x20: "other"}
NAMED = (0x02, 0x08)
UNDEFINED_ID = 0xFFFFFFFF


def access_acl(entries):
    """The kernel's form of an access ACL: (tag, permission bits, id) in the order it keeps."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in entries)


def acl_text(raw):
    """An ACL in getfacl's short form, e.g. "user::rw-,user:65534:r--,group::r--,mask::r-x,other::---"."""
    (version,) = struct.unpack_from("<I", raw)
    assert version == 2
    shown = []
    for at in range(4, len(raw), 8):
        tag, perm, ident = struct.unpack_from("<HHI", raw, at)
        rights = "".join(letter if perm & bit else "-" for letter, bit in (("r", 4), ("w", 2), ("x", 1)))
        shown.append(f"{TAGS[tag]}:{ident if tag in NAMED else ''}:{rights}")
    return ",".join(shown)


# user::rw-, user:USER:r--, group::r--, mask::r-x, other::---
ACL = access_acl([(0x01, 6, UNDEFINED_ID), (0x02, 4, USER), (0x04, 4, UNDEFINED_ID), (0x10, 5, UNDEFINED_ID),
                  (0x20, 0, UNDEFINED_ID)])


def attributes(path):
    """Every extended attribute of `path` (the ACL in its short form), its owner and bits."""
    found = {name: os.getxattr(path, name) for name in os.listxattr(path)}
    if ACL_XATTR in found:
        found[ACL_XATTR] = acl_text(found[ACL_XATTR])
    info = os.stat(path)
    found["owner"] = f"{info.st_uid}:{info.st_gid} {info.st_mode & 0o7777:o}"
    return found


def read_as_user(*paths):
    """What USER reads at each of `paths` (in a child dropped to that user, bounded in time):
    the text, or the error."""
    script = (
        "import os, sys\n"
        "os.setgroups([]); os.setgid(int(sys.argv[1])); os.setuid(int(sys.argv[1]))\n"
        "for path in sys.argv[2:]:\n"
        "    try:\n"
        "        print(len(open(path).read()))\n"
        "    except OSError as error:\n"
        "        print(error.strerror)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(USER), *map(str, paths)], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")[:-1]


def test_a_write_keeps_the_acl_and_attributes_of_another_users_file_and_sidecar(workspace, data_dir):
    if not ROOT:
        pytest.skip("needs root to give the files another owner and to drop to another user")
    write(workspace, "doc.txt", "one\ntwo\nthree\n")
    names = ["doc.txt", "doc.txt.meta.yaml"]
    paths = [data_dir / name for name in names]
    try:
        for path in paths:
            os.chown(path, OTHER, OTHER)
            os.chmod(path, 0o640)
            os.setxattr(path, ACL_XATTR, ACL)
            os.setxattr(path, "user.x", b"kept:" + path.name.encode())
    except OSError as error:
        pytest.skip(f"no ACLs or user attributes here: {error}")
    # The mask shows as the group bits: r-x, while the owning group itself has r-- only.
    expected = {
        path.name: {ACL_XATTR: "user::rw-,user:65534:r--,group::r--,mask::r-x,other::---",
                    "user.x": b"kept:" + path.name.encode(), "owner": f"{OTHER}:{OTHER} 650"}
        for path in paths
    }
    assert {path.name: attributes(path) for path in paths} == expected
    # USER may reach the files: every directory above them may be searched.
    parent = data_dir
    while parent != pathlib.Path(tempfile.gettempdir()) and parent != parent.parent:
        os.chmod(parent, parent.stat().st_mode | 0o055)
        parent = parent.parent

    for step, write_step, text in [
        ("overwrite", lambda: write(workspace, "doc.txt", "new one\nnew two\n"), "new one\nnew two\n"),
        ("ranged", lambda: write(workspace, "doc.txt", "TWO\n", ranges="2-2"), "new one\nTWO\n"),
        ("overwrite again", lambda: write(workspace, "doc.txt", "last\n"), "last\n"),
    ]:
        write_step()
        assert (data_dir / "doc.txt").read_text() == text, step
        assert {path.name: attributes(path) for path in paths} == expected, step
        # The named entry still lets USER read both, though others may not.
        assert read_as_user(*paths) == [str(len(text)), str(paths[1].stat().st_size)], step

"""velmora: a sandboxed workspace of text files with metadata, line ranges and content hooks.

Everything lives in the native module :mod:`velmora._velmora`; this package re-exports it.
"""

from ._velmora import (
    FileMeta,
    InvalidPathError,
    InvalidRangesError,
    ListReport,
    LockConflictError,
    NotFoundError,
    PathEscapeError,
    Workspace,
    WorkspaceError,
    __version__,
    init,
)

__all__ = [
    "Workspace",
    "ListReport",
    "FileMeta",
    "init",
    "__version__",
    "WorkspaceError",
    "InvalidPathError",
    "PathEscapeError",
    "NotFoundError",
    "LockConflictError",
    "InvalidRangesError",
]

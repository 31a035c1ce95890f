"""Type-checked with mypy --strict: the stub must describe the module exactly enough for this."""

from typing import List, Optional

import velmora
from velmora import FileMeta, ListReport, NotFoundError, Workspace, WorkspaceError


def summarise(ws: Workspace, scope: Optional[str] = None) -> List[str]:
    report: ListReport = ws.list(scope)
    count: int = report.file_count
    files: List[FileMeta] = report.files
    digests: List[Optional[str]] = [meta.sha256 for meta in files]
    return [f"{count}", *(meta.relative_path for meta in files), *(d or "" for d in digests)]


def use(config: str) -> str:
    velmora.init(None, backend="file")
    ws = Workspace(config, user_id="alice", session_id=None)
    ws.write("a.txt", "x\n", created_by="me", desc="d", ranges=None, skip_hooks=False)
    text: str = ws.read("a.txt", "1-1", skip_hooks=True)
    try:
        ws.remove("a.txt")
    except NotFoundError as error:
        assert isinstance(error, WorkspaceError)
    version: str = velmora.__version__
    return text + version + ws.config_path

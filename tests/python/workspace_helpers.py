"""Small helpers shared by the Python tests."""


def write(ws, path, content="x\n", **kw):
    """Workspace.write with a default creator and description."""
    kw.setdefault("created_by", "bot")
    kw.setdefault("desc", "d")
    ws.write(path, content, **kw)


def paths(report):
    return [meta.relative_path for meta in report.files]

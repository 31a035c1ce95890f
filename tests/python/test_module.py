import inspect
import shutil
import subprocess
import sys
import textwrap

import pytest

import velmora
import velmora._velmora as native

from workspace_helpers import CHILD_IMPORTS_HELPERS

EXPECTED_ALL = [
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

EXCEPTION_DOCS = {
    "WorkspaceError": "Base class for all workspace errors.",
    "InvalidPathError": "Path is invalid (exit code 2).",
    "PathEscapeError": "Path escapes the workspace root (exit code 2).",
    "NotFoundError": "File or metadata not found (exit code 3).",
    "LockConflictError": "Concurrent lock conflict (exit code 4).",
    "InvalidRangesError": "Invalid line ranges.",
}


def test_module_attributes_in_order():
    assert native.__all__ == EXPECTED_ALL
    assert native.__version__ == "2026.6.16-a1"
    assert native.__doc__ == "The native extension module (`velmora._velmora`)."
    assert velmora.__all__ == EXPECTED_ALL
    assert all(getattr(velmora, name) is getattr(native, name) for name in EXPECTED_ALL)


@pytest.mark.parametrize("name,doc", sorted(EXCEPTION_DOCS.items()))
def test_exception_types(name, doc):
    exc = getattr(native, name)
    assert exc.__doc__ == doc
    assert exc.__module__ == "_velmora"
    assert exc.__name__ == exc.__qualname__ == name
    if name == "WorkspaceError":
        assert exc.__bases__ == (Exception,)
    else:
        assert exc.__mro__ == (exc, native.WorkspaceError, Exception, BaseException, object)


def test_classes_report_package_module():
    for cls in (native.Workspace, native.ListReport, native.FileMeta):
        assert cls.__module__ == "velmora"
    assert native.Workspace.__text_signature__ == "(config_path=None, *, user_id=None, session_id=None)"
    assert native.ListReport.__doc__ == "Result of [`Workspace.list`]."


def test_workspace_class_signature_and_doc():
    # Heap types read their signature from the head of the class doc; older interpreters
    # strip it from there differently, so both halves are checked on every version.
    assert str(inspect.signature(native.Workspace)) == "(config_path=None, *, user_id=None, session_id=None)"
    assert native.Workspace.__doc__ == (
        "A handle to a workspace backend, scoped to an optional user/session.\n\n"
        "The backend (file or mysql) is opened once from the config file and reused\n"
        "across calls. All paths are workspace-relative and cannot escape the root."
    )


@pytest.mark.parametrize("cls", ["FileMeta", "ListReport"])
def test_value_classes_cannot_be_made_or_subclassed(cls):
    with pytest.raises(TypeError):
        getattr(native, cls)()
    with pytest.raises(TypeError):
        type("Sub", (getattr(native, cls),), {})


def test_workspace_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (native.Workspace,), {})


def test_init_function_surface():
    assert native.init.__self__ is None
    assert native.init.__name__ == "init"
    assert native.init.__text_signature__ == '(target=None, *, backend="file")'
    assert native.init.__doc__ == (
        "Initialize a new workspace (writes `config.yaml`; for the file backend also\n"
        'creates `data/`). `backend` is `"file"` (default) or `"mysql"`.'
    )


def test_method_signatures():
    ws = native.Workspace
    assert ws.read.__text_signature__ == "($self, path, ranges=None, *, skip_hooks=False)"
    assert ws.write.__text_signature__ == (
        "($self, path, content, *, created_by, desc, ranges=None, skip_hooks=False)"
    )
    assert ws.list.__text_signature__ == "($self, scope=None)"
    assert ws.remove.__text_signature__ == "($self, path)"
    assert ws.remove.__doc__ == "Remove a file and its metadata."


def test_reimport_gives_same_objects():
    script = textwrap.dedent(
        """
        import sys
        import velmora._velmora as first
        del sys.modules["velmora._velmora"]
        import importlib
        second = importlib.import_module("velmora._velmora")
        assert second is not first
        assert second.Workspace is first.Workspace
        assert second.NotFoundError is first.NotFoundError
        assert second.__all__ == first.__all__ and second.__all__ is not first.__all__
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ok"


def test_exception_types_created_once_across_threads():
    script = CHILD_IMPORTS_HELPERS + textwrap.dedent(
        """
        import threading
        from workspace_helpers import run_threads
        barrier = threading.Barrier(8)
        seen = []
        def worker(n):
            barrier.wait()
            import velmora._velmora as m
            seen.append((m.NotFoundError, m.Workspace))
        run_threads(8, worker)
        assert len(seen) == 8 and len(set(seen)) == 1, seen
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ok"


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_init_entry_is_the_only_exported_function():
    # The core is linked in; its symbols must not leak into the process's namespace,
    # where they could bind to another extension's copies.
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True
    ).stdout
    ours = [line.split()[-1] for line in listing.splitlines() if line.split()[1] in ("T", "D", "B", "V")]
    assert ours == ["PyInit__velmora"]

"""The plain-Python baselines that velmora is measured against.

`PlainFileStore` takes the same steps as velmora's file store, in Python: normalise the path,
canonicalise it with os.path.realpath and check containment under the root, open the file and
hold an fcntl.flock on it, read the whole text, or write the new text to a new file renamed over
the name, hash it with hashlib.sha256 and write a YAML-like sidecar with plain string formatting
the same way (reading the old one back to keep its creation fields). The listing walks with os.walk and parses each sidecar with a few lines of Python.

`PlainMysqlStore` sends velmora's MySQL statements through PyMySQL on one connection.

Both are deliberately lean (no YAML library, no statement preparation, no pool), so they are a
demanding yardstick rather than a strawman.
"""

from __future__ import annotations

import datetime
import fcntl
import hashlib
import json
import os
import threading
from typing import Any, Dict, List, Optional, Tuple

SIDECAR_SUFFIX = ".meta.yaml"
LISTING_COLUMNS = "SELECT relative_path, created_by, description, created_at, updated_at, size_bytes, sha256"
LINE_JOIN = "\n" + " " * 21


class PlainNotFound(Exception):
    pass


class PlainPathEscape(Exception):
    pass


def normalize(path: str) -> str:
    kept: List[str] = []
    for segment in path.split("/"):
        if segment in ("", "."):
            continue
        if segment == "..":
            if kept:
                kept.pop()
            continue
        kept.append(segment)
    return "/".join(kept)


def parse_ranges(spec: str) -> List[Tuple[int, int]]:
    ranges = []
    for piece in spec.split(","):
        piece = piece.strip()
        if not piece:
            continue
        start, _, end = piece.partition("-")
        first = int(start)
        last = int(end) if end else first
        if first < 1 or last < first:
            raise ValueError(f"bad range {piece!r}")
        ranges.append((first, last))
    if not ranges:
        raise ValueError("no valid ranges specified")
    return sorted(ranges, key=lambda item: item[0])


def split_lines(text: str) -> List[str]:
    """Lines cut after each line feed, each keeping it; a last piece without one counts if not empty."""
    pieces = text.split("\n")
    lines = [piece + "\n" for piece in pieces[:-1]]
    if pieces[-1]:
        lines.append(pieces[-1])
    return lines


def extract_ranges(text: str, ranges: List[Tuple[int, int]]) -> str:
    lines = split_lines(text)
    return "".join(
        line for number, line in enumerate(lines, 1) if any(start <= number <= end for start, end in ranges)
    )


def splice_range(old: str, line_range: Tuple[int, int], replacement: str) -> str:
    start, end = line_range
    lines = split_lines(old)
    before = lines[: min(len(lines), start - 1)]
    after = lines[end:] if end < len(lines) else []
    return "".join(before) + replacement + "".join(after)


def _quoted(text: str) -> str:
    # A JSON string is a valid YAML double-quoted scalar for the texts used here.
    return json.dumps(text, ensure_ascii=False)


def _timestamp(moment: datetime.datetime) -> str:
    text = moment.isoformat(timespec="microseconds")
    return text[:-6] + "Z" if text.endswith("+00:00") else text


class PlainRecord:
    __slots__ = ("relative_path", "created_by", "desc", "created_at", "updated_at", "size_bytes", "sha256")

    def __init__(self, fields: Dict[str, str]) -> None:
        self.relative_path = fields["relative_path"]
        self.created_by = fields["created_by"]
        self.desc = fields["desc"]
        self.created_at = fields["created_at"]
        self.updated_at = fields["updated_at"]
        self.size_bytes = int(fields["size_bytes"])
        self.sha256 = fields.get("sha256")


def format_sidecar(relative_path: str, created_by: str, desc: str, created_at: str, updated_at: str,
                   size_bytes: int, sha256: str) -> str:
    return (
        f"relative_path: {_quoted(relative_path)}\n"
        f"created_by: {_quoted(created_by)}\n"
        f"desc: {_quoted(desc)}\n"
        f"created_at: {created_at}\n"
        f"updated_at: {updated_at}\n"
        f"size_bytes: {size_bytes}\n"
        f'sha256: "{sha256}"\n'
    )


def parse_sidecar(text: str) -> Optional[PlainRecord]:
    """The record of a one-line-per-key sidecar (velmora's or ours); None when a key is missing."""
    fields: Dict[str, str] = {}
    for line in text.splitlines():
        key, separator, value = line.partition(": ")
        if not separator:
            continue
        if value.startswith('"'):
            try:
                value = json.loads(value)
            except ValueError:
                return None
        elif value.startswith("'"):
            value = value[1:-1].replace("''", "'")
        fields[key] = value
    try:
        return PlainRecord(fields)
    except (KeyError, ValueError):
        return None


def replace_file(path: str, data: bytes, mode: Optional[int] = None) -> None:
    """A new file beside `path`, written whole and renamed over it, as velmora does: the old text
    survives any failure. `mode` keeps an existing file's permission bits."""
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, f".plain-{os.getpid()}-{threading.get_ident()}-{name}.tmp")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        try:
            written = 0
            with memoryview(data) as view:
                while written < len(data):
                    written += os.write(descriptor, view[written:])
            if mode is not None:
                os.fchmod(descriptor, mode)
        finally:
            os.close(descriptor)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def read_all(descriptor: int) -> bytes:
    with open(descriptor, "rb", closefd=False) as stream:
        return stream.read()


class PlainFileStore:
    """velmora's file store, step for step, in plain Python."""

    def __init__(self, root: str, suffix: str = SIDECAR_SUFFIX) -> None:
        self.root = root
        self.suffix = suffix

    def _resolve(self, path: str) -> Tuple[str, str]:
        relative = normalize(path)
        root = os.path.realpath(self.root)
        joined = os.path.realpath(os.path.join(root, relative))
        if joined != root and not joined.startswith(root + os.sep):
            raise PlainPathEscape(joined)
        return relative, joined

    def _existing_file(self, path: str) -> Tuple[str, str]:
        relative, joined = self._resolve(path)
        if relative.endswith(self.suffix) or not os.path.isfile(joined):
            raise PlainNotFound(relative)
        return relative, joined

    def read(self, path: str, ranges: Optional[str] = None) -> str:
        wanted = parse_ranges(ranges) if ranges is not None else None
        _, joined = self._existing_file(path)
        descriptor = os.open(joined, os.O_RDWR | os.O_CLOEXEC)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_SH)
            text = read_all(descriptor).decode("utf-8")
        finally:
            os.close(descriptor)
        return extract_ranges(text, wanted) if wanted is not None else text

    def write(self, path: str, content: str, *, created_by: str, desc: str, ranges: Optional[str] = None) -> None:
        line_range = parse_ranges(ranges)[0] if ranges is not None else None
        relative, joined = self._resolve(path)
        if relative.endswith(self.suffix):
            raise PlainNotFound(relative)
        descriptor = None
        try:
            # An existing file is locked; a new one is locked by nobody before it gets its name.
            try:
                descriptor = os.open(joined, os.O_RDWR | os.O_CLOEXEC)
            except FileNotFoundError:
                os.makedirs(os.path.dirname(joined), exist_ok=True)
            mode = None
            text = content
            if descriptor is not None:
                fcntl.flock(descriptor, fcntl.LOCK_EX)
                mode = os.fstat(descriptor).st_mode & 0o7777
                if line_range is not None:
                    text = splice_range(read_all(descriptor).decode("utf-8"), line_range, content)
            elif line_range is not None:
                text = splice_range("", line_range, content)
            data = text.encode("utf-8")
            _, sidecar = self._resolve(relative + self.suffix)
            now = _timestamp(datetime.datetime.now().astimezone())
            created_by_kept, created_at = created_by, now
            if os.path.exists(sidecar):
                try:
                    with open(sidecar, encoding="utf-8") as stream:
                        old = parse_sidecar(stream.read())
                except (OSError, ValueError):
                    old = None
                if old is not None:
                    created_by_kept, created_at = old.created_by, old.created_at
            digest = hashlib.sha256(data).hexdigest()
            record = format_sidecar(relative, created_by_kept, desc, created_at, now, len(data), digest)
            replace_file(joined, data, mode)
            replace_file(sidecar, record.encode("utf-8"))
        finally:
            if descriptor is not None:
                os.close(descriptor)

    def remove(self, path: str) -> None:
        relative, joined = self._existing_file(path)
        descriptor = os.open(joined, os.O_RDWR | os.O_CLOEXEC)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            os.unlink(joined)
            _, sidecar = self._resolve(relative + self.suffix)
            if os.path.exists(sidecar):
                try:
                    os.unlink(sidecar)
                except OSError:
                    pass
        finally:
            os.close(descriptor)

    def list(self, scope: Optional[str] = None) -> Tuple[List[PlainRecord], int]:
        prefix = None
        if scope is not None and normalize(scope):
            relative, start = self._resolve(scope)
            if not os.path.isdir(start):
                raise PlainNotFound(relative)
            prefix = relative + "/"
        else:
            start = self.root
        records: List[PlainRecord] = []
        total = 0
        for directory, _, names in os.walk(start):
            for name in names:
                if not name.endswith(self.suffix):
                    continue
                try:
                    with open(os.path.join(directory, name), encoding="utf-8") as stream:
                        record = parse_sidecar(stream.read())
                except (OSError, ValueError):
                    continue
                if record is None:
                    continue
                if prefix is not None and not (
                    record.relative_path == prefix[:-1] or record.relative_path.startswith(prefix)
                ):
                    continue
                records.append(record)
                total += record.size_bytes
        records.sort(key=lambda record: record.relative_path)
        return records, total


class BareFiles:
    """The floor: open(...).write() and .read() with no locking, checks or metadata."""

    def __init__(self, root: str) -> None:
        self.root = root

    def write(self, path: str, content: str) -> None:
        full = os.path.join(self.root, path)
        try:
            stream = open(full, "w", encoding="utf-8")
        except FileNotFoundError:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            stream = open(full, "w", encoding="utf-8")
        with stream:
            stream.write(content)

    def replace(self, path: str, content: str) -> None:
        """A new file written and renamed over the name, with no lock, checks or metadata."""
        replace_file(os.path.join(self.root, path), content.encode("utf-8"))

    def read(self, path: str) -> str:
        with open(os.path.join(self.root, path), encoding="utf-8") as stream:
            return stream.read()


class NaiveFiles:
    """What a user writes without velmora: a temporary file and os.replace for the text, a JSON
    sidecar written the same way, open().read() for a read and two os.remove calls for a remove. No
    lock and no checks; os.replace gives it what a rename over a name promises after a power loss."""

    def __init__(self, root: str) -> None:
        self.root = root

    def write(self, path: str, content: str, *, created_by: str, desc: str) -> None:
        full = os.path.join(self.root, path)
        data = content.encode("utf-8")
        record = {
            "relative_path": path,
            "created_by": created_by,
            "desc": desc,
            "updated_at": _rfc3339_utc(_utc_now()),
            "size_bytes": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
        }
        try:
            replace_file(full, data)
        except FileNotFoundError:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            replace_file(full, data)
        replace_file(full + ".json", json.dumps(record).encode("utf-8"))

    def read(self, path: str) -> str:
        with open(os.path.join(self.root, path), encoding="utf-8") as stream:
            return stream.read()

    def remove(self, path: str) -> None:
        full = os.path.join(self.root, path)
        os.remove(full)
        os.remove(full + ".json")


def _utc_now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def _rfc3339_utc(moment: datetime.datetime) -> str:
    return moment.isoformat(timespec="microseconds") + "Z"


class PlainMysqlStore:
    """velmora's MySQL statements, sent through PyMySQL on one connection."""

    READ = "SELECT content FROM workspace_files WHERE relative_path = ?"
    LOCKING_READ = "SELECT content, created_by, created_at FROM workspace_files WHERE relative_path = ? FOR UPDATE"
    UPDATE = LINE_JOIN.join([
        "UPDATE workspace_files",
        "SET content = ?, description = ?, updated_at = ?, size_bytes = ?, sha256 = ?",
        "WHERE relative_path = ?",
    ])
    INSERT = LINE_JOIN.join([
        "INSERT INTO workspace_files",
        "(relative_path, content, created_by, description, created_at, updated_at, size_bytes, sha256)",
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    ])
    LIST_ALL = LINE_JOIN.join([LISTING_COLUMNS, "FROM workspace_files", "ORDER BY relative_path"])
    LIST_SCOPE = LINE_JOIN.join([
        LISTING_COLUMNS,
        "FROM workspace_files",
        "WHERE relative_path = ? OR relative_path LIKE ?",
        "ORDER BY relative_path",
    ])
    DELETE = "DELETE FROM workspace_files WHERE relative_path = ?"

    def __init__(self, host: str, port: int, user: str, password: str, database: str) -> None:
        import pymysql

        self.connection = pymysql.connect(
            host=host, port=port, user=user, password=password, database=database, charset="utf8mb4",
            init_command="SET time_zone = '+00:00', sql_mode = CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION')",
            autocommit=True,
        )
        # PyMySQL interpolates client-side with the format paramstyle; the statements stay the same.
        self.statements = {
            name: getattr(self, name).replace("?", "%s")
            for name in ("READ", "LOCKING_READ", "UPDATE", "INSERT", "LIST_ALL", "LIST_SCOPE", "DELETE")
        }

    def close(self) -> None:
        self.connection.close()

    def read(self, path: str) -> str:
        key = normalize(path)
        with self.connection.cursor() as cursor:
            cursor.execute(self.statements["READ"], (key,))
            row = cursor.fetchone()
        if row is None:
            raise PlainNotFound(key)
        return row[0]

    def write(self, path: str, content: str, *, created_by: str, desc: str) -> None:
        key = normalize(path)
        connection = self.connection
        connection.begin()
        try:
            with connection.cursor() as cursor:
                cursor.execute(self.statements["LOCKING_READ"], (key,))
                row = cursor.fetchone()
                data = content.encode("utf-8")
                digest = hashlib.sha256(data).hexdigest()
                if row is not None:
                    cursor.execute(self.statements["UPDATE"], (content, desc, _utc_now(), len(data), digest, key))
                else:
                    created_at = _utc_now()
                    cursor.execute(
                        self.statements["INSERT"],
                        (key, content, created_by, desc, created_at, _utc_now(), len(data), digest),
                    )
            connection.commit()
        except BaseException:
            connection.rollback()
            raise

    def remove(self, path: str) -> None:
        key = normalize(path)
        connection = self.connection
        connection.begin()
        try:
            with connection.cursor() as cursor:
                removed = cursor.execute(self.statements["DELETE"], (key,))
        except BaseException:
            connection.rollback()
            raise
        if removed == 0:
            connection.rollback()
            raise PlainNotFound(key)
        connection.commit()

    def list(self, scope: Optional[str] = None) -> Tuple[List[Dict[str, Any]], int]:
        prefix = normalize(scope) if scope is not None else ""
        with self.connection.cursor() as cursor:
            if prefix:
                pattern = (prefix + "/").replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
                cursor.execute(self.statements["LIST_SCOPE"], (prefix, pattern))
            else:
                cursor.execute(self.statements["LIST_ALL"])
            rows = cursor.fetchall()
        records = [
            {
                "relative_path": path, "created_by": created_by, "desc": description,
                "created_at": _rfc3339_utc(created_at), "updated_at": _rfc3339_utc(updated_at),
                "size_bytes": size_bytes, "sha256": sha256,
            }
            for path, created_by, description, created_at, updated_at, size_bytes, sha256 in rows
        ]
        return records, sum(record["size_bytes"] for record in records)

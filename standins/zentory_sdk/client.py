"""Stand-in for the platform client: the platform kept in a local folder.

Every record lives as "record.json" in the folder named by its path below the
root ("adapters/7/revisions/2/record.json"); files uploaded into a resource lie
below its "files" folder under their decoded relative paths (percent-escapes
give the name's bytes, read with the file system's encoding, so that names
that are not UTF-8 arrive unchanged). Tests and the demo
read back exactly what was sent.

Paths not served by the generic record storage are added with `route`: the
handler receives the client, the regular-expression match and the call's
arguments, and its answer is the call's answer.
"""

import json
import os
import re
import shutil
import tempfile
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Callable, List, Optional, Tuple
from urllib.parse import unquote_to_bytes

from pydantic import BaseModel

from zentory_sdk.exceptions.api import ApiException, NotFoundException

RECORD = "record.json"


def _decoded(segment: str) -> str:
    """A percent-encoded path segment as a local file name."""
    return os.fsdecode(unquote_to_bytes(segment))


def _dump(body: Any) -> Any:
    if isinstance(body, BaseModel):
        return body.model_dump(mode="json")
    return json.loads(json.dumps(body))


class FolderPlatformClient:
    def __init__(self, root, tenant_id: str = "tenant-1", project_id: str = "project-1"):
        self.root = Path(root)
        self._tenant = SimpleNamespace(id=tenant_id)
        self._project = SimpleNamespace(id=project_id)
        # (method, path) of every call, in order
        self.calls: List[Tuple[str, str]] = []
        self._routes: List[Tuple[str, "re.Pattern[str]", Callable[..., Any]]] = []
        add_deployment_routes(self)

    # -- extension seam -----------------------------------------------------
    def route(self, method: str, pattern: str, handler: Callable[..., Any]) -> None:
        """Serve `method` calls whose whole path matches `pattern` with `handler`."""
        self._routes.append((method, re.compile(pattern), handler))

    def _routed(self, method: str, path: str, **kwargs):
        for m, pattern, handler in self._routes:
            match = pattern.fullmatch(path) if m == method else None
            if match:
                return True, handler(self, match, **kwargs)
        return False, None

    # -- storage helpers (not platform calls) -------------------------------
    def folder(self, path: str) -> Path:
        """Local folder of a platform path; each segment is percent-decoded."""
        parts = []
        for raw in str(path).split("/"):
            seg = _decoded(raw)
            if seg in ("", ".", "..") or "/" in seg or "\0" in seg:
                raise ApiException(f"invalid path: {path!r}", status=400)
            parts.append(seg)
        return self.root.joinpath(*parts)

    def read(self, path: str) -> Any:
        """The stored record of `path` as JSON data; NotFoundException when absent."""
        f = self.folder(path) / RECORD
        try:
            return json.loads(f.read_text(encoding="utf-8"))
        except FileNotFoundError:
            raise NotFoundException(f"not found: {path}") from None

    def write(self, path: str, body: Any) -> Any:
        """Store `body` as the record of `path` (written whole, then renamed into place)."""
        data = _dump(body)
        folder = self.folder(path)
        folder.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".record-")
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            json.dump(data, fh, indent=2)
        os.replace(tmp, folder / RECORD)
        return data

    def children(self, path: str) -> List[str]:
        """Names of the records stored directly below `path`, in id order."""
        folder = self.folder(path)
        if not folder.is_dir():
            return []
        names = [p.name for p in folder.iterdir() if (p / RECORD).is_file()]
        return sorted(names, key=lambda n: (0, int(n), "") if n.isdigit() else (1, 0, n))

    @staticmethod
    def _answer(data: Any, response_class):
        if response_class is None:
            return data
        return response_class.model_validate(data)

    # -- platform calls -----------------------------------------------------
    def get(self, path: str, response_class=None, scope: Optional[str] = None):
        self.calls.append(("get", path))
        hit, answer = self._routed("get", path, response_class=response_class, scope=scope)
        if hit:
            return answer
        return self._answer(self.read(path), response_class)

    def post(self, path: str, body: Any, response_class=None):
        """Create a record in the collection `path`; its id is the next whole number."""
        self.calls.append(("post", path))
        hit, answer = self._routed("post", path, body=body, response_class=response_class)
        if hit:
            return answer
        ids = [int(n) for n in self.children(path) if n.isdigit()]
        new_id = max(ids, default=0) + 1
        data = _dump(body)
        if isinstance(data, dict):
            data["id"] = new_id
        stored = self.write(f"{path}/{new_id}", data)
        return self._answer(stored, response_class)

    def put(self, path: str, body: Any, response_class=None):
        """Replace the record of an existing resource."""
        self.calls.append(("put", path))
        hit, answer = self._routed("put", path, body=body, response_class=response_class)
        if hit:
            return answer
        self.read(path)  # missing resource: NotFoundException
        return self._answer(self.write(path, body), response_class)

    def upload_file(self, path: str, local_path, progress=None):
        """Store a local file at "<resource>/files/<relative path>"."""
        self.calls.append(("upload_file", path))
        hit, answer = self._routed("upload_file", path, local_path=local_path, progress=progress)
        if hit:
            return answer
        resource, sep, rel = str(path).partition("/files/")
        if not sep or not rel:
            raise ApiException(f"not a file path: {path!r}", status=400)
        self.read(resource)
        target = self.folder(resource) / "files" / self.folder(rel).relative_to(self.root)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(local_path, target)
        return {"path": _decoded(rel), "size": target.stat().st_size}


# -- deployment paths -------------------------------------------------------
# Deployments are stored as "deployments/<id>" with the tenant and project of
# the client that created them; a serving instance's latest combined update as
# "deployments/<id>/instance/<instance id>".


def _deployments_of(client: FolderPlatformClient, tenant: str, project: str):
    for name in client.children("deployments"):
        record = client.read(f"deployments/{name}")
        if record.get("tenant_id") == tenant and record.get("project_id") == project:
            yield record


def _find_deployment(client, match, response_class=None, scope=None):
    """A deployment by name (scope "names") or by id within a tenant's project."""
    tenant, project, key = match.group(1), match.group(2), match.group(3)
    field = "name" if scope == "names" else "id"
    for record in _deployments_of(client, tenant, project):
        if str(record.get(field)) == key:
            return client._answer(record, response_class)
    raise NotFoundException(f"no deployment {key!r} in project {project}")


def _create_deployment(client, match, body=None, response_class=None):
    data = _dump(body)
    ids = [int(n) for n in client.children("deployments") if n.isdigit()]
    data.update(id=max(ids, default=0) + 1, tenant_id=str(client._tenant.id),
                project_id=str(client._project.id))
    return client._answer(client.write(f"deployments/{data['id']}", data), response_class)


def _store_instance_update(client, match, body=None, response_class=None):
    client.read(f"deployments/{match.group(1)}")  # missing deployment: NotFoundException
    return client._answer(client.write(match.group(0), body), response_class)


def add_deployment_routes(client: FolderPlatformClient) -> None:
    client.route("get", r"tenants/([^/]+)/projects/([^/]+)/deployments/(.+)", _find_deployment)
    client.route("post", r"deployments", _create_deployment)
    client.route("put", r"deployments/(\d+)/instance/([^/]+)", _store_instance_update)

"""Which files of the checkpoint folder a revision receives, and under which platform paths."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from urllib.parse import unquote_to_bytes

from support import child_env
from support.upload import ADAPTER_ID, RecordingDisplay, StatsStub, make_callback, revisions
from zentory_sdk.fast.train.callbacks import upload


def files(root, *names):
    for n in names:
        p = root / n
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(n)


def plain_names(root, outside):
    files(root, "a b.txt", "x#y?.bin", "100%.txt", "ü.txt", "sub/deep/w.json", "a-b_c~d.txt")
    return {"a%20b.txt": "a b.txt", "x%23y%3F.bin": "x#y?.bin", "100%25.txt": "100%.txt",
            "%C3%BC.txt": "ü.txt", "sub/deep/w.json": "sub/deep/w.json", "a-b_c~d.txt": "a-b_c~d.txt"}


def undecodable_names(root, outside):
    # bytes that are no UTF-8: each name must reach the platform as its own file
    for raw in (b"\xff.bin", b"\xfe.bin"):
        with open(os.path.join(os.fsencode(root), raw), "wb") as f:
            f.write(raw)
    return {"%FF.bin": os.fsdecode(b"\xff.bin"), "%FE.bin": os.fsdecode(b"\xfe.bin")}


def hidden_names(root, outside):
    files(root, ".env", ".git/config", "sub/.cache/x", "sub/.y", "sub/kept.txt", "kept.txt")
    return {"kept.txt": "kept.txt", "sub/kept.txt": "sub/kept.txt"}


def links(root, outside):
    files(root, "real/data.txt")
    files(outside, "secret.txt", "dir/inner.txt")
    os.symlink(root / "real" / "data.txt", root / "alias.txt")
    os.symlink(outside / "secret.txt", root / "leak.txt")
    os.symlink(outside / "dir", root / "leakdir")
    os.symlink(root / "missing", root / "dangling")
    return {"alias.txt": "real/data.txt", "real/data.txt": "real/data.txt"}


def link_loop(root, outside):
    files(root, "sub/f.txt")
    os.symlink("..", root / "sub" / "up")
    os.symlink(".", root / "self")
    return {"sub/f.txt": "sub/f.txt"}


def sibling_link(root, outside):
    # "latest" names the same folder as "checkpoint-500": both names are sent,
    # whichever the listing yields first; "up" leads back onto the path walked
    files(root, "checkpoint-500/model.bin", "checkpoint-500/sub/x.json")
    os.symlink("checkpoint-500", root / "latest")
    os.symlink("..", root / "checkpoint-500" / "sub" / "up")
    same = ["model.bin", "sub/x.json"]
    return {f"{top}/{n}": f"checkpoint-500/{n}" for top in ("checkpoint-500", "latest") for n in same}


def empty(root, outside):
    return {}


@pytest.mark.parametrize("folder", ["./checkpoint", "ck[1]*?", ".cache/checkpoint/"])
@pytest.mark.parametrize("layout", [plain_names, undecodable_names, hidden_names, links, link_loop,
                                    sibling_link, empty])
def test_upload_list_and_paths(tmp_path, platform, monkeypatch, folder, layout):
    root = tmp_path / "work" / folder
    root.mkdir(parents=True)
    expected = layout(root, tmp_path / "outside")
    display = RecordingDisplay()
    monkeypatch.chdir(tmp_path / "work")
    cb = make_callback(upload, platform, StatsStub(display), folder)  # relative, as given

    cb._upload_to_zentory()

    (rev,) = revisions(platform)
    prefix = f"adapters/{ADAPTER_ID}/revisions/1/files/"
    sent = [p[len(prefix):] for m, p in platform.calls if m == "upload_file"]
    assert sorted(sent) == sorted(expected)
    assert rev.files == {os.fsdecode(unquote_to_bytes(enc)): (root / src).read_bytes()
                         for enc, src in expected.items()}
    assert display.calls[0] == ("add_task", "[green]Uploading", len(expected))
    assert [c for c in display.calls if c[0] == "update"] == [("update", "0", 1)] * len(expected)
    assert display.tasks == {}
    assert rev.record["state"] == "ready"
    assert platform.calls[0] == ("post", f"adapters/{ADAPTER_ID}/revisions")
    assert platform.calls[-2:] == [("put", f"adapters/{ADAPTER_ID}/revisions/1"),
                                   ("put", f"adapters/{ADAPTER_ID}")]


def test_folder_walk_order_is_depth_first_in_listing_order(tmp_path, platform):
    root = tmp_path / "ck"
    files(root, "b/1", "b/c/2", "a", "d/3", "b/c/e/4")

    def listed(folder, rel=""):
        # each folder in the order the file system lists it, a subfolder's files right after it
        for e in os.scandir(folder):
            yield from listed(e.path, rel + e.name + "/") if e.is_dir() else [rel + e.name]

    cb = make_callback(upload, platform, StatsStub(), root)
    cb._upload_to_zentory(final_upload=True)
    sent = [p.split("/files/", 1)[1] for m, p in platform.calls if m == "upload_file"]
    assert sent == list(listed(root))


WALK_CHILD = textwrap.dedent("""
    import json, os, resource, sys
    from pathlib import Path
    from support.upload import RecordingDisplay, StatsStub, make_callback, revisions
    from zentory_sdk.client import FolderPlatformClient
    from zentory_sdk.dto.adapter import AdapterMeta
    from zentory_sdk.fast.train.callbacks import upload

    tmp, mode = Path(sys.argv[1]), sys.argv[2]
    client = FolderPlatformClient(tmp / "platform")
    client.write("adapters/7", AdapterMeta(id=7))
    root = tmp / "ck"
    deep = root.joinpath(*["d"] * 60)
    deep.mkdir(parents=True)
    (deep / "w.bin").write_bytes(b"deep")
    (root / "top.bin").write_bytes(b"top")
    held = []

    class AfterCreate:
        # the platform, with something happening to the folder right after
        # the revision is created, before the walk
        def __getattr__(self, name):
            return getattr(client, name)

        def post(self, *a, **kw):
            answer = client.post(*a, **kw)
            if mode == "removed":
                root.rename(tmp / "gone")
            elif mode == "exhausted":
                try:
                    while True:
                        held.append(os.open(os.devnull, os.O_RDONLY))
                except OSError:
                    pass
            return answer

    # a few free descriptors only, far fewer than the tree is deep
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(int(n) for n in os.listdir("/proc/self/fd")) + 12, hard))
    display = RecordingDisplay()
    cb = make_callback(upload, AfterCreate(), StatsStub(display), root)
    out = {"raised": None}
    try:
        cb._upload_to_zentory()
    except OSError as e:
        out = {"raised": type(e).__name__, "errno": e.errno, "filename": e.filename}
    finally:
        for fd in held:
            os.close(fd)
    (rev,) = revisions(client)
    out.update(files=sorted(rev.files), ready=rev.record.get("state") == "ready", display=display.calls,
               adapter=client.read("adapters/7"))
    print(json.dumps(out))
""")


@pytest.mark.parametrize("mode, raised, errno", [
    ("complete", None, None),
    ("removed", "FileNotFoundError", 2),
    ("exhausted", "OSError", 24),  # EMFILE
])
def test_walk_errors_fail_the_upload_and_depth_costs_no_descriptors(tmp_path, mode, raised, errno):
    out = subprocess.run([sys.executable, "-c", WALK_CHILD, str(tmp_path), mode],
                         capture_output=True, text=True, timeout=120, env=child_env())
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["raised"] == raised
    if raised is None:
        assert result["files"] == ["d/" * 60 + "w.bin", "top.bin"] and result["ready"]
        assert result["adapter"]["state"] == "ready"
        return
    # the walk comes before the task: an empty revision that never gets ready
    assert result["errno"] == errno and result["filename"] == str(tmp_path / "ck")
    assert result["files"] == [] and not result["ready"] and result["display"] == []
    assert "last_revision" not in result["adapter"] or result["adapter"]["last_revision"] is None

"""Which files of the checkpoint folder a revision receives, and under which platform paths."""

import os
import sys
from pathlib import Path

import pytest
from urllib.parse import unquote

sys.path.insert(0, str(Path(__file__).parent))
from upload_support import ADAPTER_ID, RecordingDisplay, StatsStub, make_callback, platform, revisions  # noqa: E402

from zentory_sdk.fast.train.callbacks import upload


def files(root, *names):
    for n in names:
        p = root / n
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(n)


def plain_names(root, outside):
    files(root, "a b.txt", "x#y?.bin", "100%.txt", "ü.txt", "sub/deep/w.json")
    return {"a%20b.txt": "a b.txt", "x%23y%3F.bin": "x#y?.bin", "100%25.txt": "100%.txt",
            "%C3%BC.txt": "ü.txt", "sub/deep/w.json": "sub/deep/w.json"}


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


def empty(root, outside):
    return {}


@pytest.mark.parametrize("folder", ["./checkpoint", "ck[1]*?", ".cache/checkpoint/"])
@pytest.mark.parametrize("layout", [plain_names, hidden_names, links, link_loop, empty])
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
    assert rev.files == {unquote(enc): (root / src).read_bytes() for enc, src in expected.items()}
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

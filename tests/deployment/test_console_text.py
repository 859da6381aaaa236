"""Outside text in the console lines of the interceptor and the collector shows
as written: rich's emoji codes (":x:") in a model name, a path or an error
text are not replaced, and a line without such a code is printed as the same
markup text as ever."""

import io
from types import SimpleNamespace

import numpy as np
import pytest
from rich.console import Console

from support.collector import EndAfterPuts, fill, reference
from zentory_sdk.dto.model import Role2Int
from zentory_sdk.fast.deployment.metrics.parser import VllmStats

pytestmark = pytest.mark.usefixtures("no_thread_left")


def shown(printed):
    """Each printed argument as a console shows it."""
    con = Console(file=io.StringIO(), width=10_000, color_system=None, soft_wrap=True)
    for arg in printed:
        con.print(arg)
    return con.file.getvalue().splitlines()


@pytest.fixture
def printed(monkeypatch, interceptor):
    """The interceptor's print arguments, as they are handed over."""
    args = []
    monkeypatch.setattr(interceptor, "print", args.append)
    yield args
    interceptor._flush_console(10)


@pytest.mark.parametrize("name, emoji", [(":x:", True), ("a:b:c", True), ("org/model:v2:final", False)])
def test_interceptor_model_names(handler, printed, interceptor, name, emoji):
    handler.add_embedding(name, "text", [1.0])
    assert interceptor._flush_console(10)
    assert shown(printed) == [f"Model: {name} | Text: 1 embeddings | Image: 0 embeddings"]
    # a line that shows the same either way stays the markup text it always was
    assert (type(printed[0]) is str) is not emoji
    if not emoji:
        assert printed == [f"[green]Model: {name} | Text: 1 embeddings | Image: 0 embeddings[/green]"]


def test_interceptor_error_lines_with_a_name_and_a_path(handler, console, tmp_path):
    recipe = tmp_path / ":warning:" / "recipe"
    handler.init_models({":x:": str(recipe)})
    errors = [line for line in console() if line.startswith("Error")]
    assert errors == [f"Error loading config for :x:: [Errno 2] No such file or directory: "
                      f"'{recipe}/data/distribution/test_config.json'"]


def test_collector_skip_line_with_a_model_name(collector, collector_handler, capsys):
    fill(collector_handler, ":x:", "text", np.ones((3, 4)))
    collector_handler.train_test_embeddings = {
        ":x:": {"text": reference(np.ones((20, 4)), [Role2Int.USER.value] * 20)}}
    capsys.readouterr()
    assert collector.compute_shift_detection() == {}
    assert capsys.readouterr().out.strip() == "Skipping text shift detection for :x:: only 3/16 samples"


def test_collector_error_line_with_an_error_text(monkeypatch, collector, server, collector_handler, capsys):
    failures = iter([ValueError("bad :100: metrics :x:")])

    def parse(text):   # the first cycle fails with the error, the next one ends the loop
        error = next(failures, None)
        if error is not None:
            raise error
        return VllmStats()

    monkeypatch.setattr(collector, "parse_vllm_stats", parse)
    with pytest.raises(SystemExit):
        collector.collect_metrics_loop(0.0, EndAfterPuts(server), SimpleNamespace(id=1), None, server.port)
    assert capsys.readouterr().out.splitlines()[0] == "Error in metrics collection loop: bad :100: metrics :x:"

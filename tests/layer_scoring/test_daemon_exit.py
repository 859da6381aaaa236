"""A daemon thread scoring layers when the main thread returns: its statistic
updates give the GIL up on large outputs, and the interpreter still ends
without aborting. Several child processes at once, each returning at another
moment."""

import pytest

from support.daemon_exit import failed_exits, loop_at_exit

RUNS = 4

_NET = """
    import torch
    from types import SimpleNamespace
    from torch import nn
    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = nn.Linear(512, 512)
        def forward(self, x):
            return SimpleNamespace(loss=self.lin(x).sum())
    net = Net()
    batches = [{"x": torch.randn(1024, 512)}] * 4
"""

SCORERS = {
    "output sensitivity": """
        from zentory_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
        def work():
            LayerOutputSensitivity(net, ["lin"]).process_data(batches, 4)
    """,
    "rank estimator": """
        from zentory_sdk.fast.train.rank.rankscope import EmpiricalRankEstimator4Bit
        def work():
            EmpiricalRankEstimator4Bit(net, ["lin"]).process_data(batches, 4)
    """,
}


@pytest.mark.filterwarnings("ignore:Full backward hook:UserWarning")
@pytest.mark.parametrize("scorer", SCORERS, ids=list(SCORERS))
def test_interpreter_ends_cleanly_with_a_daemon_thread_scoring(scorer):
    delays = [[0.03 + 0.041 * k] for k in range(RUNS)]
    failures = failed_exits(loop_at_exit(_NET, SCORERS[scorer]), delays)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"

"""The interceptor's worker inside an encoder's PyTorch computation at
interpreter exit, also when an exit function sent the request that started
it: the process ends without an abort."""

import pytest

from support.daemon_exit import failed_exits

RUNS = 3

# argv: seconds of encoding; "at exit" when an exit function registered after
# the import sends the request
_CHILD = """
import atexit, sys, threading, time
import torch
from zentory_sdk.fast.deployment.ood.interceptor import zentory_shift_detection_handler as h
from vllm.entrypoints.openai.chat_completion.protocol import ChatCompletionRequest

started = threading.Event()

class SlowEncoder:
    # matrix products, each of which gives the GIL up
    def encode(self, text):
        started.set()
        torch.set_num_threads(1)
        a = torch.rand(1000, 1000)
        deadline = time.monotonic() + float(sys.argv[1])
        while time.monotonic() < deadline:
            a = torch.mm(a, a).clamp_(0.0, 1.0)
        return [0.0] * 4

h.embedding_models = {"slow": SlowEncoder()}
h.vllm_to_embedding_model_map = {"m": {"text": "slow"}}
h.text_prefixes = {"m": ""}

def request():
    h.handle_chat_completion_request(
        ChatCompletionRequest(model="m", messages=[{"role": "user", "content": "hello"}]))
    assert started.wait(30)

if sys.argv[2] == "at exit":
    atexit.register(request)
else:
    request()
print("returning", flush=True)
"""


@pytest.mark.parametrize("seconds, when", [(30, "now"), (1, "at exit")],
                         ids=["encoder outlasts the exit wait", "first request at exit"])
def test_process_ends_without_abort(seconds, when):
    failures = failed_exits(_CHILD, [[seconds, when]] * RUNS)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"

"""The interceptor's worker still inside an encoder's PyTorch computation when
the interpreter's exit wait for it runs out: the process ends without an
abort."""

from support.daemon_exit import failed_exits

RUNS = 3

_CHILD = """
import threading, time
import torch
from zentory_sdk.fast.deployment.ood.interceptor import zentory_shift_detection_handler as h
from vllm.entrypoints.openai.chat_completion.protocol import ChatCompletionRequest

started = threading.Event()

class SlowEncoder:
    # about 30 s of matrix products, each of which gives the GIL up
    def encode(self, text):
        started.set()
        torch.set_num_threads(1)
        a = torch.rand(1000, 1000)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            a = torch.mm(a, a).clamp_(0.0, 1.0)
        return [0.0] * 4

h.embedding_models = {"slow": SlowEncoder()}
h.vllm_to_embedding_model_map = {"m": {"text": "slow"}}
h.text_prefixes = {"m": ""}
h.handle_chat_completion_request(
    ChatCompletionRequest(model="m", messages=[{"role": "user", "content": "hello"}]))
assert started.wait(30)
print("returning", flush=True)
"""


def test_process_ends_without_abort_when_the_encoder_outlasts_the_exit_wait():
    failures = failed_exits(_CHILD, [[]] * RUNS)
    assert not failures, f"{len(failures)} of {RUNS} runs failed: {failures}"

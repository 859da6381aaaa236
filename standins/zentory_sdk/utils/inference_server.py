"""Stand-in for the local OpenAI-style inference server, for tests and the demo.

`InferenceServer` is a real HTTP server on 127.0.0.1 (port 0 picks a free one)
with:

- "/health": 503 for the first `unhealthy_answers` requests, then 200;
- "/metrics": the Prometheus text format (prometheus_client's own writer) with
  the per-model counters "vllm:prompt_tokens_total" and
  "vllm:generation_tokens_total" and the gauge "vllm:num_requests_running",
  labelled "model_name"; `fail_metrics(status, body)` makes it answer with that
  status and body instead;
- "/v1/chat/completions": builds the inference server's request type from the
  JSON body, hands it to the shift-detection interceptor's hook, and answers
  with a short canned completion whose words count as generation tokens (the
  words of the request's texts count as prompt tokens).

`SilentServer` accepts connections and never answers, for time-outs.

Both start in `start()` (or `with`), stop in `stop()` and leave no thread or
socket behind.
"""

import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Iterable, List, Optional

from prometheus_client import CollectorRegistry, Counter, Gauge, generate_latest
from prometheus_client.exposition import CONTENT_TYPE_LATEST

CHAT_PATH = "/v1/chat/completions"
REPLY = "This is a canned answer."


def _request_type():
    try:
        from vllm.entrypoints.openai.chat_completion.protocol import ChatCompletionRequest
    except ImportError:
        from vllm.entrypoints.openai.protocol import ChatCompletionRequest
    return ChatCompletionRequest


def _hook():
    from zentory_sdk.fast.deployment.ood.interceptor import zentory_shift_detection_handler

    return zentory_shift_detection_handler.handle_chat_completion_request


def _words(content) -> int:
    if isinstance(content, str):
        return len(content.split())
    if isinstance(content, list):
        return sum(_words(p.get("text")) for p in content if isinstance(p, dict))
    return 0


class InferenceServer:
    def __init__(self, models: Iterable[str] = ("served-model",), unhealthy_answers: int = 0):
        self.models: List[str] = list(models)
        self.unhealthy_answers = unhealthy_answers
        self.health_requests = 0
        self.metrics_requests = 0
        self.chat_requests = 0
        self._failure: Optional[tuple] = None
        self._lock = threading.Lock()
        self.registry = CollectorRegistry()
        self.prompt_tokens = Counter("vllm:prompt_tokens", "Prompt tokens processed.",
                                     ["model_name"], registry=self.registry)
        self.generation_tokens = Counter("vllm:generation_tokens", "Generation tokens produced.",
                                         ["model_name"], registry=self.registry)
        self.running = Gauge("vllm:num_requests_running", "Requests running.", ["model_name"],
                             registry=self.registry)
        for model in self.models:
            self.prompt_tokens.labels(model)
            self.generation_tokens.labels(model)
            self.running.labels(model).set(0)
        self._httpd: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None

    # -- control ------------------------------------------------------------
    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def fail_metrics(self, status: int = 500, body: str = "down") -> None:
        self._failure = (status, body)

    def start(self) -> "InferenceServer":
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,),
                                        name="inference-server", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._thread.join()
            self._httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- endpoints ----------------------------------------------------------
    def _health(self):
        with self._lock:
            self.health_requests += 1
            ready = self.health_requests > self.unhealthy_answers
        return (200, "ok") if ready else (503, "loading")

    def _metrics(self):
        with self._lock:
            self.metrics_requests += 1
        if self._failure is not None:
            return self._failure
        return 200, generate_latest(self.registry).decode("utf-8")

    def _chat(self, body: bytes):
        with self._lock:
            self.chat_requests += 1
        try:
            request = _request_type()(**json.loads(body or b"{}"))
        except Exception as exc:  # the server's own validation answer
            return 400, json.dumps({"error": str(exc)})
        if request.model not in self.models:
            return 404, json.dumps({"error": f"unknown model {request.model!r}"})
        _hook()(request)
        prompt = sum(_words(m.get("content")) for m in request.messages)
        generated = len(REPLY.split())
        self.prompt_tokens.labels(request.model).inc(prompt)
        self.generation_tokens.labels(request.model).inc(generated)
        answer = {
            "object": "chat.completion",
            "model": request.model,
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": REPLY}}],
            "usage": {"prompt_tokens": prompt, "completion_tokens": generated,
                      "total_tokens": prompt + generated},
        }
        return 200, json.dumps(answer)

    def _handler_class(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            def _send(self, status, text, content_type="text/plain; charset=utf-8"):
                data = text.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path == "/health":
                    self._send(*server._health())
                elif self.path == "/metrics":
                    self._send(*server._metrics(), content_type=CONTENT_TYPE_LATEST)
                else:
                    self._send(404, "not found")

            def do_POST(self):
                if self.path != CHAT_PATH:
                    self._send(404, "not found")
                    return
                length = int(self.headers.get("Content-Length") or 0)
                self._send(*server._chat(self.rfile.read(length)), content_type="application/json")

            def log_message(self, *args):
                pass

        return Handler


class SilentServer:
    """Accepts connections on 127.0.0.1 and never answers them."""

    def __init__(self):
        self._sock: Optional[socket.socket] = None
        self._held: List[socket.socket] = []
        self._thread: Optional[threading.Thread] = None
        self._stopping = threading.Event()

    @property
    def port(self) -> int:
        return self._sock.getsockname()[1]

    def start(self) -> "SilentServer":
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.05)
        self._thread = threading.Thread(target=self._accept, name="silent-server", daemon=True)
        self._thread.start()
        return self

    def _accept(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            self._take(conn)

    def _take(self, conn: socket.socket) -> None:
        """Keeps an accepted connection open, unanswered, until `stop()`."""
        self._held.append(conn)

    @property
    def connections(self) -> int:
        return len(self._held)

    def stop(self) -> None:
        self._stopping.set()
        if self._thread is not None:
            self._thread.join()
        for conn in self._held:
            conn.close()
        if self._sock is not None:
            self._sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

"""Stand-ins of the interceptor tests, for the test process and its children."""

import fcntl
import os
import threading
import time


def stalled_pipe():
    """(read end, write end) of a pipe of one page, filled to the brim: a
    console that nobody reads."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def lives_with_the_process(thread):
    """The interceptor's console writer, started by the first line it prints,
    lives as long as the process."""
    return thread.name.endswith("(_console_writer)")


class SlowThreads:
    """Stands in for the threading module: widens the window between the
    worker's liveness test and its start."""

    Event = threading.Event

    def Thread(self, **kw):
        time.sleep(0.05)
        return threading.Thread(**kw)


def first_requests_at_once(handler, request, clients=8, timeout=None):
    """`clients` threads hand `request` to the handler at the same moment
    (the race for starting its worker), each joined within `timeout`."""

    barrier = threading.Barrier(clients)

    def client():
        barrier.wait()
        handler.handle_chat_completion_request(request)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)

"""Stand-ins of the interceptor tests, for the test process and its children."""

import threading
import time


class SlowThreads:
    """Stands in for the threading module: widens the window between the
    worker's liveness test and its start."""

    Event = threading.Event

    def Thread(self, **kw):
        time.sleep(0.05)
        return threading.Thread(**kw)

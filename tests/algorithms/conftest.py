import resource
import subprocess
import sys
import textwrap

import pytest

from support import child_env

# Run in the child before the step under test: from then on the address space
# has room for about one more thread stack (64 MB each, from the stack limit
# set at the child's start), so that only some of the threads a kernel asks
# for can be started.
_PRELUDE = """
import resource
def leave_room_for_one_thread():
    size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                if line.startswith("VmSize"))
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (size + (80 << 20), hard))
"""


def _large_thread_stacks():
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    size = 64 << 20 if hard == resource.RLIM_INFINITY else min(64 << 20, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (size, hard))


@pytest.fixture
def short_of_threads():
    """Runs a code text in a child process that can start few threads; gives
    the finished process (its output as text)."""
    def run(code):
        return subprocess.run([sys.executable, "-c", _PRELUDE + textwrap.dedent(code)],
                              capture_output=True, text=True, env=child_env(), timeout=120,
                              preexec_fn=_large_thread_stacks)
    return run


# Caps the address space at 4 GB above what the child has mapped when it
# starts (so that a sanitizer runtime's reserved ranges do not count).
_MEMORY_CAP = """
import resource
_mapped = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
               if line.startswith("VmSize"))
_hard = resource.getrlimit(resource.RLIMIT_AS)[1]
_cap = _mapped + (4 << 30)
resource.setrlimit(resource.RLIMIT_AS,
                   (_cap if _hard == resource.RLIM_INFINITY else min(_cap, _hard), _hard))
"""


@pytest.fixture
def in_child():
    """Runs a code text in a child process whose address space may grow by
    4 GB at most, so that a crash or a runaway allocation ends only the
    child; gives the finished process (its output as text)."""
    def run(code):
        return subprocess.run([sys.executable, "-c", _MEMORY_CAP + textwrap.dedent(code)],
                              capture_output=True, text=True, env=child_env(), timeout=120)
    return run

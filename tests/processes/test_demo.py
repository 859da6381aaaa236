import re
import subprocess
import sys


def test_demonstration_runs_as_a_program():
    done = subprocess.run(
        [sys.executable, "-m", "zentory_sdk.fast", "processes.jobshell"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    out = done.stdout.replace("\r\n", "\n")
    assert "demo job started with args={'steps': 3, 'exit_code': 0} extra=['--note', \"it's a demo\"]" in out
    assert "Return code: 0\n" in out
    assert re.search(r"Handle: ZentoryProcess\(pid=\d+, status=running\)", out)
    assert re.search(r"Handle: ZentoryProcess\(pid=\d+, status=completed \(return code: 3\)\)", out)
    assert out.endswith("Return-code file holds: 3\n")

"""Starts boardsim with its debugger stub on a free port, for the tests that
speak the remote protocol to it themselves."""
import re
import subprocess
import tempfile
import time


def start(boardsim, args):
    """boardsim ARGS --gdb 0 under a two-minute limit: (process, its stderr
    file, the port it listens on, or None when it ended or never listened).
    boardsim appends to its stderr file through a descriptor of its own:
    sharing one file offset with the reader below, a write that came between
    its seek and its read landed at the start of the file."""
    err = tempfile.NamedTemporaryFile()
    with open(err.name, "ab") as child_err:
        proc = subprocess.Popen(["timeout", "120", boardsim, *args, "--gdb", "0", "--color", "never"],
                                stdout=subprocess.PIPE, stderr=child_err)
    for _ in range(2000):
        err.seek(0)
        m = re.search(rb"waiting for a debugger on 127\.0\.0\.1:(\d+)", err.read())
        if m:
            return proc, err, int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.01)
    return proc, err, None

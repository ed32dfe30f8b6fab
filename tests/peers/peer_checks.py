"""What the peer tests written in Python share: checks that are counted and
let the test go on, waiting for a condition, and a plain HTTP get."""

import sys
import time
import urllib.request

failures = []


def check(ok, what):
    """Prints the check's outcome; a failed one is counted, not raised, so
    one run shows every fault. Returns `ok`."""
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def exit_status():
    """0 when every check held, else 1 (with the count on standard error)."""
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    return 0


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def wait_for(what, probe, seconds):
    """The first true value `probe` returns within `seconds`; errors while
    the thing waited for is not there yet count as not yet."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except (OSError, RuntimeError, ValueError, KeyError, IndexError):
            pass
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what}")

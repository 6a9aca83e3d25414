"""Running a test case in an interpreter of its own.

A case that may crash or hang the interpreter, or that changes settings of
the whole process, runs as a script in a fresh interpreter with a time
limit, so that it fails alone; the script prints what happened as JSON on
its last line of output.
"""

import json
import subprocess
import sys

import pytest

from conftest import address_sanitizer_loaded

# A case ends within seconds; the limit catches a hang. AddressSanitizer runs
# the slowest cases (a grouper answer of 2e8 ids read in full) about ten times
# slower, 20 s on a quiet machine, so its limit is larger.
CASE_TIME_LIMIT_SECONDS = 300 if address_sanitizer_loaded() else 60


def run_case_script(script, *arguments):
    """The JSON report of `script` run with `arguments`; a time-out or an exit
    status other than 0 fails the test."""
    try:
        finished = subprocess.run([sys.executable, script, *arguments], capture_output=True,
                                  text=True, timeout=CASE_TIME_LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {CASE_TIME_LIMIT_SECONDS} s")
    assert finished.returncode == 0, (
        f"exit status {finished.returncode}\n{finished.stdout}\n{finished.stderr}")
    return json.loads(finished.stdout.splitlines()[-1])

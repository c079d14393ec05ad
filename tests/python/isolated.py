"""Scripts run in a fresh interpreter: threading tests, where a deadlock must fail instead of hanging the run, and
tests of what happens when the interpreter exits."""
import subprocess
import sys
import textwrap


def run_isolated(script, timeout=120):
    """Runs a script in a fresh interpreter and returns its standard output; it must exit normally in time."""
    code = "import sys\nsys.path[:0] = " + repr(sys.path) + "\n" + textwrap.dedent(script)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout

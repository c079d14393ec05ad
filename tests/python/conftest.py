import os
import sys

import pytest

# The module is taken from the build tree unless it is installed.
_build = os.environ.get("QIVO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
sys.path.insert(0, os.path.abspath(os.path.join(_build, "python")))


@pytest.fixture
def recording():
    """A kernel set recording on the test's thread for the whole test."""
    from _qivo_core import Functions  # found only once the path above is set

    f = Functions()
    f.start_recording()
    yield f
    f.stop_recording()

import os
import sys

# The module is taken from the build tree unless it is installed.
_build = os.environ.get("QIVO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
sys.path.insert(0, os.path.abspath(os.path.join(_build, "python")))

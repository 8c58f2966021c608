"""Makes the built modules and the stand-in layer importable for the tests."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("SKELDA_BUILD", os.path.join(ROOT, "build"))

for path in (os.path.join(ROOT, "standin"), os.path.join(BUILD, "lib")):
    if path not in sys.path:
        sys.path.insert(0, path)

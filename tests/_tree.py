"""Where the tests find the project: the checkout, the build folder, the stand-in layer and the example
testbed, and the environment of a subprocess that imports the built package."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("SKELDA_BUILD", os.path.join(ROOT, "build"))
LIB = os.path.join(BUILD, "lib")
STANDIN = os.path.join(ROOT, "standin")
TESTBED = os.path.join(STANDIN, "examples", "learn", "testbed.yaml")


def package_env(*first, **settings):
    """os.environ (plus `settings`) with PYTHONPATH made of the folders `first`, then the built modules and
    the stand-ins: what a subprocess needs to import the package as the tests do."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join([*map(str, first), LIB, STANDIN]), **settings)

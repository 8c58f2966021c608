"""The interpreter-internals header (kit/cpython.hpp) stops a build for any CPython but the one it was
checked against, with a message, and builds for that one."""
import shutil
import subprocess
import sysconfig

import pytest

from _tree import ROOT

COMPILER = shutil.which("g++") or shutil.which("c++")
SOURCE = '#include "kit/cpython.hpp"\nint main() { return 0; }\n'


def compile_against(tmp_path, python_include):
    source = tmp_path / "guard.cpp"
    source.write_text(SOURCE)
    return subprocess.run([COMPILER, "-std=c++17", "-fsyntax-only", "-I", ROOT + "/kit/include", "-I", str(python_include),
                           str(source)], capture_output=True, text=True)


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
def test_the_interpreter_it_was_written_for_builds(tmp_path):
    done = compile_against(tmp_path, sysconfig.get_paths()["include"])
    assert done.returncode == 0, done.stderr


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
@pytest.mark.parametrize("version", ["0x030A0CF0", "0x030C00F0", "0x040000F0"])
def test_another_interpreter_stops_the_build_with_a_message(tmp_path, version):
    # A stand-in Python.h that declares only its version: the guard must stop before anything else is used.
    fake = tmp_path / "python"
    fake.mkdir()
    (fake / "Python.h").write_text("#define PY_VERSION_HEX %s\n" % version)
    done = compile_against(tmp_path, fake)
    assert done.returncode != 0
    assert "kit/cpython.hpp was written for CPython 3.11" in done.stderr
    assert done.stderr.count("error:") == 1, done.stderr  # the guard's message is the build's only error

"""The interpreter's private names are refused by the compiler after the toolkit's header: a module that
uses one does not build, while the public macros that expand to private fields in module code, and the
accessors of kit/cpython.hpp, still do."""
import shutil
import subprocess
import sysconfig

import pytest

from _tree import ROOT

COMPILER = shutil.which("g++") or shutil.which("c++")
pytestmark = pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")

PRIVATE_USES = {
    "_PyType_Lookup": "_PyType_Lookup(Py_TYPE(o), o)",
    "_PyObject_GetDictPtr": "_PyObject_GetDictPtr(o)",
    "_PyObject_LookupAttr": "[&] { PyObject *v; return _PyObject_LookupAttr(o, o, &v); }()",
    "_PyDict_NewPresized": "_PyDict_NewPresized(4)",
    "ma_version_tag": "(PyObject *)reinterpret_cast<PyDictObject *>(o)->ma_version_tag",
    "tp_mro": "Py_TYPE(o)->tp_mro",
    "tp_dict": "Py_TYPE(o)->tp_dict",
    "exc_info": "(PyObject *)PyThreadState_Get()->exc_info",
    "co_filename": "reinterpret_cast<struct PyCodeObject *>(o)->co_filename",
}

PUBLIC = """\
PyObject *first(PyObject *list, PyObject *tuple, PyObject *text) {
  if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND && PyUnicode_GET_LENGTH(text) > 0) return PyList_GET_ITEM(list, 0);
  PyObject *found = nullptr;
  if (kit::cpython::lookup_attr(tuple, text, &found) < 0) return nullptr;
  py::object held = py::reinterpret_steal<py::object>(found);
  py::dict(py::arg("exc_info") = held);
  return PyTuple_GET_ITEM(tuple, 0);
}
"""


def compile_module(tmp_path, body):
    source = tmp_path / "module.cpp"
    source.write_text('#include "kit/kit.hpp"\nnamespace py = pybind11;\n' + body)
    include = sysconfig.get_paths()["include"]
    return subprocess.run([COMPILER, "-std=c++17", "-fsyntax-only", "-I", ROOT + "/kit/include", "-I", include,
                           str(source)], capture_output=True, text=True)


def test_each_private_name_is_a_build_error_in_a_module(tmp_path):
    body = "".join("PyObject *use_%d(PyObject *o) { return (PyObject *)(%s); }\n" % (n, use)
                   for n, use in enumerate(PRIVATE_USES.values()))
    done = compile_module(tmp_path, body)
    assert done.returncode != 0
    refused = {name for name in PRIVATE_USES if 'poisoned "%s"' % name in done.stderr}
    assert refused == set(PRIVATE_USES), done.stderr


def test_public_macros_and_the_kits_accessors_still_build(tmp_path):
    done = compile_module(tmp_path, PUBLIC)
    assert done.returncode == 0, done.stderr

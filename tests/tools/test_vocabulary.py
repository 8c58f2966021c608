"""The one-vocabulary check of the native sources (tools/vocabulary.py): the sources pass it, and it
reports a module's copy of a toolkit helper, an interpreter-private name outside kit/cpython.hpp and a
helper name that two modules define."""
import io

from _toolfix import vocabulary  # noqa: F401


def test_the_native_sources_use_the_toolkits_vocabulary(vocabulary):
    out = io.StringIO()
    assert vocabulary.check(out=out) == 0, out.getvalue()


MODULE = '''\
// A module that writes its own helpers.
#include "kit/kit.hpp"

namespace demo {

inline py::object checked(PyObject *v) {  // a copy of kit::checked
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

struct Walk {
  bool equal(py::handle a) const { return true; }  // a method: its class's own protocol
  static void set_item(py::handle d, py::handle k, py::handle v) {
    PyDict_SetItem(d.ptr(), k.ptr(), v.ptr());
  }
};

PyObject *lookup(PyTypeObject *t, PyObject *n) {
  // _PyType_Lookup in a comment is no use of it, nor "_PyType_Lookup" in a text
  const char *text = "_PyType_Lookup";
  return _PyType_Lookup(t, n);
}

}  // namespace demo
'''


OTHER = """\
namespace other {
py::object lookup(py::handle a) { return a; }  // a second meaning for demo's name
py::object run(kit::Args &a) { return a[0]; }  // a command's run: shared by design
}
"""


def test_copies_private_names_and_shared_helpers_are_reported_with_their_places(vocabulary, tmp_path, monkeypatch):
    for name, text in (("demo", MODULE + "py::object run(kit::Args &a) { return a[1]; }\n"), ("other", OTHER)):
        folder = tmp_path / "src" / "skelda" / name
        folder.mkdir(parents=True)
        (folder / (name + ".cpp")).write_text(text)
    monkeypatch.setattr(vocabulary, "SOURCES", str(tmp_path / "src" / "skelda"))
    monkeypatch.setattr(vocabulary, "ROOT", str(tmp_path))
    out = io.StringIO()
    assert vocabulary.check(out=out) == 4
    assert out.getvalue().splitlines() == [
        "copies     src/skelda/demo/demo.cpp:6 defines checked, a toolkit function",
        "copies     src/skelda/demo/demo.cpp:13 defines set_item, a toolkit function",
        "internals  src/skelda/demo/demo.cpp:21 uses _PyType_Lookup outside kit/cpython.hpp",
        "shared     lookup                       demo other",
    ]


def test_a_shared_by_design_name_is_exempt_only_with_its_signature(vocabulary, tmp_path, monkeypatch):
    # `run` is shared as a command's run(args), an impl taking the bound arguments; two modules each
    # defining a helper of that name with another signature are two meanings for one name.
    sources = {
        "impls": ("py::object run(kit::Args &a) { return a[0]; }\n", "py::object run(kit::Args &) { return {}; }\n"),
        "helpers": ("void run(py::handle job) {}\n", "py::object run(kit::Args &a) { return a[0]; }\n"),
    }
    for case, texts in sources.items():
        for n, text in enumerate(texts):
            folder = tmp_path / case / "src" / "skelda" / ("m%d" % n)
            folder.mkdir(parents=True)
            (folder / "m.cpp").write_text("namespace m {\n" + text + "}\n")
    reports = {}
    for case in sources:
        monkeypatch.setattr(vocabulary, "SOURCES", str(tmp_path / case / "src" / "skelda"))
        monkeypatch.setattr(vocabulary, "ROOT", str(tmp_path / case))
        out = io.StringIO()
        reports[case] = (vocabulary.check(out=out), out.getvalue().splitlines())
    assert reports == {"impls": (0, []), "helpers": (1, ["shared     run                          m0 m1"])}


KIT_HEADER = '''\
namespace kit {
namespace detail {

// Closed by the comment below, which the check finds before comments are blanked.
inline int hidden(int a) { return a; }

}  // namespace detail

inline int offered(int a) { return detail::hidden(a); }
}  // namespace kit
'''


def test_only_what_the_toolkit_offers_outside_its_detail_part_is_a_toolkit_function(vocabulary, tmp_path,
                                                                                   monkeypatch):
    (tmp_path / "kit").mkdir()
    (tmp_path / "kit" / "k.hpp").write_text(KIT_HEADER)
    folder = tmp_path / "src" / "skelda" / "m"
    folder.mkdir(parents=True)
    (folder / "m.cpp").write_text("namespace m {\nint hidden(int a) { return a; }\nint offered(int a) { return a; }\n}\n")
    monkeypatch.setattr(vocabulary, "KIT", str(tmp_path / "kit"))
    monkeypatch.setattr(vocabulary, "SOURCES", str(tmp_path / "src" / "skelda"))
    monkeypatch.setattr(vocabulary, "ROOT", str(tmp_path))
    out = io.StringIO()
    assert vocabulary.check(out=out) == 1
    assert out.getvalue().splitlines() == ["copies     src/skelda/m/m.cpp:3 defines offered, a toolkit function"]

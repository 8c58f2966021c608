// AbstractPackage: a content-library package whose modules sit below token directories. It keeps
// the token tree of its modules, the token values met and their defaults, and answers lookups of a
// member for a device's token values.
#include <algorithm>

#include "package.hpp"

namespace package {
namespace {

const char *const PACKAGE_DOC =
    "AbstractPackage\n\nStands for a library package whose modules sit below token directories: learns "
    "them into\na token tree and looks up the best fitting member for a device's token values.";

py::object package_init(kit::Args &a);
py::object package_learnt(kit::Args &a);
py::object package_module(kit::Args &a);
py::object package_set_defaults(kit::Args &a);
py::object package_contains(kit::Args &a);
py::object package_preceeds(kit::Args &a);
py::object package_legacy_warn(kit::Args &a);
py::object package_register(kit::Args &a);
py::object package_lookup(kit::Args &a);

bool preceeds(py::handle order, py::handle outer, py::handle inner);
void check_tokens(py::handle self, py::handle order, py::handle tokens);
py::object walk_tokens(py::handle self, py::handle order, py::handle node, py::handle tokens);
void point_at(py::handle node, py::handle module);
py::object lookup_candidates(py::handle matrix, py::handle tokens, py::handle relpath);
py::object first_candidate(py::handle self, py::handle walk, py::handle relpath);
py::object load_candidate(py::handle node);
void log_found(py::handle member);
py::object position_in(py::handle order, py::handle key) { return kit::get_attr(order, KIT_NAME("index"))(key); }

}  // namespace

void define_package(py::module_ &m) {
  kit::Class cls(m, "AbstractPackage", py::tuple(), PACKAGE_DOC);
  cls.def("__init__",
          {"self", "module", kit::arg("order", py::none()), kit::arg("delay", py::bool_(false)),
           kit::arg("feature", py::none())},
          package_init);
  cls.def_property("paths", AbstractPackage_paths);
  cls.def_property("learnt", package_learnt);
  cls.def_property("module", package_module);
  cls.def("learn", {"self"}, AbstractPackage_learn);
  cls.def("set_defaults", {"self", "values"}, package_set_defaults);
  cls.def("__contains__", {"self", "relpath"}, package_contains);
  cls.def("preceeds", {"self", "token_a", "token_b"}, package_preceeds);
  cls.def_classmethod("legacy_warn", {"cls"}, package_legacy_warn);
  cls.def("register", {"self", "relpath", "tokens", "module"}, package_register);
  cls.def("lookup", {"self", "relpath", "tokens", "name"}, package_lookup);
  classes().package = cls.finish();
}

namespace {

// AbstractPackage(module, order=None, delay=False, feature=None)
struct InitArg {
  enum : size_t { kSelf, kModule, kOrder, kDelay, kFeature };
};

py::object package_init(kit::Args &a) {
  py::handle self = a[InitArg::kSelf], module = a[InitArg::kModule];
  kit::set_attr(self, KIT_NAME("name"),
                PyModule_Check(module.ptr()) ? kit::get_attr(module, KIT_NAME("__name__")) : kit::borrow(module));
  kit::set_attr(self, KIT_NAME("feature"), a[InitArg::kFeature]);
  py::object order =
      kit::truth(a[InitArg::kOrder]) ? a.get(InitArg::kOrder) : kit::global(KIT_NAME("DEFAULT_ABSTRACT_ORDER"));
  kit::set_attr(self, KIT_NAME("order"), order);
  py::dict token_vals;
  for (py::handle key : order) token_vals[key] = py::list();
  kit::set_attr(self, KIT_NAME("token_vals"), token_vals);
  kit::set_attr(self, KIT_NAME("matrix"),
                classes().tree(py::arg("order") = order, py::arg("feature") = a.get(InitArg::kFeature),
                               py::arg("pkg") = self));
  kit::set_attr(self, KIT_NAME("default_token_values"), py::dict());
  kit::set_attr(self, KIT_NAME("user_default_token_values"), kit::global(KIT_NAME("AttrDict"))());
  kit::set_attr(self, KIT_NAME("_lock"), py::module_::import("threading").attr("Lock")());
  if (!kit::truth(a[InitArg::kDelay])) kit::get_attr(self, KIT_NAME("learn"))();
  return py::none();
}

py::object package_learnt(kit::Args &a) {
  py::object matrix = kit::get_attr(a[0], KIT_NAME("matrix"));
  return kit::with(kit::get_attr(a[0], KIT_NAME("_lock")), [&](py::object) { return py::bool_(kit::truth(matrix)); });
}

py::object package_module(kit::Args &a) {
  return kit::get_item(py::module_::import("sys").attr("modules"), kit::get_attr(a[0], KIT_NAME("name")));
}

// Keeps, for each key of DEFAULT_TOKEN_ATTRS, the union of the values met so far: revisions newest
// first by version order, other keys ascending.
py::object package_set_defaults(kit::Args &a) {
  py::object defaults = kit::get_attr(a[0], KIT_NAME("default_token_values"));
  py::object sorted = kit::builtin("sorted");
  for (py::handle key : kit::global(KIT_NAME("DEFAULT_TOKEN_ATTRS"))) {
    py::set collected;
    for (py::handle source : {a[1], py::handle(defaults)})
      if (py::object values = kit::subscript_or_empty(source, key)) kit::get_attr(collected, KIT_NAME("update"))(values);
    if (kit::text_equals(key, "revision")) {
      py::list texts;
      for (py::handle value : collected) texts.append(py::str(value));
      py::object by_version = kit::global(KIT_NAME("version")).attr("parse");
      kit::set_item(defaults, key, sorted(texts, py::arg("key") = by_version, py::arg("reverse") = true));
    } else {
      kit::set_item(defaults, key, sorted(collected));
    }
  }
  return py::none();
}

py::object package_contains(kit::Args &a) {
  return py::bool_(kit::contains(kit::get_attr(a[0], KIT_NAME("matrix")), a[1]));
}

py::object package_preceeds(kit::Args &a) {
  return py::bool_(preceeds(kit::get_attr(a[0], KIT_NAME("order")), a[1], a[2]));
}

py::object package_legacy_warn(kit::Args &) { return py::none(); }

// register(self, relpath, tokens, module)
struct RegisterArg {
  enum : size_t { kSelf, kRelpath, kTokens, kModule };
};

// Places a module in the tree under its relative path and one level per token key of the order, up
// to the last key its tokens name (the default child where a key is not named).
py::object package_register(kit::Args &a) {
  py::handle self = a[RegisterArg::kSelf], relpath = a[RegisterArg::kRelpath], tokens = a[RegisterArg::kTokens];
  py::object order = kit::get_attr(self, KIT_NAME("order"));
  check_tokens(self, order, tokens);
  py::object matrix = kit::get_attr(self, KIT_NAME("matrix"));
  py::object node = kit::is_exactly(matrix, classes().tree) ? get_create(root_of(matrix), relpath, py::none())
                                                            : kit::get_attr(matrix, KIT_NAME("get_create"))(relpath);
  node = walk_tokens(self, order, node, tokens);
  point_at(node, a[RegisterArg::kModule]);
  return py::none();
}

// lookup(self, relpath, tokens, name)
struct LookupArg {
  enum : size_t { kSelf, kRelpath, kTokens, kName };
};

// The member `name` of the first candidate that loads and has it, most specific first.
py::object package_lookup(kit::Args &a) {
  py::handle relpath = a[LookupArg::kRelpath], tokens = a[LookupArg::kTokens], name = a[LookupArg::kName];
  py::handle self = a[LookupArg::kSelf];
  py::object walk = lookup_candidates(kit::get_attr(self, KIT_NAME("matrix")), tokens, relpath);
  for (py::object node = first_candidate(self, walk, relpath); node; node = kit::next_or_empty(walk)) {
    py::object member;
    try {
      member = kit::optional_attr(load_candidate(node), name);
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_AttributeError)) throw;
      continue;
    }
    if (!member) continue;
    if (py::object close = kit::optional_attr(walk, KIT_NAME("close"))) close();
    log_found(member);
    return member;
  }
  kit::raise_message(PyExc_LookupError,
                     kit::format("No such combinations:\n     relpath = {!s}\n     tokens = {!s}\n     name = '{!s}'",
                                 relpath, tokens, name));
}

// --- private helpers ---------------------------------------------------------------------------------

// From the inner token's first key on, every key the outer token names must be named by the inner
// one with an equal value, and the inner token must add a key of its own.
bool preceeds(py::handle order, py::handle outer, py::handle inner) {
  py::object outer_matches = kit::get_attr(outer, KIT_NAME("matches"));
  py::object inner_matches = kit::get_attr(inner, KIT_NAME("matches"));
  bool started = false, adds = false;
  for (py::handle key : order) {
    bool in_inner = kit::contains(inner_matches, key), in_outer = kit::contains(outer_matches, key);
    if (in_inner && !in_outer) adds = true;
    if (!in_inner && !started) continue;
    started = true;
    if (!in_outer) continue;
    if (!in_inner) return false;
    if (!kit::equal(kit::get_item(outer, key), kit::get_item(inner, key))) return false;
  }
  return adds;
}

// Converts legacy tokens to the level after the deepest one named before them, and checks that
// every key is in the order and that each token may follow the one before it.
void check_tokens(py::handle self, py::handle order, py::handle tokens) {
  Py_ssize_t highest = -1;
  py::object previous = py::none();
  for (py::handle token : tokens) {
    py::object legacy;  // read only for a token that names no key
    if (!kit::truth(kit::get_attr(token, KIT_NAME("matches"))) &&
        kit::truth(legacy = kit::get_attr(token, KIT_NAME("legacy")))) {
      py::dict matches;
      matches[kit::get_item(order, py::int_(highest + 1))] = kit::get_attr(legacy, KIT_NAME("val"));
      kit::set_attr(token, KIT_NAME("matches"), matches);
      kit::get_attr(self, KIT_NAME("legacy_warn"))();
    }
    for (py::handle key : kit::get_attr(token, KIT_NAME("matches"))) {
      if (!kit::contains(order, key))
        kit::raise_message(PyExc_ValueError,
                           kit::format("Token name {!s} not included in this package's token order", key));
      highest = std::max(highest, position_in(order, key).cast<Py_ssize_t>());
    }
    if (kit::truth(previous) && !kit::truth(kit::get_attr(self, KIT_NAME("preceeds"))(previous, token)))
      kit::raise_message(PyExc_ValueError,
                         kit::format("Tokens out of defined package order\n{!s}\n{!s}", previous, token));
    previous = py::reinterpret_borrow<py::object>(token);
  }
}

// Goes down one level per key of the order until every key that the tokens name is placed,
// noting each value met in `token_vals`.
py::object walk_tokens(py::handle self, py::handle order, py::handle node, py::handle tokens) {
  py::dict merged;
  for (py::handle token : tokens) merged.attr("update")(kit::get_attr(token, KIT_NAME("matches")));
  py::object token_vals = kit::get_attr(self, KIT_NAME("token_vals"));
  py::object current = py::reinterpret_borrow<py::object>(node);
  Py_ssize_t remaining = kit::length(merged);
  for (Py_ssize_t position = 0; remaining > 0; ++position) {
    py::object key = kit::get_item(order, py::int_(position));
    py::object value = kit::subscript_or_empty(merged, key);
    if (value && !value.is_none()) {
      py::object seen = kit::get_item(token_vals, key);
      if (!kit::contains(seen, value)) kit::get_attr(seen, KIT_NAME("append"))(value);
    }
    current = get_create(current, value ? value : py::none(), py::none());
    if (value) --remaining;
  }
  return current;
}

// A place takes one implementation; a module may replace its own dotted path.
void point_at(py::handle node, py::handle module) {
  py::object ptr = kit::get_attr(node, KIT_NAME("ptr"));
  if (!kit::truth(ptr)) {
    kit::set_attr(node, KIT_NAME("ptr"), module);
  } else if (PyUnicode_Check(ptr.ptr()) && !PyUnicode_Check(module.ptr())) {
    kit::set_attr(node, KIT_NAME("ptr"), module);
  } else {
    kit::raise_message(PyExc_KeyError, kit::format("Abstract matrix value {!s} already exists",
                                                   kit::get_attr(node, KIT_NAME("ptr_path"))));
  }
}

py::object lookup_candidates(py::handle matrix, py::handle tokens, py::handle relpath) {
  if (kit::is_exactly(matrix, classes().tree)) {
    py::object root = root_of(matrix);
    if (kit::is_exactly(root, classes().node)) return iter_lookup(root, tokens, relpath, py::none());
  }
  py::object walk = kit::get_attr(matrix, KIT_NAME("iter_lookup"))(tokens, py::arg("top") = relpath);
  return kit::checked(PyObject_GetIter(walk.ptr()));
}

// The walk's first candidate. A relative path the tree lacks fails there with the walk's bare
// KeyError(relpath); it is raised again as a KeyError that says what a relative path looks like,
// since the usual slip is a path without the package's name in front.
py::object first_candidate(py::handle self, py::handle walk, py::handle relpath) {
  try {
    return kit::next_or_empty(walk);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_KeyError)) throw;
    py::object args = kit::get_attr(e.value(), KIT_NAME("args"));
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1 ||
        !kit::same_or_equal(PyTuple_GET_ITEM(args.ptr(), 0), relpath))
      throw;
    kit::Handling handling(e);
    py::object name = kit::get_attr(self, KIT_NAME("name"));
    py::object message = kit::format(
        "{!r} is not a relative path of the abstraction package {!r}: expected the dotted name of one of its "
        "modules, token folders left out",
        relpath, name);
    if (PyUnicode_Check(name.ptr()) && PyUnicode_Check(relpath.ptr())) {
      py::object prefixed = kit::join(KIT_NAME("."), py::make_tuple(name, relpath));
      if (kit::contains(self, prefixed)) message = kit::format("{}, as {!r}", message, prefixed);
    }
    kit::raise_from(PyExc_KeyError, py::make_tuple(message), py::none());
  }
}

py::object load_candidate(py::handle node) {
  return kit::is_exactly(node, classes().node) ? load_ptr(node) : kit::get_attr(node, KIT_NAME("load_ptr"))();
}

void log_found(py::handle member) {
  try {
    py::object logger = kit::global(KIT_NAME("logger"));
    if (!kit::truth(kit::get_attr(logger, KIT_NAME("isEnabledFor"))(10))) return;
    kit::get_attr(logger, KIT_NAME("debug"))(
        kit::format("Found abstract obj: {!s}", kit::get_attr(member, KIT_NAME("__name__"))));
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
  }
}

}  // namespace
}  // namespace package

// `isstr` and `flatten`, through which every predicate turns its arguments into one flat series.
//
// `flatten` walks its input with an explicit stack of iterators, one per level of nesting, so a
// deep or self-containing input ends in RecursionError at the interpreter's limit, never in a
// crash. Whether an item is descended into is what the Python form decides, `isinstance(item,
// Iterable) and not isstr(item)`; the common built-in types answer without a call.
#include "truthkit.hpp"

namespace truthkit {
namespace {

// The module's current `isstr` and `flatten`, as its own code would read them from its globals.
// Looked up again only when the module's dictionary changed (its version tag moved), so reading
// them at each use costs a comparison. The pointers are borrowed: while the version holds, the
// dictionary still holds them.
struct ModuleNames {
  PyObject *isstr = nullptr;
  PyObject *flatten = nullptr;
};

// globals[name] borrowed, or null when the module has no such name.
PyObject *global_or_null(PyObject *globals, PyObject *name) {
  PyObject *value = PyDict_GetItemWithError(globals, name);
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

const ModuleNames &module_names() {
  static ModuleNames names;
  static uint64_t version = 0;
  static bool known = false;
  PyObject *globals = PyModule_GetDict(kit::this_module().ptr());
  uint64_t now = kit::cpython::dict_version(globals);
  if (!known || now != version) {
    names.isstr = global_or_null(globals, KIT_NAME("isstr").ptr());
    names.flatten = global_or_null(globals, KIT_NAME("flatten").ptr());
    version = now;
    known = true;
  }
  return names;
}

// A strong reference to a module global that is not ours (NameError when it is gone).
py::object rebound(PyObject *value, const char *name) {
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

bool is_known_iterable(PyTypeObject *t) {
  return t == &PyList_Type || t == &PyTuple_Type || t == &PyUnicode_Type || t == &PyDict_Type || t == &PySet_Type ||
         t == &PyFrozenSet_Type || t == &PyBytes_Type || t == &PyRange_Type;
}

// True while no numbers nor None have been registered as Iterable. Checked again whenever an
// abstract class gained a registration since the last check (the ABC cache token moved).
bool scalars_are_plain() {
  static auto *token = new py::object();
  static bool plain = true;
  static auto *get_token = new py::object(py::module_::import("abc").attr("get_cache_token"));
  py::object now = (*get_token)();
  if (token->ptr() && kit::equal(*token, now)) return plain;
  plain = true;
  for (py::object sample : {py::object(py::int_(0)), py::object(py::float_(0.0)), py::object(py::bool_(false)),
                            py::object(py::none())})
    plain = plain && !kit::is_instance(sample, bound().iterable);
  *token = now;
  return plain;
}

py::object isstr(kit::Args &a) { return py::bool_(PyUnicode_Check(a[0].ptr())); }

py::object flatten(kit::Args &a) {
  return kit::generator(std::make_shared<Flattener>(a.get(0)), [](Flattener &walk, py::object &out) { return walk.next(out); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Flattener

Flattener::Flattener(py::object seq) : seq_(std::move(seq)) {}

// Lists and tuples are walked by position, as their own iterators do; anything else by its iterator.
Flattener::Level Flattener::level_of(py::handle container, bool raw) {
  PyObject *c = container.ptr();
  if (!raw && (PyList_CheckExact(c) || PyTuple_CheckExact(c)))
    return {py::reinterpret_borrow<py::object>(container), 0, raw};
  return {kit::checked(PyObject_GetIter(c)), -1, raw};
}

// The level's next item (a new reference), or null at its end or on an error.
PyObject *Flattener::next_item(Level &level) {
  PyObject *c = level.source.ptr();
  if (level.index < 0) return PyIter_Next(c);
  if (PyList_CheckExact(c)) {
    if (level.index < PyList_GET_SIZE(c)) return Py_NewRef(PyList_GET_ITEM(c, level.index++));
    return nullptr;
  }
  if (level.index < PyTuple_GET_SIZE(c)) return Py_NewRef(PyTuple_GET_ITEM(c, level.index++));
  return nullptr;
}

bool Flattener::next(py::object &out) {
  if (!started_) {
    started_ = true;
    levels_.push_back(level_of(seq_, false));
    seq_ = py::object();
  }
  while (!levels_.empty()) {
    PyObject *item = next_item(levels_.back());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      levels_.pop_back();
      continue;
    }
    py::object held = py::reinterpret_steal<py::object>(item);
    if (levels_.back().raw || !descends_into(held)) {
      out = std::move(held);
      return true;
    }
    push(held);
  }
  return false;
}

bool Flattener::descends_into(py::handle item) {
  PyTypeObject *type = Py_TYPE(item.ptr());
  if (kit::is_plain_scalar(item)) {
    if (plain_scalars_ < 0) plain_scalars_ = scalars_are_plain();
    if (plain_scalars_) return false;
  }
  if (!is_known_iterable(type) && !kit::is_instance(item, bound().iterable)) return false;
  PyObject *isstr_now = module_names().isstr;
  if (isstr_now == bound().isstr.ptr()) return !PyUnicode_Check(item.ptr());
  return !kit::truth(rebound(isstr_now, "isstr")(item));
}

void Flattener::push(py::handle item) {
  if (levels_.size() >= static_cast<size_t>(Py_GetRecursionLimit())) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while flattening");
    throw py::error_already_set();
  }
  PyObject *flatten_now = module_names().flatten;
  if (flatten_now == bound().flatten.ptr()) {
    levels_.push_back(level_of(item, false));
    return;
  }
  py::object items = rebound(flatten_now, "flatten")(item);
  levels_.push_back(level_of(items, true));
}

// Through the module's current `flatten`: our own walks natively, a rebound one is iterated.
template <class Add>
void each_leaf(py::handle seq, Add add) {
  PyObject *flatten_now = module_names().flatten;
  if (flatten_now == bound().flatten.ptr()) {
    Flattener walk(py::reinterpret_borrow<py::object>(seq));
    py::object leaf;
    while (walk.next(leaf)) add(leaf);
    return;
  }
  py::object iterator = kit::checked(PyObject_GetIter(rebound(flatten_now, "flatten")(seq).ptr()));
  while (py::object item = kit::next_or_empty(iterator)) add(item);
}

py::object flattened_set(py::handle seq) {
  py::object out = kit::checked(PySet_New(nullptr));
  each_leaf(seq, [&](py::handle leaf) { kit::add(out, leaf); });
  return out;
}

py::list flattened_list(py::handle seq) {
  py::list out(0);
  each_leaf(seq, [&](py::handle leaf) { kit::check(PyList_Append(out.ptr(), leaf.ptr())); });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Module parts

void define_flatten(py::module_ &m) {
  bound().isstr = kit::def(m, "isstr", {"s"}, isstr, "True when s is a text (str or a subclass of it).");
  bound().flatten = kit::def(
      m, "flatten", {"seq"}, flatten,
      "Yields the leaves of nested iterables in order, depth first.\n\n"
      "Texts below the top level come out whole; a mapping gives its keys. Nothing is read before the\n"
      "first item is asked for.");
}

}  // namespace truthkit

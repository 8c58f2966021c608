// A test-only module that shows each facility of the toolkit, driven by tests/kit/.
#include "kit/kit.hpp"

namespace py = pybind11;

namespace {

py::object echo(kit::Args &a) {
  // Returns the bound slots, so tests can see how arguments were bound.
  py::list out;
  for (size_t i = 0; i < a.size(); ++i) out.append(a.given(i) ? a.get(i) : py::str("<absent>"));
  return py::tuple(out);
}

void define_functions(py::module_ &m) {
  kit::def(m, "echo", {"a", kit::arg("b", py::int_(2)), kit::varargs(), kit::kwonly("k"), kit::kwonly("z", py::none()), kit::varkw()}, echo);
  kit::def(m, "plain", {"a", "b"}, echo);
  kit::def(m, "one", {"a"}, echo);
  kit::def(m, "defaults", {"a", kit::arg("b", py::none()), kit::arg("c", py::none())}, echo);
  kit::def(m, "pos_only", {kit::posonly("a"), "b"}, echo);
  kit::def(m, "pos_only2", {kit::posonly("a"), kit::posonly("b"), "c"}, echo);
  kit::def(m, "absent", {"key", kit::optional("default")}, echo);
  kit::def(m, "lookup_global", {"name"}, [](kit::Args &a) { return kit::global(a[0].cast<std::string>().c_str()); });
  kit::def(m, "log_info", {"text"}, [](kit::Args &a) {
    kit::module_logger().attr("info")(a[0]);
    return py::none();
  });
  kit::def(m, "subscript_or_empty", {"mapping", "key"}, [](kit::Args &a) -> py::object {
    py::object found = kit::subscript_or_empty(a[0], a[1]);
    return found ? found : py::str("<missing>");
  });
  kit::def(m, "import_from", {"module", "name"}, [](kit::Args &a) {
    return kit::import_from(a[0].cast<std::string>().c_str(), a[1].cast<std::string>().c_str());
  });
  // [visit(item) for item in items], the loop written with kit::list_items.
  kit::def(m, "list_walk", {"items", "visit"}, [](kit::Args &a) {
    py::list seen;
    for (py::handle item : kit::list_items(a[0])) seen.append(a[1](item));
    return seen;
  });
  // [visit(key, value) for key, value in mapping.items()], the loop written with kit::dict_items.
  kit::def(m, "dict_walk", {"mapping", "visit"}, [](kit::Args &a) {
    py::list seen;
    for (auto &[key, value] : kit::dict_items(a[0])) seen.append(a[1](key, value));
    return seen;
  });
  // getattr(obj, name) handed back as the C API answers it: an empty object when the error is set.
  kit::def(m, "getattr_unthrown", {"obj", "name"},
           [](kit::Args &a) { return py::reinterpret_steal<py::object>(PyObject_GetAttr(a[0].ptr(), a[1].ptr())); });
  kit::def(m, "assertions_enabled", {}, [](kit::Args &) { return py::bool_(kit::assertions_enabled()); });
  // Defines a function whose slot enum names `count` slots for a signature of two parameters.
  kit::def(m, "define_with_slots", {"count"}, [](kit::Args &a) -> py::object {
    struct Two {
      enum { kFirst, kSecond, kCount };
    };
    struct Three {
      enum { kFirst, kSecond, kThird, kCount };
    };
    kit::Impl impl = [](kit::Args &) { return py::none(); };
    kit::Signature two{"first", kit::arg("second", py::none())};
    if (a[0].cast<int>() == 2) return kit::function("two", kit::slots<Two>(two), impl);
    return kit::function("three", kit::slots<Three>(two), impl);
  });
  // Reads the slot after its one parameter, as an impl whose enum outgrew its signature would; and
  // whether this build checks slot reads at all.
  kit::def(m, "read_past_the_slots", {"only"}, [](kit::Args &a) { return py::bool_(a.given(1)); });
  kit::def(m, "slots_checked", {}, [](kit::Args &) {
#ifdef KIT_CHECK_SLOTS
    return py::bool_(true);
#else
    return py::bool_(false);
#endif
  });
  kit::def(m, "truth", {"value"}, [](kit::Args &a) { return py::bool_(kit::truth(a[0])); });
  kit::def(m, "contains", {"container", "item"}, [](kit::Args &a) { return py::bool_(kit::contains(a[0], a[1])); });
  kit::def(m, "set_add", {"target", "item"}, [](kit::Args &a) {
    kit::add(a[0], a[1]);
    return py::none();
  });
  // Calls `fn` with itself nested `depth` times through native code.
  kit::def(m, "recurse", {"fn"}, [](kit::Args &a) {
    kit::RecursionGuard guard(" in recurse");
    return a[0](py::module_::import("_kitprobe").attr("recurse"));
  });
}

void define_errors(py::module_ &m) {
  // raise ValueError(text) from cause (cause None: context suppressed)
  kit::def(m, "raise_from", {"text", "cause"}, [](kit::Args &a) -> py::object {
    kit::raise_from(PyExc_ValueError, a[0].cast<std::string>(), a[1]);
  });
  // Calls fn(); on an error, logs it with logging.exception and raises RuntimeError (implicit context).
  kit::def(m, "handle_and_raise", {"fn", "logger"}, [](kit::Args &a) -> py::object {
    try {
      a[0]();
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
      kit::Handling handling(e);
      a[1].attr("exception")("handled");
      py::object formatted = py::module_::import("traceback").attr("format_exc")();
      kit::raise(PyExc_RuntimeError, py::make_tuple(formatted));
    }
    return py::none();
  });
}

void define_classes(py::module_ &m) {
  kit::Class base(m, "Base", py::tuple(), "Base Class\n\nA plain class with native methods.");
  base.def("__init__", {"self", "value", kit::arg("extra", py::none())}, [](kit::Args &a) {
    a[0].attr("value") = a[1];
    a[0].attr("extra") = a[2];
    return py::none();
  });
  base.def("describe", {"self"}, [](kit::Args &a) {
    // Reads an attribute that a subclass without base construction may lack.
    return py::str("{}:{}").format(py::type::handle_of(a[0]).attr("__name__"), kit::attr_or(a[0], KIT_NAME("value")));
  });
  base.def_classmethod("make", {"cls", "value"}, [](kit::Args &a) { return a[0](a[1]); });
  base.def_staticmethod("twice", {"x"}, [](kit::Args &a) { return a[0] * py::int_(2); });
  base.def_property(
      "doubled", [](kit::Args &a) { return py::object(a[0].attr("value")) * py::int_(2); },
      [](kit::Args &a) {
        a[0].attr("value") = a[1].attr("__floordiv__")(2);
        return py::none();
      });
  py::object Base = base.finish();

  kit::Class sub(m, "Derived", kit::bases(Base));
  sub.def("describe", {"self"}, [](kit::Args &a) -> py::object {
    py::object inner = kit::super_call(kit::global("Derived"), a[0], "describe");
    return py::str("derived ") + inner;
  });
  sub.finish();

  py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
  kit::Class d(m, "TaggedDict", kit::bases(dict_type));
  d.def("tag", {"self"}, [](kit::Args &a) { return py::int_(py::len(a[0])); });
  d.finish();

  py::object abc = py::module_::import("collections.abc");
  kit::Class seq(m, "Seq", kit::bases(abc.attr("Sequence")));
  seq.def_abstract("__len__", {"self"}, [](kit::Args &) -> py::object { throw py::type_error("abstract"); });
  seq.def_abstract("__getitem__", {"self", "index"}, [](kit::Args &) -> py::object { throw py::type_error("abstract"); });
  seq.finish();

  kit::Class err(m, "ProbeError", kit::bases(py::reinterpret_borrow<py::object>(PyExc_Exception)), "ProbeError");
  err.finish();

  // make_class(name, bases): a class made at run time, as `class <name>(*bases): pass`
  kit::def(m, "make_class", {"name", "bases"}, [m](kit::Args &a) {
    return kit::Class(m, a[0].cast<std::string>(), a.tuple_at(1)).finish(false);
  });

  kit::Class outer(m, "Outer");
  kit::Class inner(m, "Inner", py::tuple(), nullptr, "Outer.Inner");
  inner.def("name", {"self"}, [](kit::Args &) { return py::str("inner"); });
  outer.attr("Inner", inner.finish(false));
  outer.finish();
}

void define_iteration(py::module_ &m) {
  // count(n, log): yields 0..n-1 lazily; appends "start" on the first step and "closed" at clean-up.
  kit::def(m, "count", {"n", "log"}, [](kit::Args &a) {
    auto state = std::make_shared<std::pair<long, long>>(0, a[0].cast<long>());
    py::list log = a[1].cast<py::list>();
    return kit::generator(
        [state, log](py::object &out) mutable {
          if (state->first == 0) log.append("start");
          if (state->first >= state->second) return false;
          if (state->first == 99) throw py::value_error("boom");
          out = py::int_(state->first++);
          return true;
        },
        [log]() mutable { log.append("closed"); });
  });
  // calls(fn): while True: yield fn()
  kit::def(m, "calls", {"fn"}, [](kit::Args &a) {
    py::object fn = a.get(0);
    return kit::generator([fn](py::object &out) {
      out = fn();
      return true;
    });
  });
  // guarded(step, cleanup): try: while True: yield step()  finally: cleanup()
  kit::def(m, "guarded", {"step", "cleanup"}, [](kit::Args &a) {
    py::object step = a.get(0), cleanup = a.get(1);
    return kit::generator(
        [step](py::object &out) {
          out = step();
          return true;
        },
        [cleanup] { cleanup(); });
  });
  // with_body(cm, fn): with cm as v: return fn(v)
  kit::def(m, "with_body", {"cm", "fn"}, [](kit::Args &a) {
    py::object fn = a.get(1);
    return kit::with(a.get(0), [&](py::object v) { return fn(v); });
  });
  // with_pending(cm, fn): with cm: return fn(v), fn's error reported by an empty result, not thrown
  kit::def(m, "with_pending", {"cm", "fn"}, [](kit::Args &a) {
    py::object fn = a.get(1);
    return kit::with(a.get(0), [&](py::object v) {
      return py::reinterpret_steal<py::object>(PyObject_CallOneArg(fn.ptr(), v.ptr()));
    });
  });
  // with_native_error(cm): with cm: raise KeyError("native"), raised from native code (no traceback yet)
  kit::def(m, "with_native_error", {"cm"}, [](kit::Args &a) {
    return kit::with(a.get(0), [&](py::object) -> py::object { kit::raise(PyExc_KeyError, "native"); });
  });
  // with_cpp_error(cm, kind): with cm: <a C++ exception> ("value": py::value_error, else std::runtime_error)
  kit::def(m, "with_cpp_error", {"cm", "kind"}, [](kit::Args &a) {
    bool value = a[1].cast<std::string>() == "value";
    return kit::with(a.get(0), [&](py::object) -> py::object {
      if (value) throw py::value_error("cpp value");
      throw std::runtime_error("cpp runtime");
    });
  });
}

// What the probes below keep between calls: one object.
struct Kept {
  py::object value;
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, value); }
};

// A walk over a list that logs a tag at its end: a state holding objects and a vector of them.
struct Cycling {
  py::object tag, log;
  std::vector<py::object> items;
  size_t next = 0;
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, tag, log, items); }
};

// States built inside their iterator (kit::generator_in_place): `next` is the step.
struct Repeating {
  py::object value;
  explicit Repeating(py::object v) : value(std::move(v)) {}
  bool next(py::object &out) {
    out = value;
    return true;
  }
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, value); }
};

struct Counting {
  py::object fn;  // called at each step when given: its errors end the walk
  long at = 0, end;
  Counting(py::object f, long n) : fn(std::move(f)), end(n) {}
  bool next(py::object &out) {
    if (at >= end) return false;
    out = fn.is_none() ? py::object(py::int_(at)) : fn();
    ++at;
    return true;
  }
  int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, fn); }
};

void define_held_state(py::module_ &m) {
  // constant(value): a function returning `value`, as `lambda: value`.
  kit::def(m, "constant", {"value"}, [](kit::Args &a) {
    return kit::closure("constant.<locals>.<lambda>", {}, std::make_shared<Kept>(Kept{a.get(0)}),
                        [](Kept &kept, kit::Args &) { return kept.value; });
  });
  // with_default(value): a function `f(x=value)` returning x.
  kit::def(m, "with_default", {"value"}, [](kit::Args &a) {
    return kit::function("with_default.<locals>.f", {kit::arg("x", a.get(0))}, [](kit::Args &b) { return b.get(0); });
  });
  // repeat(value): while True: yield value
  kit::def(m, "repeat", {"value"}, [](kit::Args &a) {
    return kit::generator(std::make_shared<Kept>(Kept{a.get(0)}), [](Kept &kept, py::object &out) {
      out = kept.value;
      return true;
    });
  });
  // repeat_in_place(value): while True: yield value (the state inside the iterator)
  kit::def(m, "repeat_in_place", {"value"},
           [](kit::Args &a) { return kit::generator_in_place<Repeating>(a.get(0)); });
  // count_in_place(n, fn=None): for i in range(n): yield i if fn is None else fn()
  kit::def(m, "count_in_place", {"n", kit::arg("fn", py::none())},
           [](kit::Args &a) { return kit::generator_in_place<Counting>(a.get(1), a[0].cast<long>()); });
  // cycle(tag, items, log): yields the items again and again; appends `tag` to `log` at clean-up.
  kit::def(m, "cycle", {"tag", "items", "log"}, [](kit::Args &a) {
    auto state = std::make_shared<Cycling>();
    state->tag = a.get(0);
    state->log = a.get(2);
    for (py::handle item : a[1]) state->items.push_back(py::reinterpret_borrow<py::object>(item));
    return kit::generator(
        state,
        [](Cycling &c, py::object &out) {
          if (c.items.empty()) return false;
          out = c.items[c.next++ % c.items.size()];
          return true;
        },
        [](Cycling &c) { c.log.attr("append")(c.tag); });
  });
}

}  // namespace

void define_capi_probes(py::module_ &m);  // capi_probe.cpp

KIT_MODULE(_kitprobe, m) {
  m.attr("SETTING") = py::str("original");
  define_functions(m);
  define_errors(m);
  define_classes(m);
  define_iteration(m);
  define_held_state(m);
  define_capi_probes(m);
}

// Lazy iterators with the semantics of a Python generator: nothing runs before the first `next`,
// `close()` of a started iterator runs the clean-up once (also when it is dropped unfinished), as a
// generator's `finally` runs; one closed before it started runs nothing. A StopIteration raised by a
// step becomes RuntimeError, and an iterator that raised or ran out stays finished.
//
//   return kit::generator(
//       [state](py::object &out) { ...; out = value; return true; /* false: exhausted */ },
//       [state] { /* clean-up: leave a tracking context, ... */ });
//
// An iterator whose steps keep Python objects holds them in a state of its own (see kit/held.hpp),
// so that a cycle through it is collected:
//
//   return kit::generator(std::make_shared<Walk>(...), [](Walk &w, py::object &out) { return w.next(out); },
//                         [](Walk &w) { /* clean-up */ });
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "kit/cpython.hpp"
#include "kit/errors.hpp"
#include "kit/function.hpp"

namespace kit {
namespace py = pybind11;

using Step = std::function<bool(py::object &)>;
using Cleanup = std::function<void()>;

namespace detail {

struct GeneratorObject {
  PyObject_HEAD
  Step *step;
  Cleanup *cleanup;
  HeldState *held;  // the steps' state; dropped when the generator ends
  bool running;
  bool started;
  bool finished;
};

// One advance of an iterator with generator semantics, for both kinds below: `step(out)` gives the
// next value (false at the end); `finish()` ends the iterator after the last value or an error.
template <class G, class Step, class Finish>
PyObject *generator_advance(G *g, Step &&step, Finish &&finish) {
  if (g->finished) return nullptr;
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  try {
    py::object out;
    g->running = true;
    g->started = true;
    bool more;
    try {
      more = step(out);
    } catch (py::error_already_set &e) {
      g->running = false;
      Handling handling(e);  // as in a `finally` left by the error: one the clean-up raises chains to it
      finish();
      throw;
    } catch (...) {
      g->running = false;
      finish();
      throw;
    }
    g->running = false;
    if (more) return out.release().ptr();
    finish();
    return nullptr;
  } catch (...) {
    set_python_error_from_current();
    // A StopIteration leaving a step would read as the end of the iteration (PEP 479).
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
      cpython::raise_from_pending(PyExc_RuntimeError, "generator raised StopIteration");
    return nullptr;
  }
}

// `close()`: `stop()` ends an iterator that is not running.
template <class G, class Stop>
PyObject *generator_stop(G *g, Stop &&stop) {
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  try {
    stop();
  } catch (...) {
    set_python_error_from_current();
    return nullptr;
  }
  Py_RETURN_NONE;
}

// `send(value)`: an advance, refused with a value before the first one.
template <class G>
PyObject *generator_send_to(G *g, PyObject *value, iternextfunc next) {
  if (value != Py_None && !g->started && !g->finished) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
    return nullptr;
  }
  PyObject *r = next(reinterpret_cast<PyObject *>(g));
  if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return r;
}

// Drops the state, out of the generator first: releasing it runs Python code.
inline void generator_drop_state(GeneratorObject *g) {
  HeldState *held = g->held;
  g->held = nullptr;
  delete held;
}

// Ends the generator: runs the clean-up once (if a step ever ran) and drops the step, the clean-up
// and the state. A generator being freed keeps them for its dealloc (`release` false): dropping them
// from the finaliser would free a chain of generators one nested call per link.
inline void generator_finish(GeneratorObject *g, bool release = true) {
  g->finished = true;
  if (!release) {
    if (g->started && g->cleanup && *g->cleanup) (*g->cleanup)();
    return;
  }
  delete g->step;
  g->step = nullptr;
  Cleanup *cleanup = g->cleanup;
  g->cleanup = nullptr;
  if (cleanup && !g->started) {
    delete cleanup;
  } else if (cleanup) {
    try {
      if (*cleanup) (*cleanup)();
    } catch (...) {
      delete cleanup;
      generator_drop_state(g);
      throw;
    }
    delete cleanup;
  }
  generator_drop_state(g);
}

inline PyObject *generator_next(PyObject *self) {
  auto *g = reinterpret_cast<GeneratorObject *>(self);
  return generator_advance(g, [g](py::object &out) { return (*g->step)(out); }, [g] { generator_finish(g); });
}

inline PyObject *generator_end(PyObject *self, bool release) {
  auto *g = reinterpret_cast<GeneratorObject *>(self);
  return generator_stop(g, [g, release] {
    if (!g->finished) generator_finish(g, release);
  });
}

inline PyObject *generator_close(PyObject *self, PyObject *) { return generator_end(self, true); }

inline PyObject *generator_send(PyObject *self, PyObject *value) {
  return generator_send_to(reinterpret_cast<GeneratorObject *>(self), value, generator_next);
}

// An unfinished generator that is dropped is closed, as Python finalises a suspended generator.
inline void generator_finalize(PyObject *self) {
  auto *g = reinterpret_cast<GeneratorObject *>(self);
  if (g->finished) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject *r = generator_end(self, false);
  if (!r) PyErr_WriteUnraisable(self);
  Py_XDECREF(r);
  PyErr_Restore(type, value, tb);
}

// Generators are tracked by the cycle collector through their state: a value the walk holds may
// hold the generator. The collector finalises an unreachable generator first (its clean-up runs, as
// for a dropped one), then clears what is left.
inline int generator_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  auto *g = reinterpret_cast<GeneratorObject *>(self);
  return g->held ? g->held->traverse(visit, arg) : 0;
}

inline int generator_clear(PyObject *self) {
  auto *g = reinterpret_cast<GeneratorObject *>(self);
  if (g->running) return 0;  // its caller holds it: not garbage
  g->finished = true;
  Step *step = g->step;
  Cleanup *cleanup = g->cleanup;
  g->step = nullptr;
  g->cleanup = nullptr;
  delete step;
  delete cleanup;
  generator_drop_state(g);
  return 0;
}

inline void generator_dealloc(PyObject *self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by its clean-up
  auto *g = reinterpret_cast<GeneratorObject *>(self);
  PyTypeObject *tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, generator_dealloc)  // walks holding walks: a long chain is freed in steps
  delete g->step;
  delete g->cleanup;
  delete g->held;
  tp->tp_free(self);
  Py_DECREF(tp);
  Py_TRASHCAN_END
}

inline PyMethodDef generator_methods[] = {
    {"close", generator_close, METH_NOARGS, "Stops the generator and runs its clean-up."},
    {"send", generator_send, METH_O, "Resumes the generator; the value sent is not used (None to start it)."},
    {nullptr, nullptr, 0, nullptr}};

inline PyType_Slot generator_slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(generator_dealloc)},
                                        {Py_tp_traverse, reinterpret_cast<void *>(generator_traverse)},
                                        {Py_tp_clear, reinterpret_cast<void *>(generator_clear)},
                                        {Py_tp_finalize, reinterpret_cast<void *>(generator_finalize)},
                                        {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
                                        {Py_tp_iternext, reinterpret_cast<void *>(generator_next)},
                                        {Py_tp_methods, generator_methods},
                                        {0, nullptr}};

inline PyType_Spec generator_spec = {"kit.generator", sizeof(GeneratorObject), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, generator_slots};

inline PyTypeObject *&generator_type() {
  static PyTypeObject *type = nullptr;
  return type;
}

}  // namespace detail

namespace detail {

inline py::object new_generator(Step step, Cleanup cleanup, HeldState held) {
  if (!generator_type()) {
    generator_type() = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&generator_spec));
    if (!generator_type()) throw py::error_already_set();
  }
  auto owned_step = std::make_unique<Step>(std::move(step));
  auto owned_cleanup = std::make_unique<Cleanup>(std::move(cleanup));
  auto owned_held = std::make_unique<HeldState>(std::move(held));
  auto *g = PyObject_GC_New(GeneratorObject, generator_type());
  if (!g) throw py::error_already_set();
  g->step = owned_step.release();
  g->cleanup = owned_cleanup.release();
  g->held = owned_held.release();
  g->running = false;
  g->started = false;
  g->finished = false;
  PyObject_GC_Track(g);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(g));
}

}  // namespace detail

inline py::object generator(Step step, Cleanup cleanup = {}) {
  return detail::new_generator(std::move(step), std::move(cleanup), {});
}

// A lazy iterator whose Python objects live in `state` (see kit/held.hpp): `step(state, out)` and
// `cleanup(state)` as above.
template <class State, class StepBody>
py::object generator(std::shared_ptr<State> state, StepBody step) {
  State *held = state.get();
  return detail::new_generator([held, step = std::move(step)](py::object &out) { return step(*held, out); }, {},
                               detail::HeldState(std::move(state)));
}

template <class State, class StepBody, class CleanupBody>
py::object generator(std::shared_ptr<State> state, StepBody step, CleanupBody cleanup) {
  State *held = state.get();
  return detail::new_generator([held, step = std::move(step)](py::object &out) { return step(*held, out); },
                               [held, cleanup = std::move(cleanup)] { cleanup(*held); },
                               detail::HeldState(std::move(state)));
}

// A lazy iterator whose state lives inside the iterator object itself: `State(args...)` is built
// in place and `state.next(out)` is its step (false at the end); it has no clean-up. It behaves as
// `kit::generator(std::make_shared<State>(args...), step)` does, with no allocation besides the
// object: a short walk made at every call pays for its state's own members only.
//
//   return kit::generator_in_place<Walk>(node, tokens);   // Walk: bool next(py::object &); traverse
namespace detail {

template <class State>
struct InPlaceGenerator {
  PyObject_HEAD
  bool running;
  bool started;
  bool finished;
  bool alive;  // the state is built and not yet dropped
  alignas(State) unsigned char storage[sizeof(State)];

  State &state() { return *std::launder(reinterpret_cast<State *>(storage)); }

  // Drops the state. Releasing it runs Python code, which finds the object finished and its state
  // gone (`alive` is false before the first member goes): nothing reaches the state while it is
  // taken apart, and the object outlives it, as whoever drops it holds it.
  void drop_state() {
    finished = true;
    if (!alive) return;
    alive = false;
    state().~State();
  }

  static PyObject *next(PyObject *self) {
    auto *g = reinterpret_cast<InPlaceGenerator *>(self);
    return generator_advance(g, [g](py::object &out) { return g->state().next(out); }, [g] { g->drop_state(); });
  }

  static PyObject *close(PyObject *self, PyObject *) {
    auto *g = reinterpret_cast<InPlaceGenerator *>(self);
    return generator_stop(g, [g] { g->drop_state(); });
  }

  static PyObject *send(PyObject *self, PyObject *value) {
    return generator_send_to(reinterpret_cast<InPlaceGenerator *>(self), value, next);
  }

  static int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    auto *g = reinterpret_cast<InPlaceGenerator *>(self);
    return g->alive ? g->state().traverse(visit, arg) : 0;
  }

  static int clear(PyObject *self) {
    auto *g = reinterpret_cast<InPlaceGenerator *>(self);
    if (g->running) return 0;  // its caller holds it: not garbage
    g->drop_state();
    return 0;
  }

  static void dealloc(PyObject *self) {
    auto *g = reinterpret_cast<InPlaceGenerator *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, dealloc)  // walks holding walks: a long chain is freed in steps
    if (g->alive) g->state().~State();
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
  }

  static PyTypeObject *type() {
    static PyTypeObject *made = [] {
      static PyMethodDef methods[] = {
          {"close", close, METH_NOARGS, "Stops the generator and runs its clean-up."},
          {"send", send, METH_O, "Resumes the generator; the value sent is not used (None to start it)."},
          {nullptr, nullptr, 0, nullptr}};
      static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
                                    {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
                                    {Py_tp_clear, reinterpret_cast<void *>(clear)},
                                    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
                                    {Py_tp_iternext, reinterpret_cast<void *>(next)},
                                    {Py_tp_methods, methods},
                                    {0, nullptr}};
      static PyType_Spec spec = {"kit.generator", static_cast<int>(sizeof(InPlaceGenerator)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
      auto *t = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
      if (!t) throw py::error_already_set();
      return t;
    }();
    return made;
  }
};

}  // namespace detail

template <class State, class... Args>
py::object generator_in_place(Args &&...args) {
  using G = detail::InPlaceGenerator<State>;
  PyTypeObject *type = G::type();
  auto *g = PyObject_GC_New(G, type);
  if (!g) throw py::error_already_set();
  g->running = g->started = g->finished = g->alive = false;
  py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(g));
  new (g->storage) State(std::forward<Args>(args)...);  // a failure here frees the object, stateless
  g->alive = true;
  PyObject_GC_Track(g);
  return owner;
}

}  // namespace kit

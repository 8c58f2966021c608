// Lazy iterators with the semantics of a Python generator: nothing runs before the first `next`,
// `close()` of a started iterator runs the clean-up once (also when it is dropped unfinished), as a
// generator's `finally` runs; one closed before it started runs nothing. A StopIteration raised by a
// step becomes RuntimeError, and an iterator that raised or ran out stays finished.
//
//   return kit::generator(
//       [state](py::object &out) { ...; out = value; return true; /* false: exhausted */ },
//       [state] { /* clean-up: leave a tracking context, ... */ });
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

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
  bool running;
  bool started;
  bool finished;
};

// Ends the generator: drops the step and runs the clean-up once (if a step ever ran).
inline void generator_finish(GeneratorObject *g) {
  g->finished = true;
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
      throw;
    }
    delete cleanup;
  }
}

inline PyObject *generator_next(PyObject *self) {
  auto *g = reinterpret_cast<GeneratorObject *>(self);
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
      more = (*g->step)(out);
    } catch (py::error_already_set &e) {
      g->running = false;
      Handling handling(e);  // as in a `finally` left by the error: one the clean-up raises chains to it
      generator_finish(g);
      throw;
    } catch (...) {
      g->running = false;
      generator_finish(g);
      throw;
    }
    g->running = false;
    if (more) return out.release().ptr();
    generator_finish(g);
    return nullptr;
  } catch (...) {
    set_python_error_from_current();
    // A StopIteration leaving a step would read as the end of the iteration (PEP 479).
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
      _PyErr_FormatFromCause(PyExc_RuntimeError, "generator raised StopIteration");
    return nullptr;
  }
}

inline PyObject *generator_close(PyObject *self, PyObject *) {
  auto *g = reinterpret_cast<GeneratorObject *>(self);
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  try {
    if (!g->finished) generator_finish(g);
  } catch (...) {
    set_python_error_from_current();
    return nullptr;
  }
  Py_RETURN_NONE;
}

inline PyObject *generator_send(PyObject *self, PyObject *value) {
  auto *g = reinterpret_cast<GeneratorObject *>(self);
  if (value != Py_None && !g->started && !g->finished) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
    return nullptr;
  }
  PyObject *r = generator_next(self);
  if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return r;
}

// An unfinished generator that is dropped is closed, as Python finalises a suspended generator.
inline void generator_finalize(PyObject *self) {
  auto *g = reinterpret_cast<GeneratorObject *>(self);
  if (g->finished) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject *r = generator_close(self, nullptr);
  if (!r) PyErr_WriteUnraisable(self);
  Py_XDECREF(r);
  PyErr_Restore(type, value, tb);
}

inline void generator_dealloc(PyObject *self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
  auto *g = reinterpret_cast<GeneratorObject *>(self);
  PyTypeObject *tp = Py_TYPE(self);
  delete g->step;
  delete g->cleanup;
  tp->tp_free(self);
  Py_DECREF(tp);
}

inline PyMethodDef generator_methods[] = {
    {"close", generator_close, METH_NOARGS, "Stops the generator and runs its clean-up."},
    {"send", generator_send, METH_O, "Resumes the generator; the value sent is not used (None to start it)."},
    {nullptr, nullptr, 0, nullptr}};

inline PyType_Slot generator_slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(generator_dealloc)},
                                        {Py_tp_finalize, reinterpret_cast<void *>(generator_finalize)},
                                        {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
                                        {Py_tp_iternext, reinterpret_cast<void *>(generator_next)},
                                        {Py_tp_methods, generator_methods},
                                        {0, nullptr}};

inline PyType_Spec generator_spec = {"kit.generator", sizeof(GeneratorObject), 0, Py_TPFLAGS_DEFAULT,
                                     generator_slots};

inline PyTypeObject *&generator_type() {
  static PyTypeObject *type = nullptr;
  return type;
}

}  // namespace detail

inline py::object generator(Step step, Cleanup cleanup = {}) {
  if (!detail::generator_type()) {
    detail::generator_type() = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&detail::generator_spec));
    if (!detail::generator_type()) throw py::error_already_set();
  }
  auto *g = PyObject_New(detail::GeneratorObject, detail::generator_type());
  if (!g) throw py::error_already_set();
  g->step = new Step(std::move(step));
  g->cleanup = new Cleanup(std::move(cleanup));
  g->running = false;
  g->started = false;
  g->finished = false;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(g));
}

}  // namespace kit

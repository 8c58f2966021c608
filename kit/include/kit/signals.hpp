// Ctrl-C held back around a piece of native code that must not be cut half way (an object whose
// finalizer would fail on what its constructor never set): kit::with_sigint_held(body).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "kit/errors.hpp"
#include "kit/function.hpp"
#include "kit/module.hpp"

namespace kit {
namespace py = pybind11;

namespace detail {

struct SigintRecord {
  bool arrived = false;
  int traverse(visitproc, void *) const { return 0; }
};

// `signal.signal(SIGINT, handler)`, made whatever it raises. It runs the handlers of signals already
// pending before it sets one: an error one of them raises (a SIGTERM handler's, an alarm's timeout)
// must not leave the recorder in place, so the handler is set again, that error the context of any
// later one, and the error then goes on. Each retry has run the handlers pending before it, so the
// retries end unless signals whose handlers raise keep arriving (the recursion limit then ends them).
inline void put_back_sigint_handler(py::handle signal, py::handle sigint, py::handle handler) {
  RecursionGuard guard;
  try {
    signal.attr("signal")(sigint, handler);
  } catch (py::error_already_set &e) {
    Handling handling(e);
    put_back_sigint_handler(signal, sigint, handler);
    throw;
  }
}

// Puts `handler` back as SIGINT's handler and delivers a Ctrl-C that `record` kept meanwhile, as the
// handler takes it (KeyboardInterrupt by default), from here: also when putting the handler back
// raised another signal's error, the interrupt then raised in its handling.
inline void release_sigint(py::handle signal, py::handle handler, const SigintRecord &record) {
  py::object sigint = signal.attr("SIGINT");
  try {
    put_back_sigint_handler(signal, sigint, handler);
  } catch (py::error_already_set &e) {
    Handling handling(e);
    if (record.arrived) signal.attr("raise_signal")(sigint);
    throw;
  }
  if (record.arrived) signal.attr("raise_signal")(sigint);
}

}  // namespace detail

// `body()` with Ctrl-C held back: one arriving meanwhile is delivered once it has returned (or
// failed, the interrupt then raised in the handling of its error). The interpreter runs a SIGINT
// handler written in Python in the main thread, at its next check, whichever thread the signal
// reaches, so that handler is swapped for one that only records it. Elsewhere the body just runs:
// outside the main thread the handler cannot be swapped, and the default action or ignoring happens
// in the kernel, never inside the body's Python code.
template <class Body>
py::object with_sigint_held(Body &&body) {
  static auto *signal = new py::object(py::module_::import("signal"));
  static auto *threading = new py::object(py::module_::import("threading"));
  if (!threading->attr("current_thread")().is(threading->attr("main_thread")())) return body();
  py::object handler = signal->attr("getsignal")(signal->attr("SIGINT"));
  if (!PyCallable_Check(handler.ptr())) return body();
  auto record = std::make_shared<detail::SigintRecord>();
  const std::shared_ptr<detail::SigintRecord> kept_alive = record;  // read after the handler may have let it go
  const detail::SigintRecord &kept = *kept_alive;
  py::object recorder = closure("with_sigint_held.<locals>.record", {"signum", "frame"}, std::move(record),
                                [](detail::SigintRecord &r, Args &) -> py::object {
                                  r.arrived = true;
                                  return py::none();
                                });
  signal->attr("signal")(signal->attr("SIGINT"), recorder);
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set &e) {
    Handling handling(e);
    detail::release_sigint(*signal, handler, kept);
    throw;
  } catch (...) {
    detail::release_sigint(*signal, handler, kept);
    throw;
  }
  detail::release_sigint(*signal, handler, kept);
  return result;
}

}  // namespace kit

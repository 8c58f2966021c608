// What native functions and lazy iterators keep between calls, shown to the cycle collector.
//
// A closure or a generator that keeps Python objects puts them in a state object of its own:
//
//   struct Walk {
//     py::object self, iterator;
//     std::vector<py::object> stack;
//     int traverse(visitproc visit, void *arg) const { return kit::visit(visit, arg, self, iterator, stack); }
//   };
//   return kit::generator(std::make_shared<Walk>(...), [](Walk &w, py::object &out) { ... });
//
// The kit object visits the state when the collector asks and drops it when the collector clears a
// cycle, so a cycle through the closure (a value that holds the iterator that holds the value) is
// collected. The state belongs to that one kit object: another owner of the same state would have
// its objects counted twice. Objects a lambda captures directly are not seen (the cycle then stays).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>
#include <vector>

namespace kit {
namespace py = pybind11;

// Visits each Python object for the cycle collector: objects (empty ones are skipped) and vectors
// of them. Returns what the collector's visit returned, as Py_VISIT does. Only owning references
// (py::object and its kinds) are taken: visiting a borrowed handle would count a reference the
// state does not hold, and the collector could free a live object.
inline int visit(visitproc, void *) { return 0; }

template <class... Rest>
int visit(visitproc fn, void *arg, const py::object &object, const Rest &...rest);

template <class T, class... Rest>
int visit(visitproc fn, void *arg, const std::vector<T> &objects, const Rest &...rest) {
  static_assert(std::is_base_of_v<py::object, T>, "only owning references are visited");
  for (const auto &object : objects)
    if (int r = visit(fn, arg, object)) return r;
  return visit(fn, arg, rest...);
}

template <class... Rest>
int visit(visitproc fn, void *arg, const py::object &object, const Rest &...rest) {
  if (PyObject *p = object.ptr())
    if (int r = fn(p, arg)) return r;
  return visit(fn, arg, rest...);
}

// A borrowed handle is not the state's reference: not visited (see above).
template <class... Rest>
int visit(visitproc, void *, const py::handle &, const Rest &...) = delete;

namespace detail {

// A state of any type with `traverse`, owned by one kit object.
class HeldState {
 public:
  HeldState() = default;
  template <class State>
  explicit HeldState(std::shared_ptr<State> state)
      : state_(std::move(state)),
        traverse_([](const void *p, visitproc fn, void *arg) { return static_cast<const State *>(p)->traverse(fn, arg); }) {}

  int traverse(visitproc fn, void *arg) const { return state_ ? traverse_(state_.get(), fn, arg) : 0; }
  // Drops the state; its objects are released after the holder no longer points to it.
  void reset() {
    std::shared_ptr<void> dropped = std::move(state_);
    state_.reset();
  }

 private:
  std::shared_ptr<void> state_;
  int (*traverse_)(const void *, visitproc, void *) = nullptr;
};

}  // namespace detail
}  // namespace kit

// Learning an abstraction package: walking its directories one level at a time, importing each
// package (which may declare a token) and handing every package and member module, with the tokens
// of the packages that enclose it, to registration.
#include <memory>
#include <optional>
#include <vector>

#include "package.hpp"

namespace package {
namespace {

py::object seen_function(kit::Args &a);
py::object iter_packages(kit::Args &a);
py::object find_children(kit::Args &a);
py::object get_relative_path(kit::Args &a);

bool seen(py::handle name);
py::object packages_of(py::handle package);
py::object children_of(py::handle package, py::handle tokens);
py::object relative_path(py::handle absname, py::handle token_paths);
py::object import_package(py::handle absname);
void learn_locked(py::handle self);
py::object learn_failure(py::handle self);

}  // namespace

// --- members of AbstractPackage ----------------------------------------------------------------------

// The directories in which the package's children are searched.
py::object AbstractPackage_paths(kit::Args &a) {
  py::object module = kit::get_attr(a[0], KIT_NAME("module"));
  py::object directory = py::module_::import("os.path").attr("dirname")(kit::get_attr(module, KIT_NAME("__file__")));
  py::object path = kit::attr_or(module, KIT_NAME("__path__"), py::object());
  return path ? path : py::object(py::list(py::make_tuple(directory)));
}

// Learns the package once. A walk that failed is not taken for a learnt package: its error is
// raised again by every later call, as the tree it left behind is incomplete.
py::object AbstractPackage_learn(kit::Args &a) {
  py::handle self = a[0];
  if (py::object failure = learn_failure(self)) kit::raise_instance(failure);
  if (kit::truth(kit::get_attr(self, KIT_NAME("learnt")))) return py::none();
  kit::with(kit::get_attr(self, KIT_NAME("_lock")), [&](py::object) {
    learn_locked(self);
    return py::none();
  });
  kit::get_attr(self, KIT_NAME("set_defaults"))(kit::get_attr(self, KIT_NAME("token_vals")));
  return py::none();
}

// --- module functions ----------------------------------------------------------------------------------

void define_discovery(py::module_ &m) {
  kit::def(m, "seen", {"p"}, seen_function);
  kit::def(m, "iter_packages", {"package"}, iter_packages);
  kit::def(m, "_find_children", {"package", kit::arg("tokens", py::none())}, find_children);
  kit::def(m, "get_relative_path", {"absname", "token_paths"}, get_relative_path);
}

namespace {

py::object seen_function(kit::Args &a) { return seen(a[0]) ? py::object(py::bool_(true)) : py::none(); }

py::object iter_packages(kit::Args &a) { return packages_of(a[0]); }

py::object find_children(kit::Args &a) {
  py::object tokens = a[1].is_none() ? kit::global(KIT_NAME("TokenChain"))() : a.get(1);
  return children_of(a[0], tokens);
}

py::object get_relative_path(kit::Args &a) { return relative_path(a[0], a[1]); }

// --- private helpers -------------------------------------------------------------------------------

// Tests and records a package name in one step (the GIL is held throughout).
bool seen(py::handle name) {
  py::object names = kit::global(KIT_NAME("_seen_set"));
  if (kit::contains(names, name)) return true;
  if (PySet_Check(names.ptr())) {
    kit::add(names, name);
  } else {
    kit::get_attr(names, KIT_NAME("add"))(name);
  }
  return false;
}

// One directory, one level deep: its sub-directories (links to directories included) and its other
// entries, in the order the system lists them.
struct Listing {
  std::vector<py::object> directories, files;
};

// An entry whose kind cannot be read (a link into a directory that may not be searched) counts
// as no directory, as the directory walk counts it, rather than failing the whole listing.
bool is_directory(py::handle entry) {
  try {
    return kit::truth(kit::get_attr(entry, KIT_NAME("is_dir"))());
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
}

Listing list_directory(py::handle path) {
  Listing listing;
  py::object entries = kit::global(KIT_NAME("os")).attr("scandir")(path);
  kit::with(entries, [&](py::object iterator) {
    for (py::handle entry : iterator) {
      py::object name = kit::get_attr(entry, KIT_NAME("name"));
      if (is_directory(entry))
        listing.directories.push_back(name);
      else
        listing.files.push_back(name);
    }
    return py::none();
  });
  return listing;
}

// The listing of a sub-directory, or nothing when it cannot be listed: that directory is skipped
// with a warning naming it, and the walk goes on.
std::optional<Listing> try_list_directory(py::handle path) {
  try {
    return list_directory(path);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) throw;
    kit::global(KIT_NAME("logger"))
        .attr("warning")("Skipping directory that cannot be listed: %s (%s)", path, e.value());
    return std::nullopt;
  }
}

// The (package name, member names) pairs of a package's directories, lazily: each search path is
// listed when the walk reaches it; a search path that cannot be listed raises its OSError.
py::object packages_of(py::handle package) {
  struct State {
    py::object package, name, paths, path;
    std::vector<py::object> names;  // "" (the directory itself), then its sub-directories
    std::vector<py::object> top_files;
    size_t index = 0;
    int traverse(visitproc visit, void *arg) const {
      return kit::visit(visit, arg, package, name, paths, path, names, top_files);
    }
  };
  auto walk = std::make_shared<State>();
  walk->package = py::reinterpret_borrow<py::object>(package);
  return kit::generator(walk, [](State &state, py::object &out) {
    if (!state.paths) {  // the first advance
      state.name = kit::attr_or(state.package, KIT_NAME("__name__"), py::str(""));
      py::object paths = kit::attr_or(state.package, KIT_NAME("__path__"), py::list());
      state.paths = kit::checked(PyObject_GetIter(paths.ptr()));
    }
    py::object os_path = kit::global(KIT_NAME("os")).attr("path");
    for (;;) {
      if (state.index >= state.names.size()) {
        py::object path = kit::next_or_empty(state.paths);
        if (!path) return false;
        state.path = path;
        Listing top = list_directory(state.path);
        state.names.assign(1, py::str(""));
        state.names.insert(state.names.end(), top.directories.begin(), top.directories.end());
        state.top_files = std::move(top.files);
        state.index = 0;
      }
      py::object directory = state.names[state.index++];
      if (kit::text_equals(directory, "tests")) continue;
      std::vector<py::object> files;
      if (!kit::truth(directory)) {
        files = state.top_files;
      } else {
        auto listing = try_list_directory(os_path.attr("join")(state.path, directory));
        if (!listing) continue;
        files = std::move(listing->files);
      }
      bool has_init = false;
      for (auto &file : files) has_init = has_init || kit::text_equals(file, "__init__.py");
      if (!has_init) continue;
      py::object name = kit::truth(directory) ? py::str("{}.{}").format(state.name, directory) : state.name;
      py::list members;
      for (auto &file : files) {
        if (kit::text_equals(file, "__init__.py") || !kit::truth(file.attr("endswith")(".py"))) continue;
        members.append(py::str(name) + py::str(".") + py::object(file[py::slice(0, -3, 1)]));
      }
      out = py::make_tuple(name, members);
      return true;
    }
  });
}

// One package being walked: where its listing stands, the tracking context its token is held in,
// and the entries still to hand out.
struct Frame {
  py::object listing;
  std::unique_ptr<kit::With> tracking;
  std::vector<py::object> entries;
  size_t next = 0;
  int traverse(visitproc visit, void *arg) const {
    if (tracking)
      if (int r = tracking->traverse(visit, arg)) return r;
    return kit::visit(visit, arg, listing, entries);
  }
};

// Leaves the tracking contexts innermost first, with the error that ends the walk.
void leave_all(std::vector<Frame> &frames, const py::error_already_set &e) {
  while (!frames.empty()) {
    if (frames.back().tracking) frames.back().tracking->exit_error(e);
    frames.pop_back();
  }
}

// A package's own entry and its member modules, with the tokens held while it is tracked, and the
// listing of its sub-packages.
void fill_frame(Frame &frame, py::handle tokens, py::handle pair, py::handle module) {
  py::object absname = kit::get_item(pair, py::int_(0));
  py::set token_paths;
  for (py::handle token : tokens) kit::add(token_paths, kit::get_attr(token, KIT_NAME("modulename")));
  py::object chain = tokens.attr("to_tuple")();
  py::object package = py::reinterpret_borrow<py::object>(module);
  frame.entries.push_back(py::make_tuple(relative_path(absname, token_paths), chain, package));
  for (py::handle member : kit::get_item(pair, py::int_(1)))
    frame.entries.push_back(py::make_tuple(relative_path(member, token_paths), chain, member));
  frame.listing = packages_of(module);
}

// Leaves the context of the innermost package, whose walk is complete. The frame goes first, so an
// error of the context's exit reaches only the enclosing contexts.
void leave_finished(std::vector<Frame> &frames) {
  std::unique_ptr<kit::With> tracking = std::move(frames.back().tracking);
  frames.pop_back();
  if (tracking) tracking->exit_ok();
}

// The discovered entries below a package, depth first: each package's own entry, its member
// modules, then each of its sub-packages, all with the tokens held while that package is tracked.
py::object children_of(py::handle package, py::handle tokens) {
  struct State {
    py::object tokens;
    std::vector<Frame> frames;
    int traverse(visitproc visit, void *arg) const {
      for (const auto &frame : frames)
        if (int r = frame.traverse(visit, arg)) return r;
      return kit::visit(visit, arg, tokens);
    }
  };
  auto state = std::make_shared<State>();
  state->tokens = py::reinterpret_borrow<py::object>(tokens);
  Frame top;
  top.listing = packages_of(package);
  state->frames.push_back(std::move(top));

  auto step = [](State &state, py::object &out) -> bool {
    auto &frames = state.frames;
    try {
      while (!frames.empty()) {
        Frame &frame = frames.back();
        if (frame.next < frame.entries.size()) {
          out = frame.entries[frame.next++];
          return true;
        }
        py::object pair = kit::next_or_empty(frame.listing);
        if (!pair) {
          leave_finished(frames);
          continue;
        }
        py::object absname = kit::get_item(pair, py::int_(0));
        if (kit::truth(absname.attr("endswith")(".tests")) || seen(absname)) continue;
        py::object module = import_package(absname);
        // The frame is on the stack from the moment its context is entered, so that any error
        // from here on leaves that context too.
        frames.emplace_back();
        frames.back().tracking = std::make_unique<kit::With>(state.tokens.attr("track")(module));
        fill_frame(frames.back(), state.tokens, pair, module);
      }
      return false;
    } catch (py::error_already_set &e) {
      leave_all(frames, e);
      throw;
    }
  };
  // A consumer that stops early closes the walk: the contexts are left as a generator's would be.
  auto cleanup = [](State &state) {
    if (state.frames.empty()) return;
    PyErr_SetNone(PyExc_GeneratorExit);
    py::error_already_set closing;
    leave_all(state.frames, closing);
  };
  return kit::generator(state, step, cleanup);
}

// The dotted name without the parts whose dotted prefix is a token package. Worked on as Python
// text, so a name made from an undecodable file name is handled like any other.
py::object relative_path(py::handle absname, py::handle token_paths) {
  py::handle dot = KIT_NAME(".");
  py::object parts = kit::checked(PyUnicode_Split(absname.ptr(), dot.ptr(), -1));
  py::object prefix = py::str(""), result = py::str("");
  for (py::handle part : parts) {
    prefix = kit::truth(prefix) ? kit::join(dot, py::make_tuple(prefix, part)) : kit::borrow(part);
    if (!kit::contains(token_paths, prefix))
      result = kit::truth(result) ? kit::join(dot, py::make_tuple(result, part)) : kit::borrow(part);
  }
  return result;
}

// Imports a discovered package; its import error carries the package's name in `absname`.
py::object import_package(py::handle absname) {
  try {
    return kit::import_module(absname);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::set_attr(e.value(), KIT_NAME("absname"), absname);
    throw;
  }
}

// Registers every discovered entry, under the package's lock. A failure is remembered, so the
// half-learnt tree is never taken for a learnt one.
void learn_locked(py::handle self) {
  if (py::object failure = learn_failure(self)) kit::raise_instance(failure);
  py::object discovery = children_of(kit::get_attr(self, KIT_NAME("module")), kit::global(KIT_NAME("TokenChain"))());
  py::object register_ = kit::get_attr(self, KIT_NAME("register"));
  try {
    while (py::object entry = kit::next_or_empty(discovery))
      register_(kit::get_item(entry, py::int_(0)), kit::get_item(entry, py::int_(1)),
                kit::get_item(entry, py::int_(2)));
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::get_attr(discovery, KIT_NAME("close"))();
    kit::set_attr(self, KIT_NAME("_learn_failure"), e.value());
    throw;
  }
}

py::object learn_failure(py::handle self) {
  py::object failure = kit::attr_or(self, KIT_NAME("_learn_failure"), py::none());
  return failure.is_none() ? py::object() : failure;
}

}  // namespace
}  // namespace package

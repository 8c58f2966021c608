// Where a catalogued function or class begins in its source file, as the interpreter's source
// inspection (`inspect.getsourcelines(item)[1]`) tells it, and whether a class comes from a module's
// own file (`inspect.getsourcefile(cls) == mod.__file__`).
//
// The inspection parses the whole file again for every class and tokenizes every item's block; a
// scan of a library asks it once per entry. Here a class is found among the class bodies of its
// module's code, as the source loader has it for the file now (a class body's first line is the
// line the inspection gives: its first decorator's, if any); a function steps back from its code's
// first line over the line cache's lines, as the inspection does; a class the code cannot place (one
// defined twice) is found in one parse of the file, kept while the line cache hands out the same
// lines. Whatever the quick path does not cover (a wrapped item, a file that is not a plain source
// file) is asked of `inspect` itself, so the answers and errors are the inspection's own.
#include <sys/stat.h>

#include <unordered_map>

#include "catbuilder.hpp"

namespace catbuilder {
namespace {

struct Parsed {
  py::object lines;    // the line cache's list the classes were found in
  py::object classes;  // qualified name -> first line (its first decorator's, if any), from a parse
};

// The class bodies of a module's code, for the version of its source file they were read from.
struct Compiled {
  long long mtime_ns = -1, size = -1;
  py::object classes;  // qualified name -> first line
};

struct Tools {
  py::object checkcache, getlines, def_pattern, parse, ast_node, class_def, function_def, async_function_def,
      source_loader, extension_suffixes;
};

Tools &tools() {
  static auto *t = [] {
    auto *made = new Tools();
    py::module_ linecache = py::module_::import("linecache"), ast = py::module_::import("ast");
    made->checkcache = linecache.attr("checkcache");
    made->getlines = linecache.attr("getlines");
    // The pattern inspect.findsource steps back with from a code object's first line.
    made->def_pattern = py::module_::import("re").attr("compile")(
        R"(^(\s*def\s)|(\s*async\s+def\s)|(.*(?<!\w)lambda(:|\s))|^(\s*@))");
    made->parse = ast.attr("parse");
    made->ast_node = ast.attr("AST");
    made->class_def = ast.attr("ClassDef");
    made->function_def = ast.attr("FunctionDef");
    made->async_function_def = ast.attr("AsyncFunctionDef");
    made->source_loader = py::module_::import("importlib.machinery").attr("SourceFileLoader");
    made->extension_suffixes = py::tuple(py::module_::import("importlib.machinery").attr("EXTENSION_SUFFIXES"));
    return made;
  }();
  return *t;
}

std::unordered_map<std::string, Parsed> &parsed_files() {
  static auto *files = new std::unordered_map<std::string, Parsed>();
  return *files;
}

std::unordered_map<std::string, Compiled> &compiled_files() {
  static auto *files = new std::unordered_map<std::string, Compiled>();
  return *files;
}

std::string file_key(py::handle file) {
  return py::reinterpret_borrow<py::str>(file).attr("encode")("utf-8", "surrogatepass").cast<std::string>();
}

// --- class definitions of a parsed file ---------------------------------------------------------

// The walk of inspect's class finder over every node: classes and functions push their names
// (functions with "<locals>"), and the first class met under each qualified name is the one found.
class ClassFinder {
 public:
  explicit ClassFinder(py::dict &found) : found_(found) {}

  void visit(py::handle node) {
    kit::RecursionGuard guard(" while reading a module's class definitions");
    const Tools &t = tools();
    if (kit::is_exactly(node, t.class_def)) return visit_class(node);
    if (kit::is_exactly(node, t.function_def) || kit::is_exactly(node, t.async_function_def))
      return visit_function(node);
    visit_children(node);
  }

 private:
  void visit_class(py::handle node) {
    stack_.push_back(kit::get_attr(node, KIT_NAME("name")));
    py::list names;
    for (const auto &name : stack_) names.append(name);
    py::str qualname = py::str(".").attr("join")(names);
    if (!kit::contains(found_, qualname)) {
      py::list decorators = py::reinterpret_borrow<py::list>(kit::get_attr(node, KIT_NAME("decorator_list")));
      py::handle first = decorators.empty() ? node : py::handle(decorators[0]);
      found_[qualname] = kit::get_attr(first, KIT_NAME("lineno"));
    }
    visit_children(node);
    stack_.pop_back();
  }

  void visit_function(py::handle node) {
    stack_.push_back(kit::get_attr(node, KIT_NAME("name")));
    stack_.push_back(py::str("<locals>"));
    visit_children(node);
    stack_.pop_back();
    stack_.pop_back();
  }

  void visit_children(py::handle node) {
    py::handle ast_node = tools().ast_node;
    for (py::handle field : kit::get_attr(node, KIT_NAME("_fields"))) {
      py::object value = kit::optional_attr(node, field);
      if (!value) continue;
      if (PyList_Check(value.ptr())) {
        py::list items = py::reinterpret_borrow<py::list>(value);
        for (py::handle item : items)
          if (PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject *>(ast_node.ptr()))) visit(item);
      } else if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(ast_node.ptr()))) {
        visit(value);
      }
    }
  }

  py::dict &found_;
  std::vector<py::object> stack_;
};

// A ".py" file that exists, with its status.
bool is_plain_source(py::handle file, struct stat &st) {
  if (!PyUnicode_Check(file.ptr())) return false;
  Py_ssize_t r = PyUnicode_Tailmatch(file.ptr(), KIT_NAME(".py").ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (r < 0) throw py::error_already_set();
  if (r != 1) return false;
  py::object encoded = kit::checked(PyUnicode_EncodeFSDefault(file.ptr()));
  return ::stat(PyBytes_AS_STRING(encoded.ptr()), &st) == 0;
}

// The module an item's source is looked up through (`sys.modules[item.__module__]`) and the file the
// inspection reads (a class's module's `__file__`, a function's code's `co_filename`), when that is a
// plain source file; else an empty object.
py::object source_file_of(py::handle item, py::object &module, struct stat &st) {
  py::object module_name = kit::optional_attr(item, KIT_NAME("__module__"));
  if (!module_name || !PyUnicode_Check(module_name.ptr())) return {};
  PyObject *found = PyImport_GetModule(module_name.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return {};
  }
  module = py::reinterpret_steal<py::object>(found);
  py::object file;
  if (PyFunction_Check(item.ptr()))
    file = kit::borrow(kit::cpython::code_file(PyFunction_GET_CODE(item.ptr())));
  else
    file = kit::optional_attr(module, KIT_NAME("__file__"));
  if (!file || !is_plain_source(file, st)) return {};
  return file;
}

// The file's lines as the line cache has them now, with its classes found once per version of them.
Parsed *parsed(py::handle file, py::handle module) {
  const Tools &t = tools();
  t.checkcache(file);
  py::object lines = t.getlines(file, kit::get_attr(module, KIT_NAME("__dict__")));
  if (!PyList_Check(lines.ptr()) || PyList_GET_SIZE(lines.ptr()) == 0) return nullptr;
  Parsed &entry = parsed_files()[file_key(file)];
  if (entry.lines.ptr() != lines.ptr()) entry = Parsed{lines, py::object()};
  return &entry;
}

// --- class definitions of a compiled module -------------------------------------------------------
// A class body's code object carries the class's qualified name and, as its first line, the line the
// class finder gives (its first decorator's, if any). The module's code, as its source loader reads it
// from the cached byte code of the current source, holds every class body among its constants: much
// cheaper than parsing the source. A name defined twice is left to the parse, which knows which
// definition comes first.

void collect_class_bodies(py::handle code, py::dict &found, py::list &repeated) {
  kit::RecursionGuard guard(" while reading a module's class definitions");
  py::tuple constants = py::reinterpret_borrow<py::tuple>(kit::cpython::code_constants(code.ptr()));
  for (py::handle constant : constants) {
    if (!PyCode_Check(constant.ptr())) continue;
    if (!(kit::cpython::code_flags(constant.ptr()) & CO_OPTIMIZED)) {
      py::handle qualname = kit::cpython::code_qualname(constant.ptr());
      if (kit::contains(found, qualname)) repeated.append(qualname);
      found[qualname] = py::int_(kit::cpython::code_first_line(constant.ptr()));
    }
    collect_class_bodies(constant, found, repeated);
  }
}

// The classes of the module's code, or an empty object when the module was not loaded from this
// source file by the standard source loader, or its code cannot be had.
py::object classes_from_code(py::handle module, py::handle file) {
  py::object loader = kit::optional_attr(module, KIT_NAME("__loader__"));
  if (!loader || !kit::is_exactly(loader, tools().source_loader)) return {};
  if (!kit::same_or_equal(kit::get_attr(loader, KIT_NAME("path")), file)) return {};
  py::object code;
  try {
    code = kit::get_attr(loader, KIT_NAME("get_code"))(kit::get_attr(loader, KIT_NAME("name")));
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    return {};
  }
  if (!PyCode_Check(code.ptr())) return {};
  py::dict found;
  py::list repeated;
  collect_class_bodies(code, found, repeated);
  for (py::handle qualname : repeated) {  // named several times: the first repeat dropped it already
    if (PyDict_DelItem(found.ptr(), qualname.ptr()) == 0) continue;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return std::move(found);
}

// The class bodies of the module's code as it stands for the file now (its size and modification time).
py::object compiled_class_line(py::handle cls, py::handle module, py::handle file, const struct stat &st) {
  long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  Compiled &entry = compiled_files()[file_key(file)];
  if (!entry.classes || entry.mtime_ns != mtime_ns || entry.size != static_cast<long long>(st.st_size)) {
    py::object found = classes_from_code(module, file);
    entry = Compiled{mtime_ns, static_cast<long long>(st.st_size), found ? found : py::object(py::dict())};
  }
  return kit::subscript_or_empty(entry.classes, kit::get_attr(cls, KIT_NAME("__qualname__")));
}

py::object parsed_class_line(Parsed &file, py::handle cls) {
  if (!file.classes) {
    py::dict found;
    py::object tree = tools().parse(py::str("").attr("join")(file.lines));
    ClassFinder(found).visit(tree);
    file.classes = found;
  }
  return kit::subscript_or_empty(file.classes, kit::get_attr(cls, KIT_NAME("__qualname__")));
}

// From the code's first line back to the line that starts the definition (a decorator's, for a
// decorated one), as inspect.findsource steps.
py::object function_line(Parsed &file, py::handle function) {
  py::object code = kit::get_attr(function, KIT_NAME("__code__"));
  if (!PyCode_Check(code.ptr())) return {};
  Py_ssize_t line = kit::cpython::code_first_line(code.ptr()) - 1;
  Py_ssize_t count = PyList_GET_SIZE(file.lines.ptr());
  for (; line > 0; --line) {
    if (line >= count) return {};
    if (!tools().def_pattern.attr("match")(py::handle(PyList_GET_ITEM(file.lines.ptr(), line))).is_none()) break;
  }
  return py::int_(line + 1);
}

py::object quick_first_line(py::handle item) {
  bool is_class = PyType_Check(item.ptr()), is_function = PyFunction_Check(item.ptr());
  if (!is_class && !is_function) return {};
  if (kit::optional_attr(item, KIT_NAME("__wrapped__"))) return {};
  py::object module;
  struct stat st;
  py::object file = source_file_of(item, module, st);
  if (!file) return {};
  // A class found among the compiled bodies needs no source text: the code is that of the file now.
  if (is_class)
    if (py::object line = compiled_class_line(item, module, file, st)) return line;
  Parsed *source = parsed(file, module);
  if (!source) return {};
  return is_class ? parsed_class_line(*source, item) : function_line(*source, item);
}

// A class whose module (as the inspection finds it) was loaded from an extension module's file.
bool is_extension_class(py::handle cls) {
  py::object module_name = kit::optional_attr(cls, KIT_NAME("__module__"));
  if (!module_name || !PyUnicode_Check(module_name.ptr())) return false;
  PyObject *found = PyImport_GetModule(module_name.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object file = kit::optional_attr(py::reinterpret_steal<py::object>(found), KIT_NAME("__file__"));
  if (!file || !PyUnicode_Check(file.ptr())) return false;
  for (py::handle suffix : tools().extension_suffixes) {
    Py_ssize_t r = PyUnicode_Tailmatch(file.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw py::error_already_set();
    if (r == 1) return true;
  }
  return false;
}

}  // namespace

py::object first_line(py::handle item) {
  if (py::object line = quick_first_line(item)) return line;
  return kit::get_item(kit::global("inspect").attr("getsourcelines")(item), py::int_(1));
}

bool from_source_file(py::handle cls, py::handle file) {
  try {
    py::object module;
    struct stat st;
    // A plain source file is what the inspection gives unchanged.
    if (PyType_Check(cls.ptr()))
      if (py::object source = source_file_of(cls, module, st)) return kit::same_or_equal(source, file);
    // A class of an extension module (the parser base, the schema markers) has no source file.
    if (PyType_Check(cls.ptr()) && PyUnicode_Check(file.ptr()) && is_extension_class(cls)) return false;
    return kit::same_or_equal(kit::global("inspect").attr("getsourcefile")(cls), file);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    return false;
  }
}

}  // namespace catbuilder

// Snapshot files: the dill file of a whole snapshot with one readable JSON copy per feature and
// device, reading a snapshot file back, and the printed summary of a comparison.
//
// Golden snapshot files are handed from user to user, and a dill stream can name any global and
// call what it names. `unpickle` therefore loads through `SnapshotUnpickler`, which hands a stream
// only what snapshots are built from:
// - the classes named by the trust list `TRUSTED_PACKAGES` (the content library's ops and parser
//   classes, `CmdDict`, `QDict`), when their objects cannot be called;
// - the builtin and standard-library data types that snapshots hold, each either as the type itself
//   (building one costs no more than its arguments hold) or through a maker that takes only what
//   dill writes for it (`bytearray` from bytes, `Decimal` from its text).
// Any other global stops the load before its module is imported. A stream-built object is thus
// never called: every call a stream can make is a constructor of a handed-out class.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/files.hpp"
#include "profile.hpp"

namespace py = pybind11;
using profile::Handed;
using profile::unpickling_error;

namespace {

constexpr const char *kDefaultSnapshotName = "pts";
constexpr const char *kCopyName = "{l}_{d}_{f}_pts.json";
constexpr int kSummaryWidth = 150;

// The default trust list: the content library's ops and parser packages, and the package's own
// dictionaries that learned objects carry (an ops object's attributes, parsed output).
constexpr const char *kTrustedByDefault[] = {"skelda.libs.ops", "skelda.libs.parser", "skelda.ops.base.maker.CmdDict",
                                             "skelda.conf.base.utils.QDict"};

// Builtin types a stream may name, through `builtins` or dill's `_load_type`: None's type, the scalars
// and containers of learned data (a defaultdict's factory among them), and complex and slice, which dill
// writes as a call of the type. Building any of them costs no more than its arguments hold. bytes and
// range are not handed out: dill writes bytes as data and never calls range, and called with a
// stream's small int they allocate or count without end.
struct BuiltinType {
  const char *name;
  Handed kind;
};
constexpr BuiltinType kBuiltinTypes[] = {
    {"bool", Handed::kBool}, {"complex", Handed::kComplex}, {"dict", Handed::kDict},   {"float", Handed::kFloat},
    {"frozenset", Handed::kFrozenset}, {"int", Handed::kInt}, {"list", Handed::kList}, {"set", Handed::kSet},
    {"slice", Handed::kSlice}, {"str", Handed::kStr},         {"tuple", Handed::kTuple}};

// Standard-library data types, which dill writes as a call of the type with its own state
// (`OrderedDict()`, `deque((), maxlen)`, `datetime(packed bytes, tzinfo)`, `timedelta(d, s, us)`).
struct LibraryType {
  const char *module;
  const char *name;
  Handed kind;
};
constexpr LibraryType kLibraryTypes[] = {
    {"collections", "Counter", Handed::kCounter},         {"collections", "OrderedDict", Handed::kOrderedDict},
    {"collections", "defaultdict", Handed::kDefaultdict}, {"collections", "deque", Handed::kDeque},
    {"datetime", "date", Handed::kDate},                  {"datetime", "datetime", Handed::kDatetime},
    {"datetime", "time", Handed::kTime},                  {"datetime", "timedelta", Handed::kTimedelta},
    {"datetime", "timezone", Handed::kTimezone}};

// int() of a Decimal takes time that grows with its exponent: the few bytes of "1e999999999" would
// never finish. A Decimal is refused when its integer part has more digits than the interpreter
// turns from text into an int by default.
constexpr long long kMaxIntegerDigits = 4300;

// ---------------------------------------------------------------------------------------------
// SnapshotUnpickler

py::object &unpickler_class() {
  static auto *cls = new py::object();
  return *cls;
}

// The UTF-8 form of a text, or nothing for a text with lone surrogates (no name the loader knows).
std::optional<std::string_view> utf8_of(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(utf8, static_cast<size_t>(size));
}

// `dotted` is `entry` or a name below it.
bool lies_in(std::string_view dotted, std::string_view entry) {
  return dotted.size() >= entry.size() && dotted.compare(0, entry.size(), entry) == 0 &&
         (dotted.size() == entry.size() || dotted[entry.size()] == '.');
}

// `entry` is the dotted name of the class `name` of `module`. The name is a plain one: an attribute
// path ("Outer.Inner") would let the module part be any package above the class.
bool names_exactly(std::string_view entry, std::string_view module, std::string_view name) {
  return name.find('.') == std::string_view::npos && entry.size() == module.size() + 1 + name.size() &&
         lies_in(entry, module) && entry.substr(module.size() + 1) == name;
}

// The trust list covers `module.name`: an entry is the module or a package above it (everything in
// it), or the class's own dotted name (that class alone). Decided on the names, before any import.
bool is_trusted(py::handle module, py::handle name) {
  auto module_name = utf8_of(module), class_name = utf8_of(name);
  if (!module_name || !class_name) return false;
  for (auto item : kit::global("TRUSTED_PACKAGES")) {
    auto entry = utf8_of(item);
    if (!entry || entry->empty()) continue;
    if (lies_in(*module_name, *entry) || names_exactly(*entry, *module_name, *class_name)) return true;
  }
  return false;
}

[[noreturn]] void refuse_global(py::handle global) {
  kit::raise_message(unpickling_error(), kit::format("snapshot file refers to '{g}', which is neither a standard "
                                                     "data type nor a class of a trusted package",
                                                     py::arg("g") = global));
}

[[noreturn]] void refuse(py::handle module, py::handle name) {
  refuse_global(kit::format("{m}.{n}", py::arg("m") = module, py::arg("n") = name));
}

py::object decimal_type() {
  static auto *type = new py::object(py::module_::import("decimal").attr("Decimal"));
  return *type;
}

// bytearray and Decimal as a stream may call them: the check has made sure a load calls them only with
// what dill writes (`bytearray(data)` or `bytearray()`, `Decimal(text)`), and hands the stock loader
// the types themselves, so a type stored as a value loads as that type.
py::object make_bytearray(kit::Args &a) {
  return kit::checked(PyObject_Call(reinterpret_cast<PyObject *>(&PyByteArray_Type), a.tuple_at(0).ptr(), nullptr));
}

py::object make_decimal(kit::Args &a) {
  py::object value = kit::checked(PyObject_Call(decimal_type().ptr(), a.tuple_at(0).ptr(), nullptr));
  if (profile::has_too_many_digits(value)) profile::refuse_decimal_digits();
  return value;
}

py::object maker(const char *name, kit::Impl impl) {
  return kit::function(std::string("SnapshotUnpickler.") + name, {kit::varargs()}, std::move(impl), nullptr,
                       kit::this_module().attr("__name__"));
}

py::object &bytearray_maker() {
  static auto *made = new py::object(maker("bytearray", make_bytearray));
  return *made;
}

py::object &decimal_maker() {
  static auto *made = new py::object(maker("Decimal", make_decimal));
  return *made;
}

// A builtin data type by its name, bytearray's maker, or nothing.
py::object builtin_data_type(py::handle name) {
  if (kit::text_equals(name, "bytearray")) return bytearray_maker();
  if (kit::text_equals(name, "NoneType")) return py::type::of(py::none());
  for (const BuiltinType &type : kBuiltinTypes)
    if (kit::text_equals(name, type.name)) return kit::builtin(type.name);
  return py::object();
}

// dill writes a builtin type such as `list` (the factory of a defaultdict) as a call of its helper
// `_load_type(name)`, which can give any type of the interpreter (code and function types among
// them). The stream gets this stand-in instead: the builtin data types only.
py::object load_data_type(kit::Args &a) {
  if (py::object type = builtin_data_type(a[0])) return type;
  refuse_global(kit::format("dill._dill._load_type({n!r})", py::arg("n") = a[0]));
}

py::object &data_type_loader() {
  static auto *loader =
      new py::object(kit::function("SnapshotUnpickler._load_type", {"name"}, load_data_type, nullptr,
                                   kit::this_module().attr("__name__")));
  return *loader;
}

bool is_builtins(py::handle module) {
  return kit::text_equals(module, "builtins") || kit::text_equals(module, "__builtin__");
}

// What the stream gets for a data type it names, or nothing when `module.name` is none.
py::object data_type(py::handle module, py::handle name) {
  if (is_builtins(module)) return builtin_data_type(name);
  if (kit::text_equals(module, "dill._dill") && kit::text_equals(name, "_load_type")) return data_type_loader();
  if (kit::text_equals(module, "decimal") && kit::text_equals(name, "Decimal")) return decimal_maker();
  for (const LibraryType &type : kLibraryTypes)
    if (kit::text_equals(module, type.module) && kit::text_equals(name, type.name))
      return py::module_::import(type.module).attr(type.name);
  return py::object();
}

// A stream may name an attribute path ("Outer.Inner"), which the stock loader follows through any
// attribute: from a trusted module on to a module it imported and a class of that (a trusted module's
// `subprocess.Popen`). So what is found must be a class that the trust list itself covers.
bool is_trusted_class(py::handle found) {
  if (!PyType_Check(found.ptr())) return false;
  py::object module = kit::attr_or(found, KIT_NAME("__module__"), py::object());
  py::object qualname = kit::attr_or(found, KIT_NAME("__qualname__"), py::object());
  return module && qualname && is_trusted(module, qualname);
}

// A stream calls whatever its REDUCE finds on its stack; a trusted class whose objects can be called
// would let it call an object it built (a test container that runs, and forks, when called).
bool objects_are_callable(py::handle cls) { return reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_call != nullptr; }

// Data types by their table; anything else only when the trust list covers its name, checked before
// the stock lookup imports the module, and only when it is a class of the trust list.
py::object find_class(kit::Args &a) {
  py::handle self = a[0], module = a[1], name = a[2];
  if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr())) refuse(module, name);
  if (py::object type = data_type(module, name)) return type;
  if (!is_trusted(module, name)) refuse(module, name);
  py::object found = kit::super_call(unpickler_class(), self, "find_class", module, name);
  if (!is_trusted_class(found)) refuse(module, name);
  if (objects_are_callable(found))
    kit::raise_message(unpickling_error(),
                       kit::format("snapshot file refers to '{m}.{n}', a class whose objects can be called",
                                   py::arg("m") = module, py::arg("n") = name));
  return found;
}

// Everything `data_type` can hand out, by identity, with what it is.
std::vector<std::pair<py::object, Handed>> &handed_table() {
  static auto *table = [] {
    auto *made = new std::vector<std::pair<py::object, Handed>>();
    made->emplace_back(py::type::of(py::none()), Handed::kNoneType);
    for (const BuiltinType &type : kBuiltinTypes) made->emplace_back(kit::builtin(type.name), type.kind);
    made->emplace_back(bytearray_maker(), Handed::kBytearray);
    made->emplace_back(decimal_maker(), Handed::kDecimal);
    made->emplace_back(data_type_loader(), Handed::kLoadType);
    for (const LibraryType &type : kLibraryTypes)
      made->emplace_back(py::module_::import(type.module).attr(type.name), type.kind);
    return made;
  }();
  return *table;
}

// A stock loader of its own for the streams the check writes: dill's, made with the unpickler's own
// arguments, reading from `input`.
py::object new_stock_loader(py::handle self, py::handle input) {
  py::tuple arguments = kit::get_attr(self, KIT_NAME("_snapshot_arguments"));
  return kit::global("dill").attr("Unpickler")(input, *py::tuple(arguments[0]), **py::dict(arguments[1]));
}

// What the stock loader's memo holds, kept beside it from one load to the next.
constexpr const char *kMemoModelName = "skelda.utils.profile.EarlierMemo";

void drop_memo_model(PyObject *capsule) {
  delete static_cast<profile::EarlierMemo *>(PyCapsule_GetPointer(capsule, kMemoModelName));
}

// A model of `count` entries the check cannot know (a memo the program set, or one a stopped load left).
void set_unknown_memo_model(py::handle self, size_t count) {
  auto *model = new profile::EarlierMemo();
  py::capsule capsule(model, kMemoModelName, drop_memo_model);
  model->entries.resize(count);
  kit::set_attr(self, KIT_NAME("_snapshot_memo_model"), capsule);
}

size_t stock_memo_length(py::handle loader) {
  return static_cast<size_t>(kit::length(kit::call_method(kit::get_attr(loader, KIT_NAME("memo")), KIT_NAME("copy"))));
}

profile::EarlierMemo &memo_model(py::handle self) {
  py::object capsule = kit::get_attr(self, KIT_NAME("_snapshot_memo_model"));
  if (!PyCapsule_IsValid(capsule.ptr(), kMemoModelName)) {
    set_unknown_memo_model(self, stock_memo_length(kit::get_attr(self, KIT_NAME("_snapshot_loader"))));
    capsule = kit::get_attr(self, KIT_NAME("_snapshot_memo_model"));
  }
  return *static_cast<profile::EarlierMemo *>(PyCapsule_GetPointer(capsule.ptr(), kMemoModelName));
}

// SnapshotUnpickler(file, *args, **kwds): the unpickler itself reads only the probes that set the
// protocol its find_class answers by; the streams the check writes go to a stock loader of its own,
// which keeps the memo from one load to the next (`memo` is that loader's).
py::object unpickler_init(kit::Args &a) {
  py::handle self = a[0], file = a[1];
  static auto *bytes_io = new py::object(py::module_::import("io").attr("BytesIO"));
  py::object probe = (*bytes_io)();
  kit::set_attr(self, KIT_NAME("_snapshot_file"), file);
  kit::set_attr(self, KIT_NAME("_snapshot_probe"), probe);
  kit::set_attr(self, KIT_NAME("_snapshot_rest"), py::bytes());
  kit::set_attr(self, KIT_NAME("_snapshot_arguments"), py::make_tuple(a.tuple_at(2), a.dict_at(3)));
  kit::super_call(unpickler_class(), self, "__init__", probe, *a.tuple_at(2), **a.dict_at(3));
  py::object input = (*bytes_io)();
  kit::set_attr(self, KIT_NAME("_snapshot_input"), input);
  kit::set_attr(self, KIT_NAME("_snapshot_loader"), new_stock_loader(self, input));
  set_unknown_memo_model(self, 0);
  return py::none();
}

// The stock loader's memo is replaced by `memo` (a dict or the memo of another loader): a new loader
// takes it, so nothing the current one keeps in its buffer is read again, and its
// entries are ones the check cannot know. An empty memo is never set on a loader: the stock loader
// would then store its first entry past the table it made for it.
void give_new_stock_loader(py::handle self, py::handle memo) {
  static auto *bytes_io = new py::object(py::module_::import("io").attr("BytesIO"));
  size_t count = static_cast<size_t>(
      kit::length(PyDict_Check(memo.ptr()) ? kit::borrow(memo) : kit::call_method(memo, KIT_NAME("copy"))));
  py::object input = (*bytes_io)();
  py::object fresh = new_stock_loader(self, input);
  if (count > 0) kit::set_attr(fresh, KIT_NAME("memo"), memo);
  kit::set_attr(self, KIT_NAME("_snapshot_input"), input);
  kit::set_attr(self, KIT_NAME("_snapshot_loader"), fresh);
  set_unknown_memo_model(self, count);
}

py::object unpickler_memo(kit::Args &a) {
  return kit::get_attr(kit::get_attr(a[0], KIT_NAME("_snapshot_loader")), KIT_NAME("memo"));
}

py::object unpickler_set_memo(kit::Args &a) {
  give_new_stock_loader(a[0], a[1]);
  return py::none();
}

// After a load, whether it ended or raised: the written stream and the globals it named are let go.
void forget_stream(py::handle loader, py::handle input) {
  kit::call_method(input, KIT_NAME("__init__"));
  kit::set_attr(loader, KIT_NAME("persistent_load"), kit::get_attr(py::list(), KIT_NAME("__getitem__")));
}

// The stock loader stored the entries of a stream it loaded whole: its check tells what they hold.
void take_memo_entries(profile::EarlierMemo &model, profile::CheckedStream &checked) {
  model.last = std::move(checked.pass);
}


// Checks the next stream of the file, read up to its STOP and no further, then hands the stock loader
// the stream the check wrote from it, whose globals are the objects the check resolved.
py::object unpickler_load(kit::Args &a) {
  // The stock loader builds millions of containers; with the collector on, each collection they
  // trigger walks all of them again.
  kit::CollectorPaused paused;
  py::handle self = a[0];
  py::object file = kit::get_attr(self, KIT_NAME("_snapshot_file"));
  py::object input = kit::get_attr(self, KIT_NAME("_snapshot_input"));
  py::object loader = kit::get_attr(self, KIT_NAME("_snapshot_loader"));
  py::bytes rest = kit::get_attr(self, KIT_NAME("_snapshot_rest"));
  profile::EarlierMemo &model = memo_model(self);
  profile::CheckedStream checked = profile::check_snapshot_stream(self, file, std::move(rest), model);
  kit::call_method(input, KIT_NAME("__init__"), checked.stream);
  kit::set_attr(loader, KIT_NAME("persistent_load"), kit::get_attr(checked.globals, KIT_NAME("__getitem__")));
  py::object loaded;
  try {
    loaded = kit::call_method(loader, KIT_NAME("load"));
  } catch (...) {
    // Stopped inside a frame of the written stream, the stock loader keeps the frame's rest in its
    // buffer: a new one, holding its memo, reads the next stream.
    forget_stream(loader, input);
    give_new_stock_loader(self, kit::get_attr(loader, KIT_NAME("memo")));
    throw;
  }
  forget_stream(loader, input);
  take_memo_entries(memo_model(self), checked);
  return loaded;
}

// ---------------------------------------------------------------------------------------------
// unpickle and pickle

py::object unpickle(kit::Args &a) {
  py::handle file = a[0];
  if (!kit::truth(file)) kit::raise(PyExc_Exception, "No Golden PTS profile file provided");
  return kit::with_open(file, "rb",
                            [](py::object stream) { return kit::global("SnapshotUnpickler")(stream).attr("load")(); });
}

// str(value) with the path separators made "_", for the name parts of a readable copy: a device key
// or a show command such as "show interface Gi0/0" stays one file in the snapshot's directory.
py::str separators_as_underscores(py::handle value) {
  py::object os = kit::global("os");
  py::str text(value);
  for (const char *separator : {"sep", "altsep"}) {
    py::object sep = os.attr(separator);
    if (!sep.is_none()) text = text.attr("replace")(sep, "_");
  }
  return text;
}

void write_readable_copy(py::handle path, py::handle feature, py::handle key, py::handle learned) {
  kit::replace_file_with(path, "w", [&](py::object stream) {
    py::dict devices, one;
    devices[key] = learned;
    one[feature] = devices;
    py::object data = kit::global("json").attr("loads")(kit::global("jsonpickle").attr("dumps")(one));
    py::list trimmed_keys;
    trimmed_keys.append(py::str("py/object"));
    trimmed_keys.append(py::str("__dict__"));
    data = kit::global("recursive_trim")(data, py::arg("keys") = trimmed_keys);
    kit::global("json").attr("dump")(data, stream, py::arg("indent") = 4);
    return py::none();
  });
}

py::object pickle(kit::Args &a) {
  py::handle pts = a[0];
  if (!kit::truth(pts)) return py::none();
  py::object location = kit::truth(a[1]) ? kit::borrow(a[1]) : kit::global("runtime").attr("directory");
  // Outside a job there is no run directory: say so, rather than fail inside os.path.join.
  if (location.is_none())
    kit::raise(PyExc_TypeError, "pickle() was given no location and there is no job run directory "
                                "(runtime.directory is None): pass location=FOLDER (Profile.learn_features: "
                                "location=FOLDER, or file=True to only return the snapshot)");
  py::object name = kit::truth(a[2]) ? kit::borrow(a[2]) : py::str(kDefaultSnapshotName);
  py::object join = kit::global("os").attr("path").attr("join");
  py::object file = join(location, name);
  kit::replace_file_with(file, "wb", [&](py::object stream) { return kit::global("dill").attr("dump")(pts, stream); });
  for (auto feature : pts) {
    py::object feature_part = separators_as_underscores(feature);
    for (auto pair : py::object(pts[feature]).attr("items")()) {
      py::object key = pair[py::int_(0)], learned = pair[py::int_(1)];
      file = join(location, kit::format(kCopyName, py::arg("l") = name, py::arg("d") = separators_as_underscores(key),
                                        py::arg("f") = feature_part));
      write_readable_copy(file, feature, key, learned);
    }
  }
  return file;
}

// ---------------------------------------------------------------------------------------------
// summarize_comparison

py::object summary_table(py::handle feature) {
  py::object title = kit::format("{f} PTS Summary", py::arg("f") = feature.attr("title")());
  return kit::global("Summary")(py::arg("title") = title, py::arg("width") = kSummaryWidth);
}

void print_feature_table(py::handle feature, py::handle entry) {
  py::object table = summary_table(feature);
  py::object add = table.attr("summarize_profile");
  for (auto pair : py::object(entry[py::str("failed")]).attr("items")())
    add(py::arg("diff") = pair[py::int_(1)], py::arg("device") = pair[py::int_(0)]);
  for (auto key : py::object(entry[py::str("passed")])) add(py::arg("device") = key);
  table.attr("print")();
}

py::object summarize_comparison(kit::Args &a) {
  py::handle summarized = a[0], passed_feature = a[1], print_not_compared = a[2];
  bool only_one = kit::truth(passed_feature);
  for (auto feature : summarized) {
    if (only_one && passed_feature.not_equal(feature)) continue;
    if (kit::same_or_equal(feature, py::str("not_compared"))) continue;
    print_feature_table(feature, summarized[feature]);
  }
  py::object not_compared = summarized[py::str("not_compared")];
  if (!kit::truth(not_compared) || !kit::truth(print_not_compared)) return py::none();
  for (auto feature : not_compared) {
    py::object table = summary_table(feature);
    table.attr("summarize_section")(py::arg("message") = "No comparison performed, it wasn't learnt at this section");
    table.attr("print")();
  }
  return py::none();
}

}  // namespace

namespace profile {

py::object unpickling_error() {
  static auto *error = new py::object(py::module_::import("pickle").attr("UnpicklingError"));
  return *error;
}

// The stock find_class follows a dotted name only from protocol 4 on and maps Python 2 names below
// protocol 3, by the protocol its load last read. Loading a stream of PROTO, None and STOP sets it.
void set_stream_protocol(py::handle unpickler, int protocol) {
  static auto *stock_load = new py::object(py::module_::import("pickle").attr("Unpickler").attr("load"));
  py::object input = kit::get_attr(unpickler, KIT_NAME("_snapshot_probe"));
  std::string probe = protocol ? std::string{'\x80', static_cast<char>(protocol), 'N', '.'} : std::string("N.");
  kit::call_method(input, KIT_NAME("seek"), py::int_(0));
  kit::call_method(input, KIT_NAME("truncate"));
  kit::call_method(input, KIT_NAME("write"), py::bytes(probe));
  kit::call_method(input, KIT_NAME("seek"), py::int_(0));
  (*stock_load)(unpickler);
}

bool has_too_many_digits(py::handle decimal) {
  return kit::call_method(decimal, KIT_NAME("adjusted")).cast<long long>() >= kMaxIntegerDigits;
}

void refuse_decimal_digits() {
  kit::raise_message(unpickling_error(), kit::format("snapshot file holds a decimal.Decimal with more than {n} "
                                                     "integer digits",
                                                     py::arg("n") = kMaxIntegerDigits));
}

py::handle decimal_class() { return decimal_type(); }

py::handle made_class(py::handle found, Handed kind) {
  if (kind == Handed::kBytearray) return reinterpret_cast<PyObject *>(&PyByteArray_Type);
  if (kind == Handed::kDecimal) return decimal_type();
  return found;
}

Handed handed_kind(py::handle found) {
  for (const auto &[type, kind] : handed_table())
    if (type.ptr() == found.ptr()) return kind;
  return Handed::kTrustedClass;
}

void define_snapshot_files(py::module_ &m) {
  py::list trusted;
  for (const char *entry : kTrustedByDefault) trusted.append(py::str(entry));
  m.attr("TRUSTED_PACKAGES") = trusted;
  kit::Class cls(m, "SnapshotUnpickler", kit::bases(m.attr("dill").attr("Unpickler")),
                 "Loads a snapshot file, refusing every global but data types and classes of TRUSTED_PACKAGES");
  cls.def("__init__", {"self", "file", kit::varargs(), kit::varkw()}, unpickler_init);
  cls.def("find_class", {"self", "module", "name"}, find_class);
  cls.def("load", {"self"}, unpickler_load);
  cls.def_property("memo", unpickler_memo, unpickler_set_memo);
  unpickler_class() = cls.finish();
  kit::def(m, "unpickle", {"file"}, unpickle, "Unpickle file; Used for Golden profile");
  kit::def(m, "pickle", {"pts", kit::arg("location", py::none()), kit::arg("pts_name", py::none())}, pickle,
           "Pickle file; Used for Golden profile");
}

void define_summary(py::module_ &m) {
  kit::def(m, "summarize_comparison",
           {"summarized_dict", kit::arg("passed_feature", py::none()), kit::arg("print_not_compared", py::bool_(true))},
           summarize_comparison, "Summarize the features comparison");
}

}  // namespace profile

// The build driver: the worker that turns one maker into one catalogue file, the entry points that the
// content repositories' build step calls (one kind at a time, or several kinds in one parallel call),
// and the conversion of a written catalogue into the older flat layout.
#include "catbuilder.hpp"
#include "kit/files.hpp"

namespace catbuilder {
namespace {

// --- writing a catalogue file --------------------------------------------------------------------

// The catalogue's JSON text: keys sorted, indent 2, separators "," and ": ", non-ASCII escaped.
py::object catalogue_json(py::handle catalogue, py::handle encoder) {
  static auto *dumps = new py::object(py::module_::import("json").attr("dumps"));
  py::dict options;
  if (encoder) options["cls"] = encoder;
  options["sort_keys"] = true;
  options["indent"] = 2;
  options["separators"] = py::make_tuple(",", ": ");
  return (*dumps)(catalogue, **options);
}

// The folder of the output path with its missing parents; a bare file name has none to make.
void make_folder(py::handle path) {
  py::object os = kit::global("os");
  py::object folder = os.attr("path").attr("dirname")(path);
  if (kit::truth(folder)) os.attr("makedirs")(folder, py::arg("exist_ok") = true);
}

// `maker, path = payload`, then the maker's catalogue built and written to the path.
py::object worker(kit::Args &a) {
  auto [maker, path] = kit::unpack_pair(a[0]);
  kit::get_attr(maker, KIT_NAME("make"))();
  make_folder(path);
  py::object text = catalogue_json(kit::get_attr(maker, KIT_NAME("output")), kit::global("SkeldaJsonEncoder"));
  // Replaced whole: a reader never sees half a catalogue, and a failed build leaves the previous one.
  kit::replace_file(path, text);
  return py::none();
}

// --- the entry points ----------------------------------------------------------------------------

// A catalogue kind, the maker class that builds it and the kind it passes as `type_`, if any.
struct Kind {
  const char *name, *maker, *type_;
};
const Kind kParsers{"parsers", "MakeParsers", nullptr}, kApis{"apis", "MakeApis", nullptr},
    kOps{"ops", "MakeOps", nullptr}, kClean{"clean", "MakeClean", nullptr}, kModels{"models", "MakeModels", nullptr},
    kTriggers{"triggers", "MakeTriggersVerifications", "triggers"},
    kVerifications{"verifications", "MakeTriggersVerifications", "verifications"};

// One (maker, output path) pair per entry of the kind in the module's current DATAFILES, each maker
// constructed here from its generator datafile.
void add_payloads(py::list &payloads, const Kind &kind) {
  py::object maker_class = kit::global(kind.maker);
  for (auto &[datafile, output] : kit::items_of(kit::get_item(kit::global("DATAFILES"), py::str(kind.name)))) {
    py::object maker = kind.type_ ? maker_class(datafile, py::str(kind.type_)) : maker_class(datafile);
    payloads.append(py::make_tuple(maker, output));
  }
}

// The single-kind builds write their files one after another in this process.
template <const Kind &kind>
py::object build_one_kind(kit::Args &) {
  py::list payloads;
  add_payloads(payloads, kind);
  py::object write = kit::global("_worker");
  for (py::handle payload : payloads) write(payload);
  return py::none();
}

// The combined builds construct every maker here, then build and write in one parallel call.
template <const Kind *const *kinds, size_t count>
py::object build_in_parallel(kit::Args &) {
  py::list payloads;
  for (size_t i = 0; i < count; ++i) add_payloads(payloads, *kinds[i]);
  kit::global("pcall")(kit::global("_worker"), py::arg("payload") = payloads);
  return py::none();
}

const Kind *const kAll[] = {&kParsers, &kApis, &kOps, &kClean, &kModels, &kTriggers, &kVerifications};
const Kind *const kLibs[] = {&kApis, &kOps, &kClean, &kModels, &kTriggers, &kVerifications};
const Kind *const kSkelda[] = {&kModels, &kTriggers, &kVerifications};
const Kind *const kParser[] = {&kParsers};

// --- the older flat layout -----------------------------------------------------------------------

// Every directory below a "folders" object, at any depth, mapped to its node's fields.
py::dict convert_folders(py::handle folders) {
  kit::RecursionGuard guard(" while converting a catalogue");
  py::dict flat;
  for (auto &[name, node] : kit::items_of(folders)) {
    if (!kit::contains(node, KIT_NAME("tokens"))) kit::raise(PyExc_ValueError, "No \"tokens\" in data");
    py::dict fields;
    for (auto &[key, value] : kit::items_of(node))
      if (!kit::text_equals(key, "tokens") && !kit::text_equals(key, "folders")) kit::set_item(fields, key, value);
    kit::set_item(flat, name, fields);
    if (py::object below = kit::subscript_or_empty(node, KIT_NAME("folders")))
      for (auto &[key, value] : kit::items_of(convert_folders(below))) kit::set_item(flat, key, value);
  }
  return flat;
}

py::object convert_format(kit::Args &a) { return convert_folders(a[0]); }

py::object convert_to_old_format(kit::Args &a) {
  py::handle file_path = a[0];
  py::object os_path = kit::global("os").attr("path");
  py::tuple split = os_path.attr("splitext")(file_path);
  py::object target = kit::format("{}_old{}", split[0], split[1]);
  py::object source =
      kit::with_open(file_path, "r", [](py::object file) { return kit::global("json").attr("load")(file); });
  py::dict flat;
  flat["tokens"] = kit::get_item(source, KIT_NAME("tokens"));
  for (auto &[key, node] : kit::items_of(source)) {
    if (kit::text_equals(key, "tokens") || kit::text_equals(key, "token_order")) continue;
    kit::set_item(flat, key, convert_folders(kit::get_item(node, KIT_NAME("folders"))));
  }
  kit::replace_file(target, catalogue_json(flat, py::handle()));
  return py::none();
}

}  // namespace

void define_driver(py::module_ &m) {
  kit::def(m, "_convert_format", {"d"}, convert_format);
  kit::def(m, "convert_to_old_format", {"file_path"}, convert_to_old_format);
  kit::def(m, "_worker", {"payload"}, worker);
  kit::def(m, "make_skeldaparser", {}, build_in_parallel<kParser, 1>);
  kit::def(m, "make_apis", {}, build_one_kind<kApis>);
  kit::def(m, "make_ops", {}, build_one_kind<kOps>);
  kit::def(m, "make_clean", {}, build_one_kind<kClean>);
  kit::def(m, "make_models", {}, build_one_kind<kModels>);
  kit::def(m, "make_triggers", {}, build_one_kind<kTriggers>);
  kit::def(m, "make_verifications", {}, build_one_kind<kVerifications>);
  kit::def(m, "make_skeldalibs", {}, build_in_parallel<kLibs, 6>);
  kit::def(m, "make_skelda", {}, build_in_parallel<kSkelda, 3>);
  kit::def(m, "make_all", {}, build_in_parallel<kAll, 7>);
}

}  // namespace catbuilder

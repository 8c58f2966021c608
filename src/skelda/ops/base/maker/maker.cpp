// skelda.ops.base.maker: the engine with which an ops object learns its attributes.
//
// The ops object declares leaves (`Maker.add_leaf`), each mapping a path of one show command's parsed
// output to a path of one of its attributes; `Maker.make` resolves each leaf's parser, parses every
// distinct command and argument set once (in parallel over a connection pool), lets each leaf copy
// what its source path selects into the ops object, and keeps a summary of the command outcomes.
#include "maker.hpp"
#include "skelda/framework.hpp"

#include <unordered_set>

namespace maker {

// The fields start out null. The module's init block at the end fills several of them before it
// calls the define functions, so nothing may use them earlier. The object is never destroyed, so
// no Python reference is dropped after the interpreter has shut down.
Bound &bound() {
  static auto *b = new Bound();
  return *b;
}

// str(obj) as UTF-8, a lone surrogate kept in its three-byte form: texts from outside (file names,
// keys) come through, and kit::decoded / kit::raise give them back unchanged.
std::string utf8_str(py::handle obj) { return kit::surrogate_text(py::str(obj).ptr()); }

// Replacement fields such as `{self.name}` are looked up on `parent`, because it is passed as the
// keyword `self`; a field under any other name makes str.format raise KeyError.
py::str format_self(py::handle segment, py::handle parent) {
  return kit::borrow(segment).attr("format")(py::arg("self") = parent);
}

// The pattern has one group, so findall gives the inner texts without braces. The match is
// non-greedy: "{a}[{b}]" gives ["a", "b"], where a greedy one would give the single text "a}[{b".
py::list placeholders(py::handle segment) { return bound().placeholder_re.attr("findall")(segment); }

// `groupindex` maps names to group numbers in the order of the pattern, so listing it gives the
// names. For `(?P<x>\d+)-(?P<y>\d+)` the result is "x". Unnamed groups do not count.
py::object first_group(py::handle compiled) {
  py::list names(compiled.attr("groupindex"));
  if (names.empty()) kit::raise(PyExc_IndexError, "list index out of range");
  return names[0];
}

// 10 is logging.DEBUG. The logger is asked on each call, so a level changed at run time takes
// effect at once.
bool debug_enabled() { return kit::global("log").attr("isEnabledFor")(10).cast<bool>(); }

namespace {

const char *const kMakerDoc =
    "Base class for all skelda.conf objects\n\n"
    "All these objects are related to a testbed: the maker fills an ops object of a device from the\n"
    "parsed output of its show commands.";

// dict(mapping): a new plain dictionary with the mapping's items.
py::dict copy_dict(py::handle mapping) {
  py::dict copy;
  kit::check(PyDict_Update(copy.ptr(), mapping.ptr()));
  return copy;
}

// The test is for the exact type, so an instance of a list subclass is refused as well. With
// assertions switched off, a value of any type passes.
void assert_list(py::handle value, const char *name) {
  if (!kit::assertions_enabled() || Py_TYPE(value.ptr()) == &PyList_Type) return;
  kit::raise(PyExc_AssertionError, "'" + std::string(name) + "' needs to be a 'list'. " + utf8_str(value) +
                                       " is of type '" + utf8_str(py::type::handle_of(value)) + "'");
}

// The path is turned into a list first, so a tuple or another iterable reads the same way in the
// messages.
std::string src_text(py::handle leaf) { return utf8_str(py::list(leaf.attr("src"))); }

// ---------------------------------------------------------------------------------------------
// Constructor, summary and reset

py::object reset_parameters(kit::Args &a) {
  // Every container is new, so code still holding the former table keeps its contents. parse()
  // relies on these four keys when it adds a run's results.
  py::dict table;
  table["Learn commands"] = kit::global("OrderedDict")();
  table["Executed Fine"] = py::list();
  table["Not accepted"] = py::list();
  table["Empty"] = py::list();
  a[0].attr("summary_table") = table;
  return py::none();
}

// The arguments of Maker.__init__, in the order of its signature.
struct MakerInitArg {
  enum { kSelf, kParent, kAttributes, kCommands, kRawData, kCount };
};

py::object maker_init(kit::Args &a) {
  py::handle self = a[MakerInitArg::kSelf], attributes = a[MakerInitArg::kAttributes],
             commands = a[MakerInitArg::kCommands];
  // Truth is tested before type: an empty tuple counts as not given and becomes a new empty list,
  // while a non-empty tuple fails the assertion. An empty list later means "no filter" to select()
  // and verify_schema().
  bool has_attributes = kit::truth(attributes), has_commands = kit::truth(commands);
  if (has_attributes) assert_list(attributes, "attributes");
  self.attr("attributes") = has_attributes ? a.get(MakerInitArg::kAttributes) : py::object(py::list());
  if (has_commands) assert_list(commands, "commands");
  self.attr("commands") = has_commands ? a.get(MakerInitArg::kCommands) : py::object(py::list());
  self.attr("parent") = a[MakerInitArg::kParent];
  self.attr("leafs") = py::list();
  self.attr("outputs") = py::dict();
  self.attr("_keys") = py::list();
  self.attr("raw_data") = a[MakerInitArg::kRawData];
  // Called through the instance, so an override in a subclass is the one that runs.
  self.attr("reset_parameters")();
  return py::none();
}

// The arguments of Maker.add_leaf, in the order of its signature: the keyword-only ones from kCmd to
// kRevision go to the leaf under the names of `leaf_keywords`.
struct AddLeafArg {
  enum { kSelf, kCmd, kDevice, kSrc, kDest, kKeys, kCallables, kAction, kRevision, kCombinations, kCount };
};

// Each mapping that `_product_dict` yields from the extra keywords becomes one leaf. The maker
// passes its own `attributes`, `outputs` and `_keys` objects to each leaf rather than building
// separate ones.
py::object add_leaf(kit::Args &a) {
  py::handle self = a[AddLeafArg::kSelf];
  static const char *const leaf_keywords[] = {"cmd",  "device",    "src",    "dest",
                                              "keys", "callables", "action", "revision"};
  py::object leaf_cls = kit::global("Leaf");
  py::object combinations = kit::global("_product_dict")(a.dict_at(AddLeafArg::kCombinations));
  for (auto combination : combinations) {
    py::dict kw;
    kw["parent"] = self.attr("parent");
    kw["attributes"] = self.attr("attributes");
    kw["outputs"] = self.attr("outputs");
    // The bound 8 is the length of `leaf_keywords`, and the slots are read by offset from kCmd: i
    // = 2 reads kSrc and files it under "src". A parameter added to the enum within this range
    // needs its name at the same place in the array.
    for (size_t i = 0; i < 8; ++i) kw[leaf_keywords[i]] = a[AddLeafArg::kCmd + i];
    kw["keys"] = self.attr("_keys");
    for (auto &[name, value] : kit::dict_items(combination)) {
      // An extra keyword such as `parent` or `outputs` would replace what the maker itself
      // supplies, so it is refused with the error Python gives for a doubled keyword. The check
      // comes before the leaf is built or appended.
      if (kw.contains(name))
        kit::raise(PyExc_TypeError, utf8_str(leaf_cls.attr("__module__")) + "." +
                                        utf8_str(leaf_cls.attr("__qualname__")) +
                                        "() got multiple values for keyword argument '" + utf8_str(name) + "'");
      kw[name] = value;
    }
    self.attr("leafs").attr("append")(leaf_cls(**kw));
  }
  return py::none();
}

// Prints one section for each outcome list that has entries, then empties the table.
py::object summarize_show_commands(kit::Args &a) {
  py::handle self = a[0];
  py::object table = self.attr("summary_table");
  const std::pair<const char *, const char *> sections[] = {
      {"Executed Fine", "- Parsed commands"},
      {"Not accepted", "- Commands not accepted on the device"},
      {"Empty", "- Commands with empty output"}};
  // The three lists are fetched before the summary is built, so a missing key raises before
  // anything is printed.
  std::vector<py::object> lists;
  for (auto &s : sections) lists.push_back(table[py::str(s.first)]);
  std::string ops = utf8_str(kit::class_name(self.attr("parent")));
  py::object summary = kit::global("Summary")(py::arg("title") = kit::decoded("Commands for learning feature '" + ops + "'"),
                                              py::arg("width") = 150);
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!kit::truth(lists[i])) continue;
    summary.attr("add_message")(py::arg("msg") = sections[i].second);
    summary.attr("add_sep_line")();
    for (auto leaf : lists[i]) {
      std::string line = "  cmd: " + utf8_str(leaf.attr("cmd"));
      if (kit::truth(leaf.attr("kwargs"))) line += ", arguments: " + utf8_str(leaf.attr("_str_kwargs"));
      summary.attr("add_message")(py::arg("msg") = kit::decoded(line));
    }
    summary.attr("add_subtitle_line")();
  }
  summary.attr("print")();
  // Runs without a true `final_call` add to the table and do not print it. Emptying it here makes
  // the next summary cover only the runs after this one.
  self.attr("reset_parameters")();
  return py::none();
}

// Forgets the leaves and cached outputs and deletes from the parent the attributes named in
// `_keys`. Because the cache is replaced, a later make() has to parse its commands again.
py::object maker_reset(kit::Args &a) {
  py::handle self = a[0];
  self.attr("leafs") = py::list();
  self.attr("outputs") = py::dict();
  // A property's deleter on the parent may change the list: walked as `for name in self._keys` walks it.
  for (py::handle name : kit::list_items(py::list(self.attr("_keys")))) {
    try {
      kit::check(PyObject_DelAttr(self.attr("parent").ptr(), name.ptr()));
    } catch (py::error_already_set &e) {
      // Any other error leaves at once: `leafs` and `outputs` are then already new, but `_keys`
      // still lists all its names, so a second reset tries them again.
      if (!kit::is_ordinary(e)) throw;  // a name already gone is no error
    }
  }
  self.attr("_keys") = py::list();
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// Parser calls

py::object context_argument(py::handle entry) {
  // A context entry is one object or a list of them, and the parser receives the same shape: [p,
  // q] becomes [p.value, q.value], and an empty list stays an empty list.
  if (!PyList_Check(entry.ptr())) return entry.attr("value");
  py::list values;
  for (auto item : entry) values.append(item.attr("value"));
  return std::move(values);
}

// The arguments of Maker._call_parser, in the order of its signature.
struct CallParserArg {
  enum { kSelf, kLeaf, kDevice, kPcallKwargs, kCount };
};

py::object call_parser(kit::Args &a) {
  py::handle self = a[CallParserArg::kSelf], leaf = a[CallParserArg::kLeaf];
  py::handle given_device = a[CallParserArg::kDevice];
  // A connection handed over by send_cmd() takes precedence; a direct call from parse() gives
  // none, and the leaf's own device is used.
  py::object device = kit::truth(given_device) ? kit::borrow(given_device) : py::object(leaf.attr("device"));
  py::object contexts = leaf.attr("parent").attr("context_manager");
  // A copy, so the leaf's own `kwargs` stay as they are. Later sources overwrite earlier ones on
  // the same name: first the leaf's kwargs, then the call's keywords, then `raw_data`, and last
  // the `parser_kwargs` found with the parser class.
  py::object kw = copy_dict(leaf.attr("kwargs"));
  py::object pcall_kwargs = leaf.attr("pcall_kwargs");
  // This is a choice, not a merge: when `pcall_kwargs` has entries, the keywords of this call are
  // ignored.
  py::object call_kwargs =
      kit::truth(pcall_kwargs) ? pcall_kwargs : py::object(a.dict_at(CallParserArg::kPcallKwargs));
  kw.attr("update")(call_kwargs);
  py::object raw_data = self.attr("raw_data");
  if (kit::truth(raw_data)) kw["raw_data"] = raw_data;
  // `parser_kwargs` is set by resolve(). A leaf declared with a parser class instead of a command
  // text may lack it, which counts as no further keywords.
  kw.attr("update")(kit::attr_or(leaf, KIT_NAME("parser_kwargs"), py::dict()));
  py::object cmd = leaf.attr("cmd");
  try {
    // Contexts are looked up by parser class, not by command text. The `context` keyword is passed
    // only when there is an entry, so a parser class without one need not accept it.
    py::object parser = kit::contains(contexts, cmd)
                            ? cmd(py::arg("device") = device, py::arg("context") = context_argument(contexts[cmd]),
                                  py::arg("command") = leaf.attr("command"))
                            : cmd(py::arg("device") = device, py::arg("command") = leaf.attr("command"));
    py::object output = kit::global("QDict")(parser.attr("parse")(**kw));
    // Only a missing attribute means no records; any other error reading them is the parser's.
    py::object records = kit::attr_or(parser, KIT_NAME("raw_output"), py::object());
    // This tests whether the attribute was found, not its truth: an empty list of records is still
    // attached.
    if (records) output.attr("raw_output") = records;
    return output;
  } catch (py::error_already_set &e) {
    // Two parser errors are expected results and become the strings "empty" and "invalid", which
    // classify() sorts by. Any other error goes on to the caller and ends the run.
    bool empty = e.matches(kit::global("SchemaEmptyParserError"));
    if (!empty && !e.matches(kit::global("InvalidCommandError"))) throw;
    kit::Handling handling(e);
    kit::global("log").attr("info")(kit::format("Could not learn {cmd} on {d}\n{e}", py::arg("cmd") = cmd,
                                                py::arg("d") = device, py::arg("e") = e.value()));
    return py::str(empty ? "empty" : "invalid");
  }
}

// The unit of work of the parallel call: it takes a connection from the leaf's pool, held for the
// length of the parse. It passes on no run keywords, which is why parse() stores them in the
// leaf's `pcall_kwargs` beforehand.
py::object send_cmd(kit::Args &a) {
  py::handle self = a[0], leaf = a[1];
  return kit::with(leaf.attr("device").attr("allocate")(), [&](py::object connection) {
    return self.attr("_call_parser")(leaf, py::arg("device") = connection);
  });
}

py::object verify_schema(kit::Args &a) {
  py::handle self = a[0];
  py::object parent = self.attr("parent"), schema;
  try {
    schema = parent.attr("schema");
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    return py::none();
  }
  // With a filter on attributes or commands, the object may be filled only in part, so the check
  // is left out altogether.
  if (kit::truth(self.attr("attributes")) || kit::truth(self.attr("commands"))) return py::none();
  for (auto item : schema.attr("items")()) {
    py::object key = item[py::int_(0)];
    if (!PyUnicode_Check(key.ptr())) kit::raise(PyExc_TypeError, "hasattr(): attribute name must be string");
    py::object value;
    try {
      value = parent.attr(key);
    } catch (py::error_already_set &e) {
      // An attribute that was not learned is passed over; only values that exist are held against
      // the schema.
      if (!kit::is_ordinary(e)) throw;
      continue;
    }
    // Each top-level key is validated on its own against its part of the schema. The result is
    // dropped: a mismatch shows only as the exception that validate() raises.
    kit::global("Schema")(parent.attr("schema")[key]).attr("validate")(value);
  }
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// The learning run

bool is_true(py::handle obj) { return obj.ptr() == Py_True; }

// Only the space character is collapsed: "show  ip   route" becomes "show ip route". Tabs and line
// breaks stay, and a leading or trailing run of spaces shrinks to one space rather than vanishing.
std::string collapse_blanks(const std::string &text) {
  std::string out;
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

// Replaces a leaf's command text by its parser class from the content library.
void resolve(py::handle leaf) {
  py::object text = leaf.attr("cmd");
  // The collapsed text goes to `command`, which call_parser() passes to the parser; the lookup
  // below still uses the text as declared.
  leaf.attr("command") =
      PyUnicode_Check(text.ptr()) ? kit::decoded(collapse_blanks(utf8_str(text)))
                                  : py::str(collapse_blanks(text.cast<std::string>()));
  try {
    // A copy, so that this leaf's revision does not end up in the default shared by all leaves.
    py::object abstract = copy_dict(kit::global("DEFAULT_PARSER_ABSTRACTION"));
    py::object revision = leaf.attr("revision");
    // The value goes through a one-element tuple because listing a string directly would split it:
    // "r12" must become ["r12"], not ["r", "1", "2"]. None becomes [None]. On a retry the value is
    // already a list and is left alone.
    if (!PyList_Check(revision.ptr())) leaf.attr("revision") = py::list(py::make_tuple(revision));
    abstract["revision"] = leaf.attr("revision");
    py::object found = kit::global("get_parser")(text, leaf.attr("device").attr("device"), py::arg("abstract") = abstract);
    py::tuple pair = py::tuple(found);
    if (pair.size() != 2)
      kit::raise(PyExc_ValueError, pair.size() > 2 ? "too many values to unpack (expected 2)"
                                                   : "not enough values to unpack (expected 2, got " +
                                                         std::to_string(pair.size()) + ")");
    // From here on `cmd` is no longer a string, so a later run skips the lookup for this leaf. If
    // the lookup fails, `cmd` is still the text and the next run tries again.
    leaf.attr("cmd") = pair[0];
    leaf.attr("parser_kwargs") = pair[1];
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    kit::Handling handling(e);
    kit::raise(PyExc_Exception, "Could not find parser class for command '" + utf8_str(text) + "'");
  }
}

// Tests cache[cmd][key] without raising when the command itself is absent.
bool in_pair(py::handle cache, py::handle cmd, py::handle key) {
  if (!kit::contains(cache, cmd)) return false;
  return kit::contains(cache[cmd], key);
}

[[noreturn]] void creation_failed(py::error_already_set &e, const std::string &src) {
  kit::Handling handling(e);
  kit::raise_from(PyExc_Exception, "Creation of the leaf with 'src' " + src + " failed to be created.", e.value());
}

void creation_skipped(py::error_already_set &e, py::handle leaf) {
  kit::Handling handling(e);
  kit::global("log").attr("debug")(
      kit::decoded("Creation of leaf with src " + src_text(leaf) + " failed to be created; " + utf8_str(e.value())));
}

// These three types end the run, both while a leaf is prepared and while it is filled. Most other
// ordinary errors only skip the leaf with a debug line.
bool is_creation_error(py::error_already_set &e) {
  return e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError);
}


// A leaf's paths as declared, to give back when a run ends before filling it.
struct Declared {
  py::object leaf, src, dest;
  void restore() const {
    leaf.attr("src") = src;
    leaf.attr("dest") = dest;
    // Without this, select() could take the leaf for finished and pass it over on the next run.
    leaf.attr("_made") = py::bool_(false);
  }
};

// One learning run. Leaves are marked made once the run has settled them (filled, rejected by the
// attribute filter, or skipped with a debug line); leaves it prepared but did not fill, and the leaf
// whose preparation ended it, go back to their declared state when it ends with an error, so a retried
// run takes them up again.
struct Run {
  Run(py::handle maker, py::dict kwargs) : maker(maker), kwargs(std::move(kwargs)) {}
  py::handle maker;
  py::dict kwargs;
  py::object parent, commands, outputs, commands_copy;
  // Leaves that need no parse of their own, since their command and argument key is already cached
  // or is being learned for another leaf. make() fills them last.
  py::list after;
  // Two levels: parser class, then argument key, then the one leaf that is parsed for that pair.
  // Both this and `outputs` are indexed the same way.
  py::object to_learn;
  std::vector<Declared> prepared;
  // Bare pointers suffice as keys, since `prepared` holds a reference to each leaf it lists and so
  // no address can be reused while the run lasts.
  std::unordered_set<PyObject *> settled;
  py::list passed, invalid, empty;
  HeldAlone held;  // what the leaf filled last left held alone, for the next to file into unwalked

  void select(py::handle leaf);
  void prepare(const Declared &declared);
  void parse();
  void parse_pooled(const py::list &pooled);
  void classify(py::handle leaf, py::handle output);
  void log_output(py::handle output);
  void keep(py::handle leaf, py::handle output);
  void fill(py::handle leaf);
  void release_unfilled();
};

// Text is resolved first because the command filter holds parser classes, not command texts.
void Run::select(py::handle leaf) {
  if (PyUnicode_Check(leaf.attr("cmd").ptr())) resolve(leaf);
  if (kit::truth(commands)) {
    py::object cmd = leaf.attr("cmd");
    if (!kit::contains(commands, cmd)) return;
    // Strikes the command off the list of those not yet met; what remains at the end matches no
    // leaf. This comes before the `_made` test, so leaves filled by an earlier run count too. The
    // membership test is needed because several leaves may share a command.
    if (kit::contains(commands_copy, cmd)) commands_copy.attr("remove")(cmd);
  }
  if (is_true(leaf.attr("_made"))) return;
  Declared declared{kit::borrow(leaf), leaf.attr("src"), leaf.attr("dest")};
  try {
    prepare(declared);
  } catch (py::error_already_set &e) {
    if (!kit::is_ordinary(e)) throw;
    if (!is_creation_error(e)) return creation_skipped(e, leaf);
    // Read before restore() puts the declared path back, so the message shows the path as it stood
    // when the error occurred.
    std::string text = src_text(leaf);
    declared.restore();  // the error ends the run: a retried run meets it again
    creation_failed(e, text);
  }
}

void Run::prepare(const Declared &declared) {
  py::handle leaf = declared.leaf;
  leaf.attr("_normalize")(py::arg("callables") = parent.attr("callables"));
  // A leaf refused here is not added to `prepared`, so it is not put back if the run fails later.
  if (!kit::truth(leaf.attr("_validate")())) return;
  prepared.push_back(declared);
  py::object cmd = leaf.attr("cmd"), key = leaf.attr("_str_kwargs");
  // Two leaves with the same class and key: the first goes to `to_learn` and is parsed, the second
  // goes to `after` and shares its output. If an earlier run already cached the pair, both go to
  // `after`.
  if (in_pair(outputs, cmd, key) || in_pair(to_learn, cmd, key)) {
    after.append(leaf);
    return;
  }
  if (!kit::contains(to_learn, cmd)) to_learn[cmd] = py::dict();
  to_learn[cmd][key] = leaf;
}

void Run::classify(py::handle leaf, py::handle output) {
  if (kit::same_or_equal(py::str("empty"), output))
    empty.append(leaf);
  else if (kit::same_or_equal(py::str("invalid"), output))
    invalid.append(leaf);
  else
    passed.append(leaf);
}

void Run::parse() {
  py::object table = maker.attr("summary_table");
  // A table without this key gets the run's own dictionary, and the update on the next line then
  // changes nothing.
  if (!kit::contains(table, py::str("Learn commands"))) table["Learn commands"] = to_learn;
  table["Learn commands"].attr("update")(to_learn);
  py::list pooled;
  py::object pool_type = kit::global("ConnectionPool");
  for (auto entry : to_learn.attr("items")()) {
    py::object cmd = entry[py::int_(0)];
    for (auto leaf : entry[py::int_(1)].attr("values")()) {
      // keep() stores into this inner dictionary and does not create it. It is made here for pool
      // leaves too, although their results arrive only in parse_pooled().
      if (!kit::contains(outputs, cmd)) outputs[cmd] = py::dict();
      if (kit::is_instance(leaf.attr("device"), pool_type)) {
        if (!kwargs.empty()) leaf.attr("pcall_kwargs").attr("update")(kwargs);
        pooled.append(leaf);
        continue;
      }
      // A leaf on a plain device is parsed right here, one after another; pool leaves are only
      // collected and wait until this loop is over.
      py::object output = maker.attr("_call_parser")(leaf, **kwargs);
      classify(leaf, output);
      log_output(output);
      keep(leaf, output);
    }
  }
  if (!pooled.empty()) parse_pooled(pooled);
  // The outcome lists are added only once all parsing is done, so an error before this point
  // leaves these three sections as they were.
  table["Executed Fine"].attr("extend")(passed);
  table["Not accepted"].attr("extend")(invalid);
  table["Empty"].attr("extend")(empty);
}

// All pool leaves in one parallel call; each result goes with the leaf at its position.
void Run::parse_pooled(const py::list &pooled) {
  py::object results = kit::global("pcall")(maker.attr("_send_cmd"), py::arg("leaf") = pooled);
  size_t i = 0;
  for (auto result : results) {
    // Stops if there are more results than leaves, which would otherwise index past the end of the
    // list.
    if (i == pooled.size()) break;
    py::handle leaf = pooled[i++];
    // A pool that swallowed the parser's error gives no output: the command was not accepted.
    py::object output = result.is_none() ? py::object(py::str("invalid")) : kit::borrow(result);
    classify(leaf, output);
    keep(leaf, output);
  }
}

void Run::log_output(py::handle output) {
  py::object log = kit::global("log");
  // The output is turned into JSON only when the logger's level lets debug lines through, so large
  // outputs cost nothing otherwise.
  if (log.attr("getEffectiveLevel")().cast<int>() <= 10)
    log.attr("debug")(kit::global("json").attr("dumps")(output, py::arg("indent") = 2));
}

// The output becomes the leaf's and is cached under its command and argument key.
void Run::keep(py::handle leaf, py::handle output) {
  leaf.attr("output") = output;
  outputs[leaf.attr("cmd")][leaf.attr("_str_kwargs")] = output;
}

void Run::fill(py::handle leaf) {
  try {
    if (makes_natively(leaf)) {
      make_leaf(leaf, held);
    } else {
      held.clear();  // its own make may run any code
      leaf.attr("make")();
    }
  } catch (py::error_already_set &e) {
    // After an error the attribute may be half changed or referenced from elsewhere, so the next
    // leaf must not rely on it being held alone.
    held.clear();
    if (!kit::is_ordinary(e)) throw;
    // Order matters: the three creation errors are wrapped with the leaf's path, then an
    // InvalidDest goes on unchanged, and only what is left is logged and skipped.
    if (is_creation_error(e)) creation_failed(e, src_text(leaf));
    if (e.matches(kit::global("InvalidDest"))) throw;
    creation_skipped(e, leaf);
  }
  // Reached after success and after a skip, but not when the error goes on, so a leaf that ended
  // the run is put back with the unfilled ones.
  settled.insert(leaf.ptr());
}

void Run::release_unfilled() {
  for (auto &declared : prepared)
    if (!settled.count(declared.leaf.ptr())) declared.restore();
}

// Runs in phases: choose and prepare all leaves, parse what is not cached, hand shared outputs to
// the waiting leaves, then fill. Choosing everything first is what lets duplicate command and
// argument pairs be found before any command is sent.
py::object make(kit::Args &a) {
  py::handle self = a[0];
  py::dict kwargs = a.dict_at(1);
  py::object final_call = kwargs.contains("final_call") ? py::object(kwargs["final_call"]) : py::object(py::none());
  self.attr("print") = final_call;
  // An explicit false `final_call` is no parser keyword either.
  if (kwargs.contains("final_call")) PyDict_DelItemString(kwargs.ptr(), "final_call");
  bool final_run = kit::truth(self.attr("print"));

  Run run(self, kwargs);
  run.parent = self.attr("parent");
  run.commands = self.attr("commands");
  run.outputs = self.attr("outputs");
  run.to_learn = kit::global("OrderedDict")();
  self.attr("commands_copy") = py::list();
  // A new list, never the filter itself.
  if (kit::truth(run.commands)) self.attr("commands_copy") = kit::new_list(run.commands);
  run.commands_copy = self.attr("commands_copy");
  try {
    for (py::handle leaf : kit::list_items(py::list(self.attr("leafs")))) run.select(leaf);
    // With a filter [A, B] and leaves for A only, B is left over and a final run raises before
    // parsing anything. Other runs let leftovers pass.
    if (final_run && kit::truth(run.commands_copy))
      kit::raise(PyExc_ValueError, "Provided commands '" + utf8_str(run.commands_copy) + "' is not part of the '" +
                                       utf8_str(run.parent) + "' ops structure.");
    self.attr("learned") = run.to_learn;
    if (kit::truth(run.to_learn)) run.parse();
    // The summary comes before filling, so the outcomes are printed even if a leaf then fails. It
    // also empties the summary table.
    if (final_run) self.attr("summarize_show_commands")();
    py::object outputs = self.attr("outputs");
    // Must follow parse(): the pair may have been cached by an earlier run or only just now for
    // another leaf.
    for (auto leaf : run.after) leaf.attr("output") = outputs[leaf.attr("cmd")][leaf.attr("_str_kwargs")];
    // Stays in force over both loops and ends with this block, also on an error. `held` depends on
    // it: a finalizer run by the collector between two leaves could take a reference to the
    // attribute.
    kit::CollectorPaused pause;
    // Filling goes by command, not by declaration. If leaves 1 and 2 share a command and arguments
    // and leaf 3 has another, the order is 1, 3, 2, so two leaves writing to one path may do so
    // out of their declared order.
    for (auto inner : run.to_learn.attr("values")())
      for (auto leaf : inner.attr("values")()) run.fill(leaf);
    for (auto leaf : run.after) run.fill(leaf);
  } catch (...) {
    // Catches everything, interrupts included. Outputs already cached stay, so a retried run takes
    // those leaves through `after` without parsing them again.
    run.release_unfilled();
    throw;
  }
  // Outside the try block: a schema mismatch raises to the caller but leaves the filled leaves as
  // they are.
  if (final_run) self.attr("_verify_schema")();
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// Dictionary to configuration object

// Plain values first, then each nested dictionary on its sub-object; `structs` names the nested
// entries reached as attributes rather than items, at every depth of one call.
void fill_object(py::handle target, py::handle mapping, py::handle structs) {
  kit::RecursionGuard guard;
  // With structs ["vrf"], the mapping {"vrf": {"red": {"id": 1}}, "state": "on"} first sets
  // target.state, then reaches target.vrf as an attribute, its "red" as an item, and sets id = 1
  // there. Deferring the nested names ensures the plain values of a level are in place before its
  // sub-objects are looked up.
  std::vector<py::object> deferred;
  for (auto name : mapping.attr("keys")()) {
    py::object value = mapping[name];
    if (PyDict_Check(value.ptr()))
      deferred.push_back(kit::borrow(name));
    else
      target.attr(name) = value;
  }
  for (auto &name : deferred) {
    py::object sub = kit::contains(structs, name) ? py::object(target.attr(name)) : py::object(target[name]);
    fill_object(sub, mapping[name], structs);
  }
}

// The arguments of Maker.dict_to_obj, in the order of its signature.
struct DictToObjArg {
  enum { kSelf, kConf, kStructToMap, kStruct, kCount };
};

py::object dict_to_obj(kit::Args &a) {
  py::handle self = a[DictToObjArg::kSelf];
  py::object target = a.get(DictToObjArg::kConf), structs = a.get(DictToObjArg::kStruct);
  // With `struct` given, the values go to the entry for the parent's device under
  // `conf.device_attr`, not to `conf` itself, and that entry is what the call returns.
  if (kit::truth(structs)) {
    py::object device = self.attr("parent").attr("device");
    self.attr("device") = device;
    self.attr("old_struct") = structs;  // a record only: nested names follow this call's own list
    target = target.attr("device_attr")[device];
    py::object devices;
    try {
      devices = target.attr("devices");
    } catch (py::error_already_set &e) {
      if (!kit::is_ordinary(e)) throw;
    }
    // Null when the target has no `devices`; otherwise the device is added once, so repeated calls
    // do not list it twice.
    if (devices && !kit::contains(devices, device)) devices.attr("append")(device);
  } else {
    // Also replaces None, so fill_object() can test membership; with no names listed, each nested
    // entry is reached as an item.
    structs = py::list();
  }
  fill_object(target, a[DictToObjArg::kStructToMap], structs);
  return target;
}

const char *const kDictToObjDoc =
    "Convert a dictionary into the format of a configuration object\n\n"
    "Args:\n"
    "    conf: the configuration object to be filled with the passed dictionary keys\n"
    "    struct_to_map: the dictionary whose entries are mapped onto the configuration object\n"
    "    struct: the list of structural attributes of the configuration object (nested entries\n"
    "        reached as attributes rather than as items)";

}  // namespace

// Arguments are read by position through the enums above, so each slot list here must keep its
// enum's order. The underscored methods are registered too because make() and its helpers call
// them through the instance, which lets a subclass override them.
void define_maker(py::module_ &m) {
  kit::Class cls(m, "Maker", py::tuple(), kMakerDoc);
  cls.def("__init__",
          kit::slots<MakerInitArg>({"self", "parent", kit::arg("attributes", py::none()),
                                    kit::arg("commands", py::none()), kit::arg("raw_data", py::bool_(false))}),
          maker_init);
  cls.def("reset_parameters", {"self"}, reset_parameters);
  cls.def("add_leaf",
          kit::slots<AddLeafArg>({"self", kit::kwonly("cmd"), kit::kwonly("device"), kit::kwonly("src"),
                                  kit::kwonly("dest"), kit::kwonly("keys", py::none()),
                                  kit::kwonly("callables", py::none()), kit::kwonly("action", py::none()),
                                  kit::kwonly("revision", py::none()), kit::varkw()}),
          add_leaf, "Add a leaf to Maker");
  cls.def("make", {"self", kit::varkw()}, make, "Create all the leafs");
  cls.def("_verify_schema", {"self"}, verify_schema);
  cls.def("_call_parser", kit::slots<CallParserArg>({"self", "leaf", kit::arg("device", py::none()), kit::varkw()}),
          call_parser);
  cls.def("_send_cmd", {"self", "leaf"}, send_cmd, "Call skelda.parsekern with acquired connection");
  cls.def("_reset", {"self"}, maker_reset);
  cls.def("dict_to_obj", kit::slots<DictToObjArg>({"self", "conf", "struct_to_map", kit::arg("struct", py::none())}),
          dict_to_obj, kDictToObjDoc);
  cls.def("summarize_show_commands", {"self"}, summarize_show_commands, "Build a summary table for the commands");
  cls.finish();
}

}  // namespace maker

namespace py = pybind11;

// Puts on the module the names the functions above fetch through kit::global, so they have to be
// in place before the first maker is used.
KIT_MODULE(maker, m) {
  for (const char *name : {"re", "copy", "json", "logging"}) m.attr(name) = py::module_::import(name);
  m.attr("chain") = kit::import_from("itertools", "chain");
  m.attr("product") = kit::import_from("itertools", "product");
  m.attr("deque") = kit::import_from("collections", "deque");
  m.attr("OrderedDict") = kit::import_from("collections", "OrderedDict");
  m.attr("get_parser") = kit::import_from("skelda.libs.parser.utils.common", "get_parser");
  m.attr("InvalidDest") = kit::import_from("skelda.ops.base.exceptions", "InvalidDest");
  m.attr("importlib") = py::module_::import("importlib");
  m.attr("pcall") = skelda::framework::parallel_call();
  m.attr("ConnectionPool") = kit::import_from("trovan.connections.pool", "ConnectionPool");
  m.attr("Schema") = kit::import_from("skelda.parsekern.util.shapeguard", "Schema");
  m.attr("SchemaEmptyParserError") = kit::import_from("skelda.parsekern.util.exceptions", "SchemaEmptyParserError");
  m.attr("InvalidCommandError") = kit::import_from("skelda.parsekern.util.exceptions", "InvalidCommandError");
  m.attr("Summary") = kit::import_from("skelda.utils.summary", "Summary");
  m.attr("QDict") = kit::import_from("skelda.conf.base.utils", "QDict");
  m.attr("log") = kit::module_logger();
  // Only the shared starting value; resolve() copies it and enters the leaf's own revision.
  py::dict abstraction;
  abstraction["revision"] = py::none();
  m.attr("DEFAULT_PARSER_ABSTRACTION") = abstraction;

  // Filled before the define functions run, so these can already use them. `re_compile` has to be
  // set before `placeholder_re`, which is built with it.
  auto &b = maker::bound();
  b.deque = m.attr("deque");
  b.re_compile = m.attr("re").attr("compile");
  b.deepcopy = m.attr("copy").attr("deepcopy");
  b.placeholder_re = b.re_compile(R"(\{(.*?)\})");

  maker::define_module_functions(m);
  maker::define_cmd_dict(m);
  maker::define_maker(m);
  maker::define_leaf(m);
  maker::define_options(m);
}

// The rules on globals, calls and copies of a snapshot stream:
// - each global is asked of `find_class` once, here, and written for the stock loader as the object it
//   gave (a persistent id), so the loader looks nothing up;
// - only handed-out globals are called, and each data type only with the arguments its own pickled
//   form carries (`str` and the other scalar types never); dill's type loader is answered here, its
//   call written as the type it gives;
// - what the calls copy of the scalars they are given (`bytearray(data)`, `Decimal(text)`: bytes,
//   characters, digits), each time they are given, stays within ten times the stream plus a floor, so
//   a shared value copied over and over is refused before the first copy is made.
#include "snapshot_check.hpp"

namespace profile {
namespace snapshot {

namespace {

const char *arg_name(const Arg &arg) {
  return arg.kind == Kind::kInstance ? instance_name(arg.type) : kind_name(arg.kind);
}

// ", "-joined type names of a call's arguments (never their values, which can be large).
std::string argument_kind_names(const Tuple &args) {
  std::string names;
  for (uint8_t i = 0; i < args.arity && i < kKeptArguments; ++i) {
    if (i) names += ", ";
    names += arg_name(args.args[i]);
  }
  if (args.arity > kKeptArguments) names += ", ...";
  return names;
}

bool is(const Arg &arg, Kind kind) { return arg.kind == kind; }
bool is_number(const Arg &arg) { return is(arg, Kind::kInt) || is(arg, Kind::kFloat); }
bool is_int_or_none(const Arg &arg) { return is(arg, Kind::kInt) || is(arg, Kind::kNone); }
bool is_instance_of(const Arg &arg, Handed type) { return is(arg, Kind::kInstance) && arg.type == type; }
bool is_sequence(const Arg &arg) { return is(arg, Kind::kList) || is(arg, Kind::kTuple); }

// What a data type is built from, when `args` is not its pickled form: nullptr when it is, "" for a
// type no snapshot calls.
const char *call_refusal(Handed type, const Tuple &args) {
  const Arg *a = args.args;
  switch (type) {
    case Handed::kTrustedClass: return nullptr;
    case Handed::kNoneType:
    case Handed::kBool:
    case Handed::kInt:
    case Handed::kFloat:
    case Handed::kStr:
    case Handed::kDict:
    case Handed::kList:
    case Handed::kTuple: return "";
    case Handed::kComplex: return args.arity == 2 && is_number(a[0]) && is_number(a[1]) ? nullptr : "two numbers";
    case Handed::kSet:
    case Handed::kFrozenset: return args.arity == 1 && is(a[0], Kind::kList) ? nullptr : "a list";
    case Handed::kSlice:
      return args.arity == 3 && is_int_or_none(a[0]) && is_int_or_none(a[1]) && is_int_or_none(a[2])
                 ? nullptr
                 : "its start, stop and step";
    case Handed::kBytearray:
      return args.arity == 0 || (args.arity == 1 && is(a[0], Kind::kBytes)) ? nullptr : "its bytes";
    case Handed::kDecimal: return args.arity == 1 && is(a[0], Kind::kText) ? nullptr : "its text";
    case Handed::kLoadType: return args.arity == 1 && is(a[0], Kind::kText) ? nullptr : "a type's name";
    case Handed::kCounter: return args.arity == 0 || (args.arity == 1 && is(a[0], Kind::kDict)) ? nullptr : "a dict";
    case Handed::kOrderedDict: return args.arity == 0 ? nullptr : "no arguments";
    case Handed::kDefaultdict:
      return args.arity == 0 || (args.arity == 1 && (is(a[0], Kind::kGlobal) || is(a[0], Kind::kNone)))
                 ? nullptr
                 : "its factory";
    case Handed::kDeque:
      return args.arity == 0 || (args.arity == 1 && is_sequence(a[0])) ||
                     (args.arity == 2 && is_sequence(a[0]) && is_int_or_none(a[1]))
                 ? nullptr
                 : "a list and its bound";
    case Handed::kDate:
    case Handed::kDatetime:
    case Handed::kTime:
      return (args.arity == 1 || args.arity == 2) && is(a[0], Kind::kBytes) &&
                     (args.arity == 1 || is(a[1], Kind::kInstance) || is(a[1], Kind::kNone))
                 ? nullptr
                 : "its packed bytes and time zone";
    case Handed::kTimedelta:
      return args.arity == 3 && is(a[0], Kind::kInt) && is(a[1], Kind::kInt) && is(a[2], Kind::kInt)
                 ? nullptr
                 : "days, seconds and microseconds";
    case Handed::kTimezone:
      return (args.arity == 1 || args.arity == 2) && is_instance_of(a[0], Handed::kTimedelta) &&
                     (args.arity == 1 || is(a[1], Kind::kText))
                 ? nullptr
                 : "its offset and name";
  }
  return "";
}

}  // namespace

// --- globals ---------------------------------------------------------------------------------------

void StreamCheck::push_global(py::object found, py::object name) {
  if (globals_.size() >= kMostGlobals) refuse("names more globals than a snapshot can hold");
  Item item;
  item.kind = Kind::kGlobal;
  item.type = profile::handed_kind(found);
  item.at = globals_.size();
  kit::append(found_, profile::made_class(found, item.type));  // the loader gets bytearray, not its maker
  globals_.push_back({std::move(found), std::move(name)});
  write_global(item.at);
  push(item);
}

// The global as the object the check resolved: its number, then BINPERSID, which the load answers
// from the list of what was found.
void StreamCheck::write_global(uint64_t index) {
  if (index < 256)
    out_.opcode(op::BININT1, index, 1);
  else
    out_.opcode(op::BININT, index, 4);
  out_.opcode(op::BINPERSID);
}

void StreamCheck::find_global(py::handle module, py::handle name) {
  py::object found = kit::call_method(unpickler_, KIT_NAME("find_class"), module, name);
  push_global(std::move(found), kit::format("{m}.{n}", py::arg("m") = module, py::arg("n") = name));
}

void StreamCheck::global_by_lines() {
  auto utf8 = [this] {
    auto [start, length] = line();
    return kit::checked(
        PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(start), static_cast<Py_ssize_t>(length), "strict"));
  };
  py::object module = utf8();
  py::object name = utf8();
  find_global(module, name);
}

py::object StreamCheck::name_text(const Item &item) {
  if (item.kind != Kind::kText) refuse("names a global with " + describe(item) + ", not a text");
  return text_at(item.at);
}

// STACK_GLOBAL: the two texts leave the stock loader's stack as they leave this one's.
void StreamCheck::global_from_stack() {
  Item name = pop(), module = pop();
  py::object module_text = name_text(module), name_text_ = name_text(name);
  out_.opcode(op::POP);
  out_.opcode(op::POP);
  find_global(module_text, name_text_);
}

// --- calls -----------------------------------------------------------------------------------------

void StreamCheck::reduce(unsigned char code) {
  Item args = pop(), callable = pop();
  if (call(callable, args)) out_.opcode(code);
}

void StreamCheck::new_object_with_keywords() {
  Item keywords = pop(), args = pop(), cls = pop();
  if (keywords.kind != Kind::kDict) malformed("NEWOBJ_EX's keywords are not a dict");
  if (cls.kind == Kind::kGlobal && cls.type != Handed::kTrustedClass)
    refuse("calls '" + kit::surrogate_text(globals_[cls.at].name.ptr()) + "' with keywords; a snapshot never does");
  call(cls, args);
  out_.opcode(op::NEWOBJ_EX);
  hold(stack_.back(), keywords);
}

// `callable(*args)` through REDUCE, NEWOBJ or NEWOBJ_EX: a handed-out global, and a data type only from
// its pickled form. True when the stock loader makes the call (the opcode is written as it is); false
// for dill's type loader, whose type is looked up here and written, in place of the call, as a global
// of its own.
bool StreamCheck::call(const Item &callable, const Item &arguments) {
  if (callable.kind != Kind::kGlobal)
    refuse("calls " + describe(callable) + " it built; a snapshot calls only data types and trusted classes");
  if (arguments.kind != Kind::kTuple) malformed("a call's arguments are not a tuple");
  const Tuple args = tuples_[arguments.at];
  const Global &global = globals_[callable.at];
  if (const char *how = call_refusal(callable.type, args)) {
    std::string called =
        "calls '" + kit::surrogate_text(global.name.ptr()) + "' with (" + argument_kind_names(args) + "); ";
    refuse(called + (*how ? "a snapshot builds it from " + std::string(how) : "a snapshot never calls it"));
  }
  copy(args.payload);
  if (callable.type == Handed::kDecimal || callable.type == Handed::kComplex) check_copies();  // made here too
  if (callable.type == Handed::kLoadType) {
    py::object type_name = text_at(args.first_at);
    py::object type = global.found(type_name);
    out_.opcode(op::POP);
    out_.opcode(op::POP);
    push_global(std::move(type), kit::format("builtins.{n}", py::arg("n") = type_name));
    return false;
  }
  Item made;
  made.kind = Kind::kInstance;
  made.type = callable.type;
  made.at = callable.at;
  made.node = new_node();
  if (callable.type == Handed::kSet || callable.type == Handed::kFrozenset || callable.type == Handed::kCounter)
    take_keys(args.first_node, made.node);
  hash_call(made, args);
  hold(made, arguments);
  push(made);
  return true;
}

// A call copies the scalars it is given (bytes into a bytearray, a text into a Decimal), each time:
// counted as the pass goes, and held to ten times the whole stream plus the floor once it is read (a
// copy that costs the pass itself work is held to the stream read so far, as it goes).
void StreamCheck::copy(uint64_t payload) { copied_ = saturating_add(copied_, payload, UINT64_MAX); }

void StreamCheck::check_copies() const {
  uint64_t limit = stream_limit(kCopyFloor);
  if (copied_ > limit)
    refuse("copies more than " + std::to_string(limit) + " bytes of its values through the calls it makes "
           "(it holds " + std::to_string(in_.extent()) + " bytes); refusing to load it");
}

}  // namespace snapshot
}  // namespace profile

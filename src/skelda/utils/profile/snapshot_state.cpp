// The rules on filling and state of a snapshot stream:
// - state (BUILD) and items (SETITEM(S), APPEND(S), ADDITEMS) go only into objects the stream built,
//   never into a class, a function or a maker it was handed;
// - what the stock loader, and code reading the loaded objects later, looks up on an object is its
//   class's: state is data, given once and last (after the object's items), as picklers write it. Its
//   keys are texts naming neither a special attribute (`__setstate__`, `__class__`) nor one the class
//   has as a method, a descriptor or a class (`items`, a property), and its values are no globals the
//   stream was handed; a dict given as state takes nothing more; APPEND(S) and ADDITEMS go only into
//   objects whose class has the method the loader calls (`extend` or `append`, `add`).
#include <algorithm>

#include "snapshot_check.hpp"

namespace profile {
namespace snapshot {

namespace {

PyTypeObject *as_type(py::handle cls) { return reinterpret_cast<PyTypeObject *>(cls.ptr()); }

bool class_has(py::handle cls, py::handle name) { return kit::cpython::type_lookup(as_type(cls), name.ptr()) != nullptr; }

bool names_special_attribute(py::handle name) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
  auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(name.ptr(), i); };
  return length >= 4 && at(0) == '_' && at(1) == '_' && at(length - 2) == '_' && at(length - 1) == '_';
}

// Why `name` may not be set on an object of `cls` from its state: "" for a special name, else what
// its class has under it when that is no plain data (a slot is set from slot state); nullptr when it
// may be set.
const char *attribute_refusal(py::handle cls, py::handle name, bool slots) {
  if (names_special_attribute(name)) return "";
  py::handle found = kit::cpython::type_lookup(as_type(cls), name.ptr());
  if (!found) return nullptr;
  if (slots && Py_IS_TYPE(found.ptr(), &PyMemberDescr_Type)) return nullptr;
  if (PyType_Check(found.ptr())) return "a class";
  if (PyCallable_Check(found.ptr())) return "a method";
  if (Py_TYPE(found.ptr())->tp_descr_get) return "a descriptor";
  return nullptr;
}

}  // namespace

// --- filling -----------------------------------------------------------------------------------------

// `opcode` puts items or state into `target`: only into what the stream built for holding them.
void StreamCheck::check_target(const Item &target, Kind container_kind, const char *opcode) {
  if (target.kind == container_kind || target.kind == Kind::kInstance) return;
  refuse("applies " + std::string(opcode) + " to " + describe(target) +
         "; a snapshot fills only the objects its stream builds");
}

// Items go in before state, as picklers write them, and into an instance only through the method
// its class has for them: the stock loader looks `extend`, `append` or `add` up on the object.
void StreamCheck::check_fill(const Item &target, Kind container_kind, const char *opcode) {
  check_target(target, container_kind, opcode);
  uint8_t flags = nodes_[target.node].flags;
  if (flags & kStated)
    refuse("applies " + std::string(opcode) + " to " + named(target) + " after its state; an object takes its "
           "state last");
  if (flags & kGivenAsState)
    refuse("applies " + std::string(opcode) + " to a dict after giving it as state; an object takes its state last");
  if (target.kind != Kind::kInstance) return;
  py::handle cls = class_of(target);
  if (container_kind == Kind::kList && !class_has(cls, KIT_NAME("extend")) && !class_has(cls, KIT_NAME("append")))
    refuse("applies " + std::string(opcode) + " to " + named(target) + ", whose class has neither extend nor append");
  if (container_kind == Kind::kSet && !PyType_IsSubtype(as_type(cls), &PySet_Type) && !class_has(cls, KIT_NAME("add")))
    refuse("applies " + std::string(opcode) + " to " + named(target) + ", whose class has no add");
}

void StreamCheck::fill_one(Kind container_kind, const char *opcode, int items) {
  if (stack_.size() < fence() + items + 1) malformed("it takes more objects than the stack holds");
  const Item target = stack_[stack_.size() - items - 1];
  check_fill(target, container_kind, opcode);
  put_items(target, stack_.size() - items, items, container_kind != Kind::kList || target.kind == Kind::kList);
}

void StreamCheck::fill_marked(Kind container_kind, const char *opcode, bool pairs) {
  size_t first = marker();
  if (first <= fence()) malformed("it takes more objects than the stack holds");
  if (pairs && (stack_.size() - first) % 2) malformed("a dictionary is given an odd number of items");
  const Item target = stack_[first - 1];
  check_fill(target, container_kind, opcode);
  put_items(target, first, pairs ? 2 : 1, container_kind != Kind::kList || target.kind == Kind::kList);
}

// --- state ---------------------------------------------------------------------------------------------

// BUILD: the object on the stack below takes the state on top, once, after its items.
void StreamCheck::build() {
  if (stack_.size() < fence() + 2) malformed("it takes more objects than the stack holds");
  const Item target = stack_[stack_.size() - 2], state = stack_.back();
  check_target(target, Kind::kInstance, "BUILD");
  if (nodes_[target.node].flags & kStated)
    refuse("gives state twice to " + named(target) + "; an object takes its state once, last");
  check_state(target, state);
  nodes_[target.node].flags |= kStated;
  hold(target, state);
  stack_.pop_back();
}

// Without a __setstate__ of its class, the stock loader sets a dict state's pairs in the object's
// __dict__ and a slot dict's through setattr; with one, it hands the state to it. Either way a dict
// in the state is checked, and a class of its own takes other data the stream built as well.
void StreamCheck::check_state(const Item &target, const Item &state) {
  py::handle cls = class_of(target);
  if (state.kind == Kind::kNone) return;
  if (state.kind == Kind::kDict) return check_state_dict(target, cls, state.node, false);
  if (state.kind == Kind::kTuple && tuples_[state.at].second_dict != kNoNode) {
    const Tuple pair = tuples_[state.at];
    if (pair.first_dict != kNoNode) check_state_dict(target, cls, pair.first_dict, false);
    return check_state_dict(target, cls, pair.second_dict, true);
  }
  bool opaque = state.kind == Kind::kInstance || state.kind == Kind::kGlobal || state.kind == Kind::kEarlier;
  if (!opaque && class_has(cls, KIT_NAME("__setstate__"))) return;
  refuse("gives " + named(target) + " " + describe(state) + " as state; its class takes a dict or a pair of dicts");
}

// Each key of the dict at `node` names a data attribute of `cls` (a slot, for slot state), and no
// value is a global; the dict takes nothing more afterwards.
// A dict shared as the state of many objects is read once for each class; what the reads cost in all
// is bounded as the copies are, so a large dict given to objects of many classes is no quadratic
// walk.
void StreamCheck::check_state_dict(const Item &target, py::handle cls, uint32_t node, bool slots) {
  nodes_[node].flags |= kGivenAsState;
  std::unordered_set<uint64_t> &checked = checked_states_[cls.ptr()];
  if (checked.count(uint64_t{node} * 2 + slots)) return;
  std::vector<uint32_t> runs;
  for (uint32_t fill = nodes_[node].keys; fill != kNoKey; fill = fills_[fill].second) {
    runs.push_back(fills_[fill].first);
    keys_checked_ += key_runs_.count(fills_[fill].first);
  }
  uint64_t limit = stream_limit(kCopyFloor);
  if (keys_checked_ > limit)
    refuse("gives objects state of more than " + std::to_string(limit) + " keys in all (it holds " +
           std::to_string(in_.extent()) + " bytes); refusing to load it");
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    const Key *keys = key_runs_.keys(*run);
    for (uint32_t i = 0, count = key_runs_.count(*run); i < count; ++i) check_state_key(target, cls, keys[i], slots);
  }
  checked.insert(uint64_t{node} * 2 + slots);
}

void StreamCheck::check_state_key(const Item &target, py::handle cls, Key key, bool slots) {
  uint64_t text = key.text(), global = key.global();
  if (text == kNotText) refuse("gives " + named(target) + " state with a key that is not a text");
  std::unordered_set<uint64_t> &checked = checked_keys_[cls.ptr()];
  bool known = checked.count(text * 2 + slots);
  if (known && !global) return;
  py::object name = text_at(text);
  const char *what = known ? nullptr : attribute_refusal(cls, name, slots);
  if (what && !*what)
    refuse("sets '" + kit::surrogate_text(name.ptr()) + "' on " + named(target) + "; an object's state names no "
           "special attribute");
  if (what)
    refuse("sets '" + kit::surrogate_text(name.ptr()) + "' on " + named(target) + ", which its class has as " +
           std::string(what) + "; state sets only data attributes");
  if (global == kEarlierValue)
    refuse("sets '" + kit::surrogate_text(name.ptr()) + "' on " + named(target) + " to an object of an earlier "
           "stream; state holds only data its stream builds");
  if (global)
    refuse("sets '" + kit::surrogate_text(name.ptr()) + "' on " + named(target) + " to '" +
           kit::surrogate_text(globals_[global - 1].name.ptr()) + "', a global it was handed; state holds only "
           "data");
  checked.insert(text * 2 + slots);
}

// --- dicts' keys, kept by runs ---------------------------------------------------------------------------

uint32_t KeyRuns::keep(size_t first) {
  auto count = static_cast<uint32_t>(keys_.size() - first);
  const Key *keys = keys_.data() + first;
  uint64_t hash = count ? (keys[0].text_and_global * 0x9e3779b97f4a7c15u) ^ keys[count - 1].text_and_global : 0;
  uint32_t &recent = recent_[((hash ^ hash >> 29) * 0xd6e8feb86659fd93u + count) >> 55 & (kRecent - 1)];
  if (recent && runs_[recent - 1].count == count && std::equal(keys, keys + count, this->keys(recent - 1))) {
    keys_.resize(first);
    return recent - 1;
  }
  runs_.push_back(Run{static_cast<uint32_t>(first), count});
  recent = static_cast<uint32_t>(runs_.size());
  return recent - 1;
}

// --- what a class has ------------------------------------------------------------------------------------

py::handle StreamCheck::class_of(const Item &instance) const {
  const Global &maker = globals_[instance.at];
  py::handle cls = profile::made_class(maker.found, instance.type);
  if (!PyType_Check(cls.ptr())) refuse("builds an object by calling '" + kit::surrogate_text(maker.name.ptr()) + "'");
  return cls;
}

}  // namespace snapshot
}  // namespace profile

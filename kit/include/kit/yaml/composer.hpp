// The YAML check's composer: a copy of the stock composer (yaml.composer.Composer) over a loader's
// events that measures the document as it composes it (kit/yaml.hpp says what is counted).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "kit/capi.hpp"
#include "kit/context.hpp"
#include "kit/errors.hpp"
#include "kit/module.hpp"
#include "kit/yaml/names.hpp"
#include "kit/yaml/numbers.hpp"

namespace kit {
namespace detail {
namespace py = pybind11;

// --- composing and measuring ------------------------------------------------------------------------------

constexpr const char *kYamlComposingWhere = " while composing a YAML document";
// A count past every bound, which additions keep: a node that holds itself, or a copy too large to say.
constexpr Py_ssize_t kYamlPast = PY_SSIZE_T_MAX / 4;

// The composer's open collections counted against the recursion limit: two calls a level, as the stock
// composer's own two; one for libyaml's composer, which has no bound of its own (it loads a few
// thousand levels, each costing libyaml's parser more than the one before, and crashes past some 50,000).
class YamlDepth {
 public:
  explicit YamlDepth(int calls_per_level) : calls_per_level_(calls_per_level) {}
  YamlDepth(const YamlDepth &) = delete;
  YamlDepth &operator=(const YamlDepth &) = delete;
  ~YamlDepth() {
    for (; calls_ > 0; --calls_) Py_LeaveRecursiveCall();
  }
  void enter() {
    for (int i = 0; i < calls_per_level_; ++i) {
      if (Py_EnterRecursiveCall(kYamlComposingWhere)) throw py::error_already_set();
      ++calls_;
    }
  }
  void leave() {
    for (int i = 0; i < calls_per_level_; ++i, --calls_) Py_LeaveRecursiveCall();
  }

 private:
  int calls_per_level_;
  int calls_ = 0;
};

// A number key as the dictionary sees it: its hash and the number (held by the composer).
using YamlNumberKey = HashedKey<PyObject *>;

// One mapping or sequence of the document, numbered in the file's order.
struct YamlCollection {
  YamlKind kind;
  bool complete = false;
  YamlSize size;                           // its copy, once complete
  Py_ssize_t merge_keys = 0;               // a mapping's own
  std::vector<uint32_t> merged;            // a mapping's merged collections, in order
  std::vector<uint32_t> mapping_items;     // a sequence's items that are mappings (what merging it brings)
  std::vector<YamlNumberKey> number_keys;  // a mapping's own number keys
  // A mapping's text as the safe constructor reads a number from it (construct_scalar): the value of
  // its first value key ("="), or that value's own when it is a mapping; empty when there is none.
  py::object value_text;
};

// Thrown by the composer on events of the C parser where the pure one would read the text otherwise:
// the pure parser then decides the file.
struct YamlParsersDiffer {};

// A node as its parent takes it: just composed, or again through an alias.
struct YamlReached {
  YamlKind kind = YamlKind::kScalar;
  YamlTag tag = YamlTag::kOther;
  uint32_t collection = 0;     // a collection's number
  Py_ssize_t characters = 0;   // a scalar's
  py::object text;             // a scalar's
  py::object tag_text;         // a scalar's tag as resolved (None where it was left unresolved)
  py::object node;             // the composed node, when nodes are built
  Py_ssize_t anchored = -1;    // its place among the anchored nodes
};

struct YamlAnchored {
  YamlReached reached;
  py::object start_mark;
  // A plain scalar left unresolved where it was composed (no rule reads its tag there): its `implicit`,
  // to resolve it once it is reached again as a key, where its tag matters.
  py::object unresolved_implicit;
};

// The stock composer (yaml.composer.Composer) over the events of `loader`, measuring as it goes. With
// `build_nodes` it makes the node graph the stock composer makes, tags resolved by `loader`; without,
// it resolves only the plain scalars whose tag a check reads (a possible merge key, a number long
// enough to break a rule, a number key, a value key), which is what makes the check cheap. `c_source`
// is the text when the events are the C parser's, whose readings the composer compares with the pure
// parser's.
// With `c_composer`, the events are those of a loader that composes on libyaml's own composer
// (CParser's get_single_node), whose rules differ from the stock composer's in three ways the composer
// follows: a scalar tagged "!" is resolved by its event's `implicit`, an undefined alias and a duplicate
// anchor are reported without their names, and a level of nesting counts once against the recursion
// limit, not twice (YamlDepth).
class YamlComposer {
 public:
  YamlComposer(py::handle loader, bool build_nodes, py::handle c_source = py::handle(), bool c_composer = false)
      : loader_(borrow(loader)), get_event_(get_attr(loader, KIT_NAME("get_event"))),
        path_resolvers_(truth(loader.attr(KIT_NAME("yaml_path_resolvers"))) || !resolves_as_stock(loader)),
        build_nodes_(build_nodes || path_resolvers_), c_source_(c_source), c_composer_(c_composer),
        digit_limit_(yaml_module().int_max_str_digits().cast<Py_ssize_t>()), depth_(c_composer ? 1 : 2) {
    read_implicit_resolvers();
  }

  // Measures the node graph the loader's own composer made (a program's, which only it can run): a
  // node reached again counts as an alias to it does, each node's tag is its own.
  void measure_graph(py::handle root) {
    build_nodes_ = path_resolvers_ = false;  // the graph is made: only measured
    if (root.is_none()) return;
    empty_ = false;
    std::vector<GraphLevel> open;
    reach_graph_node(root, open);
    while (!open.empty()) {
      GraphLevel &level = open.back();
      Py_ssize_t entries = PyList_GET_SIZE(level.items.ptr()) * (level.mapping ? 2 : 1);
      if (level.next == entries) {
        open.pop_back();
        close_collection();
        continue;
      }
      Py_ssize_t at = level.next++;
      py::object child = borrow(PyList_GET_ITEM(level.items.ptr(), level.mapping ? at / 2 : at));
      if (level.mapping) child = unpack(child, 2)[static_cast<size_t>(at % 2)];
      reach_graph_node(child, open);  // `level` may move
    }
    root_done_ = true;
  }

  // Composes the stream's single document (get_single_node); the parser's and the composer's errors
  // are the stock ones.
  void compose() {
    next();  // stream start
    py::object event = next();
    if (is(event, yaml_module().stream_end)) return;
    empty_ = false;  // the document start, dropped
    while (!root_done_) step(next());
    next();  // the document end
    event = next();
    if (!is(event, yaml_module().stream_end))
      raise_composer_error(py::str("expected a single document in the stream"), root_start_mark_,
                           py::str("but found another document"), start_mark(event));
  }

  bool empty() const { return empty_; }
  py::object root() const { return root_.node ? root_.node : py::none(); }

  // The refusal of the composed document ("<file>: ..."), or an empty object.
  py::object refusal(py::handle file) {
    YamlSize limit{yaml_limit(own_.nodes, kYamlNodeFloor), yaml_limit(own_.characters, kYamlCharacterFloor)};
    if (expanded_.nodes > limit.nodes) return expansion_refusal(file, limit.nodes, "nodes", own_.nodes);
    if (expanded_.characters > limit.characters)
      return expansion_refusal(file, limit.characters, "characters", own_.characters);
    if (number_problem_.fault != YamlNumberFault::kNone) return number_refusal(file);
    if (merge_problem_.count)
      return format("{}: a YAML mapping holds {} merge keys, more than {}; refusing to build it", file,
                    merge_problem_.count, kYamlMergeKeysPerMapping);
    if (has_number_keys_)
      if (Py_ssize_t shared = most_keys_of_one_hash())
        return format("{}: a YAML mapping holds {} distinct number keys of one hash, more than {}; refusing to build it",
                      file, shared, kKeysPerHash);
    return {};
  }

 private:
  enum ResolverBits : uint8_t { kMergeBit = 1, kNumberBit = 2, kValueBit = 4 };

  struct Frame {
    uint32_t collection;
    YamlKind kind;
    YamlTag tag;
    YamlSize total{1, 0};
    YamlReached reached;        // the collection as its parent takes it (its node, when built or measured)
    py::object items;           // built: the node's list of items or pairs
    py::object key_node;        // built: a mapping's key awaiting its value
    Py_ssize_t index = 0;       // a sequence's next item
    bool awaiting_value = false;
    bool value_merged = false;
    bool value_key = false;       // the key awaiting its value is the mapping's first value key
    bool value_key_seen = false;
    bool flow = false;
  };

  // A collection of a measured graph being walked: its entries (a mapping's keys and values in turn).
  struct GraphLevel {
    py::object items;
    Py_ssize_t next = 0;
    bool mapping = false;
  };

  struct MappingProblem {
    uint32_t collection = 0;
    Py_ssize_t count = 0;
  };

  // --- events ---

  py::object next() { return checked(PyObject_CallNoArgs(get_event_.ptr())); }

  static bool is(py::handle event, const py::object &cls) {
    return PyObject_TypeCheck(event.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr()));
  }

  static py::object event_attr(py::handle event, py::handle name) { return get_attr(event, name); }
  static py::object start_mark(py::handle event) { return event_attr(event, KIT_NAME("start_mark")); }

  void step(py::handle event) {
    const YamlModule &y = yaml_module();
    if (is(event, y.scalar)) return on_scalar(event);
    if (is(event, y.alias)) return on_alias(event);
    if (is(event, y.mapping_start)) return on_start(event, YamlKind::kMapping);
    if (is(event, y.sequence_start)) return on_start(event, YamlKind::kSequence);
    if (is(event, y.mapping_end) || is(event, y.sequence_end)) return on_end(event);
    raise_message(PyExc_RuntimeError, format("unexpected YAML event {!r} inside a document", event));
  }

  void on_alias(py::handle event) {
    py::object anchor = event_attr(event, KIT_NAME("anchor"));
    PyObject *found = PyDict_GetItemWithError(anchors_.ptr(), anchor.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise_composer_error(py::none(), py::none(),
                           c_composer_ ? py::str("found undefined alias") : format("found undefined alias {!r}", anchor),
                           start_mark(event));
    }
    YamlAnchored &anchored = anchored_[static_cast<size_t>(PyLong_AsSsize_t(found))];
    if (anchored.unresolved_implicit && awaiting_key()) resolve_late(anchored);
    attach(YamlReached(anchored.reached));
  }

  // The tag of an anchored scalar first composed where no rule read it, now reached as a key: the same
  // node, so the tag the stock composer gave it where it stood.
  void resolve_late(YamlAnchored &anchored) {
    py::object implicit = std::move(anchored.unresolved_implicit);
    anchored.reached.tag_text = resolve(yaml_module().scalar_node, anchored.reached.text, implicit);
    anchored.reached.tag = yaml_tag(anchored.reached.tag_text);
  }

  void reach_graph_node(py::handle node, std::vector<GraphLevel> &open) {
    if (auto found = graph_nodes_.find(node.ptr()); found != graph_nodes_.end())
      return attach(YamlReached(anchored_[found->second].reached));
    const YamlModule &y = yaml_module();
    py::object tag_text = get_attr(node, KIT_NAME("tag"));
    YamlTag tag = yaml_tag(tag_text);
    bool mapping = is_instance(node, y.mapping_node);
    if (mapping || is_instance(node, y.sequence_node)) {
      YamlKind kind = mapping ? YamlKind::kMapping : YamlKind::kSequence;
      YamlReached &reached = open_collection(kind, tag, borrow(node), false);
      keep_graph_node(node, reached);
      open.push_back(GraphLevel{new_list(get_attr(node, KIT_NAME("value"))), 0, mapping});
      return;
    }
    YamlReached reached;
    reached.text = get_attr(node, KIT_NAME("value"));
    reached.characters = PyUnicode_Check(reached.text.ptr()) ? PyUnicode_GET_LENGTH(reached.text.ptr()) : 0;
    own_.characters += reached.characters;
    reached.tag = tag;
    reached.tag_text = tag_text;
    if (tag == YamlTag::kInt || tag == YamlTag::kFloat) note_number(reached.text, tag);
    reached.node = borrow(node);
    keep_graph_node(node, reached);
    attach(reached);
  }

  // A node of a measured graph, kept so that it is reached again as through an alias.
  void keep_graph_node(py::handle node, YamlReached &reached) {
    reached.anchored = static_cast<Py_ssize_t>(anchored_.size());
    anchored_.push_back(YamlAnchored{reached, py::none()});
    graph_nodes_.emplace(node.ptr(), anchored_.size() - 1);
  }

  void on_scalar(py::handle event) {
    py::object anchor = new_node_anchor(event);
    py::object value = event_attr(event, KIT_NAME("value"));
    YamlReached reached;
    reached.text = value;
    reached.characters = PyUnicode_Check(value.ptr()) ? PyUnicode_GET_LENGTH(value.ptr()) : 0;
    own_.characters += reached.characters;
    py::object unresolved_implicit;
    py::object tag = scalar_tag(event, value, unresolved_implicit);
    reached.tag = yaml_tag(tag);
    reached.tag_text = tag;
    if (reached.tag == YamlTag::kInt || reached.tag == YamlTag::kFloat) note_number(value, reached.tag);
    py::object style = event_attr(event, KIT_NAME("style"));
    bool plain = style.is_none() || text_equals(style, "");
    // In a flow collection the pure scanner ends a plain scalar at "?", which the C one reads on.
    if (c_source_ && plain && flow_depth_ > 0 && PyUnicode_Check(value.ptr()) &&
        PyUnicode_FindChar(value.ptr(), '?', 0, reached.characters, 1) != -1)
      throw YamlParsersDiffer();
    if (build_nodes_)
      reached.node = vectorcall(yaml_module().scalar_node, {tag, value, start_mark(event),
                                                            event_attr(event, KIT_NAME("end_mark")),
                                                            plain ? py::none() : style});
    if (anchor) keep_anchored(anchor, reached, event).unresolved_implicit = std::move(unresolved_implicit);
    if (path_resolvers_) call_method(loader_, KIT_NAME("ascend_resolver"));
    attach(reached);
  }

  void on_start(py::handle event, YamlKind kind) {
    py::object anchor = new_node_anchor(event);
    depth_.enter();
    bool flow = truth(event_attr(event, KIT_NAME("flow_style")));
    py::object tag = event_attr(event, KIT_NAME("tag"));
    if (c_source_ && !tag.is_none()) compare_c_tag(event);
    py::object node;
    if (build_nodes_) {
      if (is_unresolved(tag))
        tag = resolve(kind == YamlKind::kMapping ? yaml_module().mapping_node : yaml_module().sequence_node, py::none(),
                      tag.is_none() || c_composer_ ? event_attr(event, KIT_NAME("implicit")) : py::bool_(true));
      node = vectorcall(kind == YamlKind::kMapping ? yaml_module().mapping_node : yaml_module().sequence_node,
                        {tag, py::list(), start_mark(event), py::none(), event_attr(event, KIT_NAME("flow_style"))});
    }
    YamlReached &reached = open_collection(kind, yaml_tag(tag), node, flow);
    if (anchor) keep_anchored(anchor, reached, event);
  }

  // A mapping or sequence opened: its frame, and the node as its parent will take it.
  YamlReached &open_collection(YamlKind kind, YamlTag tag, py::object node, bool flow) {
    ++own_.nodes;
    flow_depth_ += flow;
    auto number = static_cast<uint32_t>(collections_.size());
    collections_.push_back(YamlCollection{kind});
    Frame frame{number, kind, tag};
    if (node && build_nodes_) frame.items = node.attr(KIT_NAME("value"));
    frame.flow = flow;
    frame.reached.kind = kind;
    frame.reached.tag = tag;
    frame.reached.collection = number;
    frame.reached.node = std::move(node);
    frames_.push_back(std::move(frame));
    return frames_.back().reached;
  }

  void on_end(py::handle event) {
    if (build_nodes_) set_attr(frames_.back().reached.node, KIT_NAME("end_mark"), event_attr(event, KIT_NAME("end_mark")));
    depth_.leave();
    if (path_resolvers_) call_method(loader_, KIT_NAME("ascend_resolver"));
    close_collection();
  }

  // The open collection complete: measured, and handed to its parent.
  void close_collection() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    YamlCollection &collection = collections_[frame.collection];
    collection.size = frame.total;
    collection.complete = true;
    if ((frame.tag == YamlTag::kInt || frame.tag == YamlTag::kFloat) && collection.value_text)
      note_number(collection.value_text, frame.tag);
    if (collection.merge_keys > kYamlMergeKeysPerMapping &&
        (!merge_problem_.count || frame.collection < merge_problem_.collection))
      merge_problem_ = {frame.collection, collection.merge_keys};
    flow_depth_ -= frame.flow;
    attach(frame.reached);
  }

  // A scalar's or a collection's anchor (None or text), refused when a node already holds it; the
  // resolver then descends to the node, as the stock composer has it before composing one.
  py::object new_node_anchor(py::handle event) {
    py::object anchor = event_attr(event, KIT_NAME("anchor"));
    if (!anchor.is_none()) {
      PyObject *found = PyDict_GetItemWithError(anchors_.ptr(), anchor.ptr());
      if (found)
        raise_composer_error(c_composer_ ? py::str("found duplicate anchor; first occurrence")
                                         : format("found duplicate anchor {!r}; first occurrence", anchor),
                             anchored_[static_cast<size_t>(PyLong_AsSsize_t(found))].start_mark,
                             py::str("second occurrence"), start_mark(event));
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (root_start_mark_.is_none() && frames_.empty()) root_start_mark_ = start_mark(event);
    if (path_resolvers_) descend_resolver();
    return anchor.is_none() ? py::object() : anchor;
  }

  void descend_resolver() {
    py::object parent = py::none(), index = py::none();
    if (!frames_.empty()) {
      const Frame &frame = frames_.back();
      parent = frame.reached.node;
      if (frame.kind == YamlKind::kSequence) index = py::int_(frame.index);
      else if (frame.awaiting_value) index = frame.key_node;
    }
    call_method(loader_, KIT_NAME("descend_resolver"), parent, index);
  }

  YamlAnchored &keep_anchored(py::handle anchor, YamlReached &reached, py::handle event) {
    reached.anchored = static_cast<Py_ssize_t>(anchored_.size());
    anchored_.push_back(YamlAnchored{reached, start_mark(event)});
    check(PyDict_SetItem(anchors_.ptr(), anchor.ptr(), py::int_(reached.anchored).ptr()));
    return anchored_.back();
  }

  // --- tags ---

  // A tag as the C parser reads it, beside the pure parser: the C parser ends a tag in a flow
  // collection at one of ",[]{}" (refusing the text there, but at ","), where the pure one reads on as
  // part of the tag, and cuts a tag at a "%00" (a NUL), which the pure one keeps. The tag's own text
  // tells: the node's properties (an anchor and a tag, in either order, blanks and comments between)
  // from the event's start. Only a node with a tag is looked at, so an ordinary line costs nothing more.
  void compare_c_tag(py::handle event) {
    PyObject *text = c_source_.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    auto at = [&](Py_ssize_t k) { return k < n ? PyUnicode_READ(kind, data, k) : Py_UCS4(0); };
    auto line_break = [](Py_UCS4 c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; };
    auto blank = [&](Py_UCS4 c) { return c == ' ' || c == '\t' || line_break(c); };
    Py_ssize_t i = get_attr(start_mark(event), KIT_NAME("index")).cast<Py_ssize_t>();
    for (int property = 0; property < 2 && i >= 0; ++property) {
      for (;;) {  // the blanks, line breaks and comments before it
        if (i < n && blank(at(i))) ++i;
        else if (at(i) == '#') while (i < n && !line_break(at(i))) ++i;
        else break;
      }
      Py_ssize_t end = i;
      while (end < n && !blank(at(end))) ++end;
      if (at(i) == '!') {
        for (Py_ssize_t k = i; k < end; ++k) {
          Py_UCS4 c = at(k);
          bool flow_indicator = c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
          if (flow_indicator || (c == '%' && at(k + 1) == '0' && at(k + 2) == '0')) throw YamlParsersDiffer();
        }
        return;
      }
      if (at(i) != '&') break;
      i = end;
    }
    throw YamlParsersDiffer();  // no tag found where the event has one: the pure parser decides
  }

  static bool is_unresolved(py::handle tag) { return tag.is_none() || text_equals(tag, "!"); }

  // The pure parser's `implicit` for a scalar tagged "!": resolved as a plain one, whatever its style
  // (the C parser marks an empty one otherwise, which would make it text instead of None).
  static py::object plain_implicit() {
    static auto *implicit = new py::object(py::make_tuple(true, false));
    return *implicit;
  }

  py::object resolve(py::handle kind, py::handle value, py::handle implicit) {
    return call_method(loader_, KIT_NAME("resolve"), kind, value, implicit);
  }

  // The scalar's tag: its own, or what the resolver makes of it. Without nodes to build, a plain
  // scalar is resolved only when the resolvers of its first character could make it a merge key, or a
  // number that a rule could refuse or a key of a mapping.
  // A scalar left unresolved gives its `implicit` in `unresolved_implicit`.
  py::object scalar_tag(py::handle event, py::handle value, py::object &unresolved_implicit) {
    py::object tag = event_attr(event, KIT_NAME("tag"));
    if (c_source_ && !tag.is_none()) compare_c_tag(event);
    if (!is_unresolved(tag)) return tag;
    // Read off the C parser in the pure one's place, a scalar tagged "!" takes the pure parser's `implicit`.
    py::object implicit = tag.is_none() || !c_source_ ? event_attr(event, KIT_NAME("implicit")) : plain_implicit();
    if (build_nodes_ || worth_resolving(value, implicit)) return resolve(yaml_module().scalar_node, value, implicit);
    unresolved_implicit = std::move(implicit);
    return py::none();
  }

  bool worth_resolving(py::handle value, py::handle implicit) {
    if (!PyUnicode_Check(value.ptr()) || !truth(sequence_item(implicit, 0))) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
    uint8_t bits = wildcard_bits_;
    if (length == 0) {
      bits |= empty_bits_;
    } else {
      Py_UCS4 first = PyUnicode_READ_CHAR(value.ptr(), 0);
      if (first < ascii_bits_.size()) {
        bits |= ascii_bits_[first];
      } else {
        for (const auto &[c, b] : other_bits_)
          if (c == first) bits |= b;
      }
    }
    if (bits & kMergeBit) return true;
    if ((bits & kValueBit) && awaiting_key()) return true;
    return (bits & kNumberBit) && (length >= kYamlNumberTextFloor || awaiting_key());
  }

  bool awaiting_key() const {
    return !frames_.empty() && frames_.back().kind == YamlKind::kMapping && !frames_.back().awaiting_value;
  }

  // Which first characters have resolvers that give a merge key or a number (yaml_implicit_resolvers:
  // a character, "" for the empty text, None for every text).
  // A table of another shape than add_implicit_resolver makes (a dict of lists of (tag, pattern)
  // tuples), which a program may have set by hand, counts as resolving every text to anything: each
  // plain scalar is then resolved by the loader itself.
  void read_implicit_resolvers() {
    ascii_bits_.fill(0);
    py::object resolvers = loader_.attr(KIT_NAME("yaml_implicit_resolvers"));
    constexpr uint8_t kEveryBit = kMergeBit | kNumberBit | kValueBit;
    if (!PyDict_Check(resolvers.ptr())) {
      wildcard_bits_ = kEveryBit;
      return;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(resolvers)) {
      uint8_t bits = 0;
      if (!PyList_Check(item.second.ptr())) bits = kEveryBit;
      else
        for (py::handle entry : py::reinterpret_borrow<py::list>(item.second)) {
          if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) == 0) {
            bits = kEveryBit;
            break;
          }
          py::handle tag_text = PyTuple_GET_ITEM(entry.ptr(), 0);
          YamlTag tag = yaml_tag(tag_text);
          if (tag == YamlTag::kMerge) bits |= kMergeBit;
          if (tag == YamlTag::kValue) bits |= kValueBit;
          if (may_build_number(tag_text)) bits |= kNumberBit;
        }
      py::handle first = item.first;
      if (first.is_none()) {
        wildcard_bits_ |= bits;
      } else if (PyUnicode_Check(first.ptr()) && PyUnicode_GET_LENGTH(first.ptr()) == 0) {
        empty_bits_ |= bits;
      } else if (PyUnicode_Check(first.ptr()) && PyUnicode_GET_LENGTH(first.ptr()) == 1) {
        Py_UCS4 c = PyUnicode_READ_CHAR(first.ptr(), 0);
        if (c < ascii_bits_.size()) ascii_bits_[c] |= bits;
        else other_bits_.emplace_back(c, bits);
      } else {
        wildcard_bits_ |= bits;  // a key the stock resolver never looks up: counted as matching every text
      }
    }
  }

  // --- measuring ---

  static void add(YamlSize &total, const YamlSize &part) {
    total.nodes = std::min(total.nodes + part.nodes, kYamlPast);
    total.characters = std::min(total.characters + part.characters, kYamlPast);
  }

  // What reaching the node adds to its parent's copy: a collection's whole copy (past every bound when
  // it is still open: it holds itself), a scalar's characters and, as a value or item, one node.
  YamlSize size_of(const YamlReached &reached, bool is_key) const {
    if (reached.kind == YamlKind::kScalar) return {is_key ? 0 : 1, reached.characters};
    const YamlCollection &collection = collections_[reached.collection];
    return collection.complete ? collection.size : YamlSize{kYamlPast, kYamlPast};
  }

  // Hands the node to the open collection, or makes it the document's root.
  void attach(const YamlReached &reached) {
    if (frames_.empty()) {
      if (reached.kind == YamlKind::kScalar) ++own_.nodes;
      expanded_ = size_of(reached, false);
      root_ = reached;
      root_done_ = true;
      return;
    }
    Frame &frame = frames_.back();
    YamlCollection &collection = collections_[frame.collection];
    if (frame.kind == YamlKind::kSequence) {
      if (reached.kind == YamlKind::kScalar) ++own_.nodes;
      add(frame.total, size_of(reached, false));
      if (reached.kind == YamlKind::kMapping) collection.mapping_items.push_back(reached.collection);
      if (build_nodes_) append(frame.items, reached.node);
      ++frame.index;
    } else if (!frame.awaiting_value) {
      frame.awaiting_value = true;
      frame.value_merged = reached.tag == YamlTag::kMerge;
      if (frame.value_merged) ++collection.merge_keys;
      else add(frame.total, size_of(reached, true));
      frame.value_key = reached.tag == YamlTag::kValue && !frame.value_key_seen;
      frame.value_key_seen |= frame.value_key;
      if (is_number_key(reached)) note_number_key(collection, reached);
      frame.key_node = reached.node;
    } else {
      frame.awaiting_value = false;
      if (frame.value_key) collection.value_text = number_text(reached);
      if (reached.kind == YamlKind::kScalar) ++own_.nodes;
      if (frame.value_merged) add_merged(frame, collection, reached);
      else add(frame.total, size_of(reached, false));
      if (build_nodes_)
        append(frame.items, py::make_tuple(frame.key_node, reached.node));
      frame.key_node = py::object();
    }
  }

  // A merged mapping brings its pairs, and a merged sequence each of its mappings whole (their pairs,
  // and a node for each, since the constructor steps over every one each time the sequence is merged,
  // even an empty one): what the collection counts without itself. Anything else the constructor
  // refuses: it counts as a value until then.
  void add_merged(Frame &frame, YamlCollection &collection, const YamlReached &merged) {
    YamlSize whole = size_of(merged, false);
    if (merged.kind != YamlKind::kScalar) {
      if (whole.nodes < kYamlPast) --whole.nodes;
      collection.merged.push_back(merged.collection);
    }
    add(frame.total, whole);
  }

  // --- numbers ---

  // The text the safe constructor reads a number from, for a node reached: a scalar's own, a complete
  // mapping's value text (empty when it has none), nothing for anything else.
  py::object number_text(const YamlReached &reached) const {
    if (reached.kind == YamlKind::kScalar) return reached.text;
    const YamlCollection &collection = collections_[reached.collection];
    return reached.kind == YamlKind::kMapping && collection.complete ? collection.value_text : py::object();
  }

  // The number rules over a text, run once per text however many nodes read a number from it (a
  // long anchored text read by many number-tagged mappings).
  void note_number(py::handle text, YamlTag tag) {
    if (number_problem_.fault != YamlNumberFault::kNone) return;
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) >= kYamlNumberTextFloor &&
        !measured_texts_.insert(text_key(text, tag)).second)
      return;  // measured already: it broke no rule
    held_texts_.push_back(borrow(text));
    number_problem_ = yaml_number_problem(text, tag, digit_limit_);
  }

  // A text as the number rules and the constructor read it, under a number tag: the text object
  // (held by the composer for as long as it runs) and the tag.
  static std::pair<PyObject *, YamlTag> text_key(py::handle text, YamlTag tag) { return {text.ptr(), tag}; }

  // A number key as the dictionary takes it: the constructor's number, made once per text however
  // often a key reads it (a text it cannot make into a number fails the constructor later, and a NaN
  // hashes by identity: neither is kept).
  void note_number_key(YamlCollection &collection, const YamlReached &key) {
    py::object text = number_text(key);
    auto [made, fresh] = number_keys_.try_emplace(text_key(text, key.tag), YamlNumberKey{0, nullptr});
    if (fresh) {
      held_texts_.push_back(text);
      made->second = make_number_key(key);
    }
    if (!made->second.key) return;
    collection.number_keys.push_back(made->second);
    has_number_keys_ = true;
  }

  // A key whose number the dictionary may take: a number-tagged scalar or mapping (read from its value
  // key), or a scalar of a tag the loader builds its own way.
  bool is_number_key(const YamlReached &key) {
    if (key.tag == YamlTag::kInt || key.tag == YamlTag::kFloat) return bool(number_text(key));
    return key.kind == YamlKind::kScalar && key.tag == YamlTag::kOther && key.tag_text &&
           may_build_number(key.tag_text);
  }

  // A key of this tag may be built as a number: an int or float tag, or any tag the loader builds by
  // a constructor other than the safe constructor's own for it (which, for text, null, bools, times,
  // binary and collections, builds no number that shares a hash with another). Asked once per tag.
  bool may_build_number(py::handle tag) {
    YamlTag kind = yaml_tag(tag);
    if (kind == YamlTag::kInt || kind == YamlTag::kFloat) return true;
    if (kind != YamlTag::kOther || !PyUnicode_Check(tag.ptr())) return false;
    if (PyObject *known = PyDict_GetItemWithError(number_tags_.ptr(), tag.ptr())) return known == Py_True;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object constructor = get_or(loader_.attr(KIT_NAME("yaml_constructors")), tag, py::none());
    py::object stock = get_or(yaml_module().safe_constructor.attr(KIT_NAME("yaml_constructors")), tag, py::none());
    bool may = !constructor.is_none() && !constructor.is(stock);
    set_item(number_tags_, tag, py::bool_(may));
    return may;
  }

  YamlNumberKey make_number_key(const YamlReached &key) {
    if (number_problem_.fault != YamlNumberFault::kNone) return {0, nullptr};  // refused already
    py::handle tag = key.tag == YamlTag::kInt     ? KIT_NAME("tag:yaml.org,2002:int")
                     : key.tag == YamlTag::kFloat ? KIT_NAME("tag:yaml.org,2002:float")
                                                  : py::handle(key.tag_text);
    // The constructor the loader's construct_object takes for the tag (a program may register its own).
    py::object constructor = get_or(loader_.attr(KIT_NAME("yaml_constructors")), tag, py::none());
    if (constructor.is_none()) return {0, nullptr};
    py::object node = key.node;
    if (!node) node = vectorcall(yaml_module().scalar_node, {tag, number_text(key)});
    py::object number;
    try {
      number = vectorcall(constructor, {loader_, node});
    } catch (py::error_already_set &e) {
      if (!is_ordinary(e)) throw;
      return {0, nullptr};
    }
    Py_hash_t hash;
    if (!number_hash(number, hash)) return {0, nullptr};
    numbers_.push_back(number);
    return {hash, number.ptr()};
  }

  // The most distinct number keys one hash has in a mapping with what it merges, for the first mapping
  // (in the file's order) past the bound, or 0.
  Py_ssize_t most_keys_of_one_hash() {
    flattened_.assign(collections_.size(), {});
    flattened_done_.assign(collections_.size(), false);
    for (uint32_t number = 0; number < collections_.size(); ++number) {
      if (collections_[number].kind != YamlKind::kMapping) continue;
      const std::vector<YamlNumberKey> &all = flattened(number);
      if (all.size() <= kKeysPerHash) continue;
      std::vector<YamlNumberKey> keys(all);
      if (size_t shared = kit::keys_of_one_hash(keys, [](PyObject *a, PyObject *b) { return number_less(a, b); }))
        return static_cast<Py_ssize_t>(shared);
    }
    return 0;
  }

  // The number keys of the mapping as the constructor flattens it: what it merges, then its own.
  const std::vector<YamlNumberKey> &flattened(uint32_t number) {
    if (flattened_done_[number]) return flattened_[number];
    RecursionGuard guard(kYamlComposingWhere);
    std::vector<YamlNumberKey> keys;
    auto take = [&](uint32_t mapping) {
      const std::vector<YamlNumberKey> &more = flattened(mapping);
      keys.insert(keys.end(), more.begin(), more.end());
    };
    for (uint32_t merged : collections_[number].merged) {
      if (collections_[merged].kind == YamlKind::kMapping) take(merged);
      else
        for (uint32_t item : collections_[merged].mapping_items) take(item);
    }
    const std::vector<YamlNumberKey> &own = collections_[number].number_keys;
    keys.insert(keys.end(), own.begin(), own.end());
    flattened_[number] = std::move(keys);
    flattened_done_[number] = true;
    return flattened_[number];
  }

  // --- refusals ---

  static Py_ssize_t yaml_limit(Py_ssize_t own, Py_ssize_t floor) {
    return static_cast<Py_ssize_t>(std::min<uint64_t>(expansion_limit(own, floor), kYamlPast));
  }

  static py::object expansion_refusal(py::handle file, Py_ssize_t limit, const char *what, Py_ssize_t own) {
    return format("{}: YAML aliases expand to more than {} {} (the document holds {}); refusing to expand it", file,
                  limit, what, own);
  }

  py::object number_refusal(py::handle file) const {
    Py_ssize_t count = number_problem_.count;
    switch (number_problem_.fault) {
      case YamlNumberFault::kDigits:
        return format("{}: a YAML integer of {} digits passes the interpreter's limit of {} digits; refusing to build it",
                      file, count, digit_limit_);
      case YamlNumberFault::kIntPlaces:
        return format("{}: a YAML base-60 integer of {} places passes the limit of {} places (its place values "
                      "pass 10 ** {}, the interpreter's digit limit); refusing to build it",
                      file, count, yaml_int_places(digit_limit_), digit_limit_);
      default:
        return format("{}: a YAML base-60 float of {} places passes the limit of {} places (its place values pass "
                      "the float range); refusing to build it",
                      file, count, kYamlFloatPlaces);
    }
  }

  [[noreturn]] static void raise_composer_error(py::handle context, py::handle context_mark, py::handle problem,
                                                py::handle problem_mark) {
    raise_instance(vectorcall(yaml_module().composer_error, {context, context_mark, problem, problem_mark}));
  }

  py::object loader_, get_event_;
  bool path_resolvers_;
  bool build_nodes_;
  py::handle c_source_;  // held by the caller
  bool c_composer_;
  int flow_depth_ = 0;  // the open flow collections
  Py_ssize_t digit_limit_;
  std::array<uint8_t, 128> ascii_bits_{};
  std::vector<std::pair<Py_UCS4, uint8_t>> other_bits_;
  uint8_t empty_bits_ = 0, wildcard_bits_ = 0;

  YamlDepth depth_;
  py::dict anchors_;  // anchor -> its place in anchored_
  py::dict number_tags_;  // tag -> whether a key of it may be built as a number
  std::unordered_map<PyObject *, size_t> graph_nodes_;  // a measured graph's nodes -> their place in anchored_
  std::vector<YamlAnchored> anchored_;
  std::vector<YamlCollection> collections_;
  std::vector<Frame> frames_;
  std::vector<py::object> numbers_;  // the number keys' numbers, kept alive for the check
  // The memos below are keyed by text objects, held here so that no address is reused for another.
  std::vector<py::object> held_texts_;
  std::set<std::pair<PyObject *, YamlTag>> measured_texts_;               // long texts the number rules ran over
  std::map<std::pair<PyObject *, YamlTag>, YamlNumberKey> number_keys_;  // by the text each is made of

  bool empty_ = true, root_done_ = false;
  YamlReached root_;
  py::object root_start_mark_ = py::none();
  YamlSize own_, expanded_;
  YamlNumberProblem number_problem_;
  MappingProblem merge_problem_;
  bool has_number_keys_ = false;
  std::vector<std::vector<YamlNumberKey>> flattened_;
  std::vector<bool> flattened_done_;
};
}  // namespace detail
}  // namespace kit

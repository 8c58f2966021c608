/*
 * Compares path elements by identity, by text or by Python equality, and builds on that the
 * element tests, the list comparison and the key lookup used while filtering leaves. Pattern
 * results are kept by element text and list results by path prefix, so a repeat costs a dictionary
 * lookup. WideningIndex is filled through add first; first_match then gives the lowest position
 * among the keys that a path holds. The marker class has to be bound before paths are tested,
 * since the marker checks read it.
 */
#include "match.hpp"

#include <algorithm>

namespace siftr {

// Null until the module's initialiser stores the class here. The initialiser releases its
// reference into this slot, so the class stays alive for the marker checks.
PyTypeObject *&marker_type() {
  static PyTypeObject *type = nullptr;
  return type;
}

// Both texts must have the same length, which same_or_equal_item checks first: the byte count is
// taken from `a` alone. Python stores a text in the narrowest kind that fits, so different kinds
// already mean different texts.
bool same_characters(PyObject *a, PyObject *b) {
  if (PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  // Texts already hashed differently differ: no need to read their characters.
  Py_hash_t ha = kit::cpython::cached_text_hash(a), hb = kit::cpython::cached_text_hash(b);
  if (ha != -1 && hb != -1 && ha != hb) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<size_t>(PyUnicode_GET_LENGTH(a)) * PyUnicode_KIND(a)) == 0;
}

bool same_or_equal_mixed(PyObject *a, PyObject *b) {
  // A text never equals a number or None.
  const bool a_text = PyUnicode_CheckExact(a), b_text = PyUnicode_CheckExact(b);
  // Subclasses of str are not exact texts and may define their own equality, so they go on to the
  // full comparison.
  if ((a_text && kit::is_plain_scalar(b)) || (b_text && kit::is_plain_scalar(a))) return false;
  return kit::same_or_equal(a, b);
}

Py_ssize_t find_first(PyObject *path, PyObject *target) {
  const Py_ssize_t n = PyTuple_GET_SIZE(path);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (same_or_equal_item(PyTuple_GET_ITEM(path, i), target)) return i;
  return -1;
}

Py_ssize_t index_in_path(PyObject *path, PyObject *target) {
  Py_ssize_t at = find_first(path, target);
  if (at < 0) kit::raise(PyExc_ValueError, "tuple.index(x): x not in tuple");
  return at;
}

// For depth 3, a stop of -1 gives 2, -5 gives 0 and 7 gives 3, so the result can be used as a loop
// bound or slice end without another check.
Py_ssize_t slice_length(Py_ssize_t depth, Py_ssize_t stop) {
  if (stop < 0) return std::max<Py_ssize_t>(stop + depth, 0);
  return std::min(stop, depth);
}

py::tuple prefix(PyObject *path, Py_ssize_t stop) {
  Py_ssize_t length = slice_length(PyTuple_GET_SIZE(path), stop);
  // A slice covering the whole path is the path itself with one more reference; no tuple is built.
  if (length == PyTuple_GET_SIZE(path)) return py::reinterpret_borrow<py::tuple>(path);
  return kit::checked<py::tuple>(PyTuple_GetSlice(path, 0, length));
}

// A marker is not itself a key of the rebuilt structure, so its `index` attribute is used for the
// lookup. A stop of 0 returns the node given, and a failed lookup throws.
py::object walk(py::object node, PyObject *path, Py_ssize_t stop) {
  stop = slice_length(PyTuple_GET_SIZE(path), stop);
  for (Py_ssize_t i = 0; i < stop; ++i) {
    PyObject *element = PyTuple_GET_ITEM(path, i);
    node = is_marker(element) ? node[py::handle(element).attr("index")] : node[py::handle(element)];
  }
  return node;
}

// Entry k of hashes_ covers the first k elements, so a path of depth 2 has three entries, the
// first being the bare seed. Only the entries after the leading elements shared with the previous
// path are computed again.
void PrefixHashes::compute(const Leaf &leaf) {
  const Py_ssize_t n = leaf.depth();
  // Leaves met one after another mostly share their leading keys, the same objects.
  Py_ssize_t same = 0;
  if (path_) {
    const Py_ssize_t shared = std::min(n, PyTuple_GET_SIZE(path_.ptr()));
    while (same < shared && PyTuple_GET_ITEM(path_.ptr(), same) == leaf.at(same)) ++same;
  } else {
    hashes_.assign(1, 0x345678UL);
  }
  // If hashing an element throws, the path stays unset and the next call starts again from the
  // seed instead of trusting half-written entries.
  path_ = py::object();  // until this path's hashes are complete
  hashes_.resize(static_cast<size_t>(n) + 1);
  size_t h = hashes_[same];
  for (Py_ssize_t i = same; i < n; ++i) {
    // Equal elements hash alike, so equal prefixes get equal hashes even when their objects
    // differ; PrefixMap relies on this when it compares hashes before elements.
    h = (h ^ static_cast<size_t>(hash_of(leaf.at(i)))) * 1000003UL + static_cast<size_t>(i);
    hashes_[i + 1] = h;
  }
  // Holding the path keeps its elements alive, so an identical pointer in the next path really is
  // the same object and not a reused address.
  path_ = kit::borrow(leaf.path);
}

// ---------------------------------------------------------------------------------------------
// Element tests

bool is_special(char32_t c) {
  // The array also contains the literal's terminating zero. The loop skips it, so a NUL character
  // counts as plain.
  static constexpr char32_t SPECIAL[] = U".^$*+?{}[]\\|()";
  for (char32_t s : SPECIAL)
    if (s && c == s) return true;
  return false;
}

bool is_plain_pattern(py::handle text) {
  for (char32_t c : kit::code_points(text))
    if (is_special(c)) return false;
  return true;
}

TextPattern::TextPattern(py::object source, bool ignore_case)
    : flags_(ignore_case ? 2 /* re.IGNORECASE */ : 0), plain_(false) {
  // ElementTest passes a null source when it compares by equality; its matches() then returns
  // before reaching the pattern.
  if (!source) return;
  source_ = py::str(source);
  // A plain pattern matches exactly its own text; under IGNORECASE the regular-expression engine's
  // own case rules decide.
  plain_ = !ignore_case && is_plain_pattern(source_);
}

// A failing __str__ fails the query.
bool TextPattern::matches(PyObject *element) { return matches_text(element_text(element)); }

bool TextPattern::matches_text(py::handle text) {
  if (plain_) return same_or_equal_item(text.ptr(), source_.ptr());
  // Read borrowed, without the reference kit::subscript_or_empty would take: the memo is read for every element.
  PyObject *known = PyDict_GetItemWithError(memo_.ptr(), text.ptr());
  // The memo holds only True and False, so identity with Py_True reads the answer. A null result
  // can mean either a missing text or a failed lookup, hence the error check that follows.
  if (known) return known == Py_True;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!compiled_) compiled_ = kit::global("re").attr("compile")(source_, flags_);
  bool found = !compiled_.attr("fullmatch")(text).is_none();
  memo_[text] = py::bool_(found);
  return found;
}

ElementTest::ElementTest(py::object value, bool regex, bool ignore_case, bool markers_by_equality)
    : value_(value),
      regex_(regex),
      markers_by_equality_(markers_by_equality),
      pattern_(regex ? value : py::object(), ignore_case) {}

// `out` is written only when something matches; after a false return it still holds the previous
// leaf's positions. Widening goes by equality even under a pattern: for the full path (1, 'x',
// True) and the pattern "1", positions 0 and 2 are marked, since True equals 1.
bool matched_positions(ElementTest &test, const FullPath &full_path, Positions &out) {
  const Py_ssize_t n = full_path.size();
  Py_ssize_t first = 0;
  while (first < n && !test.matches(full_path[first])) ++first;
  if (first == n) return false;
  out.assign(static_cast<size_t>(n), 0);
  for (Py_ssize_t i = first; i < n; ++i) {
    // Marked positions need no test of their own, and the element at `first` is already known to
    // match.
    if (out[i] || (i > first && !test.matches(full_path[i]))) continue;
    // Every position holding an element equal to the matched one counts, not only this one.
    for (Py_ssize_t j = 0; j < n; ++j)
      if (!out[j] && same_or_equal_item(full_path[j], full_path[i])) out[j] = 1;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// List rule

bool ListRule::matches(const Leaf &leaf, const FullPath &full_path, const Accept &accept) {
  // For the path ('a', 'b', marker, 'c') the marker is at 2, so exclude_length is 1, the place of
  // the key 'b', and the prefix of length 2 names the list.
  for (Py_ssize_t i = 0; i < full_path.size(); ++i) {
    PyObject *marker = full_path[i];
    if (!is_marker(marker)) continue;
    // The first path element equal to the marker locates the list (markers of one position are equal).
    Py_ssize_t exclude_length = index_in_path(leaf.path, marker) - 1;
    // A marker at the start of the path gives -1, which wraps round to the last element as a
    // Python index would. `accept` still receives the -1 itself.
    Py_ssize_t before = exclude_length < 0 ? exclude_length + full_path.size() : exclude_length;
    // A full path given apart from its leaf may be shorter than the leaf's path.
    if (before < 0 || before >= full_path.size()) kit::raise(PyExc_IndexError, "tuple index out of range");
    if (is_marker(full_path[before])) continue;  // a list directly inside a list
    if (accept && !accept(exclude_length)) continue;
    if (list_equals_value(leaf, exclude_length)) return true;
  }
  return false;
}

// Leaves of one list share its path prefix, so the walk and the comparison run once per list. The
// query is held as a borrowed handle and must outlive the rule.
bool ListRule::list_equals_value(const Leaf &leaf, Py_ssize_t exclude_length) {
  py::tuple where = prefix(leaf.path, exclude_length + 1);
  if (py::object known = kit::subscript_or_empty(verdicts_, where)) return known.ptr() == Py_True;
  if (!rebuilt_) rebuilt_ = query_.attr("reconstruct")();
  bool same = same_or_equal_item(value_.ptr(), walk(rebuilt_, leaf.path, exclude_length + 1).ptr());
  verdicts_[where] = py::bool_(same);
  return same;
}

// ---------------------------------------------------------------------------------------------
// Widening index

void WideningIndex::add(PyObject *key) {
  // A list or tuple key would be compared with whole lists, which a rebuilt list never equals.
  if (is_list_or_tuple(key)) return;
  if (!regex_) {
    // Hashing comes first so that an unhashable key throws here; first_equal would quietly report
    // it as absent.
    const Py_hash_t h = hash_of(key);
    if (first_equal(key) != NONE) return;
    // The slot only borrows the key, so keys_ must own it. insert_slot also sizes the table from
    // keys_, which therefore has to include the new key already.
    keys_.push_back(kit::borrow(key));
    text_keys_ = text_keys_ && PyUnicode_CheckExact(key);
    insert_slot(Slot{key, h, count_++});
    // The filter has 65536 bits in 1024 words. A hash of 0x12345 keeps 0x2345, or 9029, which is
    // bit 5 of word 141.
    const auto bit = static_cast<size_t>(h) & 0xFFFF;
    hash_bits_[bit >> 6] |= uint64_t{1} << (bit & 63);
    return;
  }
  // Pattern keys are told apart by text, so the number 1 and the text '1' share one position.
  py::str text = element_text(key);
  if (kit::contains(texts_, text)) return;
  size_t position = count_++;
  texts_[text] = py::int_(position);
  std::u32string points = kit::code_points(text);
  bool dotted = false, other = false;
  for (char32_t c : points) {
    if (c == U'.') dotted = true;
    else if (is_special(c)) other = true;
  }
  if (other) {
    // Compiled at once, so a bad pattern fails while keys are being added. Positions only grow,
    // which keeps others_ in the ascending order that first_pattern_of_text relies on.
    others_.emplace_back(position, kit::global("re").attr("compile")(text));
  } else if (dotted) {
    add_dotted(points, position);
  } else {
    plain_[text] = py::int_(position);
  }
}

// Keys with the same length and the same dot positions share a group, so one masked lookup tests
// an element against all of them.
void WideningIndex::add_dotted(const std::u32string &text, size_t position) {
  std::vector<Py_ssize_t> dots;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == U'.') dots.push_back(static_cast<Py_ssize_t>(i));
  const auto length = static_cast<Py_ssize_t>(text.size());
  for (auto &group : dotted_) {
    if (group.length == length && group.dots == dots) {
      group.keys.emplace(text, position);  // an earlier equal text keeps its position
      return;
    }
  }
  dotted_.push_back(DotGroup{length, std::move(dots), {{text, position}}});
}

size_t WideningIndex::first_match(const FullPath &full_path) {
  size_t best = NONE;
  for (Py_ssize_t i = 0; i < full_path.size(); ++i) {
    PyObject *element = full_path[i];
    if (!regex_) {
      best = std::min(best, first_equal(element));
    } else if (!is_marker(element)) {  // list positions never match a pattern
      best = std::min(best, first_pattern(element));
    }
  }
  return best;
}

size_t WideningIndex::first_equal(PyObject *element) const {
  // Saves hashing: a number or None can equal no key while every key is an exact text.
  if (text_keys_ && kit::is_plain_scalar(element)) return NONE;
  Py_hash_t h = PyUnicode_CheckExact(element) ? kit::cpython::cached_text_hash(element) : -1;
  if (h == -1) {
    h = PyObject_Hash(element);
    if (h == -1) {
      // An unhashable element (a list or dictionary value) equals no key.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      return NONE;
    }
  }
  const auto bit = static_cast<size_t>(h) & 0xFFFF;
  // A clear bit proves that no key has this hash; a set bit may come from another hash with the
  // same low 16 bits, so the table decides.
  if (!(hash_bits_[bit >> 6] & (uint64_t{1} << (bit & 63)))) return NONE;
  size_t best = NONE;
  if (slots_.empty()) return best;
  const size_t mask = slots_.size() - 1;
  // The table is at most half full, so the probe is sure to reach a free slot and end.
  for (size_t i = static_cast<size_t>(h) & mask; slots_[i].key; i = (i + 1) & mask)
    if (slots_[i].hash == h && slots_[i].position < best && same_or_equal_item(element, slots_[i].key))
      best = slots_[i].position;
  return best;
}

void WideningIndex::insert_slot(const Slot &slot) {
  // The first key allocates 16 slots and the ninth, as 18 exceeds 16, doubles them to 32. Sizes
  // stay powers of two, as the mask needs, and the reinserting calls find enough room not to grow
  // again.
  if ((keys_.size()) * 2 > slots_.size()) {
    // Keep the table at most half full, so probes stay short.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
    for (const Slot &s : old)
      if (s.key) insert_slot(s);
  }
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(slot.hash) & mask;
  while (slots_[i].key) i = (i + 1) & mask;
  slots_[i] = slot;
}

// Answers are remembered, including NONE, and add does not clear them, so all the keys must be
// added before the first lookup.
size_t WideningIndex::first_pattern(PyObject *element) {
  py::str text = element_text(element);
  PyObject *known = PyDict_GetItemWithError(memo_.ptr(), text.ptr());
  if (known) return py::handle(known).cast<size_t>();
  if (PyErr_Occurred()) throw py::error_already_set();
  size_t best = first_pattern_of_text(text);
  memo_[text] = py::int_(best);
  return best;
}

size_t WideningIndex::first_pattern_of_text(py::handle text) {
  size_t best = NONE;
  if (py::object plain = kit::subscript_or_empty(plain_, text)) best = plain.cast<size_t>();
  if (!dotted_.empty()) {
    // "." matches any character but a line break: mask the dot positions and look the text up.
    std::u32string points = kit::code_points(text);
    for (auto &group : dotted_) {
      if (group.length != static_cast<Py_ssize_t>(points.size())) continue;
      // With the key "10.1", the element "10a1" is masked at position 2 to "10.1" and found. Each
      // group starts from a fresh copy, since its dots lie elsewhere.
      std::u32string masked = points;
      bool possible = true;
      for (Py_ssize_t dot : group.dots) {
        if (masked[dot] == U'\n') possible = false;
        masked[dot] = U'.';
      }
      if (!possible) continue;
      auto it = group.keys.find(masked);
      if (it != group.keys.end()) best = std::min(best, it->second);
    }
  }
  for (auto &[position, compiled] : others_) {
    // Positions ascend, so once one is not below the best found, no later pattern can improve on
    // it. With a best of 2 and patterns at 1 and 5, only the one at 1 is tried.
    if (position >= best) break;
    if (!compiled.attr("fullmatch")(text).is_none()) {
      best = position;
      break;
    }
  }
  return best;
}

}  // namespace siftr

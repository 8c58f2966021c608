// The interpreter's private names, in one place.
//
// A few hot paths read what CPython does not promise to keep: a type's method table without binding, a type's
// version tag, an instance's __dict__ slot, a dictionary's version and whether its table is split, a set's
// slots and the order its lookup tries them, a text's cached hash, a tuple's item array, texts joined from an
// array, a code object's fields, the handled exception of the running frame, an instance's attributes kept in
// place. Every such use goes through this header and nowhere else. Each one below was checked against CPython
// 3.11, and the build stops on any other version: an upgrade means reading this file against the new
// interpreter, not a crash at run time.
#pragma once

#include <Python.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "kit/cpython.hpp was written for CPython 3.11: check each use of the interpreter's internals in it against the new version, then widen this check"
#else  // nothing below is read for another version, so the message above is the build's one error

namespace kit {
namespace cpython {

// `name` along the type's MRO, unbound (a borrowed reference), or null. 3.11 sets no error on a miss.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

// The type's version tag, or 0 when it has none: while it stays the same, no attribute of the type
// or of its bases has changed (the interpreter's own attribute cache rests on this), and a tag is
// never given twice. `type_lookup` gives the type one where it can.
inline unsigned int type_version(PyTypeObject *type) {
  return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// The slot holding the instance's own __dict__ (null when the type has none); the dict itself may
// still be null until the first attribute is set.
inline PyObject **instance_dict_slot(PyObject *obj) { return _PyObject_GetDictPtr(obj); }

// The type's own namespace (`cls.__dict__` without the proxy). Static builtin types keep theirs in
// the interpreter state from 3.12 on.
inline PyObject *type_dict(PyTypeObject *type) { return type->tp_dict; }

// The type's method resolution order as computed when the type was made (a tuple), or null.
inline PyObject *type_mro(PyTypeObject *type) { return type->tp_mro; }

// A number that changes whenever the dictionary changes (deprecated from 3.12 on).
inline uint64_t dict_version(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }

// The block a dictionary keeps its keys (and, unless split, its values) in: an address to fetch ahead.
inline const void *dict_keys_block(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_keys; }

// Whether the dictionary keeps its values apart from keys shared with others (an instance's
// attributes): such keys are texts only, so looking a text up in it runs no Python code.
inline bool has_split_table(PyObject *dict) { return _PyDict_HasSplitTable(reinterpret_cast<PyDictObject *>(dict)); }

// getattr(obj, name) into `out`: 1 found, 0 missing (AttributeError not raised, nothing set),
// -1 another error. Public as PyObject_GetOptionalAttr from 3.13 on.
inline int lookup_attr(PyObject *obj, PyObject *name, PyObject **out) { return _PyObject_LookupAttr(obj, name, out); }

// A text's hash as already computed, or -1 when it has not been yet.
inline Py_hash_t cached_text_hash(PyObject *text) { return reinterpret_cast<PyASCIIObject *>(text)->hash; }

// The item array of a tuple, for walks that compare positions without a call per item.
inline PyObject **tuple_items(PyObject *tuple) { return reinterpret_cast<PyTupleObject *>(tuple)->ob_item; }

// The next entry of a set from position `pos` (start at 0): its item (borrowed) and hash; 0 at the end.
inline int set_next_entry(PyObject *set, Py_ssize_t *pos, PyObject **item, Py_hash_t *hash) {
  return _PySet_NextEntry(set, pos, item, hash);
}

// Slot `index` of a set's storage: its item (borrowed; an empty slot holds null and a removed item's
// slot the set's own marker, so compare it by identity only) and the hash stored with it; false for
// an index past the storage. A set holds an item exactly as long as one of its slots does, and an
// item stays in its slot until the set is resized or the item removed.
inline bool set_slot(PyObject *set, Py_ssize_t index, PyObject **item, Py_hash_t *hash) {
  auto *storage = reinterpret_cast<PySetObject *>(set);
  if (index < 0 || index > storage->mask) return false;
  *item = storage->table[index].key;
  *hash = storage->table[index].hash;
  return true;
}

// The slots a set's own lookup of `hash` tries, in its order (a run of ten neighbours, then a jump
// that mixes in more of the hash each time), up to the first empty one, which ends the lookup: each
// is given to `visit(index, item, item_hash)`, and a visit that returns true ends the walk. It visits
// no more slots than the storage has, whatever the storage holds.
template <class Visit>
void visit_set_probe(PyObject *set, Py_hash_t hash, Visit visit) {
  constexpr size_t kLinearProbes = 9;
  constexpr int kPerturbShift = 5;
  auto *storage = reinterpret_cast<PySetObject *>(set);
  const size_t mask = static_cast<size_t>(storage->mask);
  size_t perturb = static_cast<size_t>(hash), i = static_cast<size_t>(hash) & mask, visited = 0;
  while (true) {
    size_t run = i + kLinearProbes <= mask ? kLinearProbes + 1 : 1;
    for (size_t slot = i; slot < i + run; ++slot) {
      const setentry &entry = storage->table[slot];
      if ((!entry.key && entry.hash == 0) || visited++ > mask) return;
      if (visit(static_cast<Py_ssize_t>(slot), entry.key, entry.hash)) return;
    }
    perturb >>= kPerturbShift;
    i = (i * 5 + 1 + perturb) & mask;
  }
}

// The fields of a code object (a PyCode_Check'ed object) that the modules read: its file, its
// constants (a tuple), its flags, its qualified name and its first line.
inline PyCodeObject *code_fields(PyObject *code) { return reinterpret_cast<PyCodeObject *>(code); }
inline PyObject *code_file(PyObject *code) { return code_fields(code)->co_filename; }
inline PyObject *code_constants(PyObject *code) { return code_fields(code)->co_consts; }
inline int code_flags(PyObject *code) { return code_fields(code)->co_flags; }
inline PyObject *code_qualname(PyObject *code) { return code_fields(code)->co_qualname; }
inline int code_first_line(PyObject *code) { return code_fields(code)->co_firstlineno; }

// A new dict with room for `size` entries.
inline PyObject *new_presized_dict(Py_ssize_t size) { return _PyDict_NewPresized(size); }

// separator.join(items) over an array of `count` texts, without a list to hold them.
inline PyObject *join_array(PyObject *separator, PyObject *const *items, Py_ssize_t count) {
  return _PyUnicode_JoinArray(separator, items, count);
}

// Raises `type(text)` with the pending error as its __cause__ (and context), as `raise ... from`
// in an except block does; the generator protocol's "generator raised StopIteration".
inline void raise_from_pending(PyObject *type, const char *text) { _PyErr_FormatFromCause(type, "%s", text); }

// The exception the running frame is handling (its `except` block's error): the thread's own, or
// that of the generator being run. PyErr_GetHandledException would also see a caller's error
// through an empty slot.
inline PyObject *&handled_exception() { return PyThreadState_Get()->exc_info->exc_value; }

// hash(t) of a tuple whose items hash to `lanes`, as 3.11's tuplehash mixes them (xxHash's lane step
// with its primes, then the length): a tuple's hash worked out from its items' before it is built.
inline Py_hash_t tuple_hash(const Py_hash_t *lanes, size_t count) {
  constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL, kPrime2 = 14029467366897019727ULL,
                       kPrime5 = 2870177450012600261ULL;
  Py_uhash_t acc = kPrime5;
  for (size_t i = 0; i < count; ++i) {
    acc += static_cast<Py_uhash_t>(lanes[i]) * kPrime2;
    acc = (acc << 31) | (acc >> 33);
    acc *= kPrime1;
  }
  acc += count ^ (kPrime5 ^ 3527539UL);
  return acc == static_cast<Py_uhash_t>(-1) ? 1546275796 : static_cast<Py_hash_t>(acc);
}

// dict[key] lookup, store and removal with the key's hash already worked out (as lru_cache keeps it),
// so that a key's __hash__ runs once per call, not once per step.
inline PyObject *dict_get_known_hash(PyObject *dict, PyObject *key, Py_hash_t hash) {
  return _PyDict_GetItem_KnownHash(dict, key, hash);
}
inline int dict_set_known_hash(PyObject *dict, PyObject *key, PyObject *value, Py_hash_t hash) {
  return _PyDict_SetItem_KnownHash(dict, key, value, hash);
}
inline int dict_del_known_hash(PyObject *dict, PyObject *key, Py_hash_t hash) {
  return _PyDict_DelItem_KnownHash(dict, key, hash);
}

// --- an instance's attributes kept in place (3.11's managed dict) ----------------------------------
// An instance of a class whose instances have a __dict__ keeps its attributes in an array beside the
// object, in slots numbered by keys that all instances of the type share, until something asks for
// its __dict__; the dict made then shares those keys and takes over the same array (a "split"
// table), until it is given a key the shared keys cannot take. A name's slot keeps its number for
// the life of the type: shared keys are only ever added to.

namespace detail {
// The head of 3.11's PyDictKeysObject (Include/internal/pycore_dict.h) and its entries of text keys.
struct DictKeysHead {
  Py_ssize_t dk_refcnt;
  uint8_t dk_log2_size, dk_log2_index_bytes, dk_kind;
  uint32_t dk_version;
  Py_ssize_t dk_usable, dk_nentries;
  char dk_indices[1];
};
struct UnicodeEntry {
  PyObject *me_key, *me_value;
};
constexpr uint8_t kSplitKeys = 2;  // DICT_KEYS_SPLIT
}  // namespace detail

// The keys the type's instances share (null for a type whose instances keep no attributes in place).
inline const void *shared_keys(PyTypeObject *type) {
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
  return reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys;
}

// The slot of an exact text among shared keys, or -1 when they hold no such key (yet).
inline Py_ssize_t shared_key_slot(const void *keys, PyObject *name) {
  const auto *head = static_cast<const detail::DictKeysHead *>(keys);
  if (!head || head->dk_kind != detail::kSplitKeys || !PyUnicode_CheckExact(name)) return -1;
  const auto *entries = reinterpret_cast<const detail::UnicodeEntry *>(
      reinterpret_cast<const char *>(head->dk_indices) + (size_t{1} << head->dk_log2_index_bytes));
  for (Py_ssize_t i = 0; i < head->dk_nentries; ++i) {
    PyObject *key = entries[i].me_key;
    if (key == name || (key && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0)) return i;
  }
  return -1;
}

// The array of values an instance of a type with these shared keys keeps its attributes in, by the
// keys' slots (borrowed), or null when its attributes live in a dict that does not share the keys.
inline PyObject *const *values_in_place(PyObject *obj, const void *keys) {
  auto **pre_header = reinterpret_cast<PyObject **>(obj);
  PyObject *dict = pre_header[-3];  // _PyObject_ManagedDictPointer
  if (dict) {
    auto *table = reinterpret_cast<PyDictObject *>(dict);
    if (static_cast<const void *>(table->ma_keys) != keys || !table->ma_values) return nullptr;
    return reinterpret_cast<PyObject *const *>(table->ma_values);
  }
  return reinterpret_cast<PyObject *const *>(pre_header[-4]);  // _PyObject_ValuesPointer
}

// Where the memory of an object of a type with managed attributes begins: the two words before its
// collector header (the values pointer, then the dict pointer), read before the object itself.
inline const void *managed_block_start(PyObject *obj) { return reinterpret_cast<PyObject **>(obj) - 4; }

// The value an instance of a type with these shared keys keeps in `slot` (borrowed), or null: the
// slot is empty, or the instance's attributes live in a dict that does not share the keys. What the
// generic attribute lookup finds on the instance, where the type has no descriptor of the name.
inline PyObject *kept_in_place(PyObject *obj, const void *keys, Py_ssize_t slot) {
  PyObject *const *values = values_in_place(obj, keys);
  return values ? values[slot] : nullptr;
}

// The instance's own attribute `name` (borrowed), or null when it has none: read from the array kept
// in place, as kept_in_place reads it, or, once a plain dict of its own has taken over, looked up in
// that dict by the name (the generic lookup's first step where the type has no descriptor of it). An
// error of that lookup (a key's __eq__) is left to the caller's own getattr to raise again.
inline PyObject *own_attribute(PyObject *obj, const void *keys, Py_ssize_t slot, PyObject *name) {
  if (PyObject *kept = kept_in_place(obj, keys, slot)) return kept;
  PyObject *dict = reinterpret_cast<PyObject **>(obj)[-3];  // _PyObject_ManagedDictPointer
  if (!dict || !PyDict_CheckExact(dict) || (static_cast<const void *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys) == keys &&
                                            reinterpret_cast<PyDictObject *>(dict)->ma_values))
    return nullptr;
  PyObject *value = PyDict_GetItemWithError(dict, name);
  if (!value) PyErr_Clear();
  return value;
}

}  // namespace cpython
}  // namespace kit

#endif

// skelda.parsekern.util.usagemap: the key-usage recording dictionary.
//
// When key-usage tracing is on, parser output is handed out as a tree of UsageMap objects. Every leaf
// read from such a tree adds its full key path to one process-wide record, UsageMap.tracer, under the
// record name of the parser that produced it.
#include <string>
#include <vector>

#include "kit/kit.hpp"
#include "kit/tables.hpp"

namespace py = pybind11;

namespace {

const char *const MODULE_DOC = "Dictionary that records which of its keys are read, for parser key-usage tracing.";

const char *const CLASS_DOC =
    "Dictionary that records the key path of every value read from it\n\n"
    "Reads are recorded in the process-wide mapping UsageMap.tracer, under the map's record name\n"
    "(dictname); key_map holds the key path of each key placed in the map by convert().";

// The class as created at import; tracer is always read from it, never from a subclass or instance.
py::object *const the_usage_map_class = new py::object();

py::object &usage_map_class() { return *the_usage_map_class; }

PyTypeObject *map_type() { return reinterpret_cast<PyTypeObject *>(usage_map_class().ptr()); }

// isinstance(value, UsageMap). While the class keeps `type` as its metaclass (no __instancecheck__),
// a map's real type answers yes at once, and a text, number or None answers no without the
// __class__ lookup that isinstance makes for any other object.
bool is_usage_map(py::handle value) {
  if (Py_IS_TYPE(usage_map_class().ptr(), &PyType_Type)) {
    if (Py_IS_TYPE(value.ptr(), map_type())) return true;
    if (PyUnicode_CheckExact(value.ptr()) || kit::is_plain_scalar(value)) return false;
    if (PyObject_TypeCheck(value.ptr(), map_type())) return true;
  }
  return kit::is_instance(value, usage_map_class());
}

// The real type, as super() checks it: isinstance believes an object's __class__, and the methods
// below use the dictionary storage of what they are given.
bool has_map_storage(py::handle value) { return kit::has_type(value, usage_map_class()); }

// The methods work on the map's dictionary storage directly, so they refuse any other object
// (`UsageMap.keys(other)`), as the base dictionary's own methods do.
py::handle own_map(kit::Args &a) {
  if (!has_map_storage(a[0]))
    kit::raise(PyExc_TypeError, std::string("UsageMap method called on a '") + Py_TYPE(a[0].ptr())->tp_name +
                                    "' object, not a UsageMap");
  return a[0];
}

py::object dict_type() { return kit::borrow(reinterpret_cast<PyObject *>(&PyDict_Type)); }

// ---------------------------------------------------------------------------------------------
// Recording

// Whether `self.key_map` and `self.dictname` end in the instance dictionary for maps of `type`: the
// stock attribute lookup, and neither name on the class or its bases. Asked at every read, so the
// answer for the last type asked is kept under the type's version tag.
bool attributes_in_instance_dict(PyTypeObject *type) {
  struct Noted {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
    bool answer = false;
  };
  static Noted noted;
  unsigned int version = kit::cpython::type_version(type);
  if (version && noted.type == type && noted.version == version) return noted.answer;
  bool answer = type->tp_getattro == PyObject_GenericGetAttr &&
                !kit::cpython::type_lookup(type, KIT_NAME("key_map").ptr()) &&
                !kit::cpython::type_lookup(type, KIT_NAME("dictname").ptr());
  version = kit::cpython::type_version(type);  // the lookups give the type one where it had none
  if (version) noted = Noted{type, version, answer};
  return answer;
}

// `self.key_map` or `self.dictname`. Where the lookup ends in the instance dictionary, that is read
// directly; anything else, and a name the instance dictionary lacks (for getattr's error), is asked
// of getattr.
py::object map_attribute(py::handle self, py::handle name) {
  if (attributes_in_instance_dict(Py_TYPE(self.ptr()))) {
    PyObject **dict = kit::cpython::instance_dict_slot(self.ptr());
    if (dict && *dict) {
      PyObject *value = PyDict_GetItemWithError(*dict, name.ptr());
      if (value) return kit::borrow(value);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  return kit::get_attr(self, name);
}

// `UsageMap.tracer` where the class's own lookup finds it as it is, or null: with `type` as the
// metaclass, the attribute lookup on the class finds a plain dict of its namespace as it is, so the
// lookup along the MRO serves, and its answer holds while the class keeps its version tag. Runs no
// Python code.
PyObject *plain_class_tracer() {
  if (!Py_IS_TYPE(usage_map_class().ptr(), &PyType_Type)) return nullptr;
  struct Noted {
    unsigned int version = 0;
    PyObject *tracer = nullptr;  // held by the class's namespace while the version stays
  };
  static Noted noted;
  unsigned int version = kit::cpython::type_version(map_type());
  if (version && noted.version == version) return noted.tracer;
  PyObject *found = kit::cpython::type_lookup(map_type(), KIT_NAME("tracer").ptr());
  if (!found || !PyDict_CheckExact(found)) return nullptr;
  version = kit::cpython::type_version(map_type());
  if (version) noted = Noted{version, found};
  return found;
}

// `UsageMap.tracer`.
py::object class_tracer() {
  if (PyObject *tracer = plain_class_tracer()) return kit::borrow(tracer);
  return usage_map_class().attr(KIT_NAME("tracer"));
}

// The last record set found in a plain tracer under a plain text name. The tracer's version changes
// with any change of it (and a new dict gets a new one), and the name is held, so while both are the
// ones noted the lookup would find the same set, which the unchanged tracer still holds.
struct FoundRecord {
  PyObject *tracer = nullptr;
  uint64_t version = 0;
  PyObject *name = nullptr;  // held
  PyObject *set = nullptr;
};

FoundRecord the_found_record;  // raw pointers only: nothing to run at exit

FoundRecord &found_record() { return the_found_record; }

void note_found_record(PyObject *tracer, PyObject *name, PyObject *set) {
  FoundRecord &noted = found_record();
  PyObject *replaced = noted.name;
  Py_INCREF(name);
  noted = FoundRecord{tracer, kit::cpython::dict_version(tracer), name, set};
  Py_XDECREF(replaced);
}

// The record set noted for a plain `tracer` and `dictname`, while it is the one the lookup would
// find; otherwise null.
PyObject *noted_record(PyObject *tracer, PyObject *dictname) {
  const FoundRecord &noted = found_record();
  if (noted.tracer == tracer && noted.name == dictname && PyDict_CheckExact(tracer) &&
      noted.version == kit::cpython::dict_version(tracer))
    return noted.set;
  return nullptr;
}

// The record set under `dictname`, made on first use: a map read in another process (a parallel
// worker's pickled result) finds no entry there yet.
py::object record_for(py::handle dictname) {
  py::object tracer = class_tracer();
  bool plain = PyDict_CheckExact(tracer.ptr()) && PyUnicode_CheckExact(dictname.ptr());
  if (plain) {
    if (PyObject *noted = noted_record(tracer.ptr(), dictname.ptr())) return kit::borrow(noted);
  }
  if (PyDict_Check(tracer.ptr())) {
    PyObject *found = PyDict_GetItemWithError(tracer.ptr(), dictname.ptr());
    if (found) {
      if (plain) note_found_record(tracer.ptr(), dictname.ptr(), found);
      return kit::borrow(found);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  } else if (kit::contains(tracer, dictname)) {
    return tracer[dictname];
  }
  py::object paths = kit::checked(PySet_New(nullptr));
  tracer[dictname] = paths;
  return paths;
}

// The key path convert() stored for `key`, or null for a key placed in the map afterwards. Held
// strongly: a key_map of another kind may hand out a new path on every lookup.
py::object path_of(py::handle key_map, py::handle key) { return kit::subscript_or_empty(key_map, key); }

// ---------------------------------------------------------------------------------------------
// Paths already in their record
//
// Reading a leaf again adds a path its record set holds already: nothing changes, yet the add hashes
// the path and, when the set's copy is another tree's equal tuple, compares the two item by item, far
// apart in memory. A small table remembers, for the paths recorded lately, the set item that stands
// for each and the slot of the set's storage it was found in; a read whose path finds that item in
// that slot of its set skips the add, which could not have changed the set. The table holds the
// objects it names, so an address in it always means the same object, and it names only tuples of
// texts and integers, whose hashing and comparing run no Python code: the add it skips runs none.

struct RecordedPath {
  PyObject *path = nullptr;  // held
  PyObject *item = nullptr;  // held: the set's item equal to the path
  Py_ssize_t slot = -1;      // where the set held it
};

// The table is a set of buckets of a few entries each, picked by the path's address mixed: a tree's
// paths lie in a few arenas whose addresses repeat one another's low bits, and a table of single
// entries picked by those bits let paths read in turn push one another out at every read.
constexpr size_t kBucketBits = 13;
constexpr size_t kBuckets = size_t{1} << kBucketBits;
constexpr size_t kWays = 8;

struct RecordedBucket {
  RecordedPath ways[kWays];  // the latest first
};

// The table names the paths of one record set at a time, the one held in `record`: when paths go
// into another set, the entries of the last are let go, so a tree whose record was dropped is not
// kept alive by the table. `occupied` lists the buckets in use, so letting go costs what filling did.
struct RecordedPaths {
  RecordedBucket buckets[kBuckets];
  std::vector<size_t> occupied;
  PyObject *record = nullptr;  // held
};

// The tables are made at the first traced read. The making stays out of line, so that a read's
// accessor is a test of a pointer that inlines where it is used.
template <class Table>
[[gnu::cold, gnu::noinline]] Table &make_table(Table *&table) {
  table = kit::make_in_huge_pages<Table>();
  return *table;
}

RecordedPaths *the_recorded_paths = nullptr;

RecordedPaths &recorded_paths() { return the_recorded_paths ? *the_recorded_paths : make_table(the_recorded_paths); }

RecordedBucket &recorded_bucket(PyObject *path) {
  // Fibonacci hashing: the top bits of the product depend on every bit of the address.
  uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(path)) * 0x9E3779B97F4A7C15ull;
  return recorded_paths().buckets[mixed >> (64 - kBucketBits)];
}

void release(RecordedPath &entry) {
  RecordedPath released = entry;
  entry = RecordedPath{};
  Py_XDECREF(released.path);
  Py_XDECREF(released.item);
}

// Reads already recorded. Before the table can tell that a leaf read again is recorded, the read
// reaches its path through the map's instance dictionary and key_map: blocks read one after
// another, each a likely cache miss when the tree is large. A second table remembers, for the
// (map, key) reads found recorded lately, what those blocks said: the versions of the instance
// dictionary and of key_map, the record name, and the record's item and slot for the path. A
// dictionary's version changes with every change of it and is never given twice, so while both are
// the noted ones key_map[key] and dictname are what they were, and the read needs only the record's
// slot to hold the noted item. The two places a read may be noted in are fetched ahead, while the
// map's own lookup runs.
//
// A tree read again is mostly read in the order of the last time (the same loops over the same
// output), so each entry also keeps the place of the read found known after it then. A read found
// known fetches ahead for the two reads that followed it: the entry of the second, and what the
// first checks after its entry (key_map and the record's slot), its entry fetched one read before.
// A wrong guess costs only the fetches: every read still checks all it depends on.

struct alignas(64) KnownRead {
  PyObject *key = nullptr;  // held: its address names no other key while noted
  const void *map = nullptr;
  uint64_t dict_version = 0;     // of the map's instance dictionary
  PyObject *key_map = nullptr;   // held by that dictionary while its version stays
  uint64_t key_map_version = 0;
  PyObject *dictname = nullptr;  // likewise
  PyObject *item = nullptr;      // held: the record's item equal to key_map[key]
  int32_t slot = -1;             // a set of more slots is never noted
  uint32_t next = 0;             // the place of the read found known after this one, last time
};

static_assert(sizeof(KnownRead) == 64, "a noted read fills one cache line");

constexpr size_t kKnownReadBits = 15;
constexpr size_t kKnownReadMask = (size_t{1} << kKnownReadBits) - 1;

// It names reads of the record the path table names, and is emptied with it. Its entries fill one
// huge page exactly; the list of those in use is kept apart.
struct KnownReads {
  KnownRead reads[size_t{1} << kKnownReadBits];
};

KnownReads *the_known_reads = nullptr;

KnownReads &known_reads() { return the_known_reads ? *the_known_reads : make_table(the_known_reads); }

std::vector<size_t> &known_reads_in_use() {
  static auto *places = new std::vector<size_t>();
  return *places;
}

// The place of the last read found known, which the next one found known is linked after.
constexpr size_t kNoPlace = ~size_t{0};
size_t the_last_known_place = kNoPlace;

// The two places where the read of `key` from `map` may be noted.
struct ReadPlaces {
  size_t first, second;
};

ReadPlaces read_places(const void *map, PyObject *key) {
  uint64_t mixed = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(map)) ^
                    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0xC2B2AE3D27D4EB4Full) *
                   0x9E3779B97F4A7C15ull;
  return {static_cast<size_t>(mixed >> (64 - kKnownReadBits)),
          static_cast<size_t>(mixed >> (64 - 2 * kKnownReadBits)) & kKnownReadMask};
}

// The two entries where a read may be noted, and the map's slot for its instance dictionary,
// found before the map's own lookup runs: their blocks are fetched meanwhile.
struct FetchedRead {
  const KnownRead *first, *second;
  PyObject **dict_slot;  // may be null; what it holds is read again after the lookup
};

FetchedRead fetch_read_places(PyObject *map, PyObject *key) {
  ReadPlaces places = read_places(map, key);
  const KnownRead *reads = known_reads().reads;
  FetchedRead fetched{&reads[places.first], &reads[places.second], kit::cpython::instance_dict_slot(map)};
  __builtin_prefetch(fetched.first);
  __builtin_prefetch(fetched.second);
  if (fetched.dict_slot && *fetched.dict_slot) __builtin_prefetch(*fetched.dict_slot);
  return fetched;
}

void forget_known_reads() {
  KnownReads &table = known_reads();
  for (size_t index : known_reads_in_use()) {
    KnownRead released = table.reads[index];
    table.reads[index] = KnownRead{};
    Py_XDECREF(released.key);
    Py_XDECREF(released.item);
  }
  known_reads_in_use().clear();
  the_last_known_place = kNoPlace;
}

// Makes `record` the set the table names, letting go of the entries noted for any other.
void recording_into(PyObject *record) {
  RecordedPaths &table = recorded_paths();
  if (table.record == record) return;
  for (size_t index : table.occupied)
    for (RecordedPath &entry : table.buckets[index].ways) release(entry);
  table.occupied.clear();
  forget_known_reads();
  PyObject *released = table.record;
  Py_INCREF(record);
  table.record = record;
  Py_XDECREF(released);
}

// The table's entry for `path` when the set still holds the noted item in the noted slot, or null.
const RecordedPath *recorded_entry(PyObject *record, PyObject *path) {
  for (const RecordedPath &entry : recorded_bucket(path).ways) {
    if (entry.path != path) continue;
    PyObject *item;
    Py_hash_t hash;
    bool held = PySet_CheckExact(record) && kit::cpython::set_slot(record, entry.slot, &item, &hash) &&
                item == entry.item;
    return held ? &entry : nullptr;
  }
  return nullptr;
}

bool already_recorded(PyObject *record, PyObject *path) { return recorded_entry(record, path) != nullptr; }

// Notes that the set's item at `slot` stands for `path`, as the bucket's latest entry; the bucket's
// oldest entry makes room when it is full.
void note_recorded(PyObject *path, PyObject *item, Py_ssize_t slot) {
  RecordedBucket &bucket = recorded_bucket(path);
  size_t last = kWays - 1;
  for (size_t way = 0; way < kWays; ++way)
    if (bucket.ways[way].path == path || !bucket.ways[way].path) {
      last = way;
      break;
    }
  if (!bucket.ways[0].path) recorded_paths().occupied.push_back(static_cast<size_t>(&bucket - recorded_paths().buckets));
  Py_INCREF(path);
  Py_INCREF(item);
  // Held until the entry is in place: the released tuples hold only texts and integers, whose
  // release runs no Python code, yet the table stays whole whatever it runs.
  RecordedPath replaced = bucket.ways[last];
  for (size_t way = last; way > 0; --way) bucket.ways[way] = bucket.ways[way - 1];
  bucket.ways[0] = RecordedPath{path, item, slot};
  Py_XDECREF(replaced.path);
  Py_XDECREF(replaced.item);
}

bool is_path_key(PyObject *key) { return PyUnicode_CheckExact(key) || PyLong_CheckExact(key); }

// A tuple of texts and integers only.
bool is_plain_path(PyObject *path) {
  if (!PyTuple_CheckExact(path)) return false;
  PyObject **items = kit::cpython::tuple_items(path);
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(path); i < n; ++i)
    if (!is_path_key(items[i])) return false;
  return true;
}

// `item == path` for a plain path, when item is a tuple of the same texts and integers.
bool equals_plain_path(PyObject *item, PyObject *path) {
  if (item == path) return true;
  if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != PyTuple_GET_SIZE(path)) return false;
  PyObject **mine = kit::cpython::tuple_items(path), **theirs = kit::cpython::tuple_items(item);
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(path); i < n; ++i) {
    if (mine[i] == theirs[i]) continue;
    if (Py_TYPE(mine[i]) != Py_TYPE(theirs[i])) return false;
    if (PyUnicode_CheckExact(mine[i]) ? PyUnicode_Compare(mine[i], theirs[i]) != 0
                                      : PyObject_RichCompareBool(mine[i], theirs[i], Py_EQ) != 1)
      return false;
  }
  return true;
}

// The slot of the set's storage holding an item equal to the plain `path` of that `hash`, found
// along the slots the set's own lookup tries, or -1.
Py_ssize_t slot_of_equal(PyObject *record, PyObject *path, Py_hash_t hash, PyObject **found) {
  Py_ssize_t found_slot = -1;
  kit::cpython::visit_set_probe(record, hash, [&](Py_ssize_t slot, PyObject *item, Py_hash_t item_hash) {
    if (item_hash != hash || !equals_plain_path(item, path)) return false;
    *found = item;
    found_slot = slot;
    return true;
  });
  return found_slot;
}

// `record.add(path)` on an exact set, for a plain path: when the set holds an equal item already the
// add would change nothing and is skipped; either way the table notes the item that stands for the
// path and the slot that holds it.
void add_plain_path(PyObject *record, PyObject *path) {
  // First: letting go of another set's entries may free that set, whose items' finalizers may run
  // Python code, before any item of this one is read.
  recording_into(record);
  Py_hash_t hash = PyObject_Hash(path);
  if (hash == -1) throw py::error_already_set();
  PyObject *item = nullptr;
  Py_ssize_t slot = slot_of_equal(record, path, hash, &item);
  if (slot < 0) {
    kit::add(record, path);
    slot = slot_of_equal(record, path, hash, &item);
    if (slot < 0) return;
  }
  note_recorded(path, item, slot);
}

void add_path(py::handle record, const py::object &path) {
  if (already_recorded(record.ptr(), path.ptr())) return;
  if (PySet_CheckExact(record.ptr()) && is_plain_path(path.ptr()))
    add_plain_path(record.ptr(), path.ptr());
  else if (PySet_Check(record.ptr()))
    kit::add(record, path);
  else
    record.attr("add")(path);
}

// The instance dictionary held in `slot` of a map whose key_map and dictname are read from it, when
// its keys are texts only (looking a name up in it runs no Python code); otherwise null.
PyObject *plain_instance_dict_in(py::handle self, PyObject **slot) {
  if (!attributes_in_instance_dict(Py_TYPE(self.ptr()))) return nullptr;
  return slot && *slot && kit::cpython::has_split_table(*slot) ? *slot : nullptr;
}

PyObject *plain_instance_dict(py::handle self) {
  return plain_instance_dict_in(self, kit::cpython::instance_dict_slot(self.ptr()));
}

// Where the path, read from key_map for a text or integer key, stands in the record set noted for
// the map's name, when the path table remembers it. Nothing here runs Python code, so the borrowed
// path, which the caller's key_map holds, stays valid.
struct RecordedRead {
  PyObject *dictname = nullptr;
  PyObject *record = nullptr;
  const RecordedPath *entry = nullptr;
  explicit operator bool() const { return entry != nullptr; }
};

RecordedRead known_recorded(py::handle self, PyObject *path) {
  PyObject *dict = plain_instance_dict(self);
  PyObject *dictname = dict ? PyDict_GetItemWithError(dict, KIT_NAME("dictname").ptr()) : nullptr;
  if (!dictname) return {};  // a failed lookup of a text in text keys sets no error
  PyObject *tracer = plain_class_tracer();
  PyObject *record = tracer ? noted_record(tracer, dictname) : nullptr;
  if (!record) return {};
  return {dictname, record, recorded_entry(record, path)};
}

// What a read saw of the map before it looked its key up in key_map.
struct MapState {
  uint64_t dict_version;
  PyObject *key_map;
  uint64_t key_map_version;
};

// The place of the two for `read` other than `index`.
size_t other_place(const KnownRead &read, size_t index) {
  ReadPlaces places = read_places(read.map, read.key);
  return index == places.first ? places.second : places.first;
}

// A fair coin, for the choice of which of two taken places to empty: a fixed choice makes the moves
// that place one read undo those that placed another, the same reads losing their place in turn.
bool next_coin() {
  static uint64_t state = 0x9E3779B97F4A7C15ull;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state & 1;
}

// Puts a new entry, whose references it takes, in one of its two places. When both are taken, the
// entry in one of them moves to its own other place, and so on for a few moves (cuckoo hashing):
// noted only in a free place or else over its first, reads of a tree read again pushed one another
// out at every pass, a few in a hundred, while the table had room for all. When the moves find no
// free place, the last entry moved out is let go.
void place_known_read(const KnownRead &noted) {
  KnownRead entry = noted;
  constexpr int kMoves = 8;
  KnownReads &table = known_reads();
  ReadPlaces places = read_places(entry.map, entry.key);
  size_t index = places.first;
  if (table.reads[index].key && (!table.reads[places.second].key || next_coin())) index = places.second;
  for (int move = 0; move < kMoves && table.reads[index].key; ++move) {
    std::swap(entry, table.reads[index]);
    index = other_place(entry, index);
  }
  KnownRead &place = table.reads[index];
  if (!place.key) {
    known_reads_in_use().push_back(index);
    place = entry;
    return;
  }
  std::swap(entry, place);
  Py_XDECREF(entry.key);
  Py_XDECREF(entry.item);
}

// Notes a read found recorded, when neither dictionary changed while it was made (a key_map key's
// comparison may run code) and its record is the one the path table names.
void note_known_read(py::handle self, PyObject *key, const MapState &seen, const RecordedRead &found) {
  PyObject *dict = plain_instance_dict(self);
  if (!dict || kit::cpython::dict_version(dict) != seen.dict_version ||
      kit::cpython::dict_version(seen.key_map) != seen.key_map_version || found.record != recorded_paths().record)
    return;
  if (found.entry->slot > INT32_MAX) return;
  Py_INCREF(key);
  Py_INCREF(found.entry->item);
  place_known_read(KnownRead{key, self.ptr(), seen.dict_version, seen.key_map, seen.key_map_version,
                             found.dictname, found.entry->item, static_cast<int32_t>(found.entry->slot)});
}

// Fetches the record's slot ahead, when it lies in the set's storage of the moment: a noted slot may
// be one of storage the set has since replaced with a smaller one.
void fetch_record_slot(PyObject *record, Py_ssize_t slot) {
  auto *set = reinterpret_cast<PySetObject *>(record);
  if (slot >= 0 && slot <= set->mask) __builtin_prefetch(&set->table[slot]);
}

// Links the read found known at `place` after the one found before it, and fetches ahead for the
// two reads that followed it the last time.
void fetch_after_known_read(size_t place, PyObject *record) {
  KnownRead *reads = known_reads().reads;
  size_t &last = the_last_known_place;
  if (last != kNoPlace && reads[last].next != place) reads[last].next = static_cast<uint32_t>(place);
  last = place;
  const KnownRead &coming = reads[reads[place].next];
  __builtin_prefetch(&reads[coming.next]);
  __builtin_prefetch(coming.key_map);
  fetch_record_slot(record, coming.slot);
}

// Whether the read of `key` from `self` is one noted as recorded, all it depends on unchanged.
// The slot found before the lookup still holds the instance dictionary: a class assigned to the
// map since then keeps its layout, as class assignment requires.
bool known_read(PyObject *self, PyObject *key, const FetchedRead &places) {
  const KnownRead *read = places.first;
  if (read->key != key || read->map != self) read = places.second;
  if (read->key != key || read->map != self) return false;
  PyObject *record = recorded_paths().record;
  if (!record) return false;
  __builtin_prefetch(read->key_map);
  fetch_record_slot(record, read->slot);
  PyObject *dict = plain_instance_dict_in(self, places.dict_slot);
  if (!dict || kit::cpython::dict_version(dict) != read->dict_version) return false;
  PyObject *tracer = plain_class_tracer();
  if (!tracer || noted_record(tracer, read->dictname) != record) return false;
  if (kit::cpython::dict_version(read->key_map) != read->key_map_version) return false;
  PyObject *item;
  Py_hash_t hash;
  if (!kit::cpython::set_slot(record, read->slot, &item, &hash) || item != read->item) return false;
  fetch_after_known_read(static_cast<size_t>(read - known_reads().reads), record);
  return true;
}

// Adds the key's path to the record of the map. Keys without a path (stored after conversion) have
// no place in the converted tree and are not recorded.
void record_key(py::handle self, py::handle key) {
  PyObject *dict = is_path_key(key.ptr()) ? plain_instance_dict(self) : nullptr;
  uint64_t dict_version = dict ? kit::cpython::dict_version(dict) : 0;
  PyObject *plain_key_map = dict ? PyDict_GetItemWithError(dict, KIT_NAME("key_map").ptr()) : nullptr;
  if (plain_key_map && PyDict_CheckExact(plain_key_map)) {
    // Reading a leaf again: the path stays borrowed, as holding it would touch it at every read.
    py::object key_map = kit::borrow(plain_key_map);
    MapState seen{dict_version, key_map.ptr(), kit::cpython::dict_version(key_map.ptr())};
    PyObject *path = PyDict_GetItemWithError(key_map.ptr(), key.ptr());
    if (!path) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    if (RecordedRead found = known_recorded(self, path)) {
      note_known_read(self, key.ptr(), seen, found);
      return;
    }
    py::object held_path = kit::borrow(path);
    add_path(record_for(map_attribute(self, KIT_NAME("dictname"))), held_path);
    return;
  }
  py::object key_map = map_attribute(self, KIT_NAME("key_map"));
  py::object path = path_of(key_map, key);
  if (!path) return;
  add_path(record_for(map_attribute(self, KIT_NAME("dictname"))), path);
}

void record_all_keys(py::handle self) {
  py::object key_map = map_attribute(self, KIT_NAME("key_map"));
  py::object record;
  py::list keys = kit::checked<py::list>(PyDict_Keys(self.ptr()));
  for (auto key : keys) {
    py::object path = path_of(key_map, key);
    if (!path) continue;
    if (!record) record = record_for(map_attribute(self, KIT_NAME("dictname")));
    add_path(record, path);
  }
}

// The base dictionary's own lookup of `key` (None when absent).
PyObject *base_lookup(py::handle self, py::handle key) {
  PyObject *value = PyDict_GetItemWithError(self.ptr(), key.ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// Calls the base dictionary's method `name` on `self` (the view makers keys/values/items, copy).
py::object base_call(const char *name, py::handle self) { return dict_type().attr(name)(self); }

// ---------------------------------------------------------------------------------------------
// Conversion

py::object new_map() {
  auto *type = reinterpret_cast<PyTypeObject *>(usage_map_class().ptr());
  py::tuple no_args;
  return kit::checked(type->tp_new(type, no_args.ptr(), nullptr));
}

// `parent` with `key` appended.
py::tuple extended(const py::tuple &parent, py::handle key) {
  Py_ssize_t size = PyTuple_GET_SIZE(parent.ptr());
  py::tuple path(size + 1);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject *item = PyTuple_GET_ITEM(parent.ptr(), i);
    Py_INCREF(item);
    PyTuple_SET_ITEM(path.ptr(), i, item);
  }
  PyTuple_SET_ITEM(path.ptr(), size, kit::borrow(key).release().ptr());
  return path;
}

py::object convert_tree(py::handle d, py::handle name, const py::tuple &parent);

void convert_pair(py::handle map, py::handle key_map, py::handle key, py::handle value, py::handle name,
                  const py::tuple &parent) {
  py::tuple path = extended(parent, key);
  kit::check(PyDict_SetItem(key_map.ptr(), key.ptr(), path.ptr()));
  py::object stored = PyDict_Check(value.ptr()) ? convert_tree(value, name, path) : kit::borrow(value);
  kit::check(PyDict_SetItem(map.ptr(), key.ptr(), stored.ptr()));
}

// A new tree of maps for `d`. A UsageMap (and a plain dict) is read through the base dictionary, so
// converting it records nothing; other mappings through their items().
py::object convert_tree(py::handle d, py::handle name, const py::tuple &parent) {
  kit::RecursionGuard guard(" while converting a dictionary into a UsageMap");
  py::object map = new_map();
  py::dict key_map;
  // Set first, so that the instance dictionary is made right after key_map, in the block beside
  // it: a traced read checks the versions of both, and the two then come from memory together.
  map.attr(KIT_NAME("key_map")) = key_map;
  map.attr(KIT_NAME("dictname")) = name;
  if (PyDict_CheckExact(d.ptr()) || has_map_storage(d)) {
    // A key's hash runs its own code, which may change `d`: walked as `d.items()` walks it.
    for (auto &[key, value] : kit::dict_items(d)) convert_pair(map, key_map, key, value, name, parent);
  } else {
    for (auto pair : d.attr("items")()) {
      py::tuple item(kit::borrow(pair));
      convert_pair(map, key_map, item[0], item[1], name, parent);
    }
  }
  return map;
}

// The key path of the map itself, read from any of its keys' paths (empty for a root or a map
// that convert() did not make).
py::tuple own_prefix(py::handle self) {
  py::object key_map = kit::attr_or(self, KIT_NAME("key_map"), py::dict());
  for (auto path : key_map.attr("values")()) {
    py::tuple full = kit::borrow(path);
    return kit::checked<py::tuple>(PyTuple_GetSlice(full.ptr(), 0, PyTuple_GET_SIZE(full.ptr()) - 1));
  }
  return py::tuple();
}

// ---------------------------------------------------------------------------------------------
// Methods, in the order of the class body

// The arguments of __init__, in the order of its signature.
struct InitArg {
  enum { kSelf, kArgs, kKwargs, kCount };
};

py::object init(kit::Args &a) {
  py::handle self = own_map(a);
  self.attr(KIT_NAME("key_map")) = py::dict();
  self.attr(KIT_NAME("dictname")) = py::none();
  dict_type().attr("__init__")(self, *a.tuple_at(InitArg::kArgs), **a.dict_at(InitArg::kKwargs));
  return py::none();
}

py::object read_item(py::handle self, py::handle key) {
  FetchedRead places = fetch_read_places(self.ptr(), key.ptr());
  // The base dictionary's subscription, so a subclass's __missing__ still applies.
  py::object result = kit::checked(PyDict_Type.tp_as_mapping->mp_subscript(self.ptr(), key.ptr()));
  if (!is_usage_map(result) && !known_read(self.ptr(), key.ptr(), places)) record_key(self, key);
  return result;
}

py::object getitem(kit::Args &a) { return read_item(own_map(a), a[1]); }

// Subscription is the hot path of traced output: the class's own slot calls the C++ directly
// instead of looking up and calling __getitem__ (subclasses that override it get their own slot).
PyObject *subscript_slot(PyObject *self, PyObject *key) noexcept {
  try {
    return read_item(self, key).release().ptr();
  } catch (...) {
    kit::detail::set_python_error_from_current();
    return nullptr;
  }
}

// The arguments of get and pop, in the order of their signatures.
struct LookupArg {
  enum { kSelf, kItem, kDefault, kCount };
};

py::object get(kit::Args &a) {
  py::handle self = own_map(a), item = a[LookupArg::kItem];
  PyObject *value = base_lookup(self, item);
  if (!value) return a.get(LookupArg::kDefault);
  py::object result = kit::borrow(value);
  if (!is_usage_map(result)) record_key(self, item);
  return result;
}

py::object keys(kit::Args &a) {
  record_all_keys(own_map(a));
  return base_call("keys", a[0]);
}

py::object values(kit::Args &a) {
  own_map(a).attr("keys")();
  return base_call("values", a[0]);
}

py::object items(kit::Args &a) {
  own_map(a).attr("keys")();
  return base_call("items", a[0]);
}

py::object copy(kit::Args &a) {
  py::object shallow = kit::checked(PyDict_Copy(own_map(a).ptr()));
  return convert_tree(shallow, kit::attr_or(a[0], KIT_NAME("dictname")), own_prefix(a[0]));
}

py::object pop(kit::Args &a) {
  py::handle self = own_map(a), item = a[LookupArg::kItem];
  PyObject *value = base_lookup(self, item);
  if (!value) {
    if (a.given(LookupArg::kDefault)) return a.get(LookupArg::kDefault);
    kit::raise(PyExc_KeyError, py::make_tuple(item));
  }
  py::object result = kit::borrow(value);
  record_key(self, item);
  kit::check(PyDict_DelItem(self.ptr(), item.ptr()));
  return result;
}

// The arguments of convert, in the order of its signature.
struct ConvertArg {
  enum { kD, kName, kParentKey, kCount };
};

py::object convert(kit::Args &a) {
  py::object parent = a.get(ConvertArg::kParentKey);
  py::tuple prefix;
  if (!parent.is_none()) {
    // The caller's list is never changed nor shared.
    py::object copied = kit::global("copy").attr("deepcopy")(parent);
    prefix = py::tuple(copied);
  }
  return convert_tree(a[ConvertArg::kD], a[ConvertArg::kName], prefix);
}

}  // namespace

KIT_MODULE(usagemap, m) {
  m.doc() = MODULE_DOC;
  m.attr("copy") = py::module_::import("copy");

  kit::Class cls(m, "UsageMap", kit::bases(dict_type()), CLASS_DOC);
  cls.attr("tracer", py::dict());
  cls.def("__init__", kit::slots<InitArg>({"self", kit::varargs(), kit::varkw()}), init);
  cls.def("__getitem__", {"self", "item"}, getitem, "tracing key usage when accessing dict: dict[item]");
  cls.def("get", kit::slots<LookupArg>({"self", "item", kit::arg("default", py::none())}), get,
          "tracing key usage when accessing dict: dict.get(item, default=None)");
  cls.def("keys", {"self"}, keys, "tracing key usage when accessing dict: dict.keys()");
  cls.def("values", {"self"}, values, "tracing key usage when accessing dict: dict.values()");
  cls.def("items", {"self"}, items, "tracing key usage when accessing dict: dict.items()");
  cls.def("copy", {"self"}, copy, "tracing key usage when accessing dict: dict.copy()");
  cls.def("pop", kit::slots<LookupArg>({"self", "item", kit::optional("default")}), pop,
          "tracing key usage when accessing dict: dict.pop(item[, default])");
  cls.def_staticmethod("convert", kit::slots<ConvertArg>({"d", "name", kit::arg("parent_key", py::none())}), convert,
                       "Converts the dictionary d into a tree of UsageMap recording under the record name,\n"
                       "with every key path starting with parent_key (a list of keys) when given.");
  usage_map_class() = cls.finish();
  reinterpret_cast<PyTypeObject *>(usage_map_class().ptr())->tp_as_mapping->mp_subscript = subscript_slot;
}

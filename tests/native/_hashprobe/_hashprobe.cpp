// A test-only module that shows the toolkit's hash limits (kit/hash_limits.hpp), driven by
// tests/kit/test_kit_hash_limits.py.
#include "kit/kit.hpp"
#include "kit/hash_limits.hpp"

namespace py = pybind11;

KIT_MODULE(_hashprobe, m) {
  kit::def(m, "int_hash", {"raw"}, [](kit::Args &a) {
    std::string raw = py::bytes(kit::borrow(a[0]));
    return py::int_(kit::int_hash(reinterpret_cast<const unsigned char *>(raw.data()), raw.size()));
  });
  kit::def(m, "number_hash", {"value"}, [](kit::Args &a) -> py::object {
    Py_hash_t hash;
    if (!kit::number_hash(a[0], hash)) return py::none();
    return py::int_(hash);
  });
  // The most distinct keys of one hash among the numbers of a list, past the limit; 0 within it.
  kit::def(m, "keys_of_one_hash", {"numbers"}, [](kit::Args &a) {
    std::vector<kit::HashedKey<py::object>> keys;
    for (py::handle value : kit::list_items(a[0])) {
      Py_hash_t hash;
      if (kit::number_hash(value, hash)) keys.push_back({hash, kit::borrow(value)});
    }
    return py::int_(kit::keys_of_one_hash(keys, [](const py::object &x, const py::object &y) {
      return kit::number_less(x, y);
    }));
  });
  kit::def(m, "expansion_limit", {"own", "floor"}, [](kit::Args &a) {
    return py::int_(kit::expansion_limit(a[0].cast<uint64_t>(), a[1].cast<uint64_t>()));
  });
}

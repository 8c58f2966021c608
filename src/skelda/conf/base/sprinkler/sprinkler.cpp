// Generators for building device configuration: free interface names (InterfaceName), MAC addresses
// derived from IP addresses (IpUtils), and consecutive networks and host addresses (Ip, Ipv6).
//
//   InterfaceName.loopback(device, "loopback")      # "loopback2" when loopback0 and loopback1 exist
//   IpUtils.ip_to_mac("224.234.23.45")              # EUI('0100.5e6a.172d')
//   ip = Ip("10.1.1.0", "24"); ip.next_network(); ip.next_ip()   # IPv4Interface('10.1.2.1/24')
//
// Whole networks are the business of `ipaddress`; the steppers only step one group of the network
// part and hand each new network text back to `ip_network`.
#include "kit/kit.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The interpreter's own type object (never a shadowing global): `int`, `range`.
py::object type_object(PyTypeObject *type) { return kit::borrow(reinterpret_cast<PyObject *>(type)); }

// `int(text, base)`, with the errors of the integer parse.
py::object parse_int(py::handle text, int base) { return type_object(&PyLong_Type)(text, base); }

long long parse_long(py::handle text, int base) {
  long long value = PyLong_AsLongLong(parse_int(text, base).ptr());
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// `next(iterator)`: StopIteration when it is used up, which next_network and next_ip raise to
// their caller as next() would.
py::object next_or_stop(py::handle iterator) {
  if (!PyIter_Check(iterator.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(iterator.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object item = kit::next_or_empty(iterator);
  if (item) return item;
  PyErr_SetNone(PyExc_StopIteration);
  throw py::error_already_set();
}

// left + right, two texts.
py::object concat_text(py::handle left, py::handle right) {
  return kit::checked(PyUnicode_Concat(left.ptr(), right.ptr()));
}

// f"{left}/{right}"
py::object slash(py::handle left, py::handle right) {
  return concat_text(concat_text(kit::format_value(left), KIT_NAME("/")), kit::format_value(right));
}

// ---------------------------------------------------------------------------------------------
// InterfaceName

// The slots of loopback, vlan, port_channel and _generate: (cls, device, name, iterable).
enum InterfaceNameArg { kCls, kDevice, kName, kIterable, kInterfaceNameArgCount };

// loopback, vlan and port_channel: the search of `_generate`, as the class through which the call
// came defines it.
py::object interface_name_delegate(kit::Args &a) {
  return a[kCls].attr(KIT_NAME("_generate"))("device"_a = a[kDevice], "name"_a = a[kName],
                                             "iterable"_a = a[kIterable]);
}

// The first "{name}{number}" that is not among the device's interfaces (read anew for each candidate).
py::object interface_name__generate(kit::Args &a) {
  py::handle device = a[kDevice], name = a[kName], iterable = a[kIterable];
  py::object stem = kit::format_value(name);
  for (py::handle number : py::iter(iterable)) {
    py::object candidate = concat_text(stem, kit::format_value(number));
    if (!kit::contains(device.attr(KIT_NAME("interfaces")), candidate)) return candidate;
  }
  kit::raise_message(PyExc_ValueError,
                     kit::format("No name available for {} on {}", name, device.attr(KIT_NAME("name"))));
}

void define_interface_name(py::module_ &m) {
  kit::Class cls(m, "InterfaceName", py::tuple(), "Free names for virtual interfaces of a device.");
  py::object range = type_object(&PyRange_Type);
  const char *help = "The first name made of `name` and a number of `iterable` that the device has no interface of.";
  // Each default range is made once and shared: a range starts again at 0 on every iteration.
  cls.def_classmethod("loopback",
                      kit::slots<kInterfaceNameArgCount>({"cls", "device", "name", kit::arg("iterable", range(1024))}),
                      interface_name_delegate, help);
  cls.def_classmethod("vlan",
                      kit::slots<kInterfaceNameArgCount>({"cls", "device", "name", kit::arg("iterable", range(4095))}),
                      interface_name_delegate, help);
  cls.def_classmethod("port_channel",
                      kit::slots<kInterfaceNameArgCount>({"cls", "device", "name", kit::arg("iterable", range(4097))}),
                      interface_name_delegate, help);
  cls.def_classmethod("_generate", kit::slots<kInterfaceNameArgCount>({"cls", "device", "name", "iterable"}),
                      interface_name__generate);
  cls.finish();
}

// ---------------------------------------------------------------------------------------------
// IpUtils

// The MAC address of an IP address: the Ethernet multicast address of a multicast group, else bits
// of the address packed into 48 bits.
unsigned long long mac_value(bool ipv4, bool multicast, unsigned long long address) {
  if (ipv4) return multicast ? 0x01005E000000ULL + (address & 0x7FFFFFULL) : address;
  if (multicast) return 0x333300000000ULL + (address & 0xFFFFFFFFULL);
  return (address & 0xFFFFFFULL) | ((address >> 8) & 0xFFFFFF000000ULL);
}

py::object ip_utils_ip_to_mac(kit::Args &a) {
  py::object address = kit::global("ip_address")(a[1]);
  bool ipv4 = kit::is_instance(address, kit::global("IPv4Address"));
  bool multicast = kit::truth(address.attr(KIT_NAME("is_multicast")));
  py::object number = kit::checked(PyNumber_Long(address.ptr()));
  // Every rule reads at most the low 56 bits of the address.
  unsigned long long low_bits = PyLong_AsUnsignedLongLongMask(number.ptr());
  if (low_bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  py::object mac = kit::global("EUI")(py::int_(mac_value(ipv4, multicast, low_bits)));
  mac.attr(KIT_NAME("dialect")) = kit::global("mac_cisco");
  return mac;
}

py::object &ip_utils_class() {
  static auto *cls = new py::object();
  return *cls;
}

// Every argument goes to the base initialiser, which takes none.
py::object ip_utils___init__(kit::Args &a) {
  kit::super_call(ip_utils_class(), a[0], "__init__", *a.tuple_at(1), **a.dict_at(2));
  return py::none();
}

void define_ip_utils(py::module_ &m) {
  kit::Class cls(m, "IpUtils", py::tuple(), "Conversions of IP addresses.");
  cls.def("__init__", {"self", kit::varargs("args"), kit::varkw("kwargs")}, ip_utils___init__);
  cls.def_classmethod("ip_to_mac", {"cls", "host_addr"}, ip_utils_ip_to_mac,
                      "The MAC address (a netaddr EUI, dotted) made from an IPv4 or IPv6 address: the Ethernet\n"
                      "multicast address for a multicast group, else bits of the address.");
  ip_utils_class() = cls.finish();
}

// ---------------------------------------------------------------------------------------------
// Ip and Ipv6: one design, two families

struct Family {
  const char *network_class;     // of the root network, in the ipaddress module
  const char *interface_class;   // what next_ip returns
  const char *address_form;      // the text form of the root network's addresses
  const char *separator;
  int base;                      // of the group texts
  long long top;                 // the stepped group never reaches it
  bool subnet_correction;        // Ipv6 steps a partial group by (top - mask) + 1, in passes of (top - mask)
  const char *full_mask_error;
};

const Family IPV4{"IPv4Network", "IPv4Interface", "compressed", ".", 10, 255, false, "Subnet mask cannot be /32 for network"};
const Family IPV6{"IPv6Network", "IPv6Interface", "exploded", ":", 16, 65535, true, "Subnet mask cannot be /128 for ipv6 network"};

// The ipaddress module's own objects as imported, to tell them from replacements (a test's monkeypatch).
struct Stock {
  py::object module, ip_network, ipv4_network, ipv6_network;
};

const Stock &stock() {
  static const Stock *objects = [] {
    py::object module = py::module_::import("ipaddress");
    return new Stock{module, module.attr("ip_network"), module.attr("IPv4Network"), module.attr("IPv6Network")};
  }();
  return *objects;
}

// `ip_network(text)` for a network text made of canonical group texts: while the module's ip_network and
// the network classes it calls are ipaddress's own, the network class of the root's family makes the same
// network from its number and prefix length (the text's parse is the part of the call it skips).
bool stock_network_path() {
  const Stock &objects = stock();
  if (kit::global(KIT_NAME("ip_network")).ptr() != objects.ip_network.ptr()) return false;
  PyObject *names = PyModule_GetDict(objects.module.ptr());
  return PyDict_GetItemWithError(names, KIT_NAME("IPv4Network").ptr()) == objects.ipv4_network.ptr() &&
         PyDict_GetItemWithError(names, KIT_NAME("IPv6Network").ptr()) == objects.ipv6_network.ptr();
}

py::list split(py::handle address, const Family &family) {
  return py::str(address.attr(family.address_form)).attr("split")(family.separator);
}

// The position `index` names in `groups`, read as Python reads a list index (-1: the last).
Py_ssize_t position(const py::list &groups, Py_ssize_t index) {
  Py_ssize_t size = static_cast<Py_ssize_t>(groups.size());
  if (index < 0) index += size;
  if (index < 0 || index >= size) kit::raise(PyExc_IndexError, "list index out of range");
  return index;
}

py::object group_at(const py::list &groups, Py_ssize_t index) { return groups[position(groups, index)]; }

// The state of one network stepper: the root's groups, the group being stepped and the passes of
// the counted loop that steps it. It reads the network at its first step, never the instance.
struct Stepper {
  const Family &family;
  py::object network;
  bool prepared = false;
  py::str separator;
  py::list groups;      // texts; the stepped group is rewritten when a network is produced
  py::object prefixlen;
  Py_ssize_t index = 0;
  long long value = 0;  // of the stepped group
  long long growth = 1, pass = 0, pass_step = 1;
  // Set when every group text is canonical and the root network was ipaddress's own: the network
  // class and the number of the network part with the stepped group at zero.
  py::object network_class;
  py::object base_number;

  Stepper(const Family &f, py::object n) : family(f), network(std::move(n)), separator(f.separator) {}

  int traverse(visitproc visit, void *arg) const {
    return kit::visit(visit, arg, network, separator, groups, prefixlen, network_class, base_number);
  }

  void prepare() {
    prepared = true;
    py::list mask = split(network.attr(KIT_NAME("netmask")), family);
    groups = split(network.attr(KIT_NAME("network_address")), family);
    prefixlen = network.attr(KIT_NAME("prefixlen"));
    bool stock_root = kit::is_exactly(network, stock_network_class());
    network = py::object();
    locate_stepped_group(mask);
    if (stock_root) note_number_form();
  }

  const py::object &stock_network_class() const {
    return family.subnet_correction ? stock().ipv6_network : stock().ipv4_network;
  }

  void locate_stepped_group(const py::list &mask) {
    Py_ssize_t count = 0;
    for (py::handle group : mask) {
      long long bits = parse_long(group, family.base);
      if (bits != 0 && bits < family.top) {
        // The prefix ends inside this group: step it block by block.
        growth = family.top + 1 - bits;
        pass_step = family.subnet_correction ? growth - 1 : growth;
        index = position(groups, count);
        value = parse_long(groups[index], family.base);
        return;
      }
      ++count;
    }
    // The prefix ends at a group boundary: step the last whole group of the network part by one.
    count = 0;
    for (py::handle group : mask) {
      if (parse_long(group, family.base) == 0) break;
      ++count;
    }
    if (full_length(mask)) kit::raise(PyExc_ValueError, family.full_mask_error);
    index = position(groups, count - 1);
    value = parse_long(groups[index], family.base);
  }

  // A group text as the network class parses it: 1 to 4 hex digits (IPv6), or a decimal octet without
  // a leading zero (IPv4).
  bool is_canonical(py::handle text) const {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return false;
    const char *digits = PyUnicode_AsUTF8(text.ptr());
    size_t size = std::strlen(digits);
    if (size == 0 || size > (family.base == 16 ? 4u : 3u)) return false;
    for (size_t i = 0; i < size; ++i)
      if (family.base == 16 ? !std::isxdigit(static_cast<unsigned char>(digits[i])) || std::isupper(static_cast<unsigned char>(digits[i]))
                            : !std::isdigit(static_cast<unsigned char>(digits[i])))
        return false;
    return family.base == 16 || ((size == 1 || digits[0] != '0') && std::atoi(digits) <= 255);
  }

  // The number every produced network text stands for is the groups' number with the stepped group
  // replaced, so the group number of the rest is kept once.
  void note_number_form() {
    Py_ssize_t count = static_cast<Py_ssize_t>(groups.size());
    if (count != (family.base == 16 ? 8 : 4) || !PyLong_CheckExact(prefixlen.ptr())) return;
    py::object number = py::int_(0);
    py::object width = py::int_(family.base == 16 ? 16 : 8);
    for (Py_ssize_t i = 0; i < count; ++i) {
      py::handle text = PyList_GET_ITEM(groups.ptr(), i);
      if (!is_canonical(text)) return;
      py::object group = i == index ? py::int_(0) : parse_int(text, family.base);
      number = kit::checked(PyNumber_Or(kit::checked(PyNumber_Lshift(number.ptr(), width.ptr())).ptr(), group.ptr()));
    }
    base_number = number;
    network_class = stock_network_class();
  }

  py::object produce() {
    if (network_class && stock_network_path()) {
      int shift = (static_cast<int>(groups.size()) - 1 - static_cast<int>(index)) * (family.base == 16 ? 16 : 8);
      py::object group = py::int_(value);
      py::object number = kit::checked(PyNumber_Or(
          base_number.ptr(), kit::checked(PyNumber_Lshift(group.ptr(), py::int_(shift).ptr())).ptr()));
      return kit::call_one(network_class, py::make_tuple(number, prefixlen));
    }
    return kit::global(KIT_NAME("ip_network"))(slash(kit::join(separator, groups), prefixlen));
  }

  bool full_length(const py::list &mask) const {
    if (family.subnet_correction) return kit::same_or_equal(group_at(mask, 7), py::str("ffff"));
    return parse_long(group_at(mask, 3), family.base) == family.top;
  }

  // Runs passes up to the next value below the top; there is no carry into the next group.
  bool step(py::object &out) {
    if (!prepared) prepare();
    while (pass < family.top) {
      pass += pass_step;
      value += growth;
      if (value >= family.top) continue;
      groups[index] = group_text(value);
      out = produce();
      return true;
    }
    return false;
  }

  py::str group_text(long long v) const {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, family.base == 16 ? "%llx" : "%lld", v);
    return py::str(buffer);
  }
};

kit::Impl networks(const Family &family) {
  return [&family](kit::Args &a) -> py::object {
    auto stepper = std::make_shared<Stepper>(family, kit::borrow(a[1]));
    return kit::generator(stepper, [](Stepper &s, py::object &out) { return s.step(out); });
  };
}

// The slots of __init__(self, network, mask).
enum StepperInitArg { kSelf, kNetwork, kMask, kStepperInitArgCount };

py::object stepper___init__(kit::Args &a) {
  py::handle self = a[kSelf];
  self.attr(KIT_NAME("_root_network")) = a[kNetwork];
  self.attr(KIT_NAME("_root_mask")) = a[kMask];
  self.attr(KIT_NAME("reset"))();
  return py::none();
}

// The host iterator of a network. A /32 or /128 network lists its one host, so it is iterated.
py::object hosts_of(py::handle network) {
  return kit::checked(PyObject_GetIter(network.attr(KIT_NAME("hosts"))().ptr()));
}

py::object stepper_reset(kit::Args &a) {
  py::handle self = a[0];
  py::object root = slash(self.attr(KIT_NAME("_root_network")), self.attr(KIT_NAME("_root_mask")));
  py::object network = kit::global("ip_network")(root);
  self.attr(KIT_NAME("network")) = network;
  self.attr(KIT_NAME("hosts")) = hosts_of(network);
  self.attr(KIT_NAME("_generator")) = self.attr(KIT_NAME("_networks"))(network);
  return py::none();
}

py::object stepper_next_network(kit::Args &a) {
  py::handle self = a[0];
  py::object network = next_or_stop(self.attr(KIT_NAME("_generator")));
  self.attr(KIT_NAME("network")) = network;
  self.attr(KIT_NAME("hosts")) = hosts_of(network);
  return py::none();
}

kit::Impl next_ip(const Family &family) {
  return [&family](kit::Args &a) -> py::object {
    py::handle self = a[0];
    py::object host = next_or_stop(self.attr(KIT_NAME("hosts")));
    return kit::global(family.interface_class)(slash(host, self.attr(KIT_NAME("network")).attr(KIT_NAME("prefixlen"))));
  };
}

// `hex()` of the sum or difference of two base-16 texts.
py::object to_hex(PyObject *number) {
  py::object owned = kit::checked(number);
  return kit::checked(PyNumber_ToBase(owned.ptr(), 16));
}

py::object ipv6_add_hex(kit::Args &a) {
  return to_hex(PyNumber_Add(parse_int(a[0], 16).ptr(), parse_int(a[1], 16).ptr()));
}

py::object ipv6_diff_hex(kit::Args &a) {
  return to_hex(PyNumber_Subtract(parse_int(a[0], 16).ptr(), parse_int(a[1], 16).ptr()));
}

void define_stepper(py::module_ &m, const char *name, const Family &family, const char *network, const char *mask,
                    const char *doc) {
  kit::Class cls(m, name, py::tuple(), doc);
  cls.def("__init__",
          kit::slots<kStepperInitArgCount>(
              {"self", kit::arg("network", py::str(network)), kit::arg("mask", py::str(mask))}),
          stepper___init__);
  cls.def("_networks", {"self", "network"}, networks(family),
          "A lazy iterator over the networks that follow `network`, of its prefix length.");
  // The public methods are stored as the module's `log_it` decorator makes them.
  py::object log_it = kit::global("log_it");
  if (family.subnet_correction) {
    cls.def_decorated("add_hex", log_it, {"hex1", "hex2"}, ipv6_add_hex, "hex() of the sum of two base-16 texts.");
    cls.def_decorated("diff_hex", log_it, {"hex1", "hex2"}, ipv6_diff_hex, "hex() of hex1 - hex2 (base-16 texts).");
  }
  cls.def_decorated("reset", log_it, {"self"}, stepper_reset, "Goes back to the root network.");
  cls.def_decorated("next_network", log_it, {"self"}, stepper_next_network,
                    "Moves to the next network (StopIteration when there is none).");
  cls.def_decorated("next_ip", log_it, {"self"}, next_ip(family),
                    "The next host address of the current network, as an interface address.");
  cls.finish();
}

}  // namespace

KIT_MODULE(sprinkler, m) {
  m.doc() = "Generators of interface names, MAC addresses, networks and host addresses for configurations";
  for (const char *name : {"EUI", "core", "mac_cisco"}) m.attr(name) = kit::import_from("netaddr", name);
  for (const char *name : {"ip_network", "IPv4Network", "IPv4Address", "ip_address", "IPv4Interface", "IPv6Interface"})
    m.attr(name) = kit::import_from("ipaddress", name);
  std::string module_name = py::str(m.attr("__name__"));
  std::string package = module_name.substr(0, module_name.rfind('.'));
  m.attr("log_it") = kit::import_from((package + ".decorator").c_str(), "log_it");
  define_interface_name(m);
  define_ip_utils(m);
  define_stepper(m, "Ip", IPV4, "1.1.1.0", "24", "Consecutive IPv4 networks and host addresses from a root network.");
  define_stepper(m, "Ipv6", IPV6, "1::0", "64", "Consecutive IPv6 networks and host addresses from a root network.");
}

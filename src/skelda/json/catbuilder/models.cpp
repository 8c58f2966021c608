// MakeModels: the model catalogue, one record per feature of the fixed lists, naming the feature's model
// document and linking to its configuration and ops models in the source browser.
#include "catbuilder.hpp"

namespace catbuilder {
namespace {

// Builds a dictionary from feature name to a record of three texts: a document path, a
// configuration link and an ops link. The constructor loads the YAML datafile and copies its
// repository links, branch and style onto the maker, so it has to run before make. The make step
// picks link templates by style, then walks four class-level feature lists and writes each record
// straight into the stored catalogue. Features sit at the top level here, with no token folders or
// token index.
py::object models_init(kit::Args &a) {
  py::handle self = a[0];
  kit::set_attr(self, KIT_NAME("output"), py::dict());
  py::object datafile = kit::load_yaml_file(a[1]);
  kit::set_attr(self, KIT_NAME("datafile"), datafile);
  kit::set_attr(self, KIT_NAME("conf_repo"), kit::get_item(datafile, py::str("repo_path_conf")));
  kit::set_attr(self, KIT_NAME("ops_repo"), kit::get_item(datafile, py::str("repo_path_ops")));
  kit::set_attr(self, KIT_NAME("branch"), kit::get_item(datafile, py::str("branch")));
  kit::set_attr(self, KIT_NAME("style"), kit::get_item(datafile, py::str("style")));
  return py::none();
}

struct Templates {
  const char *conf, *ops;
};

// The link templates of the style; in the "github" style the repository links are templates
// themselves, whose branch is filled in first.
Templates templates_for(py::handle self) {
  py::object style = kit::get_attr(self, KIT_NAME("style"));
  // The branch text follows the feature with nothing between them, so the datafile's value must
  // bring its own separator.
  if (kit::same_or_equal(style, py::str("bitbucket")))
    return {"{path}/conf/{feature}{branch}", "{path}/ops/{feature}{branch}"};
  if (kit::same_or_equal(style, py::str("github"))) {
    py::object branch = kit::get_attr(self, KIT_NAME("branch"));
    // The filled-in links replace the attributes on the maker itself. A second make formats them
    // again, which changes nothing once no braces are left.
    for (py::handle repo : {KIT_NAME("conf_repo"), KIT_NAME("ops_repo")})
      kit::set_attr(self, repo,
                    kit::get_attr(kit::get_attr(self, repo), KIT_NAME("format"))(py::arg("branch") = branch));
    return {"{path}/conf/{feature}", "{path}/ops/{feature}"};
  }
  kit::raise_message(
      PyExc_ValueError,
      kit::format("Unsupported url style {!r} of the model datafile: expected 'bitbucket' or 'github'", style));
}

py::object link(const char *format, py::handle path, py::handle feature, py::handle branch) {
  // str.format ignores keyword arguments the template does not use, so the "github" templates can
  // be given a branch too.
  return py::str(format).attr("format")(py::arg("path") = path, py::arg("feature") = feature,
                                        py::arg("branch") = branch);
}

py::object models_make(kit::Args &a) {
  py::handle self = a[0];
  kit::global("log").attr("info")("Learning 'Models'");
  // Must come before the loop reads conf_repo and ops_repo, since in the "github" style this call
  // rewrites both.
  Templates templates = templates_for(self);
  py::object catalogue = catalogue_of(self);
  struct List {
    const char *name;
    bool conf, ops;
  };
  // The flags say which links a list's features get; the other stays an empty text. For "l2vpn" in
  // ONLY_CONF, file is "_models/l2vpn.pdf", conf is a link and ops is "".
  const List lists[] = {{"AVAILABLE_OPS_CONF_FEATURES", true, true},
                        {"MODELS_ONLY", false, false},
                        {"ONLY_CONF", true, false},
                        {"ONLY_OPS", false, true}};
  py::object branch = kit::get_attr(self, KIT_NAME("branch"));
  for (const auto &list : lists) {
    // Read through self, so a subclass can supply its own lists.
    py::list features = kit::new_list(kit::get_attr(self, py::str(list.name)));
    for (py::handle feature : features) {
      py::dict record;
      record["file"] = kit::format("_models/{}.pdf", feature);
      record["conf"] = list.conf ? link(templates.conf, kit::get_attr(self, KIT_NAME("conf_repo")), feature, branch)
                                 : py::object(py::str(""));
      record["ops"] = list.ops ? link(templates.ops, kit::get_attr(self, KIT_NAME("ops_repo")), feature, branch)
                               : py::object(py::str(""));
      // A feature named in two lists keeps the record of the later one.
      kit::set_item(catalogue, feature, record);
    }
  }
  return py::none();
}

}  // namespace

void define_models(py::module_ &m) {
  kit::Class cls(m, "MakeModels");
  cls.attr("AVAILABLE_OPS_CONF_FEATURES",
           texts({"acl", "arp", "bgp", "dot1x", "eigrp", "fdb", "hsrp", "igmp", "interface", "isis", "lisp", "lldp", "mcast",
                  "mld", "msdp", "nd", "ntp", "ospf", "pim", "prefix_list", "rip", "route_policy", "routing",
                  "static_routing", "stp", "vlan", "vrf", "vxlan"}));
  cls.attr("MODELS_ONLY", py::list());
  cls.attr("ONLY_CONF", texts({"l2vpn", "segment_routing"}));
  cls.attr("ONLY_OPS", texts({"lag", "platform"}));
  cls.def("__init__", {"self", "datafile"}, models_init);
  // The setter stores under _output, where catalogue_of looks when it finds this property on the
  // type.
  def_output_property(cls);
  cls.def("make", {"self"}, models_make);
  cls.finish();
}

}  // namespace catbuilder

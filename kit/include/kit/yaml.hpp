// YAML read from outside, measured before it is built.
//
// A YAML file names a node once (an anchor) and may reach it again and again: through aliases, and
// through the merge key `<<`, whose pairs the constructor copies into every mapping that merges them.
// The composed node graph shares each such node, so composing costs what the file costs; building
// does not. Nine merges a level over a few levels ("aN: &aN {<<: [*a(N-1), ...]}") make the
// constructor copy billions of pairs out of 555 bytes, and whatever cannot share nodes (a JSON text, a
// dump without anchors) writes every shared node out in full, a long text once per time it is reached.
// Some single nodes cost more to build than their text, too. So the loader composes first, measures
// what the document expands to and what its nodes cost to build, and constructs only a document within
// every bound.
//
//   kit::load_yaml(stream, file)   // yaml.load(stream, yaml.SafeLoader), checked before it constructs
//   kit::load_yaml_file(path)      // the same for the file at `path`, opened as text
//   kit::check_yaml_file(path)     // the check alone, for a file another loader then reads
//
// What is counted, as the document's copy without sharing:
// - nodes: each mapping and sequence, and each scalar value or item of one (a scalar key comes with its
//   value); a document that is one scalar is one node;
// - characters: the length of every scalar, keys and values alike.
// A merged mapping's pairs count again in each mapping that merges it, as the constructor copies them
// (from a merged sequence, each mapping counts as a node too: the constructor steps over each).
// The bound on each is ten times what the file holds itself (every mapping and sequence once with its
// scalar entries; every scalar's characters once) plus a floor, so an ordinary file may reuse its
// anchored blocks many times over. A node that holds itself, also through a merge, is past any bound.
//
// What costs more to build than its text, refused in this order after the counts (the first number,
// then the first mapping, in the file's order):
// - an integer whose decimal digits (the whole number, or one place of a base-60 one) pass the
//   interpreter's digit limit (sys.get_int_max_str_digits(); 0 sets none), which int() refuses
//   without naming the file;
// - a base-60 integer ("1:0:0") of more places than keep its place values below 10 ** that limit: the
//   constructor works out 60 ** i for every place, which costs the square of the places;
// - a base-60 float of more than 174 places: the constructor turns each place value into a float, and
//   60 ** 174 is past the float range;
// - a mapping holding more than 100 merge keys: the constructor takes each out of the mapping's pairs,
//   moving every pair after it;
// - a mapping (with what it merges) holding more than 100 distinct number keys of one hash: a
//   dictionary compares each key with every earlier one of its hash, and integers alike modulo
//   2 ** 61 - 1 share one (kit/hash_limits.hpp).
// Every other scalar the safe constructor builds costs what its text costs (numbers in other bases,
// with "_" or not, floats, timestamps, !!binary), as does a merged sequence however long.
// Past a bound, ValueError names the file (as str() writes it) and nothing is constructed.
//
// A number is measured by the text the safe constructor reads it from: a scalar's own, and a
// number-tagged mapping's (`!!int {=: "1:0:0"}`) the value of its first value key "=", read so in turn.
//
// A number key is counted by the hash of what the loader's constructor for its tag builds (kit/
// hash_limits.hpp): an int or float tag, or any tag the loader builds its own way; a scalar anchored
// where no rule reads its tag and reached again as a key is resolved there. A text's number rules and
// its number run once however many nodes read it.
//
// A load is yaml.load(f, yaml.SafeLoader) for the loader as the process has it: its get_single_data
// runs (and whatever it overrides), with a get_single_node put on the instance for that call that
// composes and measures, and refuses past a bound before anything is constructed. That composing is
// this header's composer, a copy of the stock composer's that measures as it goes, keeps its own stack
// (each level counted twice against the recursion limit, as the stock composer's two calls a level)
// and builds nodes only for a constructor, where the loader composes with the stock composer or with
// libyaml's (yaml.SafeLoader = yaml.CSafeLoader), whose differences it follows (a scalar tagged "!",
// the texts of an undefined alias and a duplicate anchor, a level counted once); a loader with steps
// of its own (get_single_node, compose_node and the like, or the parser's event steps) composes on its
// own, and the graph it made is measured. Tags are the loader's resolve's, an overridden one asked of
// every scalar. What it returns or raises is yaml.load(f, yaml.SafeLoader)'s, refusals apart. The check
// alone, whose result is never the document, reads on libyaml's parser where PyYAML has it and the
// safe loader composes the stock way, with its resolvers and constructors; the pure parser decides
// whatever the C parser refuses or reads otherwise, and every refusal. Nothing here runs Python code
// of the document's choosing, each distinct node is measured once however often it is reached, and
// the anchors live in a dictionary of text, as the stock composer keeps them.
//
// The header's rooms (kit/yaml/):
//   names.hpp     PyYAML's names, imported once
//   numbers.hpp   the bounds, the tags the check reads, what a number costs beside its text
//   composer.hpp  the composer that measures as it composes, and its refusals
//   parsers.hpp   the loader each call composes on, and what the pure parser decides for the check
#pragma once

#include <pybind11/pybind11.h>

#include "kit/yaml/parsers.hpp"

namespace kit {
namespace py = pybind11;

// `yaml.load(stream, yaml.SafeLoader)`, the document checked between composing and constructing, on
// the same loader; `file` names the stream in the refusal.
inline py::object load_yaml(py::handle stream, py::handle file) { return detail::load_on_safe_loader(stream, file); }

// `with open(path) as f: return yaml.load(f, yaml.SafeLoader)`, checked as `load_yaml` checks.
inline py::object load_yaml_file(py::handle path) {
  return detail::with_text_file(path, [&](py::object stream) { return detail::load_on_safe_loader(stream, path); });
}

// Composes the file at `path` and refuses it as `load_yaml` does, constructing nothing: for a file that
// a loader of another kind reads next. A path naming no regular file (asked of the calling module's
// `os.path.isfile`) is left to that loader. Its errors and refusals are the safe loader's; a text only
// the C parser reads passes, to fail in the loader that reads it next.
inline void check_yaml_file(py::handle path) { detail::document_or_refusal(detail::check_outcome(path)); }

}  // namespace kit

// The data check of the generated schema text. The interpreter's parser is called once on the whole text;
// its tree (or, for text it cannot read, the tokenizer's tokens) is walked here.
#include "datacheck.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "kit/kit.hpp"

namespace statedoc {
namespace {

// Line numbers as the interpreter's tokenizer counts them: "\r\n", "\r" and "\n" each end a line.
class Lines {
 public:
  Lines(py::handle text, const std::vector<size_t> &page_offsets) {
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    size_t size = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    auto next_page = page_offsets.begin();
    line_starts_.push_back(0);
    for (size_t at = 0; at <= size; ++at) {
      for (; next_page != page_offsets.end() && *next_page == at; ++next_page) page_lines_.push_back(last_line());
      if (at == size) break;
      Py_UCS4 c = PyUnicode_READ(kind, data, at);
      bool crlf = c == '\r' && at + 1 < size && PyUnicode_READ(kind, data, at + 1) == '\n';
      if ((c == '\n' || c == '\r') && !crlf) line_starts_.push_back(at + 1);
    }
  }

  // The page whose entry holds `line`: from the line its entry begins on up to the next page's. The lines
  // before the first page and the last line (the closing brace) are the generator's own.
  std::optional<size_t> page_of(long line) const {
    if (line >= last_line()) return std::nullopt;
    auto after = std::upper_bound(page_lines_.begin(), page_lines_.end(), line);
    if (after == page_lines_.begin()) return std::nullopt;
    return static_cast<size_t>(after - page_lines_.begin() - 1);
  }

  bool written_by_pages(long line) const { return page_of(line).has_value(); }
  long last_line() const { return static_cast<long>(line_starts_.size()); }

  // A line of the text without its line break and surrounding white space, shortened when long.
  py::object text_of_line(py::handle text, long line) const {
    if (line < 1 || line > last_line()) return py::str();
    size_t start = line_starts_[static_cast<size_t>(line - 1)];
    size_t end = line < last_line() ? line_starts_[static_cast<size_t>(line)]
                                    : static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    py::str line_text = kit::substring(text, static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end));
    py::object stripped = line_text.attr("strip")();
    if (py::len(stripped) <= kShownLength) return stripped;
    return kit::substring(stripped, 0, kShownLength) + py::str("...");
  }

 private:
  static constexpr size_t kShownLength = 100;
  std::vector<long> page_lines_;
  std::vector<size_t> line_starts_;  // where each line begins, in code points
};

struct Found {
  long line;
  py::object what;
};

long line_of(py::handle node) { return py::cast<long>(node.attr("lineno")); }

bool one_of(const std::string &text, std::initializer_list<const char *> choices) {
  return std::any_of(choices.begin(), choices.end(), [&](const char *choice) { return text == choice; });
}

// The tree of the text that the parser reads. Node kinds are matched by their exact type.
class TreeCheck {
 public:
  explicit TreeCheck(const py::module_ &ast)
      : import_(ast.attr("ImportFrom")), class_(ast.attr("ClassDef")), assign_(ast.attr("Assign")),
        constant_(ast.attr("Constant")), dict_(ast.attr("Dict")), list_(ast.attr("List")), tuple_(ast.attr("Tuple")),
        set_(ast.attr("Set")), call_(ast.attr("Call")), name_(ast.attr("Name")), unary_(ast.attr("UnaryOp")),
        minus_(ast.attr("USub")), dict_comp_(ast.attr("DictComp")), set_comp_(ast.attr("SetComp")),
        walk_(ast.attr("walk")) {}

  // The module: the import line and the class `Ops_structure`, whose body is the one assignment.
  std::optional<Found> module(py::handle tree) {
    py::list body = tree.attr("body");
    if (auto found = statements(body, {import_, class_})) return found;
    py::list class_body = body[1].attr("body");
    if (auto found = statements(class_body, {assign_})) return found;
    py::handle assignment = class_body[0];
    py::list targets = assignment.attr("targets");
    if (py::len(targets) != 1) return Found{line_of(targets[1]), py::str("a second assignment target")};
    py::object schema = assignment.attr("value");
    if (!kit::is_exactly(schema, dict_))
      return Found{closing_line(schema), py::str("a value besides the schema's dictionary")};
    return dict(schema);
  }

 private:
  // A page that closes the dictionary early makes it the first operand of what the page writes next (a
  // tuple, an operator, a comparison), so the value ends on a line of the generator's. The display the
  // generator's brace opens starts where the value does; the line where it ends is the page's. Found by
  // walking the value (this is the refusal's path); the value's own last line when nothing starts there.
  long closing_line(py::handle value) {
    py::object line = value.attr("lineno"), column = value.attr("col_offset");
    for (py::handle node : walk_(value)) {
      if (!opens_with_brace(node)) continue;
      if (kit::equal(node.attr("lineno"), line) && kit::equal(node.attr("col_offset"), column))
        return py::cast<long>(node.attr("end_lineno"));
    }
    return py::cast<long>(value.attr("end_lineno"));
  }

  bool opens_with_brace(py::handle node) const {
    return kit::is_exactly(node, dict_) || kit::is_exactly(node, dict_comp_) || kit::is_exactly(node, set_) ||
           kit::is_exactly(node, set_comp_);
  }

  // The statements of a body: of the kinds given, in order, and no more.
  std::optional<Found> statements(const py::list &body, std::initializer_list<py::handle> kinds) {
    size_t at = 0;
    for (py::handle statement : body) {
      if (at >= kinds.size() || !kit::is_exactly(statement, kinds.begin()[at++])) {
        return Found{line_of(statement), py::str("a statement besides the schema's assignment")};
      }
    }
    if (at < kinds.size()) return Found{1, py::str("no schema assignment")};
    return std::nullopt;
  }

  // A value of the schema: constants, negative numbers, displays of values and `Any()`.
  std::optional<Found> data(py::handle node) {
    kit::RecursionGuard guard;
    if (kit::is_exactly(node, constant_)) return std::nullopt;
    if (kit::is_exactly(node, dict_)) return dict(node);
    if (kit::is_exactly(node, list_) || kit::is_exactly(node, tuple_) || kit::is_exactly(node, set_)) {
      return items(node.attr("elts"));
    }
    if (kit::is_exactly(node, call_)) return any_call(node);
    if (kit::is_exactly(node, unary_) && negative_number(node)) return std::nullopt;
    if (kit::is_exactly(node, name_)) return Found{line_of(node), kit::format("the name {}", node.attr("id"))};
    return Found{line_of(node), kit::format("an expression of kind {}", kit::class_name(node))};
  }

  std::optional<Found> items(const py::list &values) {
    for (py::handle value : values) {
      if (auto found = data(value)) return found;
    }
    return std::nullopt;
  }

  // Keys and values; a missing key is a `**` unpacking, which calls the unpacked value's methods.
  std::optional<Found> dict(py::handle node) {
    py::list keys = node.attr("keys"), values = node.attr("values");
    for (size_t i = 0; i < py::len(keys); ++i) {
      if (keys[i].is_none()) return Found{line_of(values[i]), py::str("a ** unpacking")};
      if (auto found = data(keys[i])) return found;
      if (auto found = data(values[i])) return found;
    }
    return std::nullopt;
  }

  std::optional<Found> any_call(py::handle node) {
    py::handle function = node.attr("func");
    if (!kit::is_exactly(function, name_)) return Found{line_of(node), py::str("a call")};
    py::object name = function.attr("id");
    if (!kit::text_equals(name, "Any")) return Found{line_of(node), kit::format("a call of {}", name)};
    if (py::len(node.attr("args")) || py::len(node.attr("keywords"))) {
      return Found{line_of(node), py::str("a call of Any with arguments")};
    }
    return std::nullopt;
  }

  bool negative_number(py::handle node) {
    py::object operand = node.attr("operand");
    if (!kit::is_exactly(node.attr("op"), minus_) || !kit::is_exactly(operand, constant_)) return false;
    py::object value = operand.attr("value");
    return PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr()) || PyComplex_CheckExact(value.ptr());
  }

  py::object import_, class_, assign_, constant_, dict_, list_, tuple_, set_, call_, name_, unary_, minus_, dict_comp_,
      set_comp_, walk_;
};

// The tokens of text the parser cannot read, as the interpreter's tokenizer splits it. Such a file does
// not import as it stands; what is refused here is what would run once its syntax is mended: a call of
// anything but `Any` (a "(" after a value), a subscript, an attribute or another operator, an f-string,
// a keyword that binds a name or opens a statement, text the tokenizer cannot read.
class TokenCheck {
 public:
  explicit TokenCheck(const Lines &lines)
      : lines_(lines), tokenize_(py::module_::import("tokenize")), name_(token_type("NAME")),
        number_(token_type("NUMBER")), string_(token_type("STRING")), op_(token_type("OP")),
        error_(token_type("ERRORTOKEN")) {
    py::module_ keyword = py::module_::import("keyword");
    for (const char *list : {"kwlist", "softkwlist"}) {
      for (py::handle word : keyword.attr(list)) refused_words_.insert(py::cast<std::string>(word));
    }
    for (const char *word : {"True", "False", "None", "and", "or", "not", "in", "is"}) refused_words_.erase(word);
  }

  std::optional<Found> text(py::handle text) {
    // Universal newlines, as the interpreter reads source: a lone "\r" ends a line too.
    py::object stream = py::module_::import("io").attr("StringIO")(text, py::arg("newline") = py::none());
    py::object tokens = tokenize_.attr("generate_tokens")(stream.attr("readline"));
    try {
      for (py::handle token : tokens) {
        if (auto found = one(token)) return found;
      }
    } catch (py::error_already_set &e) {
      if (e.matches(tokenize_.attr("TokenError"))) {
        return unread(py::cast<long>(e.value().attr("args")[py::int_(1)][py::int_(0)]));
      }
      if (e.matches(PyExc_IndentationError)) return unread(py::cast<long>(e.value().attr("lineno")));
      throw;
    }
    return std::nullopt;
  }

 private:
  enum class Before { opening, value, name };

  int token_type(const char *name) const { return py::cast<int>(tokenize_.attr(name)); }

  // The tokenizer stops at the end of the text when brackets are left open (all was read), or at the
  // start of what it cannot read, such as a triple-quoted string that is never closed.
  std::optional<Found> unread(long line) const {
    if (line > lines_.last_line()) return std::nullopt;
    return Found{line, py::str("text the tokenizer cannot read")};
  }

  std::optional<Found> one(py::handle token) {
    long line = py::cast<long>(token.attr("start")[py::int_(0)]);
    if (!lines_.written_by_pages(line)) return std::nullopt;
    int type = py::cast<int>(token.attr("type"));
    py::object string = token.attr("string");
    if (type == name_) return name(line, string);
    if (type == op_) return op(line, string);
    if (type != number_ && type != string_ && type != error_) return std::nullopt;  // line ends, comments, the end
    if (awaiting_any_close_) return Found{line, py::str("a call of Any with arguments")};
    if (type == number_) return after(Before::value);
    if (type == string_) return formatted(string) ? Found{line, py::str("an f-string")} : after(Before::value);
    return error_token(line, string);
  }

  std::optional<Found> name(long line, py::handle string) {
    if (awaiting_any_close_) return Found{line, py::str("a call of Any with arguments")};
    std::string word = py::cast<std::string>(string);
    if (refused_words_.count(word)) return Found{line, kit::format("the word {}", string)};
    if (one_of(word, {"and", "or", "not", "in", "is"})) return after(Before::opening);
    last_name_ = kit::borrow(string);
    return after(Before::name);
  }

  std::optional<Found> op(long line, py::handle string) {
    std::string symbol = py::cast<std::string>(string);
    if (awaiting_any_close_ && symbol != ")") return Found{line, py::str("a call of Any with arguments")};
    awaiting_any_close_ = false;
    if (symbol == "(") return open_parenthesis(line);
    if (symbol == "[") {
      return before_ == Before::opening ? after(Before::opening) : Found{line, py::str("a subscript")};
    }
    if (one_of(symbol, {")", "]", "}"})) return after(Before::value);
    if (one_of(symbol, {"{", ",", ":", "-", "|"})) return after(Before::opening);
    return Found{line, kit::format("the symbol {}", string)};
  }

  // After a value a parenthesis calls it; only `Any()` is let through.
  std::optional<Found> open_parenthesis(long line) {
    if (before_ == Before::opening) return std::nullopt;
    if (before_ == Before::name && kit::text_equals(last_name_, "Any")) {
      awaiting_any_close_ = true;
      return after(Before::opening);
    }
    if (before_ == Before::name) return Found{line, kit::format("a call of {}", last_name_)};
    return Found{line, py::str("a call")};
  }

  // The tokenizer passes a quote that opens no complete string, and white space before a character it
  // does not know, as error tokens, and reads the rest of the line on as tokens.
  std::optional<Found> error_token(long line, py::handle string) {
    Py_UCS4 c = PyUnicode_GET_LENGTH(string.ptr()) == 1 ? PyUnicode_READ_CHAR(string.ptr(), 0) : 0;
    if (c == '\'' || c == '"') return after(Before::opening);
    if (c && Py_UNICODE_ISSPACE(c)) return std::nullopt;
    return Found{line, kit::format("the character {!r}", string)};
  }

  // A string whose prefix (the letters before its quote) holds an "f" is an f-string, which runs code.
  static bool formatted(py::handle string) {
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(string.ptr()); ++i) {
      Py_UCS4 c = PyUnicode_READ_CHAR(string.ptr(), i);
      if (c == '\'' || c == '"') return false;
      if (c == 'f' || c == 'F') return true;
    }
    return false;
  }

  std::optional<Found> after(Before before) {
    before_ = before;
    return std::nullopt;
  }

  const Lines &lines_;
  py::module_ tokenize_;
  int name_, number_, string_, op_, error_;
  std::unordered_set<std::string> refused_words_;
  Before before_ = Before::opening;
  py::object last_name_;
  bool awaiting_any_close_ = false;
};

}  // namespace

std::optional<Finding> find_code(py::handle text, const std::vector<size_t> &page_offsets) {
  Lines lines(text, page_offsets);
  py::module_ ast = py::module_::import("ast");
  py::object tree;
  try {
    tree = ast.attr("parse")(text);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_SyntaxError)) throw;
  }
  std::optional<Found> found = tree ? TreeCheck(ast).module(tree) : TokenCheck(lines).text(text);
  if (!found) return std::nullopt;
  return Finding{found->line, lines.page_of(found->line), found->what, lines.text_of_line(text, found->line)};
}

}  // namespace statedoc

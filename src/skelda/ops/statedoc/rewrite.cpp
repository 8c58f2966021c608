// The rewriting steps, each a scanner that finds the same matches as the `re` module does for its
// pattern: leftmost first, greedy, backtracking where the pattern allows it. No pattern can match the
// empty text, so a scan always resumes at the end of the match before it.
#include "rewrite.hpp"

#include <vector>

namespace statedoc {
namespace {

// `\S`: the `re` module's Unicode white space test.
bool not_space(char32_t c) { return !Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }
// `[\S ]`: not white space, or a plain space.
bool line_char(char32_t c) { return c == U' ' || not_space(c); }
// `(?!\')[\S ]`: a line character other than a single quote.
bool key_char(char32_t c) { return c != U'\'' && line_char(c); }

// The text holds `word` from position `at` on.
bool word_at(const Text &text, size_t at, const char32_t *word) {
  for (size_t i = 0; word[i]; ++i) {
    if (at + i >= text.size() || text[at + i] != word[i]) return false;
  }
  return true;
}

size_t skip_spaces(const Text &text, size_t at) {
  while (at < text.size() && text[at] == U' ') ++at;
  return at;
}

// A matcher tells where a match starting at `at` ends, or returns `at` when none starts there.
// `next` is the first position worth trying after a failure (at + 1 unless the matcher knows more).
struct Attempt {
  size_t end;
  size_t next;
};

template <class Matcher>
Text substitute(const Text &text, const char32_t *replacement, Matcher match) {
  Text out;
  out.reserve(text.size());
  size_t copied = 0, at = 0;
  while (at < text.size()) {
    Attempt attempt = match(at);
    if (attempt.end > at) {
      out.append(text, copied, at - copied);
      out.append(replacement);
      copied = at = attempt.end;
    } else {
      at = attempt.next;
    }
  }
  out.append(text, copied, Text::npos);
  return out;
}

Text replace_char(const Text &text, char32_t from, const char32_t *replacement) {
  return substitute(text, replacement, [&](size_t at) {
    return Attempt{text[at] == from ? at + 1 : at, at + 1};
  });
}

// Spaces, then `tail` at their end: " *<tail>". A run of spaces not followed by `tail` fails at every
// position of the run, so the scan jumps past it.
template <class Tail>
Attempt spaces_then(const Text &text, size_t at, Tail tail) {
  size_t after = skip_spaces(text, at);
  size_t end = tail(after);
  if (end > after) return {end, at + 1};
  return {at, after > at ? after : at + 1};
}

// For each position of a run, the last position of that run where `found_at` holds, or npos.
template <class InRun, class Found>
std::vector<size_t> last_in_run(const Text &text, InRun in_run, Found found_at) {
  std::vector<size_t> last(text.size() + 1, Text::npos);
  for (size_t i = text.size(); i-- > 0;) {
    if (!in_run(text[i])) continue;
    size_t later = i + 1 < text.size() && in_run(text[i + 1]) ? last[i + 1] : Text::npos;
    last[i] = later != Text::npos ? later : (found_at(i) ? i : Text::npos);
  }
  return last;
}

// 2: " *\#[\S ]+"
Text remove_comments(const Text &text) {
  return substitute(text, U"", [&](size_t at) {
    return spaces_then(text, at, [&](size_t hash) {
      if (hash + 1 >= text.size() || text[hash] != U'#' || !line_char(text[hash + 1])) return hash;
      size_t end = hash + 1;
      while (end < text.size() && line_char(text[end])) ++end;
      return end;
    });
  });
}

// 3: "\[[\S ]+\]: {" — the greedy run backs off to the last "]: {" of the line's run.
Text bracketed_keys(const Text &text) {
  std::vector<size_t> last = last_in_run(text, line_char, [&](size_t i) { return word_at(text, i, U"]: {"); });
  return substitute(text, U"Any(): {", [&](size_t at) {
    if (text[at] != U'[' || at + 1 >= text.size() || !line_char(text[at + 1])) return Attempt{at, at + 1};
    size_t close = last[at + 1];
    if (close == Text::npos || close < at + 2) return Attempt{at, at + 1};
    return Attempt{close + 4, at + 1};
  });
}

// ":", spaces and "{" starting at `at`: the end of that stretch, or `at`.
size_t colon_brace_end(const Text &text, size_t at) {
  if (text[at] != U':') return at;
  size_t brace = skip_spaces(text, at + 1);
  return brace < text.size() && text[brace] == U'{' ? brace + 1 : at;
}

// 4: "((?!\')\S)((?!\')[\S ])+: *{" — an unquoted key of two or more characters; the greedy run backs
// off to the last colon of the run that is followed by spaces and "{".
Text unquoted_keys(const Text &text) {
  std::vector<size_t> last =
      last_in_run(text, key_char, [&](size_t i) { return colon_brace_end(text, i) > i; });
  return substitute(text, U"Any(): {", [&](size_t at) {
    if (!not_space(text[at]) || text[at] == U'\'') return Attempt{at, at + 1};
    size_t colon = last[at];
    if (colon == Text::npos || colon < at + 2) return Attempt{at, at + 1};
    return Attempt{colon_brace_end(text, colon), at + 1};
  });
}

// 5: "\= *\n *{"
Text join_assignments(const Text &text) {
  return substitute(text, U"= {", [&](size_t at) {
    if (text[at] != U'=') return Attempt{at, at + 1};
    size_t newline = skip_spaces(text, at + 1);
    if (newline >= text.size() || text[newline] != U'\n') return Attempt{at, at + 1};
    size_t brace = skip_spaces(text, newline + 1);
    if (brace >= text.size() || text[brace] != U'{') return Attempt{at, at + 1};
    return Attempt{brace + 1, at + 1};
  });
}

// 6: "(\} *(?!\,))" — before a comma the spaces give back one, so the lookahead sees a space.
Text close_braces(const Text &text) {
  return substitute(text, U"},", [&](size_t at) {
    if (text[at] != U'}') return Attempt{at, at + 1};
    size_t after = skip_spaces(text, at + 1);
    if (after >= text.size() || text[after] != U',') return Attempt{after, at + 1};
    if (after > at + 1) return Attempt{after - 1, at + 1};
    return Attempt{at, at + 1};
  });
}

// 8: " *self\."   9: " *="
Text spaced_word(const Text &text, const char32_t *word, const char32_t *replacement) {
  size_t length = std::char_traits<char32_t>::length(word);
  return substitute(text, replacement, [&](size_t at) {
    return spaces_then(text, at, [&](size_t start) { return word_at(text, start, word) ? start + length : start; });
  });
}

// 10: "(\: *(?!\{)\S+\,{0,1})" — the run of non-space characters already holds any comma after it.
Text leaf_values(const Text &text) {
  return substitute(text, U": Any(),", [&](size_t at) {
    if (text[at] != U':') return Attempt{at, at + 1};
    size_t value = skip_spaces(text, at + 1);
    if (value >= text.size() || !not_space(text[value]) || text[value] == U'{') return Attempt{at, at + 1};
    size_t end = value;
    while (end < text.size() && not_space(text[end])) ++end;
    return Attempt{end, at + 1};
  });
}

}  // namespace

Text rewrite_step(int step, const Text &text) {
  switch (step) {
    case 1: return replace_char(text, U'\t', U"    ");
    case 2: return remove_comments(text);
    case 3: return bracketed_keys(text);
    case 4: return unquoted_keys(text);
    case 5: return join_assignments(text);
    case 6: return close_braces(text);
    case 7: return replace_char(text, U'\n', U"\n            ");
    case 8: return spaced_word(text, U"self.", U"            '");
    case 9: return spaced_word(text, U"=", U"':");
    case 10: return leaf_values(text);
    default: return text;
  }
}

Text rewrite_block(Text text) {
  for (int step = 1; step <= kSteps; ++step) text = rewrite_step(step, text);
  return text;
}

}  // namespace statedoc

// The ten rewriting steps that turn an ops model page's code block into schema text. Each step replaces
// every non-overlapping leftmost match of its pattern (as the interpreter's `re.sub` does) on the whole
// block; the patterns, in the syntax of the `re` module, are noted above each matcher.
#pragma once

#include <Python.h>

#include <string>

namespace statedoc {

using Text = std::u32string;

// The ten steps in order; `step` is 1-based.
constexpr int kSteps = 10;
Text rewrite_step(int step, const Text &text);
Text rewrite_block(Text text);

}  // namespace statedoc

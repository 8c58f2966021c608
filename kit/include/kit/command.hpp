// Kept only while a module still binds the framework's parallel call through this name: the call now
// lives in skelda/framework.hpp, and the commands' helpers in src/skelda/cli/common/command.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include "skelda/framework.hpp"

namespace kit {
namespace command {

// skelda::framework::parallel_call() under its former name.
inline pybind11::object framework_pcall() { return skelda::framework::parallel_call(); }

}  // namespace command
}  // namespace kit

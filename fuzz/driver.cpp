// A libFuzzer driver for one target: it starts the embedded interpreter once, imports the target's
// module fuzzcheck.<target> and hands every input's bytes to its check(). The check decodes the
// bytes into Python values, drives the native module and raises when an invariant fails; any
// exception it lets through is a finding, so the driver prints it and aborts.
#include <Python.h>

#include <cstdint>
#include <cstdlib>

namespace {

PyObject *check = nullptr;

[[noreturn]] void fail() {
  PyErr_Print();
  std::abort();
}

// sys.path comes from SKELDA_FUZZ_PATH (the sanitized build's lib, the stand-ins, fuzz/ and Debian's
// dist-packages), set by ./dev fuzz, so that no other Python installation is ever searched.
void start_interpreter() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  const char *path = std::getenv("SKELDA_FUZZ_PATH");
  if (path == nullptr || PyConfig_SetBytesString(&config, &config.pythonpath_env, path).func != nullptr ||
      Py_InitializeFromConfig(&config).func != nullptr) {
    std::abort();
  }
  PyConfig_Clear(&config);
}

void load_check() {
  PyObject *module = PyImport_ImportModule("fuzzcheck." SKELDA_FUZZ_TARGET);
  if (module == nullptr) fail();
  check = PyObject_GetAttrString(module, "check");
  Py_DECREF(module);
  if (check == nullptr) fail();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  start_interpreter();
  load_check();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PyObject *input = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), static_cast<Py_ssize_t>(size));
  if (input == nullptr) fail();
  PyObject *result = PyObject_CallOneArg(check, input);
  Py_DECREF(input);
  if (result == nullptr) fail();
  Py_DECREF(result);
  return 0;
}

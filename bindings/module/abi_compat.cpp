// The binding library reads the thread state through a private CPython 3.12
// function that later interpreters removed. A module loaded by another
// interpreter must get as far as its entry, whose version check reports the
// mismatch; without this weak stand-in the loader would fail first with an
// undefined symbol. The interpreter's own definition takes precedence over
// this one wherever it exists, so 3.12 never calls it.
#include <Python.h>

#include <dlfcn.h>

extern "C" __attribute__((weak, visibility("default"))) PyThreadState* _PyThreadState_UncheckedGet(void) {
  using getter = PyThreadState* (*)(void);
  static const auto public_getter = reinterpret_cast<getter>(dlsym(RTLD_DEFAULT, "PyThreadState_GetUnchecked"));
  return public_getter ? public_getter() : nullptr;
}

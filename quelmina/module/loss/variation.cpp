// quelmina.module.loss.variation: not yet implemented beyond its load-time imports.

#include <Python.h>

#include "qlm/module.hpp"

namespace {

int exec_module(PyObject* module) {
  if (!qlm::import_as(module, "torch", "th") || !qlm::import_as(module, "quelmina", "quelmina") ||
      !qlm::import_from(module, "quelmina.utils.const", "EPS") ||
      !qlm::import_from(module, "quelmina.base.arrayops", "sl")) {
    return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "quelmina.module.loss.variation",
                       nullptr,
                       0,
                       nullptr,
                       kSlots,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_variation() { return PyModuleDef_Init(&kModule); }

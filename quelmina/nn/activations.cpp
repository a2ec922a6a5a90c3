// quelmina.nn.activations: not yet implemented beyond its load-time imports.

#include <Python.h>

#include "qlm/module.hpp"

namespace {

int exec_module(PyObject* module) {
  if (!qlm::import_as(module, "torch", "th")) {
    return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "quelmina.nn.activations",
                       nullptr,
                       0,
                       nullptr,
                       kSlots,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_activations() { return PyModuleDef_Init(&kModule); }

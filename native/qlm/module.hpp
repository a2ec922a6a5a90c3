// Module plumbing: interned names kept in module state, load-time imports,
// and classes derived from Python base classes.
#pragma once

#include <cstddef>

#include "qlm/call.hpp"

// A module lists the names its calls use once, as X(id, "text"), and gets an
// enum of ids plus the table of texts:
//
//   #define MY_NAMES(X) X(torch, "torch") X(init, "__init__")
//   QLM_NAME_TABLE(MY_NAMES)
//
// declares `enum Name { n_torch, n_init, kNameCount }` and kNameText[].
#define QLM_NAME_ID(id, text) n_##id,
#define QLM_NAME_TEXT(id, text) text,
#define QLM_NAME_TABLE(LIST)                                \
  enum Name : std::size_t { LIST(QLM_NAME_ID) kNameCount }; \
  static const char* const kNameText[kNameCount] = {LIST(QLM_NAME_TEXT)};

namespace qlm {

// Fills names[0:n] with interned strings; false with the error set on failure.
inline bool intern_all(PyObject** names, const char* const* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    names[i] = PyUnicode_InternFromString(text[i]);
    if (names[i] == nullptr) return false;
  }
  return true;
}

inline void clear_all(PyObject** objects, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) Py_CLEAR(objects[i]);
}

// import dotted.name [as alias]: binds the module itself (not its top-level
// package) under `alias` in `module`.
inline bool import_as(PyObject* module, const char* dotted, const char* alias) {
  Ref imported = Ref::steal(PyImport_ImportModule(dotted));
  return imported && PyModule_AddObjectRef(module, alias, imported.get()) == 0;
}

// from dotted import name: binds dotted.name as `name` in `module`, with the
// interpreter's ImportError when the source module lacks it.
inline bool import_from(PyObject* module, const char* dotted, const char* name) {
  Ref source = Ref::steal(PyImport_ImportModule(dotted));
  if (!source) return false;
  Ref value = Ref::steal(PyObject_GetAttrString(source.get(), name));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, dotted);
    return false;
  }
  return PyModule_AddObjectRef(module, name, value.get()) == 0;
}

// The definition of a module with per-module state `State`, whose owned
// references `Clear` releases: multi-phase initialisation through `slots`,
// and the state cleared when the garbage collector breaks a cycle through
// the module or the module is freed.
template <class State, void (*Clear)(State*)>
int clear_module(PyObject* module) {
  if (auto* st = static_cast<State*>(PyModule_GetState(module))) Clear(st);
  return 0;
}

template <class State, void (*Clear)(State*)>
void free_module(void* module) {
  clear_module<State, Clear>(static_cast<PyObject*>(module));
}

template <class State, void (*Clear)(State*)>
PyModuleDef module_def(const char* name, const char* doc, PyModuleDef_Slot* slots) {
  return {PyModuleDef_HEAD_INIT,
          name,
          doc,
          sizeof(State),
          nullptr,
          slots,
          nullptr,
          clear_module<State, Clear>,
          free_module<State, Clear>};
}

// Casts the METH_FASTCALL and METH_METHOD signatures to the PyCFunction that
// PyMethodDef stores.
template <class F>
PyCFunction cfunc(F* f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A heap class `qualified` ("package.module.Name") with one base class and
// the given methods, owned by `module` so its methods reach the module's
// state through PyType_GetModule. It has the docstring `doc` when one is
// given (none otherwise) and, like a class statement, takes __module__ and
// __qualname__ from the qualified name.
inline Ref make_class(PyObject* module, const char* qualified, PyObject* base, PyMethodDef* methods,
                      const char* doc = nullptr) {
  PyType_Slot slots[] = {{Py_tp_methods, methods},
                         {doc != nullptr ? Py_tp_doc : 0, const_cast<char*>(doc)},
                         {0, nullptr}};
  PyType_Spec type_spec = {qualified, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  Ref bases = Ref::steal(PyTuple_Pack(1, base));
  if (!bases) return {};
  return Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, bases.get()));
}

}  // namespace qlm

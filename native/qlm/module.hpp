// Module plumbing: interned names and defaults kept in module state,
// load-time imports, method tables and classes derived from Python base
// classes.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "qlm/args.hpp"
#include "qlm/call.hpp"

// A module or helper header lists the names its calls use once, as
// X(id, "text"), and gets an enum of ids plus a table type that holds the
// interned strings:
//
//   #define MY_NAMES(X) X(torch, "torch") X(init, "__init__")
//   QLM_NAME_TABLE(MY_NAMES)
//
// declares `enum Name { n_torch, n_init, kNameCount }` and `struct Names`,
// read as names[n_torch]. A module's State holds one qlm::NameSet of its own
// table and those of the helper headers it uses.
#define QLM_NAME_ID(id, text) n_##id,
#define QLM_NAME_TEXT(id, text) text,
#define QLM_NAME_TABLE(LIST)                                                \
  enum Name : std::size_t { LIST(QLM_NAME_ID) kNameCount };                 \
  struct Names {                                                            \
    static constexpr const char* kText[kNameCount] = {LIST(QLM_NAME_TEXT)}; \
    PyObject* at[kNameCount];                                               \
    PyObject* operator[](Name id) const { return at[id]; }                  \
  };

namespace qlm {

// Fills names[0:n] with interned strings; false with the error set on failure.
inline bool intern_all(PyObject** names, const char* const* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    QLM_TRY(names[i] = PyUnicode_InternFromString(text[i]));
  }
  return true;
}

inline void clear_all(PyObject** objects, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) Py_CLEAR(objects[i]);
}

// The name tables of one module, interned together at load and released
// together: names[id] reads any of them, and the set converts to each table,
// which is what the functions of a helper header take.
template <class... Tables>
struct NameSet : Tables... {
  using Tables::operator[]...;
};

template <class... Tables>
bool intern_names(NameSet<Tables...>* set) {
  return (intern_all(static_cast<Tables*>(set)->at, Tables::kText, std::size(Tables::kText)) &&
          ...);
}

template <class... Tables>
void clear_names(NameSet<Tables...>* set) {
  (clear_all(static_cast<Tables*>(set)->at, std::size(Tables::kText)), ...);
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
  QLM_TRY(source);
  Ref value = Ref::steal(PyObject_GetAttrString(source.get(), name));
  if (!value) {
    QLM_TRY(PyErr_ExceptionMatches(PyExc_AttributeError));
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, dotted);
    return false;
  }
  return PyModule_AddObjectRef(module, name, value.get()) == 0;
}

// Module state. Each module's State derives from StateBase, which keeps a
// borrowed pointer to the module it belongs to (the state lives and dies
// with that module, so the pointer never dangles). The interpreter allocates
// the state zeroed and frees it as raw memory: no constructor or destructor
// of it runs, so a State is plain data (module_def asserts it is trivial),
// zero is every member's initial value, and its clear function releases
// every reference it holds. No member initialiser belongs in it. From a function the state
// is state<State>(module); from a method, through its defining class,
// class_state<State>(cls), and st->module then reaches the module's globals.
struct StateBase {
  PyObject* module;
};

// Whether State can live in module state: trivial to create and to destroy.
template <class State>
inline constexpr bool kPlainState =
    std::is_trivial_v<State> && std::is_trivially_destructible_v<State>;

template <class State>
State* state(PyObject* module) {
  return static_cast<State*>(PyModule_GetState(module));
}

// The state of the module that defined `cls`; null with the error set when
// cls has none.
template <class State>
State* class_state(PyTypeObject* cls) {
  return static_cast<State*>(PyType_GetModuleState(cls));
}

// The start of every exec_module: ties the state `st` to `module`, interns
// its `names` (a NameSet) and makes its `defaults` (a qlm::Defaults); false
// with the error set. release_state undoes the last two, in clear.
template <class State>
bool init_state(State* st, PyObject* module) {
  static_assert(kPlainState<State>, "module state is zeroed memory: plain data only");
  st->module = module;
  return intern_names(&st->names) && make_defaults(&st->defaults);
}

template <class State>
void release_state(State* st) {
  clear_names(&st->names);
  clear_defaults(&st->defaults);
}

// The definition of a module with per-module state `State`: multi-phase
// initialisation through `slots`; the garbage collector visits what
// `Traverse` reports, and the state is released by `Clear` when the
// collector breaks a cycle through the module or the module is freed.

template <class State, int (*Traverse)(State*, visitproc, void*)>
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  auto* st = static_cast<State*>(PyModule_GetState(module));
  return st != nullptr ? Traverse(st, visit, arg) : 0;
}

template <class State, void (*Clear)(State*)>
int clear_module(PyObject* module) {
  if (auto* st = static_cast<State*>(PyModule_GetState(module))) Clear(st);
  return 0;
}

template <class State, void (*Clear)(State*)>
void free_module(void* module) {
  clear_module<State, Clear>(static_cast<PyObject*>(module));
}

template <class State, void (*Clear)(State*), int (*Traverse)(State*, visitproc, void*)>
PyModuleDef module_def(const char* name, const char* doc, PyModuleDef_Slot* slots) {
  static_assert(kPlainState<State>, "module state is zeroed memory: plain data only");
  return {PyModuleDef_HEAD_INIT,
          name,
          doc,
          sizeof(State),
          nullptr,
          slots,
          traverse_module<State, Traverse>,
          clear_module<State, Clear>,
          free_module<State, Clear>};
}

// Casts the METH_FASTCALL and METH_METHOD signatures to the PyCFunction that
// PyMethodDef stores.
template <class F>
PyCFunction cfunc(F* f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

using FunctionImpl = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
using MethodImpl = PyObject* (*)(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames);

// The PyMethodDef of callable S, implemented by `f`, with the docstring
// `doc` (qlm::doc<S>) and, for methods, further `flags` (METH_COEXIST).
template <const Signature& S, std::size_t N>
PyMethodDef def(const Doc<S, N>& doc, FunctionImpl f) {
  static_assert(S.self == 0, "a method is implemented by a MethodImpl");
  return {detail::short_name(S.name), cfunc(f), METH_FASTCALL | METH_KEYWORDS, doc.text};
}

template <const Signature& S, std::size_t N>
PyMethodDef def(const Doc<S, N>& doc, MethodImpl f, int flags = 0) {
  static_assert(S.self == 1, "a function is implemented by a FunctionImpl");
  return {detail::short_name(S.name), cfunc(f), METH_METHOD | METH_FASTCALL | METH_KEYWORDS | flags,
          doc.text};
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

// The tail every module ends with, after its anonymous namespace: the module
// definition and PyInit_<short_name>. `exec` runs the module's load-time
// statements; `clear` and `traverse` handle its State.
#define QLM_MODULE(short_name, dotted, doc, State, exec, clear, traverse)              \
  namespace {                                                                          \
  PyModuleDef_Slot qlm_module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec)}, \
                                         {0, nullptr}};                                \
  PyModuleDef qlm_module_def =                                                         \
      ::qlm::module_def<State, clear, traverse>(dotted, doc, qlm_module_slots);        \
  }                                                                                    \
  PyMODINIT_FUNC PyInit_##short_name() { return PyModuleDef_Init(&qlm_module_def); }

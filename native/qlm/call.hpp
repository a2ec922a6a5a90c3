// Calling into Python: functions, methods, attributes, operators and the
// module-level names that every call looks up afresh.
//
// Each helper returns an empty Ref when it fails, with the Python error set.
// C++ leaves the order in which function arguments are evaluated open, so
// calls with side effects are written as separate statements, never nested
// as arguments of one another.
#pragma once

#include <initializer_list>
#include <utility>

#include "qlm/ref.hpp"

namespace qlm {

namespace detail {

// Whether every one of the objects is set; a SystemError naming `what`
// when one is null. The interpreter's argument lists end at the first null,
// so an empty Ref passed on would silently cut the call short.
inline bool all_set(const char* what, std::initializer_list<PyObject*> objects) {
  for (PyObject* o : objects) {
    if (o == nullptr) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s: an argument is empty", what);
      return false;
    }
  }
  return true;
}

}  // namespace detail

// f(a, b, ...), positional arguments only, counted: an empty argument is an
// error, never the end of the list.
template <class Fn, class... A>
Ref call(const Fn& f, const A&... args) {
  if (!detail::all_set("qlm::call", {ptr(f), ptr(args)...})) return {};
  return Ref::steal(PyObject_CallFunctionObjArgs(ptr(f), ptr(args)..., nullptr));
}

// obj.name(a, b, ...), without creating a bound method; counted as call().
template <class Obj, class... A>
Ref call_method(const Obj& obj, PyObject* name, const A&... args) {
  if (!detail::all_set("qlm::call_method", {ptr(obj), name, ptr(args)...})) return {};
  return Ref::steal(PyObject_CallMethodObjArgs(ptr(obj), name, ptr(args)..., nullptr));
}

using Keyword = std::pair<PyObject*, PyObject*>;  // (interned name, value)

// f(*positional, **keywords).
// Every object must be set, as for call().
inline Ref call_kw(PyObject* f, std::initializer_list<PyObject*> positional,
                   std::initializer_list<Keyword> keywords) {
  if (!detail::all_set("qlm::call_kw", {f}) || !detail::all_set("qlm::call_kw", positional)) {
    return {};
  }
  for (const Keyword& kw : keywords) {
    if (!detail::all_set("qlm::call_kw", {kw.first, kw.second})) return {};
  }
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(positional.size())));
  if (!args) return {};
  Py_ssize_t i = 0;
  for (PyObject* p : positional) {
    Py_INCREF(p);
    PyTuple_SetItem(args.get(), i++, p);  // steals; cannot fail on a fresh tuple
  }
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return {};
  for (const Keyword& kw : keywords) {
    if (PyDict_SetItem(kwargs.get(), kw.first, kw.second) < 0) return {};
  }
  return Ref::steal(PyObject_Call(f, args.get(), kwargs.get()));
}

inline Ref attr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// obj.name = value; false on error.
inline bool set_attr(PyObject* obj, PyObject* name, PyObject* value) {
  return PyObject_SetAttr(obj, name, value) == 0;
}

inline Ref item(PyObject* obj, PyObject* key) { return Ref::steal(PyObject_GetItem(obj, key)); }

// The builtins that a function defined in the module whose dict is `globals`
// sees, as the interpreter gives them to its function objects: the dict's
// `__builtins__` (its dict, when that is a module) where the dict holds one,
// else those of the running frame, or of the interpreter when no frame runs.
// `key` is the interned text "__builtins__". Borrowed; null with the error
// set.
inline PyObject* builtins_of(PyObject* globals, PyObject* key) {
  PyObject* own = PyDict_GetItemWithError(globals, key);
  if (own != nullptr) return PyModule_Check(own) ? PyModule_GetDict(own) : own;
  if (PyErr_Occurred()) return nullptr;
  PyObject* running = PyEval_GetBuiltins();
  if (running == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "qlm::builtins_of: no builtins");
  }
  return running;
}

// The builtin `name` as a function of the module whose dict is `globals`
// finds it once its globals lack the name: borrowed from a dict of builtins,
// else a new reference in *held (builtins that are another mapping). Null
// with no error when the builtins lack it, null with the error set when the
// look-up fails.
inline PyObject* builtin(PyObject* globals, PyObject* key, PyObject* name, Ref* held) {
  PyObject* builtins = builtins_of(globals, key);
  if (builtins == nullptr) return nullptr;
  if (PyDict_Check(builtins)) return PyDict_GetItemWithError(builtins, name);
  *held = Ref::steal(PyObject_GetItem(builtins, name));
  if (!*held && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
  return held->get();
}

// The name `name` as a function body of `module` reads it: the module's
// globals first, then its builtins (builtin() above), so a module-level name
// shadows a builtin of that name; missing from both, the interpreter's
// NameError.
inline Ref global(PyObject* module, PyObject* name) {
  PyObject* globals = PyModule_GetDict(module);
  PyObject* found = PyDict_GetItemWithError(globals, name);
  if (found != nullptr) return Ref::borrow(found);
  if (PyErr_Occurred()) return {};
  Ref key = Ref::steal(PyUnicode_InternFromString("__builtins__"));
  if (!key) return {};
  Ref held;
  found = builtin(globals, key.get(), name, &held);
  if (found == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
  }
  return Ref::borrow(found);
}

inline Ref integer(long value) { return Ref::steal(PyLong_FromLong(value)); }
inline Ref real(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

// The binary and unary operators of the language, with its dispatch rules
// (including reflected operands), so `2.0 * t` and `t * 2.0` stay distinct.
inline Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
inline Ref sub(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }
inline Ref mul(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Multiply(a, b)); }
inline Ref truediv(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_TrueDivide(a, b)); }
inline Ref floordiv(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_FloorDivide(a, b)); }
inline Ref power(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Power(a, b, Py_None)); }
inline Ref neg(PyObject* a) { return Ref::steal(PyNumber_Negative(a)); }
inline Ref compare(PyObject* a, PyObject* b, int op) {
  return Ref::steal(PyObject_RichCompare(a, b, op));
}

}  // namespace qlm

// Numbers from Python: the readers of an int (or of a 0-d tensor holding a
// count) into a C integer, and the tests of what counts as a plain number.
//
// Each reader takes the object as a PyObject* or a Ref; a null one stands
// for a call that failed, and the reader fails too, leaving its error set.
// Every reader returns false with the Python error set when it fails.
#pragma once

#include <Python.h>

#include <cmath>

#include "qlm/ref.hpp"

namespace qlm {

// An int (exactly, or through __index__) into *out: PyLong_AsLongLong.
template <class O>
bool as_long_long(const O& n, long long* out) {
  PyObject* p = ptr(n);
  QLM_TRY(p);
  *out = PyLong_AsLongLong(p);
  return !(*out == -1 && PyErr_Occurred());
}

// An int into *out as a size: PyLong_AsSsize_t.
template <class O>
bool as_ssize(const O& n, Py_ssize_t* out) {
  PyObject* p = ptr(n);
  QLM_TRY(p);
  *out = PyLong_AsSsize_t(p);
  return !(*out == -1 && PyErr_Occurred());
}

// int(t) of a number or a 0-d tensor into *out (a float truncates).
template <class O>
bool int_of(const O& t, long long* out) {
  PyObject* p = ptr(t);
  QLM_TRY(p);
  return as_long_long(Ref::steal(PyNumber_Long(p)), out);
}

// operator.index(t) of an int or a 0-d integer tensor into *out.
template <class O>
bool index_of(const O& t, long long* out) {
  PyObject* p = ptr(t);
  QLM_TRY(p);
  return as_long_long(Ref::steal(PyNumber_Index(p)), out);
}

// float(t), of a 0-d floating tensor holding an integer value, rounded to
// the nearest integer into *out.
template <class O>
bool rounded_of(const O& t, long long* out) {
  PyObject* p = ptr(t);
  QLM_TRY(p);
  Ref f = Ref::steal(PyNumber_Float(p));
  QLM_TRY(f);
  const double v = PyFloat_AsDouble(f.get());
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = std::llround(v);
  return true;
}

// shape[i] of a shape tuple into *out.
inline bool size_at(PyObject* shape, Py_ssize_t i, Py_ssize_t* out) {
  return as_ssize(PyTuple_GetItem(shape, i), out);
}

// Whether `obj` is exactly an int (not bool, not another subclass) whose
// value a long long holds; *value receives it. Never an error.
inline bool exact_int(PyObject* obj, long long* value) {
  if (!PyLong_CheckExact(obj)) return false;
  int overflow = 0;
  *value = PyLong_AsLongLongAndOverflow(obj, &overflow);
  return overflow == 0;
}

// Whether `obj` is exactly an int from `least` up to `most`. Never an error.
inline bool exact_int_in(PyObject* obj, long long least, long long most) {
  long long value = 0;
  return exact_int(obj, &value) && value >= least && value <= most;
}

// Whether `obj` is a plain number: exactly a float or an int, or a bool.
inline bool is_plain_number(PyObject* obj) {
  return PyFloat_CheckExact(obj) || PyLong_CheckExact(obj) || PyBool_Check(obj);
}

// Whether `obj` is exactly a float or an int (not bool) with a finite value
// that converts to double without loss; *value receives it. Never an error.
inline bool plain_double(PyObject* obj, double* value) {
  if (PyFloat_CheckExact(obj)) {
    *value = PyFloat_AsDouble(obj);
    return std::isfinite(*value);
  }
  constexpr long long kExact = 1LL << 53;
  long long v = 0;
  if (!exact_int(obj, &v) || v > kExact || v < -kExact) return false;
  *value = static_cast<double>(v);
  return true;
}

}  // namespace qlm

// Argument binding for METH_FASTCALL | METH_KEYWORDS functions, with the
// interpreter's own rules and error messages for a function defined in Python
// with the same parameter list (no *args, **kwargs or keyword-only
// parameters).
#pragma once

#include <string>

#include "qlm/ref.hpp"

namespace qlm {

struct Signature {
  const char* name;           // as the interpreter names it: "f" or "Cls.method"
  const char* const* params;  // parameter names, in order (without self)
  int count;                  // number of parameters
  int positional_only;        // leading parameters that take no keyword
  int required;               // leading parameters without a default
  int self = 0;               // 1 for methods: counted in messages like Python does
};

namespace detail {

// 'a', 'a' and 'b', or 'a', 'b', and 'c': the names of the parameters in
// out[0:required] that were not bound, as the interpreter lists them.
inline std::string missing_list(const Signature& sig, PyObject* const* out, int n) {
  std::string text;
  int listed = 0;
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] != nullptr) continue;
    if (listed > 0) text += (n == 2) ? " and " : (listed == n - 1 ? ", and " : ", ");
    text += '\'';
    text += sig.params[i];
    text += '\'';
    ++listed;
  }
  return text;
}

}  // namespace detail

// Binds args[0:nargs] and the keywords named in kwnames (values follow the
// positional ones in args) to out[0:sig.count] as borrowed references.
// Parameters with a default that were not passed are set from defaults[i -
// sig.required]. Returns false with a TypeError set when binding fails.
inline bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject* const* defaults, PyObject** out) {
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  const Py_ssize_t npos = nargs < sig.count ? nargs : sig.count;
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    int found = -1;
    for (int i = sig.positional_only; i < sig.count; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      std::string posonly;
      for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* other = PyTuple_GetItem(kwnames, j);
        for (int i = 0; i < sig.positional_only; ++i) {
          if (PyUnicode_CompareWithASCIIString(other, sig.params[i]) == 0) {
            if (!posonly.empty()) posonly += ", ";
            posonly += sig.params[i];
          }
        }
      }
      if (!posonly.empty()) {
        PyErr_Format(PyExc_TypeError,
                     "%s() got some positional-only arguments passed as keyword "
                     "arguments: '%s'",
                     sig.name, posonly.c_str());
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                     key);
      }
      return false;
    }
    if (out[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
                   sig.params[found]);
      return false;
    }
    out[found] = args[nargs + k];
  }

  if (nargs > sig.count) {
    const Py_ssize_t given = nargs + sig.self;
    const int most = sig.count + sig.self;
    const int least = sig.required + sig.self;
    if (least == most) {
      PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given",
                   sig.name, most, most == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s() takes from %d to %d positional arguments but %zd %s given", sig.name,
                   least, most, given, given == 1 ? "was" : "were");
    }
    return false;
  }

  int nmissing = 0;
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) ++nmissing;
  }
  if (nmissing > 0) {
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", sig.name,
                 nmissing, nmissing == 1 ? "" : "s",
                 detail::missing_list(sig, out, nmissing).c_str());
    return false;
  }
  for (int i = sig.required; i < sig.count; ++i) {
    if (out[i] == nullptr) out[i] = defaults[i - sig.required];
  }
  return true;
}

}  // namespace qlm

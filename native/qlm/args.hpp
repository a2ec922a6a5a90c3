// The descriptor of a callable and the binding of its arguments.
//
// One constexpr descriptor per callable gives its parameter list, its
// defaults (made once at load, qlm::Defaults) and its text signature
// (qlm::doc). Binding follows METH_FASTCALL | METH_KEYWORDS calls with the
// interpreter's own rules and error messages for a function defined in
// Python with the same parameter list (no *args, **kwargs or keyword-only
// parameters):
//
//   constexpr qlm::Param kParams[] = {"x", {"alpha", qlm::real_value("0.2")}};
//   constexpr auto kLeaky = qlm::function("leaky_relu", kParams);
//   ...
//   const auto a = qlm::bind<kLeaky>(st->defaults, args, nargs, kwnames);
//   if (!a) return nullptr;
//   const auto& [x, alpha] = a;
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <tuple>

#include "qlm/ref.hpp"

namespace qlm {

// The default of a parameter, as Python source spells it, made into an
// object once at load: none_value(), integer_value(n), real_value("0.2")
// (the literal itself, parsed as the interpreter parses it), text_value("s"),
// true_value(), false_value(). `absent` is a parameter without a default.
struct Constant {
  // Scoped: the enumerators would otherwise hide qlm::integer and qlm::real.
  enum class Kind { absent, none, integer, real, text, boolean } kind;
  long long whole;    // integer, boolean (0 or 1)
  const char* chars;  // real (its literal), text
};
constexpr Constant none_value() { return {Constant::Kind::none, 0, ""}; }
constexpr Constant integer_value(long long n) { return {Constant::Kind::integer, n, ""}; }
constexpr Constant real_value(const char* literal) { return {Constant::Kind::real, 0, literal}; }
constexpr Constant text_value(const char* s) { return {Constant::Kind::text, 0, s}; }
constexpr Constant true_value() { return {Constant::Kind::boolean, 1, ""}; }
constexpr Constant false_value() { return {Constant::Kind::boolean, 0, ""}; }

// A parameter: "name" (implicitly: one without a default), or
// {"name", default}.
struct Param {
  const char* name;
  Constant value;
  constexpr Param(const char* n) : name(n), value{Constant::Kind::absent, 0, ""} {}
  constexpr Param(const char* n, Constant v) : name(n), value(v) {}
};

// A callable: made by qlm::function or qlm::method, which count the
// parameters and check that defaults trail.
struct Signature {
  const char* name;     // as the interpreter names it: "f" or "Cls.method"
  const Param* params;  // in order, without self
  int count;            // number of parameters
  int self;             // 1 for methods: counted in messages like Python does
  int slash;            // parameters before "/" in the def line, self included; 0: none
  int positional_only;  // leading parameters that take no keyword
  int required;         // leading parameters without a default
};

namespace detail {

// Not constexpr: a descriptor that reaches one does not compile.
inline void defaults_must_trail() {}
inline void slash_beyond_parameters() {}

constexpr Signature describe(const char* name, const Param* params, int count, int self,
                             int slash) {
  int required = 0;
  while (required < count && params[required].value.kind == Constant::Kind::absent) ++required;
  for (int i = required; i < count; ++i) {
    if (params[i].value.kind == Constant::Kind::absent) defaults_must_trail();
  }
  if (slash < 0 || slash > count + self) slash_beyond_parameters();
  return {name, params, count, self, slash, slash > self ? slash - self : 0, required};
}

}  // namespace detail

// def name(params[0], ...), with "/" after the first `slash` parameters.
template <std::size_t N>
constexpr Signature function(const char* name, const Param (&params)[N], int slash = 0) {
  return detail::describe(name, params, static_cast<int>(N), 0, slash);
}

// def method(self, params[0], ...), with "/" after the first `slash`
// parameters, self included (1: after self).
template <std::size_t N>
constexpr Signature method(const char* name, const Param (&params)[N], int slash = 0) {
  return detail::describe(name, params, static_cast<int>(N), 1, slash);
}
constexpr Signature method(const char* name, int slash = 0) {
  return detail::describe(name, nullptr, 0, 1, slash);
}

// ---------------------------------------------------------------------------
// Defaults

// The default objects of callable S, made once at load.
template <const Signature& S>
struct DefaultsOf {
  static_assert(S.count > S.required, "list only callables that have defaults");
  PyObject* at[S.count - S.required];
};

// The defaults of the callables S... of one module: one member of its State,
// made by make_defaults at load and released by clear_defaults.
template <const Signature&... S>
struct Defaults : DefaultsOf<S>... {};

// A new reference to the object of `c`; null with the error set.
inline PyObject* make_constant(const Constant& c) {
  switch (c.kind) {
    case Constant::Kind::none:
      return Py_NewRef(Py_None);
    case Constant::Kind::integer:
      return PyLong_FromLongLong(c.whole);
    case Constant::Kind::real: {
      Ref literal = Ref::steal(PyUnicode_FromString(c.chars));
      return literal ? PyFloat_FromString(literal.get()) : nullptr;
    }
    case Constant::Kind::text:
      return PyUnicode_InternFromString(c.chars);
    case Constant::Kind::boolean:
      return PyBool_FromLong(c.whole != 0);
    case Constant::Kind::absent:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "a parameter without a default has no default object");
  return nullptr;
}

template <const Signature&... S>
bool make_defaults(Defaults<S...>* defaults) {
  auto make = [](const Signature& sig, PyObject** out) -> bool {
    for (int i = sig.required; i < sig.count; ++i) {
      QLM_TRY(out[i - sig.required] = make_constant(sig.params[i].value));
    }
    return true;
  };
  return (make(S, static_cast<DefaultsOf<S>*>(defaults)->at) && ...);
}

template <const Signature&... S>
void clear_defaults(Defaults<S...>* defaults) {
  auto clear = [](const Signature& sig, PyObject** out) {
    for (int i = 0; i < sig.count - sig.required; ++i) Py_CLEAR(out[i]);
  };
  (clear(S, static_cast<DefaultsOf<S>*>(defaults)->at), ...);
}

// ---------------------------------------------------------------------------
// The text signature: "name($module, a, b=1, /)\n--\n\n" and the docstring's
// body, rendered at compile time.

namespace detail {

// Not constexpr: a text default that Python would spell with escapes does
// not compile.
inline void text_default_needs_escapes() {}

// Writes into out[0:size], or only counts when out is null.
struct Writer {
  char* out;
  std::size_t size;

  constexpr void put(char c) {
    if (out != nullptr) out[size] = c;
    ++size;
  }
  constexpr void put(const char* s) {
    while (*s != '\0') put(*s++);
  }
  constexpr void put(long long n) {
    if (n < 0) {
      put('-');
      n = -n;  // the smallest long long does not compile
    }
    if (n >= 10) put(n / 10);
    put(static_cast<char>('0' + n % 10));
  }
};

// repr() of the default `c`.
constexpr void put_default(Writer& w, const Constant& c) {
  switch (c.kind) {
    case Constant::Kind::none:
      w.put("None");
      break;
    case Constant::Kind::integer:
      w.put(c.whole);
      break;
    case Constant::Kind::real:
      w.put(c.chars);
      break;
    case Constant::Kind::text:
      for (const char* p = c.chars; *p != '\0'; ++p) {
        if (*p == '\'' || *p == '\\' || *p < ' ') text_default_needs_escapes();
      }
      w.put('\'');
      w.put(c.chars);
      w.put('\'');
      break;
    case Constant::Kind::boolean:
      w.put(c.whole != 0 ? "True" : "False");
      break;
    case Constant::Kind::absent:
      break;
  }
}

// The name after the last dot: "forward" of "Strialux.forward".
constexpr const char* short_name(const char* name) {
  const char* last = name;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '.') last = p + 1;
  }
  return last;
}

constexpr void put_signature(Writer& w, const Signature& s) {
  w.put(short_name(s.name));
  w.put(s.self != 0 ? "($self" : "($module");
  if (s.slash == s.self && s.self != 0) w.put(", /");
  for (int i = 0; i < s.count; ++i) {
    w.put(", ");
    w.put(s.params[i].name);
    if (s.params[i].value.kind != Constant::Kind::absent) {
      w.put('=');
      put_default(w, s.params[i].value);
    }
    if (s.slash == s.self + i + 1) w.put(", /");
  }
  w.put(")\n--\n\n");
}

constexpr std::size_t signature_length(const Signature& s) {
  Writer w{nullptr, 0};
  put_signature(w, s);
  return w.size;
}

}  // namespace detail

// The docstring of callable S: its text signature and then `body`.
template <const Signature& S, std::size_t N>
struct Doc {
  char text[N];
};

template <const Signature& S, std::size_t B>
constexpr Doc<S, detail::signature_length(S) + B> doc(const char (&body)[B]) {
  Doc<S, detail::signature_length(S) + B> d{};
  detail::Writer w{d.text, 0};
  detail::put_signature(w, S);
  for (std::size_t i = 0; i < B; ++i) d.text[w.size + i] = body[i];
  return d;
}

// ---------------------------------------------------------------------------
// Binding

// The arguments of a call bound to the N parameters of its callable, as
// borrowed references: a[i], or by name, `const auto& [x, alpha] = a;`.
// False when binding failed, with the TypeError set.
template <int N>
struct Bound {
  std::array<PyObject*, N> at;
  bool ok;

  explicit operator bool() const { return ok; }
  PyObject* operator[](std::size_t i) const { return at[i]; }
  PyObject* const* data() const { return at.data(); }
  template <std::size_t I>
  PyObject* get() const {
    return std::get<I>(at);
  }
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
    text += sig.params[i].name;
    text += '\'';
    ++listed;
  }
  return text;
}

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
      if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      std::string posonly;
      for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* other = PyTuple_GetItem(kwnames, j);
        for (int i = 0; i < sig.positional_only; ++i) {
          if (PyUnicode_CompareWithASCIIString(other, sig.params[i].name) == 0) {
            if (!posonly.empty()) posonly += ", ";
            posonly += sig.params[i].name;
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
                   sig.params[found].name);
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
                 nmissing, nmissing == 1 ? "" : "s", missing_list(sig, out, nmissing).c_str());
    return false;
  }
  for (int i = sig.required; i < sig.count; ++i) {
    if (out[i] == nullptr) out[i] = defaults[i - sig.required];
  }
  return true;
}

}  // namespace detail

// The arguments of a call of S, which has no defaults.
template <const Signature& S>
Bound<S.count> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static_assert(S.required == S.count, "a callable with defaults binds them from its Defaults");
  Bound<S.count> a;
  a.ok = detail::bind(S, args, nargs, kwnames, nullptr, a.at.data());
  return a;
}

// The arguments of a call of S, the defaults taken from the module's
// Defaults (which convert to those of S).
template <const Signature& S>
Bound<S.count> bind(const DefaultsOf<S>& defaults, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  Bound<S.count> a;
  a.ok = detail::bind(S, args, nargs, kwnames, defaults.at, a.at.data());
  return a;
}

}  // namespace qlm

namespace std {
template <int N>
struct tuple_size<qlm::Bound<N>> : integral_constant<size_t, N> {};
template <size_t I, int N>
struct tuple_element<I, qlm::Bound<N>> {
  using type = PyObject*;
};
}  // namespace std

// Pins: the objects a fast path relies on, recorded at load.
//
// A fast path stands for calls of module-level names and of their
// attributes (`th.where`, `torch.cos`, `F.conv2d`, `th.nn.functional.silu`).
// Anyone who rebinds one of those names, or patches one of those attributes,
// observes the calls, and must get the operations of the Python through the
// names as they are now. A module therefore pins, at load, every name and
// attribute its fast paths use: each pin is one (owner, name, value) step,
// `value` being what `owner.name` held then. A path such as
// "nn.functional.silu" from torch pins torch.nn, torch.nn.functional and
// torch.nn.functional.silu, so replacing any link of the chain is seen.
//
// A fast path also stands for calls of builtins (`range`, `float`), which a
// function body finds in the module's globals first and in its builtins
// after (qlm::global). A builtin pin (pin_builtin) holds while that look-up
// gives the object it gave at load: a module-level name that shadows the
// builtin with another object, or a patched `builtins.range`, is seen as a
// rebound name is. Its check is up to three dict look-ups: the name in the
// module's dict (absent), `__builtins__` there (absent), the name in the
// builtins.
//
// Pinning returns a mask of the pins along the path; a callable ORs the
// masks of everything its fast path uses, and its gate asks `holds(mask)`
// once at the top of the call. The check compares pointers: for a module
// owner it is a look-up in the module's dict, with no new reference.
//
// The table lives in zero-initialised module state, so it is plain data:
// arrays and a count, no constructor and no destructor; `clear` releases it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qlm/call.hpp"
#include "qlm/ref.hpp"

namespace qlm {

using PinMask = std::uint64_t;

struct Pins {
  static constexpr std::size_t kCapacity = 64;  // the bits of a PinMask
  PyObject* owner[kCapacity];                   // strong references
  PyObject* name[kCapacity];                    // interned names
  PyObject* value[kCapacity];                   // owner.name at load
  PyObject* dict[kCapacity];                    // a module owner's dict (borrowed), else null
  std::size_t count;
  PinMask builtin;         // the builtin pins: owner the module, value from its builtins
  PyObject* builtins_key;  // "__builtins__", interned, once a builtin is pinned
};

namespace detail {

// owner.name now: borrowed where the owner is a module whose dict `dict`
// (null for other owners) holds the name (the dict keeps the value), else a
// new reference in *held; null with the error set, or null with no error when
// the owner lacks the name. (A module's dict is fixed for its life.) With
// `builtins_key` set, the name as a function body of the module finds it: a
// name the dict lacks comes from the module's builtins, not from getattr.
inline PyObject* current(PyObject* owner, PyObject* dict, PyObject* name, Ref* held,
                         PyObject* builtins_key = nullptr) {
  if (dict != nullptr) {
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (found != nullptr || PyErr_Occurred()) return found;
    if (builtins_key != nullptr) return builtin(dict, builtins_key, name, held);
  }
  *held = Ref::steal(PyObject_GetAttr(owner, name));
  if (!*held && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return held->get();
}

// The index of the lowest bit set in a non-zero mask (a de Bruijn sequence:
// no loop over the bits below it, and nothing compiler-specific).
inline std::size_t lowest_bit(PinMask mask) noexcept {
  static constexpr unsigned char kIndex[64] = {
      0,  1,  48, 2,  57, 49, 28, 3,  61, 58, 50, 42, 38, 29, 17, 4,  62, 55, 59, 36, 53, 51,
      43, 22, 45, 39, 33, 30, 24, 18, 12, 5,  63, 47, 56, 27, 60, 41, 37, 16, 54, 35, 52, 21,
      44, 32, 23, 11, 46, 26, 40, 15, 34, 20, 31, 10, 25, 14, 19, 9,  13, 8,  7,  6};
  return kIndex[((mask & (~mask + 1)) * 0x03F79D71B4CB0A89ULL) >> 58];
}

inline bool is_builtin(const Pins& p, std::size_t i) noexcept { return (p.builtin >> i & 1) != 0; }

// The index of the pin (owner, text), added when it is new; -1 with the
// error set. With `from_builtins` the pin is of a builtin that a function
// body of the module `owner` reads, not of an attribute of `owner`.
inline std::ptrdiff_t pin_step(Pins* p, PyObject* owner, const char* text, std::size_t len,
                               bool from_builtins = false) {
  Ref name = Ref::steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(len)));
  if (!name) return -1;
  PyObject* interned = name.release();
  PyUnicode_InternInPlace(&interned);
  name = Ref::steal(interned);
  for (std::size_t i = 0; i < p->count; ++i) {
    if (p->owner[i] == owner && p->name[i] == name.get() && is_builtin(*p, i) == from_builtins) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  if (p->count == Pins::kCapacity) {
    PyErr_SetString(PyExc_SystemError, "qlm::Pins: more pins than a mask holds");
    return -1;
  }
  if (from_builtins && p->builtins_key == nullptr) {
    p->builtins_key = PyUnicode_InternFromString("__builtins__");
    if (p->builtins_key == nullptr) return -1;
  }
  Ref held;
  PyObject* dict = PyModule_Check(owner) ? PyModule_GetDict(owner) : nullptr;
  PyObject* value =
      current(owner, dict, name.get(), &held, from_builtins ? p->builtins_key : nullptr);
  if (value == nullptr) {
    if (!PyErr_Occurred()) {
      if (from_builtins) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
      } else {
        PyErr_Format(PyExc_AttributeError, "module has no attribute '%U'", name.get());
      }
    }
    return -1;
  }
  const std::size_t i = p->count++;
  if (from_builtins) p->builtin |= PinMask{1} << static_cast<unsigned>(i);
  p->owner[i] = Py_NewRef(owner);
  p->name[i] = name.release();
  p->value[i] = Py_NewRef(value);
  p->dict[i] = dict;
  return static_cast<std::ptrdiff_t>(i);
}

}  // namespace detail

// Pins every step of the dotted `path` from `root` ("where", or
// "nn.functional.silu"); *mask receives the bits of those pins. False with
// the error set (an AttributeError when a step is missing at load).
inline bool pin(Pins* p, PyObject* root, const char* path, PinMask* mask) {
  *mask = 0;
  PyObject* owner = root;
  const char* start = path;
  for (;;) {
    const char* dot = std::strchr(start, '.');
    const std::size_t len =
        dot != nullptr ? static_cast<std::size_t>(dot - start) : std::strlen(start);
    const std::ptrdiff_t i = detail::pin_step(p, owner, start, len);
    if (i < 0) return false;
    *mask |= PinMask{1} << static_cast<unsigned>(i);
    owner = p->value[i];
    if (dot == nullptr) return true;
    start = dot + 1;
  }
}

// Pins the builtin `name` as a function body of `module` finds it (the
// module's globals, then its builtins); *mask receives its bit. False with
// the error set (a NameError when neither holds it at load).
inline bool pin_builtin(Pins* p, PyObject* module, const char* name, PinMask* mask) {
  const std::ptrdiff_t i = detail::pin_step(p, module, name, std::strlen(name), true);
  if (i < 0) return false;
  *mask = PinMask{1} << static_cast<unsigned>(i);
  return true;
}

// Pins each path of `paths` from `root`; *mask receives the bits of them all.
template <std::size_t N>
bool pin_all(Pins* p, PyObject* root, const char* const (&paths)[N], PinMask* mask) {
  *mask = 0;
  for (const char* path : paths) {
    PinMask m = 0;
    QLM_TRY(pin(p, root, path, &m));
    *mask |= m;
  }
  return true;
}

// What the last step of `mask`'s path held at load, borrowed: the pin keeps
// it alive. Null for an empty mask. The last step is the pin whose value owns
// no other pin of the mask; it need not have the highest bit, since a step
// pinned before by another path keeps its earlier bit.
inline PyObject* pinned(const Pins& p, PinMask mask) {
  for (std::size_t i = 0; i < p.count; ++i) {
    if ((mask >> i & 1) == 0) continue;
    bool owns = false;
    for (std::size_t j = 0; j < p.count && !owns; ++j) {
      owns = (mask >> j & 1) != 0 && p.owner[j] == p.value[i];
    }
    if (!owns) return p.value[i];
  }
  return nullptr;
}

// Whether every pin of `mask` still holds the object it held at load: 1
// yes, 0 no, -1 with the error set (an owner whose getattr raised other than
// AttributeError).
inline int holds(const Pins& p, PinMask mask) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t i = detail::lowest_bit(mask);
    Ref held;
    PyObject* now = detail::current(p.owner[i], p.dict[i], p.name[i], &held,
                                    detail::is_builtin(p, i) ? p.builtins_key : nullptr);
    if (now != p.value[i]) return (now == nullptr && PyErr_Occurred()) ? -1 : 0;
  }
  return 1;
}

inline int traverse_pins(Pins* p, visitproc visit, void* arg) {
  for (std::size_t i = 0; i < p->count; ++i) {
    Py_VISIT(p->owner[i]);
    Py_VISIT(p->value[i]);
  }
  return 0;
}

inline void clear_pins(Pins* p) {
  for (std::size_t i = 0; i < p->count; ++i) {
    Py_CLEAR(p->owner[i]);
    Py_CLEAR(p->name[i]);
    Py_CLEAR(p->value[i]);
    p->dict[i] = nullptr;
  }
  p->count = 0;
  p->builtin = 0;
  Py_CLEAR(p->builtins_key);
}

}  // namespace qlm

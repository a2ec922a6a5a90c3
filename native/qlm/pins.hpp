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
// A module declares its pins in one table, one row per path from its
// globals with the kind of its use (PinKind): read (the Python reads it),
// called (only the fast path uses it) or builtin. QLM_PIN_TABLE makes the
// row ids (`p_<id>`) and the rows; pin_table pins them all at load, gives
// each row the mask of its pins (`pins.row[p_<id>]`) and publishes the
// table as the module's `_pins`, a tuple of (path, kind) pairs, the one the
// tests read to patch every pinned name in turn. A callable ORs the masks of
// the rows its fast path uses (`pins.of(p_th, p_exp)`, once, at load), and
// its gate asks `holds(mask)` once at the top of the call. The check
// compares pointers: for a module owner it is a look-up in the module's
// dict, with no new reference.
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

// How a fast path relies on the object a pinned path names.
enum class PinKind : unsigned char {
  // The Python reads the path: every step of it is pinned from the module's
  // globals, so a rebound name or any replaced link of the chain is seen. The
  // fast path may call the object too.
  read,
  // Only the fast path uses it (the Python does not read it): it calls, or
  // compares with, the object the path named at load. Its last step is
  // pinned on the object its prefix named then, which the fast path never
  // reads again. A called path may give alternatives,
  // "th._C._nn.elu|th.nn.functional.elu": the first whose prefix exists at
  // load is pinned.
  called,
  // A builtin the Python calls (`range`, `float`), as a function body of the
  // module finds it: its path is the bare name.
  builtin,
};

// One row of a module's table: a path from the module's globals ("th",
// "th.exp", "F.conv2d", "range") and the kind of its use.
struct PinRow {
  const char* path;
  PinKind kind;
};

// A module's table, from an X-macro list of (id, path, kind) rows:
//
//   #define MY_PINS(X) X(th, "th", read) X(exp, "th.exp", read)
//     X(silu, "th.nn.functional.silu", called) X(range, "range", builtin)
//   QLM_PIN_TABLE(MY_PINS)
//
// (one row a line, each line but the last ending in a backslash) declares
// `enum Pin { p_th, p_exp, p_silu, p_range, kPinCount }` and the rows
// `kPinRows`, which pin_table takes. A path may appear in one row only. A helper header whose fast
// path calls pinned objects by ids of its own writes its rows as such a list and the module's list
// includes it; `{HELPER_LIST(QLM_PIN_ID)}` then gives the module's row of each of the helper's ids,
// in the helper's order.
#define QLM_PIN_ID(id, path, kind) p_##id,
#define QLM_PIN_ROW(id, path, kind) {path, ::qlm::PinKind::kind},
#define QLM_PIN_TABLE(LIST)                                                 \
  enum Pin : std::size_t { LIST(QLM_PIN_ID) kPinCount };                    \
  inline constexpr ::qlm::PinRow kPinRows[kPinCount] = {LIST(QLM_PIN_ROW)}; \
  static_assert(::qlm::distinct_paths(kPinRows), "a path in two rows of the pin table");

// Whether no two rows of `rows` give the same path.
template <std::size_t N>
constexpr bool distinct_paths(const PinRow (&rows)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      const char* a = rows[i].path;
      const char* b = rows[j].path;
      while (*a != '\0' && *a == *b) ++a, ++b;
      if (*a == *b) return false;
    }
  }
  return true;
}

struct Pins {
  static constexpr std::size_t kCapacity = 64;  // the bits of a PinMask
  PyObject* owner[kCapacity];                   // strong references
  PyObject* name[kCapacity];                    // interned names
  PyObject* value[kCapacity];                   // owner.name at load
  PyObject* dict[kCapacity];                    // a module owner's dict (borrowed), else null
  std::size_t count;
  PinMask builtin;         // the builtin pins: owner the module, value from its builtins
  PyObject* builtins_key;  // "__builtins__", interned, once a builtin is pinned
  PinMask row[kCapacity];  // the pins of each row of the module's table (pin_table)
  std::size_t rows;

  // The pins of the rows `ids` of the table, together.
  template <class... Ids>
  PinMask of(Ids... ids) const noexcept {
    return (PinMask{0} | ... | row[ids]);
  }
  // The pins of every row of the table.
  PinMask all() const noexcept {
    PinMask mask = 0;
    for (std::size_t i = 0; i < rows; ++i) mask |= row[i];
    return mask;
  }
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

// What row `id` of the table named at load, borrowed: the pin keeps it alive.
inline PyObject* pinned_row(const Pins& p, std::size_t id) { return pinned(p, p.row[id]); }

namespace detail {

// owner.<text[0:len]>, a new reference; null with the error set.
inline PyObject* attr_of(PyObject* owner, const char* text, std::size_t len) {
  Ref name = Ref::steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(len)));
  return name ? PyObject_GetAttr(owner, name.get()) : nullptr;
}

// Pins the called path `text` (one alternative, `len` characters) from
// `module`: its last step on the object its prefix names now; *mask receives
// that pin's bit. 0 pinned, 1 the prefix lacks a step (AttributeError
// cleared, where `last` is false), -1 with the error set.
inline int pin_called(Pins* p, PyObject* module, const char* text, std::size_t len, bool last,
                      PinMask* mask) {
  const char* end = text + len;
  const char* leaf = text;
  Ref owner = Ref::borrow(module);
  for (const char* dot; (dot = static_cast<const char*>(
                             std::memchr(leaf, '.', static_cast<std::size_t>(end - leaf))));) {
    owner = Ref::steal(attr_of(owner.get(), leaf, static_cast<std::size_t>(dot - leaf)));
    if (!owner) {
      if (last || !PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
      return 1;
    }
    leaf = dot + 1;
  }
  const std::ptrdiff_t i = pin_step(p, owner.get(), leaf, static_cast<std::size_t>(end - leaf));
  if (i < 0) return -1;
  *mask = PinMask{1} << static_cast<unsigned>(i);
  return 0;
}

inline const char* kind_text(PinKind kind) noexcept {
  switch (kind) {
    case PinKind::read:
      return "read";
    case PinKind::called:
      return "called";
    case PinKind::builtin:
      break;
  }
  return "builtin";
}

// Pins `row` from `module` into slot `id` of the table; *taken receives the
// path pinned (the alternative taken, for a called path), `len` characters.
inline bool pin_row(Pins* p, PyObject* module, const PinRow& row, std::size_t id,
                    const char** taken, std::size_t* len) {
  *taken = row.path;
  *len = std::strlen(row.path);
  switch (row.kind) {
    case PinKind::read:
      return pin(p, module, row.path, &p->row[id]);
    case PinKind::builtin:
      return pin_builtin(p, module, row.path, &p->row[id]);
    case PinKind::called:
      break;
  }
  for (const char* alt = row.path;;) {
    const char* bar = std::strchr(alt, '|');
    *taken = alt;
    *len = bar != nullptr ? static_cast<std::size_t>(bar - alt) : std::strlen(alt);
    const int r = pin_called(p, module, alt, *len, bar == nullptr, &p->row[id]);
    if (r <= 0) return r == 0;
    alt = bar + 1;
  }
}

}  // namespace detail

// Pins every row of a module's table (QLM_PIN_TABLE's kPinRows), each path
// from `module`'s globals, row i receiving the mask of its pins in
// p->row[i]; then binds the table as the module's `_pins`: a tuple of
// (path, kind) pairs in the order of the rows, kind "read", "called" or
// "builtin", path the one pinned. False with the error set (an
// AttributeError or NameError when a path is missing at load).
template <std::size_t N>
bool pin_table(Pins* p, PyObject* module, const PinRow (&rows)[N]) {
  static_assert(N <= Pins::kCapacity, "a table row per mask bit at most");
  Ref listed = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
  QLM_TRY(listed);
  for (std::size_t i = 0; i < N; ++i) {
    const char* path = nullptr;
    std::size_t len = 0;
    QLM_TRY(detail::pin_row(p, module, rows[i], i, &path, &len));
    p->rows = i + 1;
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(path, static_cast<Py_ssize_t>(len)));
    QLM_TRY(text);
    Ref kind = Ref::steal(PyUnicode_FromString(detail::kind_text(rows[i].kind)));
    QLM_TRY(kind);
    PyObject* pair = PyTuple_Pack(2, text.get(), kind.get());
    if (pair == nullptr || PyTuple_SetItem(listed.get(), static_cast<Py_ssize_t>(i), pair) < 0) {
      return false;
    }
  }
  return PyModule_AddObjectRef(module, "_pins", listed.get()) == 0;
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
  for (std::size_t i = 0; i < p->rows; ++i) p->row[i] = 0;
  p->count = 0;
  p->rows = 0;
  p->builtin = 0;
  Py_CLEAR(p->builtins_key);
}

}  // namespace qlm

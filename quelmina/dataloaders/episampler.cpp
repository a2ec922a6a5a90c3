// quelmina.dataloaders.episampler: the episodic loader `Episampler`.
//
// The module stands for this Python:
//
//   import torch as th
//   import quelmina
//
//   class Episampler:
//       def __init__(self, x, y, bstask, nway=1, kshot=1, kquery=1,
//                    sfltask=False, sflpoint=False, dsname="train"):
//           self.x, self.y, self.bstask, self.nway = x, y, bstask, nway
//           self.kshot, self.kquery, self.sfltask, self.sflpoint = kshot, kquery, sfltask, sflpoint
//           self.dsname = dsname
//           self.ntask, self.kpoint, self.idxtask = x.shape[0], x.shape[2], 0
//           self.indextask, self.indexpoint = th.arange(0, self.ntask), th.arange(0, self.kpoint)
//
//       def next(self):
//           if self.idxtask >= self.ntask:
//               self.idxtask = 0
//               self.indextask = (quelmina.randperm(0, self.ntask, self.ntask)
//                                 if self.sfltask else th.arange(0, self.ntask))
//               self.indexpoint = (quelmina.randperm(0, self.kpoint, self.kpoint)
//                                  if self.sflpoint else th.arange(0, self.kpoint))
//           tasks = self.indextask[self.idxtask:self.idxtask + self.bstask]
//           support = self.indexpoint[:self.kshot]
//           query = self.indexpoint[self.kshot:self.kshot + self.kquery]
//           batch = (self.x[tasks][:, :, support], self.y[tasks][:, :, support],
//                    self.x[tasks][:, :, query], self.y[tasks][:, :, query])
//           self.idxtask += self.bstask
//           return batch
//
//       def __len__(self):
//           if self.ntask % self.bstask == 0:
//               return self.ntask // self.bstask
//           return self.ntask // self.bstask + 1
//
//       def __iter__(self):
//           return (self.next() for _ in range(len(self)))
//
//       def __repr__(self):  # x and y by their shapes, the cursor last
//           return (f"{type(self).__name__}(x={shape(self.x)}, y={shape(self.y)}, "
//                   f"bstask={self.bstask!r}, kshot={self.kshot!r}, kquery={self.kquery!r}, "
//                   f"sfltask={self.sfltask!r}, sflpoint={self.sflpoint!r}, "
//                   f"dsname={self.dsname!r}, idxtask={self.idxtask!r})")
//
//   def shape(data):  # tuple(data.shape), or repr(data) for data without one
//       return repr(tuple(data.shape)) if hasattr(data, "shape") else repr(data)
//
// Calls read `th`, `quelmina` and every attribute of the loader afresh, so a
// rebound name or a reassigned attribute takes effect at the next call.
//
// Where it departs for speed: `data[tasks][:, :, points]` copies every point
// of the batch's tasks before keeping a few of them. When a call of next()
// finds `th`, `quelmina` and the functions of torch that the gather calls
// still what they were at load (its gate, at its top), the selections go
// through the gather of episampler_gather.hpp, which copies only the rows it
// returns and gives the same tensors (for plain dense CPU tensors that
// nothing records, by one copy of its own over their memory); otherwise they
// are the indexing above.
//
// The class also has `from_labels`, `state_dict` and `load_state_dict`,
// written in Python (_episodes.py) and attached by the package
// quelmina.dataloaders.
// The cursor, the orders and the attributes are handled as above, step for
// step, either way.

#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <iterator>
#include <utility>

#include "episampler_gather.hpp"
#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/pins.hpp"
#include "qlm/torch.hpp"

namespace {

using qlm::Ref;
namespace gather = episampler_gather;

// clang-format off
#define EPISAMPLER_NAMES(X) \
  X(th, "th") \
  X(quelmina, "quelmina") \
  X(randperm, "randperm") \
  X(arange, "arange") \
  X(shape, "shape") \
  X(ndim, "ndim") \
  X(next, "next") \
  X(x, "x") \
  X(y, "y") \
  X(bstask, "bstask") \
  X(nway, "nway") \
  X(kshot, "kshot") \
  X(kquery, "kquery") \
  X(sfltask, "sfltask") \
  X(sflpoint, "sflpoint") \
  X(dsname, "dsname") \
  X(ntask, "ntask") \
  X(kpoint, "kpoint") \
  X(idxtask, "idxtask") \
  X(indextask, "indextask") \
  X(indexpoint, "indexpoint")
// clang-format on
QLM_NAME_TABLE(EPISAMPLER_NAMES)
#undef EPISAMPLER_NAMES

// Episampler(x, y, bstask, nway=1, kshot=1, kquery=1, sfltask=False,
//            sflpoint=False, dsname="train")
constexpr qlm::Param kInitParams[] = {"x",
                                      "y",
                                      "bstask",
                                      {"nway", qlm::integer_value(1)},
                                      {"kshot", qlm::integer_value(1)},
                                      {"kquery", qlm::integer_value(1)},
                                      {"sfltask", qlm::false_value()},
                                      {"sflpoint", qlm::false_value()},
                                      {"dsname", qlm::text_value("train")}};
constexpr auto kInit = qlm::method("Episampler.__init__", kInitParams);

// What the gather relies on: the module-level names and the functions of
// torch that it calls.
// clang-format off
#define EPISAMPLER_PINS(X) \
  X(th, "th", read) \
  X(quelmina, "quelmina", read) \
  X(arange, "th.arange", read) \
  X(add, "th.add", called) \
  X(aminmax, "th.aminmax", called)
// clang-format on
QLM_PIN_TABLE(EPISAMPLER_PINS)
#undef EPISAMPLER_PINS

struct State : qlm::StateBase {
  qlm::NameSet<Names, gather::Names, qlm::loops::Names> names;
  qlm::Defaults<kInit> defaults;
  PyObject* pass_type;  // the type of iter(loader)
  qlm::Torch torch;     // the torch imported at load
  qlm::Pins pins;       // what the gather relies on, as it was at load
  qlm::PinMask relied;  // every row of the table
  gather::Ops ops;      // the functions of torch among them
};

// ---------------------------------------------------------------------------
// Episampler objects

// The instance layout of a class statement's instances: the object header,
// then the attribute dict and the list of weak references. The type learns
// where both pointers are from the __dictoffset__ and __weaklistoffset__
// members below.
struct EpisamplerObject {
  PyObject ob_base;
  PyObject* dict;      // Attributes dictionary: every attribute of the loader
  PyObject* weaklist;  // Weak references to this loader
};

PyMemberDef kMembers[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(EpisamplerObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(EpisamplerObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef kGetSets[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

EpisamplerObject* as_loader(PyObject* self) { return reinterpret_cast<EpisamplerObject*>(self); }

// Episampler finalization

int episampler_traverse(PyObject* self, visitproc visit, void* arg) {
  // Visit the type
  Py_VISIT(Py_TYPE(self));
  // Visit the attribute dict
  Py_VISIT(as_loader(self)->dict);
  return 0;
}

int episampler_clear(PyObject* self) {
  Py_CLEAR(as_loader(self)->dict);
  return 0;
}

void episampler_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  if (as_loader(self)->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  episampler_clear(self);
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // Instances of heap types hold a reference to their type
  Py_DECREF(tp);
}

// Episampler slots: like those of a class statement, they look the method up
// on the class by name, so a subclass's own __init__, __len__ or __iter__
// takes effect.

// The method `name` as the class (not the instance) resolves it.
Ref class_method(PyObject* self, const char* name) {
  return Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), name));
}

// tp_init: type(self).__init__(self, *args, **kwargs).
int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  Ref init = class_method(self, "__init__");
  if (!init) return -1;
  Ref head = Ref::steal(PyTuple_Pack(1, self));
  if (!head) return -1;
  Ref all = Ref::steal(PySequence_Concat(head.get(), args));
  if (!all) return -1;
  Ref result = Ref::steal(PyObject_Call(init.get(), all.get(), kwargs));
  if (!result) return -1;
  if (result.get() != Py_None) {
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(result.get())));
    if (type_name) {
      PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%U'", type_name.get());
    }
    return -1;
  }
  return 0;
}

// sq_length / mp_length: type(self).__len__(self), checked as len() checks
// the result of a __len__ written in Python.
Py_ssize_t len_slot(PyObject* self) {
  Ref len = class_method(self, "__len__");
  if (!len) return -1;
  Ref result = qlm::call(len, self);
  if (!result) return -1;
  Ref index = Ref::steal(PyNumber_Index(result.get()));
  if (!index) return -1;
  Ref zero = qlm::integer(0);
  if (!zero) return -1;
  const qlm::Tri negative = qlm::tri(PyObject_RichCompareBool(index.get(), zero.get(), Py_LT));
  if (negative == qlm::Tri::error) return -1;
  if (negative == qlm::Tri::yes) {
    PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
    return -1;
  }
  return PyNumber_AsSsize_t(index.get(), PyExc_OverflowError);
}

// tp_iter: type(self).__iter__(self).
PyObject* iter_slot(PyObject* self) {
  Ref iter = class_method(self, "__iter__");
  if (!iter) return nullptr;
  return qlm::call(iter, self).release();
}

// ---------------------------------------------------------------------------
// The orders

// quelmina.randperm(0, self.<size>, self.<size>) when `shuffle`, else
// th.arange(0, self.<size>): the module-level name and its function first,
// then the attribute, as the Python reads them. __init__ hands over the value
// it has just set as `known` instead of reading it back.
Ref order_of(const State* st, PyObject* self, bool shuffle, Name size, PyObject* known = nullptr) {
  const auto& names = st->names;
  QLM_LET(owner, qlm::global(st->module, names[shuffle ? n_quelmina : n_th]));
  QLM_LET(draw, qlm::attr(owner.get(), names[shuffle ? n_randperm : n_arange]));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(n, known != nullptr ? Ref::borrow(known) : qlm::attr(self, names[size]));
  if (!shuffle) return qlm::call(draw, zero, n);
  QLM_LET(count, qlm::attr(self, names[size]));
  return qlm::call(draw, zero, n, count);
}

// ---------------------------------------------------------------------------
// Episampler.__init__(self, x, y, bstask, nway=1, kshot=1, kquery=1,
//                     sfltask=False, sflpoint=False, dsname="train")

PyObject* episampler_init(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  const auto& names = st->names;
  const auto a = qlm::bind<kInit>(st->defaults, args, nargs, kwnames);
  if (!a) return nullptr;

  // Each argument becomes the attribute of its parameter's name.
  const Name stored[] = {n_x,      n_y,       n_bstask,   n_nway,  n_kshot,
                         n_kquery, n_sfltask, n_sflpoint, n_dsname};
  static_assert(std::size(stored) == kInit.count);
  for (std::size_t i = 0; i < std::size(stored); ++i) {
    if (!qlm::set_attr(self, names[stored[i]], a[i])) return nullptr;
  }
  PyObject* x = a[0];
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(two, qlm::integer(2));
  QLM_LET(shape0, qlm::attr(x, names[n_shape]));
  QLM_LET(ntask, qlm::item(shape0.get(), zero.get()));
  if (!qlm::set_attr(self, names[n_ntask], ntask.get())) return nullptr;
  QLM_LET(shape2, qlm::attr(x, names[n_shape]));
  QLM_LET(kpoint, qlm::item(shape2.get(), two.get()));
  if (!qlm::set_attr(self, names[n_kpoint], kpoint.get())) return nullptr;
  if (!qlm::set_attr(self, names[n_idxtask], zero.get())) return nullptr;

  QLM_LET(indextask, order_of(st, self, false, n_ntask, ntask.get()));
  if (!qlm::set_attr(self, names[n_indextask], indextask.get())) return nullptr;
  QLM_LET(indexpoint, order_of(st, self, false, n_kpoint, kpoint.get()));
  if (!qlm::set_attr(self, names[n_indexpoint], indexpoint.get())) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Episampler.next(self)

constexpr auto kNext = qlm::method("Episampler.next");

// One order at the start of a pass: self.<target> = (quelmina.randperm(0,
// self.<size>, self.<size>) if self.<flag> else th.arange(0, self.<size>)).
bool redraw(const State* st, PyObject* self, Name flag, Name size, Name target) {
  const qlm::Tri shuffle = qlm::truth_of(self, st->names[flag]);
  if (shuffle == qlm::Tri::error) return false;
  Ref order = order_of(st, self, shuffle == qlm::Tri::yes, size);
  return order && qlm::set_attr(self, st->names[target], order.get());
}

// order[start:stop], a bound left out as None.
Ref slice(PyObject* order, PyObject* start, PyObject* stop) {
  QLM_LET(bounds, Ref::steal(PySlice_New(start, stop, nullptr)));
  return qlm::item(order, bounds.get());
}

PyObject* episampler_next(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  if (!qlm::bind<kNext>(args, nargs, kwnames)) return nullptr;
  State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  const auto& names = st->names;
  // The gate: the gather serves the selections while everything it relies on
  // is what it was at load (a missing `th` is not: the selections themselves
  // never read it).
  const qlm::Tri fast = qlm::tri(qlm::holds(st->pins, st->relied));
  if (fast == qlm::Tri::error) return nullptr;

  // A finished pass is followed by a new one, with both orders drawn again
  // (tasks first), only when the next call comes.
  QLM_LET(cursor, qlm::attr(self, names[n_idxtask]));
  QLM_LET(ntask, qlm::attr(self, names[n_ntask]));
  const qlm::Tri new_pass = qlm::tri(PyObject_RichCompareBool(cursor.get(), ntask.get(), Py_GE));
  if (new_pass == qlm::Tri::error) return nullptr;
  if (new_pass == qlm::Tri::yes) {
    QLM_LET(zero, qlm::integer(0));
    if (!qlm::set_attr(self, names[n_idxtask], zero.get())) return nullptr;
    if (!redraw(st, self, n_sfltask, n_ntask, n_indextask) ||
        !redraw(st, self, n_sflpoint, n_kpoint, n_indexpoint)) {
      return nullptr;
    }
  }

  // The batch's tasks, support points and query points: the slices of the
  // orders by the language's slice rules.
  QLM_LET(start, qlm::attr(self, names[n_idxtask]));
  QLM_LET(bstask, qlm::attr(self, names[n_bstask]));
  QLM_LET(stop, qlm::add(start.get(), bstask.get()));
  QLM_LET(indextask, qlm::attr(self, names[n_indextask]));
  Ref batch;
  if (fast == qlm::Tri::yes) {
    // Nothing observes the steps: a slice by plain ints of a plain 1-D
    // tensor, which cannot fail, is left to the copy, which reads the
    // order's entries between its bounds (sparing a view made only to be
    // read). Every other step is taken where the Python takes it; a slice
    // that is not left makes those left before it, which cannot fail either.
    gather::Span spans[3];
    Ref made[3];                       // the slices made: tasks, support, query
    bool left = Py_TYPE(self) == cls;  // no property of a subclass reads x or y
    // Whether order[begin:end] (begin null for None) may be left to the
    // copy: the bounds in *span.
    auto leaves = [&](PyObject* order, PyObject* begin, PyObject* end, gather::Span* span) {
      if (reinterpret_cast<PyObject*>(Py_TYPE(order)) != st->torch.tensor_type ||
          (begin != nullptr && !qlm::exact_int(begin, &span->start)) ||
          !qlm::exact_int(end, &span->stop)) {
        return qlm::Tri::no;
      }
      long long n = 0;
      if (!qlm::as_long_long(qlm::attr(order, names[n_ndim]), &n)) return qlm::Tri::error;
      return n == 1 ? qlm::Tri::yes : qlm::Tri::no;
    };
    // The slices left so far, to be made should one not be left.
    struct Pending {
      PyObject *order = nullptr, *begin = nullptr, *end = nullptr;
    } pending[3];
    auto make_pending = [&] {
      left = false;
      for (int i = 0; i < 3; ++i) {
        if (pending[i].order != nullptr &&
            !(made[i] = slice(pending[i].order, pending[i].begin, pending[i].end))) {
          return false;
        }
      }
      return true;
    };
    // Slice `i`, order[begin:end], made at this step or left to the copy.
    auto take = [&](int i, PyObject* order, PyObject* begin, PyObject* end) {
      if (left) {
        const qlm::Tri leave = leaves(order, begin, end, &spans[i]);
        if (leave == qlm::Tri::error) return false;
        if (leave == qlm::Tri::yes) {
          pending[i] = {order, begin, end};
          return true;
        }
        if (!make_pending()) return false;
      }
      return static_cast<bool>(made[i] = slice(order, begin, end));
    };
    if (!take(0, indextask.get(), start.get(), stop.get())) return nullptr;
    QLM_LET(kshot, qlm::attr(self, names[n_kshot]));
    QLM_LET(indexpoint, qlm::attr(self, names[n_indexpoint]));
    if (!take(1, indexpoint.get(), nullptr, kshot.get())) return nullptr;
    QLM_LET(kquery, qlm::attr(self, names[n_kquery]));
    QLM_LET(query_stop, qlm::add(kshot.get(), kquery.get()));
    if (!take(2, indexpoint.get(), kshot.get(), query_stop.get())) return nullptr;
    QLM_LET(x, qlm::attr(self, names[n_x]));
    QLM_LET(y, qlm::attr(self, names[n_y]));
    bool copy_tried = false;
    if (left) {
      const qlm::Tri served =
          gather::sliced_batch(st->torch, st->ops, st->names, st->names, x.get(), y.get(),
                               indextask.get(), indexpoint.get(), spans, &batch);
      if (served == qlm::Tri::error) return nullptr;
      copy_tried = true;
      if (!batch && !make_pending()) return nullptr;
    }
    if (!batch) {
      batch = gather::batch(st->torch, st->ops, st->names, st->names, x.get(), y.get(),
                            made[0].get(), made[1].get(), made[2].get(), copy_tried);
    }
  } else {
    QLM_LET(tasks, slice(indextask.get(), start.get(), stop.get()));
    QLM_LET(kshot, qlm::attr(self, names[n_kshot]));
    QLM_LET(indexpoint, qlm::attr(self, names[n_indexpoint]));
    QLM_LET(support, slice(indexpoint.get(), nullptr, kshot.get()));
    QLM_LET(kquery, qlm::attr(self, names[n_kquery]));
    QLM_LET(query_stop, qlm::add(kshot.get(), kquery.get()));
    QLM_LET(query, slice(indexpoint.get(), kshot.get(), query_stop.get()));
    QLM_LET(x, qlm::attr(self, names[n_x]));
    QLM_LET(y, qlm::attr(self, names[n_y]));
    batch = gather::plain_batch(x.get(), y.get(), tasks.get(), support.get(), query.get());
  }
  if (!batch) return nullptr;

  // self.idxtask += self.bstask: both read again and added in place, as the
  // statement does (a 0-d array cursor stays that array); a failure above has
  // left the cursor unchanged.
  QLM_LET(now, qlm::attr(self, names[n_idxtask]));
  QLM_LET(step, qlm::attr(self, names[n_bstask]));
  QLM_LET(advanced, Ref::steal(PyNumber_InPlaceAdd(now.get(), step.get())));
  if (!qlm::set_attr(self, names[n_idxtask], advanced.get())) return nullptr;
  return batch.release();
}

// ---------------------------------------------------------------------------
// Episampler.__len__(self): batches in one pass, ntask / bstask rounded up.

constexpr auto kLen = qlm::method("Episampler.__len__");

PyObject* episampler_len(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  if (!qlm::bind<kLen>(args, nargs, kwnames)) return nullptr;
  State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  const auto& names = st->names;
  QLM_LET(ntask, qlm::attr(self, names[n_ntask]));
  QLM_LET(bstask, qlm::attr(self, names[n_bstask]));
  QLM_LET(rest, Ref::steal(PyNumber_Remainder(ntask.get(), bstask.get())));
  QLM_LET(zero, qlm::integer(0));
  const qlm::Tri even = qlm::tri(PyObject_RichCompareBool(rest.get(), zero.get(), Py_EQ));
  if (even == qlm::Tri::error) return nullptr;
  QLM_LET(whole, qlm::floordiv(ntask.get(), bstask.get()));
  if (even == qlm::Tri::yes) return whole.release();
  QLM_LET(one, qlm::integer(1));
  return qlm::add(whole.get(), one.get()).release();
}

// ---------------------------------------------------------------------------
// Episampler.__iter__(self): (self.next() for _ in range(len(self)))

// The iterator of one iteration: the loader and the calls of next() still to
// make. Like the generator above, it takes len(self) when it is made, calls
// self.next() for each batch, and is finished after its last batch or after
// a call that raised.
struct PassObject {
  PyObject ob_base;
  PyObject* loader;      // the Episampler, until the iteration is finished
  Py_ssize_t remaining;  // batches still to serve
};

PassObject* as_pass(PyObject* self) { return reinterpret_cast<PassObject*>(self); }

int pass_traverse(PyObject* self, visitproc visit, void* arg) {
  // Visit the type
  Py_VISIT(Py_TYPE(self));
  // Visit the loader
  Py_VISIT(as_pass(self)->loader);
  return 0;
}

int pass_clear(PyObject* self) {
  Py_CLEAR(as_pass(self)->loader);
  return 0;
}

void pass_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  pass_clear(self);
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* pass_next(PyObject* self) {
  PassObject* it = as_pass(self);
  if (it->loader == nullptr) return nullptr;
  if (it->remaining <= 0) {
    pass_clear(self);
    return nullptr;
  }
  --it->remaining;
  State* st = qlm::class_state<State>(Py_TYPE(self));
  if (st == nullptr) return nullptr;
  // Our own reference: the call may finish this iterator from inside.
  Ref loader = Ref::borrow(it->loader);
  Ref batch = qlm::call_method(loader, st->names[n_next]);
  if (!batch || it->remaining == 0) pass_clear(self);
  return batch.release();
}

constexpr auto kIter = qlm::method("Episampler.__iter__");

PyObject* episampler_iter(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  if (!qlm::bind<kIter>(args, nargs, kwnames)) return nullptr;
  State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  const Py_ssize_t batches = PyObject_Size(self);
  if (batches < 0) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(st->pass_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* it = alloc(type, 0);
  if (it == nullptr) return nullptr;
  as_pass(it)->loader = Py_NewRef(self);
  as_pass(it)->remaining = batches;
  return it;
}

// ---------------------------------------------------------------------------
// Episampler.__repr__(self)

// repr(tuple(data.shape)), or repr(data) when it has no `shape`.
Ref shape_text(PyObject* data, PyObject* shape_name) {
  Ref shape = qlm::attr(data, shape_name);
  if (!shape) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    return Ref::steal(PyObject_Repr(data));
  }
  QLM_LET(dims, Ref::steal(PySequence_Tuple(shape.get())));
  return Ref::steal(PyObject_Repr(dims.get()));
}

// Episampler.__repr__(self): the configuration as a constructor call would
// spell it, x and y by their shapes, and the cursor.
// __repr__(self, /)
constexpr auto kRepr = qlm::method("Episampler.__repr__", 1);

PyObject* episampler_repr(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  if (!qlm::bind<kRepr>(args, nargs, kwnames)) return nullptr;
  State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  const auto& names = st->names;
  QLM_LET(type_name, Ref::steal(PyType_GetName(Py_TYPE(self))));
  QLM_LET(x, qlm::attr(self, names[n_x]));
  QLM_LET(xs, shape_text(x.get(), names[n_shape]));
  QLM_LET(y, qlm::attr(self, names[n_y]));
  QLM_LET(ys, shape_text(y.get(), names[n_shape]));
  const Name shown[] = {n_bstask, n_kshot, n_kquery, n_sfltask, n_sflpoint, n_dsname, n_idxtask};
  Ref values[std::size(shown)];
  for (std::size_t i = 0; i < std::size(shown); ++i) {
    values[i] = qlm::attr(self, names[shown[i]]);
    if (!values[i]) return nullptr;
  }
  return PyUnicode_FromFormat(
      "%U(x=%U, y=%U, bstask=%R, kshot=%R, kquery=%R, sfltask=%R, sflpoint=%R, dsname=%R, "
      "idxtask=%R)",
      type_name.get(), xs.get(), ys.get(), values[0].get(), values[1].get(), values[2].get(),
      values[3].get(), values[4].get(), values[5].get(), values[6].get());
}

// tp_repr: type(self).__repr__(self).
PyObject* repr_slot(PyObject* self) {
  Ref repr = class_method(self, "__repr__");
  if (!repr) return nullptr;
  return qlm::call(repr, self).release();
}

// ---------------------------------------------------------------------------
// Module definition

constexpr auto kInitDoc = qlm::doc<kInit>(
    "Serve batches of bstask tasks from x and y, arranged as (tasks, ways, points, ...).\n\n"
    "x and y are held by reference. ntask and kpoint are read from x.shape once, here;\n"
    "the first pass walks tasks and points in their natural order.");

constexpr auto kNextDoc = qlm::doc<kNext>(
    "Return the next batch as (xspt, yspt, xqry, yqry).\n\n"
    "The batch holds up to bstask tasks from position idxtask of the task order; the\n"
    "support sets are the first kshot points of the point order, the query sets the\n"
    "kquery points after them. A call that finds the pass finished (idxtask >= ntask)\n"
    "starts a new one: idxtask goes back to 0, and the task order, then the point\n"
    "order, are drawn with quelmina.randperm when sfltask / sflpoint are true (natural\n"
    "order otherwise). The results are new tensors; idxtask grows by bstask.\n\n"
    ">>> loader = Episampler(torch.zeros(10, 5, 20, 3), torch.zeros(10, 5, 20), 4, kquery=15)\n"
    ">>> [tuple(t.shape) for t in loader.next()]\n"
    "[(4, 5, 1, 3), (4, 5, 1), (4, 5, 15, 3), (4, 5, 15)]\n"
    ">>> loader.idxtask\n"
    "4");

constexpr auto kLenDoc =
    qlm::doc<kLen>("Number of batches in one pass: ntask / bstask, rounded up.");

constexpr auto kReprDoc = qlm::doc<kRepr>(
    "Episampler(x=<shape>, y=<shape>, bstask=..., kshot=..., kquery=..., sfltask=...,\n"
    "sflpoint=..., dsname=..., idxtask=...): the configuration and the cursor.");

constexpr auto kIterDoc = qlm::doc<kIter>(
    "Iterate over one epoch: len(self) calls of next().\n\n"
    "`for xspt, yspt, xqry, yqry in loader:` takes len(loader) when the iteration\n"
    "starts, and every batch is loader.next(), with its cursor, pass boundaries and\n"
    "shuffling. Started at a pass boundary (as a new loader is), the epoch is one\n"
    "pass; started mid-pass, it finishes that pass and goes on into the next one. A\n"
    "bstask changed during the loop changes the size of the batches that follow, not\n"
    "how many the loop yields. next() itself never ends; only the iteration does.");

PyMethodDef kMethods[] = {qlm::def(kInitDoc, episampler_init, METH_COEXIST),
                          qlm::def(kNextDoc, episampler_next),
                          qlm::def(kLenDoc, episampler_len, METH_COEXIST),
                          qlm::def(kReprDoc, episampler_repr, METH_COEXIST),
                          qlm::def(kIterDoc, episampler_iter, METH_COEXIST),
                          {nullptr, nullptr, 0, nullptr}};

const char kClassDoc[] =
    "Episodic loader of N-way K-shot support and query sets.\n\n"
    "x and y hold (tasks, ways, points, ...) data; every call of next() returns one\n"
    "batch of tasks, len() is the number of batches in one pass, and iterating over\n"
    "the loader makes len() calls of next().\n\n"
    "Note: nway is stored only; every batch holds all the ways of x.\n"
    "Note: kshot + kquery beyond the points per way gives fewer queries, silently.\n"
    "Note: one point order per pass serves every task and way of that pass.\n"
    "Note: the first pass is in natural order, even with sfltask or sflpoint true.\n"
    "Note: for NumPy x or y, kshot=1 (or kquery=1) drops the point dimension.\n\n"
    ">>> loader = Episampler(torch.zeros(10, 5, 20, 3), torch.zeros(10, 5, 20), 4, kquery=15)\n"
    ">>> len(loader)\n"
    "3\n"
    ">>> loader\n"
    "Episampler(x=(10, 5, 20, 3), y=(10, 5, 20), bstask=4, kshot=1, kquery=15,\n"
    "           sfltask=False, sflpoint=False, dsname='train', idxtask=0)";

Ref make_episampler(PyObject* module) {
  PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                         {Py_tp_init, reinterpret_cast<void*>(init_slot)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(episampler_dealloc)},
                         {Py_tp_traverse, reinterpret_cast<void*>(episampler_traverse)},
                         {Py_tp_clear, reinterpret_cast<void*>(episampler_clear)},
                         {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
                         {Py_tp_iter, reinterpret_cast<void*>(iter_slot)},
                         {Py_tp_repr, reinterpret_cast<void*>(repr_slot)},
                         {Py_sq_length, reinterpret_cast<void*>(len_slot)},
                         {Py_mp_length, reinterpret_cast<void*>(len_slot)},
                         {Py_tp_members, kMembers},
                         {Py_tp_getset, kGetSets},
                         {Py_tp_methods, kMethods},
                         {0, nullptr}};
  PyType_Spec type_spec = {"quelmina.dataloaders.episampler.Episampler",
                           static_cast<int>(sizeof(EpisamplerObject)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!bases) return {};
  return Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, bases.get()));
}

// The iterator type: not instantiable from Python, not subclassable.
Ref make_pass_type(PyObject* module) {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(pass_dealloc)},
                         {Py_tp_traverse, reinterpret_cast<void*>(pass_traverse)},
                         {Py_tp_clear, reinterpret_cast<void*>(pass_clear)},
                         {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
                         {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                         {Py_tp_iternext, reinterpret_cast<void*>(pass_next)},
                         {0, nullptr}};
  PyType_Spec type_spec = {
      "quelmina.dataloaders.episampler.episampler_iterator", static_cast<int>(sizeof(PassObject)),
      0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

// Pins the table and takes the gather's functions from the pins.
bool pin_relied(State* st) {
  QLM_TRY(qlm::pin_table(&st->pins, st->module, kPinRows));
  st->relied = st->pins.all();
  st->ops.arange = qlm::pinned_row(st->pins, p_arange);
  st->ops.add = qlm::pinned_row(st->pins, p_add);
  st->ops.aminmax = qlm::pinned_row(st->pins, p_aminmax);
  // Only the own copy calls it, where nothing watches: held, not pinned.
  st->ops.empty = PyObject_GetAttrString(st->torch.module, "empty");
  if (st->ops.empty == nullptr) return false;
  const int named = PyObject_HasAttrString(st->torch.tensor_type, "names");
  st->ops.named_dims = named != 0;
  return true;
}

// import torch as th; import quelmina; class Episampler.
int exec_module(PyObject* module) {
  State* st = qlm::state<State>(module);
  if (!qlm::init_state(st, module) || !qlm::import_torch(module, "th", &st->torch) ||
      !qlm::import_as(module, "quelmina", "quelmina") || !pin_relied(st)) {
    return -1;
  }
  Ref pass_type = make_pass_type(module);
  if (!pass_type) return -1;
  st->pass_type = pass_type.release();
  Ref cls = make_episampler(module);
  if (!cls) return -1;
  return PyModule_AddObjectRef(module, "Episampler", cls.get());
}

int traverse_state(State* st, visitproc visit, void* arg) {
  Py_VISIT(st->pass_type);
  Py_VISIT(st->ops.empty);
  const int pins = qlm::traverse_pins(&st->pins, visit, arg);
  if (pins != 0) return pins;
  return qlm::traverse_torch(&st->torch, visit, arg);
}

void clear_state(State* st) {
  qlm::release_state(st);
  Py_CLEAR(st->pass_type);
  qlm::clear_torch(&st->torch);
  Py_CLEAR(st->ops.empty);
  st->ops = gather::Ops{};
  qlm::clear_pins(&st->pins);
}

}  // namespace

QLM_MODULE(episampler, "quelmina.dataloaders.episampler",
           "Episodic loader: N-way K-shot support and query batches from task-arranged "
           "tensors.",
           State, exec_module, clear_state, traverse_state)

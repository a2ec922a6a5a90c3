// quelmina.dataloaders.episampler: the episodic loader `Episampler`.
//
// At load the module runs, in order: import torch as th; import quelmina;
// class Episampler. Calls read `th` and `quelmina` from the module's globals
// every time, and every attribute of the loader afresh, so rebinding a name
// or reassigning an attribute takes effect at the next call.
//
// Episampler is a plain class deriving from object. Its instances carry a
// __dict__ (and weak references) like those of a class statement: the
// instance layout is object's header followed by the dict and weak-list
// pointers, announced to the type machinery through the __dictoffset__ and
// __weaklistoffset__ members, with the GC support a heap type needs. The
// type's tp_init and length slots dispatch by name to the __init__ and
// __len__ methods, as a class statement's slots would; the methods are
// METH_METHOD ones, so they reach the module state through their defining
// class even when called for a subclass.

#include <Python.h>
#include <structmember.h>

#include <cstddef>

#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"

namespace {

using qlm::Ref;

// clang-format off
#define EPISAMPLER_NAMES(X) \
  X(th, "th") \
  X(quelmina, "quelmina") \
  X(randperm, "randperm") \
  X(arange, "arange") \
  X(shape, "shape") \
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
  X(indexpoint, "indexpoint") \
  X(Tensor, "Tensor") \
  X(int64, "int64") \
  X(int32, "int32") \
  X(dtype, "dtype") \
  X(aminmax, "aminmax") \
  X(view, "view") \
  X(long_, "long") \
  X(device, "device") \
  X(to, "to") \
  X(is_contiguous, "is_contiguous") \
  X(flatten, "flatten") \
  X(index_select, "index_select") \
  X(add, "add") \
  X(is_cpu, "is_cpu") \
  X(alpha, "alpha") \
  X(numel, "numel")
// clang-format on
QLM_NAME_TABLE(EPISAMPLER_NAMES)
#undef EPISAMPLER_NAMES

struct State {
  PyObject* names[kNameCount];
  PyObject* train;  // the default of dsname, made once at load
};

State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// ---------------------------------------------------------------------------
// Instance layout and the slots a plain class with a __dict__ needs

struct Instance {
  PyObject ob_base;
  PyObject* dict;
  PyObject* weaklist;
};

PyMemberDef kMembers[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Instance, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Instance, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef kGetSets[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

Instance* instance(PyObject* self) { return reinterpret_cast<Instance*>(self); }

int instance_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(instance(self)->dict);
  return 0;
}

int instance_clear(PyObject* self) {
  Py_CLEAR(instance(self)->dict);
  return 0;
}

void instance_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (instance(self)->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  instance_clear(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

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
  const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
  if (negative < 0) return -1;
  if (negative) {
    PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
    return -1;
  }
  return PyNumber_AsSsize_t(index.get(), PyExc_OverflowError);
}

// ---------------------------------------------------------------------------
// Episampler.__init__(self, x, y, bstask, nway=1, kshot=1, kquery=1,
//                     sfltask=False, sflpoint=False, dsname="train")

const char* const kInitParams[] = {"x",      "y",       "bstask",   "nway",  "kshot",
                                   "kquery", "sfltask", "sflpoint", "dsname"};
const qlm::Signature kInitSig = {"Episampler.__init__", kInitParams, 9, 0, 3, 1};

PyObject* episampler_init(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* module = PyType_GetModule(cls);
  if (module == nullptr) return nullptr;
  State* st = state(module);
  PyObject* const* names = st->names;
  QLM_LET(one, qlm::integer(1));
  PyObject* defaults[] = {one.get(), one.get(), one.get(), Py_False, Py_False, st->train};
  PyObject* a[9];
  if (!qlm::bind(kInitSig, args, nargs, kwnames, defaults, a)) return nullptr;

  const Name stored[] = {n_x,      n_y,       n_bstask,   n_nway,  n_kshot,
                         n_kquery, n_sfltask, n_sflpoint, n_dsname};
  for (int i = 0; i < 9; ++i) {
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

  QLM_LET(th, qlm::global(module, names[n_th]));
  QLM_LET(arange_t, qlm::attr(th.get(), names[n_arange]));
  QLM_LET(indextask, qlm::call(arange_t, zero, ntask));
  if (!qlm::set_attr(self, names[n_indextask], indextask.get())) return nullptr;
  QLM_LET(arange_p, qlm::attr(th.get(), names[n_arange]));
  QLM_LET(indexpoint, qlm::call(arange_p, zero, kpoint));
  if (!qlm::set_attr(self, names[n_indexpoint], indexpoint.get())) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Selecting a batch
//
// Every result is data[tasks][:, :, points]. Written that way, the first
// indexing copies the batch's tasks whole, with all P points, before the
// second keeps a few of them. When data is a contiguous tensor and the index
// sequences are in-range integer tensors, the loader gathers the selected
// rows in one index_select over the flattened (task, way, point) dimensions
// instead, and for other tensors in one advanced indexing over the first
// three dimensions; both copy only what they return. Anything else (other
// sequence types, empty task selections, indices out of range) goes the
// written way, so that values and errors stay those of the plain indexing.

// One index sequence of the batch, with what the fast paths need to know.
struct Indices {
  PyObject* obj = nullptr;
  bool usable = false;  // an exact 1-D int64 or int32 tensor in host memory
  Py_ssize_t count = 0;
  long long lo = 0, hi = -1;  // its least and greatest entries, when count > 0
};

// Reads shape[i] of a shape tuple into *out; false with the error set.
bool size_at(PyObject* shape, Py_ssize_t i, Py_ssize_t* out) {
  PyObject* item = PyTuple_GetItem(shape, i);
  if (item == nullptr) return false;
  *out = PyLong_AsSsize_t(item);
  return !(*out == -1 && PyErr_Occurred());
}

bool exact_tensor(PyObject* obj, PyObject* tensor_type) {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == tensor_type;
}

bool analyse(PyObject* const* names, PyObject* th, PyObject* tensor_type, PyObject* obj,
             Indices* out) {
  out->obj = obj;
  if (!exact_tensor(obj, tensor_type)) return true;
  Ref dtype = qlm::attr(obj, names[n_dtype]);
  if (!dtype) return false;
  Ref int64 = qlm::attr(th, names[n_int64]);
  if (!int64) return false;
  Ref int32 = qlm::attr(th, names[n_int32]);
  if (!int32) return false;
  if (dtype.get() != int64.get() && dtype.get() != int32.get()) return true;
  // Bounds are read on the host; indices elsewhere take the written way.
  Ref on_cpu = qlm::attr(obj, names[n_is_cpu]);
  if (!on_cpu) return false;
  const int cpu = PyObject_IsTrue(on_cpu.get());
  if (cpu <= 0) return cpu == 0;
  Ref shape = qlm::attr(obj, names[n_shape]);
  if (!shape) return false;
  if (!PyTuple_Check(shape.get()) || PyTuple_Size(shape.get()) != 1) return true;
  if (!size_at(shape.get(), 0, &out->count)) return false;
  if (out->count > 0) {
    Ref aminmax = qlm::attr(th, names[n_aminmax]);
    if (!aminmax) return false;
    Ref bounds = qlm::call(aminmax, obj);
    if (!bounds) return false;
    Ref lo = Ref::steal(PySequence_GetItem(bounds.get(), 0));
    if (!lo) return false;
    Ref hi = Ref::steal(PySequence_GetItem(bounds.get(), 1));
    if (!hi) return false;
    Ref lo_int = Ref::steal(PyNumber_Index(lo.get()));
    if (!lo_int) return false;
    Ref hi_int = Ref::steal(PyNumber_Index(hi.get()));
    if (!hi_int) return false;
    out->lo = PyLong_AsLongLong(lo_int.get());
    if (out->lo == -1 && PyErr_Occurred()) return false;
    out->hi = PyLong_AsLongLong(hi_int.get());
    if (out->hi == -1 && PyErr_Occurred()) return false;
  }
  out->usable = true;
  return true;
}

// One tensor to select from (x or y): its sizes along the task, way and
// point dimensions, and its (task, way, point) dimensions flattened into
// one when that is a view.
struct Source {
  PyObject* obj = nullptr;
  bool usable = false;  // an exact tensor of three or more dimensions
  Py_ssize_t tasks = 0, ways = 0, points = 0;
  Ref sample;  // shape[3:], the shape of one point
  Ref rows;    // obj.flatten(0, 2) when obj is contiguous, else empty
};

bool inspect_source(PyObject* const* names, PyObject* tensor_type, PyObject* obj, Source* out) {
  out->obj = obj;
  if (!exact_tensor(obj, tensor_type)) return true;
  Ref shape = qlm::attr(obj, names[n_shape]);
  if (!shape) return false;
  if (!PyTuple_Check(shape.get()) || PyTuple_Size(shape.get()) < 3) return true;
  if (!size_at(shape.get(), 0, &out->tasks) || !size_at(shape.get(), 1, &out->ways) ||
      !size_at(shape.get(), 2, &out->points)) {
    return false;
  }
  out->sample = Ref::steal(PyTuple_GetSlice(shape.get(), 3, PyTuple_Size(shape.get())));
  if (!out->sample) return false;
  out->usable = true;
  Ref contiguous = qlm::call_method(obj, names[n_is_contiguous]);
  if (!contiguous) return false;
  const int is_contiguous = PyObject_IsTrue(contiguous.get());
  if (is_contiguous < 0) return false;
  if (is_contiguous) {
    Ref zero = qlm::integer(0);
    Ref two = qlm::integer(2);
    if (!zero || !two) return false;
    out->rows = qlm::call_method(obj, names[n_flatten], zero, two);
    if (!out->rows) return false;
  }
  return true;
}

bool within(const Indices& idx, Py_ssize_t size, long long least) {
  return idx.count == 0 || (idx.lo >= least && idx.hi < static_cast<long long>(size));
}

// data[tasks][:, :, points], as written.
Ref plain_select(PyObject* data, PyObject* tasks, PyObject* points) {
  QLM_LET(by_task, qlm::item(data, tasks));
  QLM_LET(all, Ref::steal(PySlice_New(nullptr, nullptr, nullptr)));
  QLM_LET(key, Ref::steal(PyTuple_Pack(3, all.get(), all.get(), points)));
  return qlm::item(by_task.get(), key.get());
}

// Whether the tasks of a batch, taken whole, hold few enough elements of
// `data` that the written indexing is cheaper than the gather's bookkeeping:
// copying 2^16 elements costs less than the dozen small calls that set the
// gather up. 1 yes, 0 no, -1 error.
int small_batch(PyObject* const* names, PyObject* tensor_type, PyObject* data, PyObject* tasks) {
  const double kSmall = 65536.0;
  if (!exact_tensor(data, tensor_type)) return 0;
  Ref numel = qlm::call_method(data, names[n_numel]);
  if (!numel) return -1;
  const Py_ssize_t total = PyLong_AsSsize_t(numel.get());
  if (total == -1 && PyErr_Occurred()) return -1;
  if (static_cast<double>(total) <= kSmall) return 1;
  Ref shape = qlm::attr(data, names[n_shape]);
  if (!shape) return -1;
  if (!PyTuple_Check(shape.get()) || PyTuple_Size(shape.get()) < 3) return 0;
  Py_ssize_t ntask = 0;
  if (!size_at(shape.get(), 0, &ntask)) return -1;
  if (ntask == 0) return 1;
  const Py_ssize_t count = PyObject_Size(tasks);
  if (count < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<double>(total / ntask) * static_cast<double>(count) <= kSmall ? 1 : 0;
}

// The selections of one call share the task indices, and the flat row
// indices of a point selection depend only on the way and point counts of
// the source, so x and y of the same arrangement share them.
class Batch {
 public:
  Batch(PyObject* const* names, PyObject* th, const Indices& tasks)
      : names_(names), th_(th), tasks_(tasks) {}

  Ref select(const Source& src, const Indices& points) {
    const Indices& t = tasks_;
    if (!src.usable || !t.usable || !points.usable || t.count == 0 ||
        !within(t, src.tasks, -static_cast<long long>(src.tasks)) ||
        !within(points, src.points, -static_cast<long long>(src.points))) {
      return plain_select(src.obj, t.obj, points.obj);
    }
    if (src.rows && t.lo >= 0 && within(points, src.points, 0)) return gather(src, points);
    return advanced(src, points);
  }

 private:
  struct Flat {
    const Indices* points = nullptr;
    Py_ssize_t ways = -1, size = -1;
    Ref index;
  };

  // th.arange(0, stop, step, device=tasks.device)
  Ref arange_on_tasks_device(Py_ssize_t stop, Py_ssize_t step) {
    QLM_LET(arange, qlm::attr(th_, names_[n_arange]));
    QLM_LET(device, qlm::attr(tasks_.obj, names_[n_device]));
    QLM_LET(zero, qlm::integer(0));
    QLM_LET(stop_obj, Ref::steal(PyLong_FromSsize_t(stop)));
    QLM_LET(step_obj, Ref::steal(PyLong_FromSsize_t(step)));
    return qlm::call_kw(arange.get(), {zero.get(), stop_obj.get(), step_obj.get()},
                        {{names_[n_device], device.get()}});
  }

  // th.add(th.arange(0, W * P, P).view(-1, 1), tasks.view(-1, 1, 1), alpha=W * P):
  // the flat row of point 0 of every (task, way) pair, shape (b, W, 1), in
  // int64 whatever the tasks' integer type.
  Ref way_rows(Py_ssize_t ways, Py_ssize_t size) {
    if (base_ && base_ways_ == ways && base_size_ == size) return base_;
    QLM_LET(minus_one, qlm::integer(-1));
    QLM_LET(one, qlm::integer(1));
    QLM_LET(column, qlm::call_method(tasks_.obj, names_[n_view], minus_one, one, one));
    QLM_LET(offsets, arange_on_tasks_device(ways * size, size > 0 ? size : 1));
    QLM_LET(offsets2, qlm::call_method(offsets, names_[n_view], minus_one, one));
    QLM_LET(add, qlm::attr(th_, names_[n_add]));
    QLM_LET(stride, Ref::steal(PyLong_FromSsize_t(ways * size)));
    base_ =
        qlm::call_kw(add.get(), {offsets2.get(), column.get()}, {{names_[n_alpha], stride.get()}});
    base_ways_ = ways;
    base_size_ = size;
    return base_;
  }

  // (way_rows + points).view(-1): the rows that a gather picks, in
  // (task, way, point) order.
  Ref flat_rows(const Source& src, const Indices& points) {
    for (Flat& f : flat_) {
      if (f.index && f.points == &points && f.ways == src.ways && f.size == src.points) {
        return f.index;
      }
    }
    QLM_LET(base, way_rows(src.ways, src.points));
    QLM_LET(offsets, qlm::add(base.get(), points.obj));
    QLM_LET(minus_one, qlm::integer(-1));
    QLM_LET(flat, qlm::call_method(offsets, names_[n_view], minus_one));
    Flat& slot = flat_[next_slot_];
    next_slot_ = (next_slot_ + 1) % 2;
    slot.points = &points;
    slot.ways = src.ways;
    slot.size = src.points;
    slot.index = flat;
    return flat;
  }

  // src.flatten(0, 2).index_select(0, rows).view((b, W, s) + shape[3:])
  Ref gather(const Source& src, const Indices& points) {
    QLM_LET(flat, flat_rows(src, points));
    QLM_LET(device, qlm::attr(src.obj, names_[n_device]));
    QLM_LET(flat_here, qlm::call_method(flat, names_[n_to], device));
    QLM_LET(zero, qlm::integer(0));
    QLM_LET(picked, qlm::call_method(src.rows, names_[n_index_select], zero, flat_here));
    QLM_LET(head, Ref::steal(Py_BuildValue("(nnn)", tasks_.count, src.ways, points.count)));
    QLM_LET(sizes, Ref::steal(PySequence_Concat(head.get(), src.sample.get())));
    return qlm::call_method(picked, names_[n_view], sizes);
  }

  // src[tasks.view(-1, 1, 1), th.arange(0, W).view(-1, 1), points]
  Ref advanced(const Source& src, const Indices& points) {
    QLM_LET(minus_one, qlm::integer(-1));
    QLM_LET(one, qlm::integer(1));
    QLM_LET(task_idx, qlm::call_method(tasks_.obj, names_[n_view], minus_one, one, one));
    QLM_LET(ways, arange_on_tasks_device(src.ways, 1));
    QLM_LET(way_idx, qlm::call_method(ways, names_[n_view], minus_one, one));
    QLM_LET(key, Ref::steal(PyTuple_Pack(3, task_idx.get(), way_idx.get(), points.obj)));
    return qlm::item(src.obj, key.get());
  }

  PyObject* const* names_;
  PyObject* th_;
  const Indices& tasks_;
  Ref base_;
  Py_ssize_t base_ways_ = -1, base_size_ = -1;
  Flat flat_[2];
  int next_slot_ = 0;
};

// ---------------------------------------------------------------------------
// Episampler.next(self)

const qlm::Signature kNextSig = {"Episampler.next", nullptr, 0, 0, 0, 1};

// Step 1 of a new pass, for one order: self.<target> becomes
// quelmina.randperm(0, n, n) when self.<flag> is truthy, else
// th.arange(0, n).
bool redraw(PyObject* module, PyObject* self, PyObject* const* names, Name flag, PyObject* n,
            Name target) {
  Ref shuffle = qlm::attr(self, names[flag]);
  if (!shuffle) return false;
  const int truthy = PyObject_IsTrue(shuffle.get());
  if (truthy < 0) return false;
  Ref zero = qlm::integer(0);
  if (!zero) return false;
  Ref order;
  if (truthy) {
    Ref package = qlm::global(module, names[n_quelmina]);
    if (!package) return false;
    Ref randperm = qlm::attr(package.get(), names[n_randperm]);
    if (!randperm) return false;
    order = qlm::call(randperm, zero, n, n);
  } else {
    Ref th = qlm::global(module, names[n_th]);
    if (!th) return false;
    Ref arange = qlm::attr(th.get(), names[n_arange]);
    if (!arange) return false;
    order = qlm::call(arange, zero, n);
  }
  return order && qlm::set_attr(self, names[target], order.get());
}

PyObject* episampler_next(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  if (!qlm::bind(kNextSig, args, nargs, kwnames, nullptr, nullptr)) return nullptr;
  PyObject* module = PyType_GetModule(cls);
  if (module == nullptr) return nullptr;
  PyObject* const* names = state(module)->names;

  // 1. A finished pass is followed by a new one, with both orders drawn
  //    again (tasks first), only when the next call comes.
  QLM_LET(cursor, qlm::attr(self, names[n_idxtask]));
  QLM_LET(ntask, qlm::attr(self, names[n_ntask]));
  const int new_pass = PyObject_RichCompareBool(cursor.get(), ntask.get(), Py_GE);
  if (new_pass < 0) return nullptr;
  if (new_pass) {
    QLM_LET(zero, qlm::integer(0));
    if (!qlm::set_attr(self, names[n_idxtask], zero.get())) return nullptr;
    if (!redraw(module, self, names, n_sfltask, ntask.get(), n_indextask)) return nullptr;
    QLM_LET(kpoint, qlm::attr(self, names[n_kpoint]));
    if (!redraw(module, self, names, n_sflpoint, kpoint.get(), n_indexpoint)) return nullptr;
  }

  // 2.-4. The batch's tasks, support points and query points, sliced from
  //       the orders with the language's slice rules.
  QLM_LET(start, qlm::attr(self, names[n_idxtask]));
  QLM_LET(bstask, qlm::attr(self, names[n_bstask]));
  QLM_LET(stop, qlm::add(start.get(), bstask.get()));
  QLM_LET(task_slice, Ref::steal(PySlice_New(start.get(), stop.get(), nullptr)));
  QLM_LET(indextask, qlm::attr(self, names[n_indextask]));
  QLM_LET(tasks, qlm::item(indextask.get(), task_slice.get()));
  QLM_LET(kshot, qlm::attr(self, names[n_kshot]));
  QLM_LET(indexpoint, qlm::attr(self, names[n_indexpoint]));
  QLM_LET(support_slice, Ref::steal(PySlice_New(nullptr, kshot.get(), nullptr)));
  QLM_LET(support, qlm::item(indexpoint.get(), support_slice.get()));
  QLM_LET(kquery, qlm::attr(self, names[n_kquery]));
  QLM_LET(query_stop, qlm::add(kshot.get(), kquery.get()));
  QLM_LET(query_slice, Ref::steal(PySlice_New(kshot.get(), query_stop.get(), nullptr)));
  QLM_LET(query, qlm::item(indexpoint.get(), query_slice.get()));

  // 5. The four selections.
  QLM_LET(x, qlm::attr(self, names[n_x]));
  QLM_LET(y, qlm::attr(self, names[n_y]));
  QLM_LET(th, qlm::global(module, names[n_th]));
  QLM_LET(tensor_type, qlm::attr(th.get(), names[n_Tensor]));
  const int small = small_batch(names, tensor_type.get(), x.get(), tasks.get());
  if (small < 0) return nullptr;
  if (small) {
    QLM_LET(xspt, plain_select(x.get(), tasks.get(), support.get()));
    QLM_LET(yspt, plain_select(y.get(), tasks.get(), support.get()));
    QLM_LET(xqry, plain_select(x.get(), tasks.get(), query.get()));
    QLM_LET(yqry, plain_select(y.get(), tasks.get(), query.get()));
    if (!qlm::set_attr(self, names[n_idxtask], stop.get())) return nullptr;
    return PyTuple_Pack(4, xspt.get(), yspt.get(), xqry.get(), yqry.get());
  }
  Indices task_idx, support_idx, query_idx;
  if (!analyse(names, th.get(), tensor_type.get(), tasks.get(), &task_idx) ||
      !analyse(names, th.get(), tensor_type.get(), support.get(), &support_idx) ||
      !analyse(names, th.get(), tensor_type.get(), query.get(), &query_idx)) {
    return nullptr;
  }
  Source xs, ys;
  if (!inspect_source(names, tensor_type.get(), x.get(), &xs) ||
      !inspect_source(names, tensor_type.get(), y.get(), &ys)) {
    return nullptr;
  }
  Batch batch(names, th.get(), task_idx);
  QLM_LET(xspt, batch.select(xs, support_idx));
  QLM_LET(yspt, batch.select(ys, support_idx));
  QLM_LET(xqry, batch.select(xs, query_idx));
  QLM_LET(yqry, batch.select(ys, query_idx));

  // 6. Advance the cursor; a failure above has left it unchanged.
  if (!qlm::set_attr(self, names[n_idxtask], stop.get())) return nullptr;
  return PyTuple_Pack(4, xspt.get(), yspt.get(), xqry.get(), yqry.get());
}

// ---------------------------------------------------------------------------
// Episampler.__len__(self): batches in one pass, ntask / bstask rounded up.

const qlm::Signature kLenSig = {"Episampler.__len__", nullptr, 0, 0, 0, 1};

PyObject* episampler_len(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  if (!qlm::bind(kLenSig, args, nargs, kwnames, nullptr, nullptr)) return nullptr;
  PyObject* module = PyType_GetModule(cls);
  if (module == nullptr) return nullptr;
  PyObject* const* names = state(module)->names;
  QLM_LET(ntask, qlm::attr(self, names[n_ntask]));
  QLM_LET(bstask, qlm::attr(self, names[n_bstask]));
  QLM_LET(rest, Ref::steal(PyNumber_Remainder(ntask.get(), bstask.get())));
  QLM_LET(zero, qlm::integer(0));
  const int even = PyObject_RichCompareBool(rest.get(), zero.get(), Py_EQ);
  if (even < 0) return nullptr;
  QLM_LET(whole, qlm::floordiv(ntask.get(), bstask.get()));
  if (even) return whole.release();
  QLM_LET(one, qlm::integer(1));
  return qlm::add(whole.get(), one.get()).release();
}

// ---------------------------------------------------------------------------
// Module definition

PyMethodDef kMethods[] = {
    {"__init__", qlm::cfunc(episampler_init),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS | METH_COEXIST,
     "__init__($self, x, y, bstask, nway=1, kshot=1, kquery=1, sfltask=False, sflpoint=False, "
     "dsname='train')\n--\n\n"
     "Serve batches of bstask tasks from x and y, arranged as (tasks, ways, points, ...).\n\n"
     "x and y are held by reference. ntask and kpoint are read from x.shape once, here;\n"
     "the first pass walks tasks and points in their natural order."},
    {"next", qlm::cfunc(episampler_next), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "next($self)\n--\n\n"
     "Return the next batch as (xspt, yspt, xqry, yqry).\n\n"
     "The batch holds up to bstask tasks from position idxtask of the task order; the\n"
     "support sets are the first kshot points of the point order, the query sets the\n"
     "kquery points after them. A call that finds the pass finished (idxtask >= ntask)\n"
     "starts a new one: idxtask goes back to 0, and the task order, then the point\n"
     "order, are drawn with quelmina.randperm when sfltask / sflpoint are true (natural\n"
     "order otherwise). The results are new tensors; idxtask grows by bstask."},
    {"__len__", qlm::cfunc(episampler_len),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS | METH_COEXIST,
     "__len__($self)\n--\n\n"
     "Number of batches in one pass: ntask / bstask, rounded up."},
    {nullptr, nullptr, 0, nullptr}};

const char kClassDoc[] =
    "Episodic loader of N-way K-shot support and query sets.\n\n"
    "x and y hold (tasks, ways, points, ...) data; every call of next() returns one\n"
    "batch of tasks, and len() is the number of batches in one pass.";

Ref make_episampler(PyObject* module) {
  PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                         {Py_tp_init, reinterpret_cast<void*>(init_slot)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc)},
                         {Py_tp_traverse, reinterpret_cast<void*>(instance_traverse)},
                         {Py_tp_clear, reinterpret_cast<void*>(instance_clear)},
                         {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
                         {Py_sq_length, reinterpret_cast<void*>(len_slot)},
                         {Py_mp_length, reinterpret_cast<void*>(len_slot)},
                         {Py_tp_members, kMembers},
                         {Py_tp_getset, kGetSets},
                         {Py_tp_methods, kMethods},
                         {0, nullptr}};
  PyType_Spec type_spec = {"quelmina.dataloaders.episampler.Episampler",
                           static_cast<int>(sizeof(Instance)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!bases) return {};
  return Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, bases.get()));
}

int exec_module(PyObject* module) {
  State* st = state(module);
  if (!qlm::intern_all(st->names, kNameText, kNameCount)) return -1;
  st->train = PyUnicode_FromString("train");
  if (st->train == nullptr) return -1;
  if (!qlm::import_as(module, "torch", "th") || !qlm::import_as(module, "quelmina", "quelmina")) {
    return -1;
  }
  Ref cls = make_episampler(module);
  if (!cls) return -1;
  return PyModule_AddObjectRef(module, "Episampler", cls.get());
}

void clear_state(State* st) {
  qlm::clear_all(st->names, kNameCount);
  Py_CLEAR(st->train);
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = qlm::module_def<State, clear_state>(
    "quelmina.dataloaders.episampler",
    "Episodic loader: N-way K-shot support and query batches from task-arranged "
    "tensors.",
    kSlots);

}  // namespace

PyMODINIT_FUNC PyInit_episampler() { return PyModuleDef_Init(&kModule); }

// The gather of Episampler.next.
//
// batch(...) gives the same result as
//
//     (x[tasks][:, :, support], y[tasks][:, :, support],
//      x[tasks][:, :, query],   y[tasks][:, :, query])
//
// the same values, dtypes, shapes and devices, new tensors, and the same
// exception types, while copying only the rows it returns: the indexing
// above copies every point of the batch's tasks before keeping a few.
//
// The caller runs it only while `th` and the functions of torch it calls
// (`Ops`) are those of load, and hands it those very functions. Each result
// is selected one of three ways:
//
// * gather: when the source is contiguous and the index tensors are in-range
//   CPU integer tensors without negative entries, one index_select over the
//   source's (task, way, point) dimensions flattened into one. Its row
//   indices are (task * W + way) * P + point, built once per call and shared
//   by x and y when they have the same W and P.
// * advanced indexing: src[tasks.view(-1, 1, 1), th.arange(0, W).view(-1, 1),
//   points], one indexing over the first three dimensions, for other layouts,
//   for negative entries and for index tensors whose values cannot be read on
//   the host (the fake and functional tensors of tracing), where the indexing
//   checks the range itself.
// * the plain indexing: for sources or indices that are not tensors or
//   that a __torch_function__ override observes, for empty task selections,
//   for indices out of range (its IndexError is the one a caller expects),
//   and for small batches, where copying all points of the tasks (at most
//   2^16 elements) costs less than the dozen small calls that set up the
//   gather.
#pragma once

#include <Python.h>

#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/numbers.hpp"
#include "qlm/torch.hpp"

namespace episampler_gather {

using qlm::Ref;

// clang-format off
#define EPISAMPLER_GATHER_NAMES(X) \
  X(alpha, "alpha") \
  X(device, "device") \
  X(flatten, "flatten") \
  X(index_select, "index_select") \
  X(is_contiguous, "is_contiguous") \
  X(is_cpu, "is_cpu") \
  X(numel, "numel") \
  X(shape, "shape") \
  X(to, "to") \
  X(view, "view")
// clang-format on
QLM_NAME_TABLE(EPISAMPLER_GATHER_NAMES)
#undef EPISAMPLER_GATHER_NAMES

// The functions of torch that the gather calls, as they were at load
// (borrowed: the caller's pins keep them).
struct Ops {
  PyObject* arange;   // torch.arange
  PyObject* add;      // torch.add
  PyObject* aminmax;  // torch.aminmax
};

// data[tasks][:, :, points], the indexing of the Python that next() stands for.
inline Ref plain_index(PyObject* data, PyObject* tasks, PyObject* points) {
  QLM_LET(by_task, qlm::item(data, tasks));
  QLM_LET(all, Ref::steal(PySlice_New(nullptr, nullptr, nullptr)));
  QLM_LET(key, Ref::steal(PyTuple_Pack(3, all.get(), all.get(), points)));
  return qlm::item(by_task.get(), key.get());
}

// The four results indexed plainly, in the order x/support, y/support, x/query,
// y/query.
inline Ref plain_batch(PyObject* x, PyObject* y, PyObject* tasks, PyObject* support,
                       PyObject* query) {
  QLM_LET(xspt, plain_index(x, tasks, support));
  QLM_LET(yspt, plain_index(y, tasks, support));
  QLM_LET(xqry, plain_index(x, tasks, query));
  QLM_LET(yqry, plain_index(y, tasks, query));
  return Ref::steal(PyTuple_Pack(4, xspt.get(), yspt.get(), xqry.get(), yqry.get()));
}

// One index sequence of the batch, with what the gather needs to know.
struct Indices {
  PyObject* obj = nullptr;
  bool usable = false;   // a 1-D int64 or int32 CPU tensor nobody observes
  bool bounded = false;  // lo and hi below hold its least and greatest entries
  Py_ssize_t count = 0;
  long long lo = 0, hi = -1;
};

// Fills everything but the bounds; false with the error set.
inline bool describe(const qlm::Torch& torch, const Names& names, PyObject* obj, Indices* out) {
  out->obj = obj;
  const qlm::Tri watched = qlm::unobserved(torch, obj);
  if (watched != qlm::Tri::yes) return watched == qlm::Tri::no;
  qlm::DType dtype;
  QLM_TRY(qlm::dtype_of(torch, obj, &dtype));
  if (dtype != qlm::DType::int64 && dtype != qlm::DType::int32) return true;
  const qlm::Tri on_cpu = qlm::truth_of(obj, names[n_is_cpu]);
  if (on_cpu != qlm::Tri::yes) return on_cpu == qlm::Tri::no;
  Ref shape = qlm::attr(obj, names[n_shape]);
  QLM_TRY(shape);
  if (!PyTuple_Check(shape.get()) || PyTuple_Size(shape.get()) != 1) return true;
  QLM_TRY(qlm::size_at(shape.get(), 0, &out->count));
  out->usable = true;
  out->bounded = out->count == 0;
  return true;
}

// Reads the bounds of a usable index tensor whose values live on the host: a
// plain torch.Tensor (the fake and functional tensors of tracing have none to
// read). False with the error set.
inline bool bound(const qlm::Torch& torch, const Ops& ops, Indices* idx) {
  if (!idx->usable || idx->bounded) return true;
  if (reinterpret_cast<PyObject*>(Py_TYPE(idx->obj)) != torch.tensor_type) return true;
  Ref bounds = qlm::call(ops.aminmax, idx->obj);
  QLM_TRY(bounds);
  long long* ends[2] = {&idx->lo, &idx->hi};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    QLM_TRY(qlm::index_of(Ref::steal(PySequence_GetItem(bounds.get(), i)), ends[i]));
  }
  idx->bounded = true;
  return true;
}

// Whether every entry lies in [least, size).
inline bool within(const Indices& idx, Py_ssize_t size, long long least) {
  return idx.count == 0 || (idx.lo >= least && idx.hi < static_cast<long long>(size));
}

// One tensor to select from (x or y): its sizes along the task, way and point
// dimensions, and its (task, way, point) dimensions flattened into one when
// that is a view.
struct Source {
  PyObject* obj = nullptr;
  bool usable = false;  // a tensor of three or more dimensions nobody observes
  Py_ssize_t tasks = 0, ways = 0, points = 0;
  Ref sample;  // shape[3:], the shape of one point
  Ref rows;    // obj.flatten(0, 2) when obj is contiguous, else empty
};

inline bool inspect_source(const qlm::Torch& torch, const Names& names, PyObject* obj,
                           Source* out) {
  out->obj = obj;
  const qlm::Tri watched = qlm::unobserved(torch, obj);
  if (watched != qlm::Tri::yes) return watched == qlm::Tri::no;
  Ref shape = qlm::attr(obj, names[n_shape]);
  QLM_TRY(shape);
  if (!PyTuple_Check(shape.get()) || PyTuple_Size(shape.get()) < 3) return true;
  if (!qlm::size_at(shape.get(), 0, &out->tasks) || !qlm::size_at(shape.get(), 1, &out->ways) ||
      !qlm::size_at(shape.get(), 2, &out->points)) {
    return false;
  }
  out->sample = Ref::steal(PyTuple_GetSlice(shape.get(), 3, PyTuple_Size(shape.get())));
  QLM_TRY(out->sample);
  out->usable = true;
  return true;
}

// Sets src->rows when the source is contiguous; false with the error set.
inline bool flatten_rows(const Names& names, Source* src) {
  if (!src->usable) return true;
  Ref contiguous = qlm::call_method(src->obj, names[n_is_contiguous]);
  QLM_TRY(contiguous);
  const qlm::Tri is_contiguous = qlm::tri(PyObject_IsTrue(contiguous.get()));
  if (is_contiguous != qlm::Tri::yes) return is_contiguous == qlm::Tri::no;
  Ref zero = qlm::integer(0);
  QLM_TRY(zero);
  Ref two = qlm::integer(2);
  QLM_TRY(two);
  src->rows = qlm::call_method(src->obj, names[n_flatten], zero, two);
  return static_cast<bool>(src->rows);
}

// Batches whose tasks, taken whole, hold at most this many elements of `x`
// are cheaper to index plainly.
constexpr double kSmall = 65536.0;

// The selections of one call share the task indices, and the flat row
// indices of a point selection depend only on the way and point counts of the
// source, so x and y of the same arrangement share them.
class Batch {
 public:
  Batch(const Ops& ops, const Names& names, const Indices& tasks)
      : ops_(ops), names_(names), tasks_(tasks) {}

  Ref select(const Source& src, const Indices& points) {
    const Indices& t = tasks_;
    if (!src.usable || !t.usable || !points.usable || t.count == 0) {
      return plain_index(src.obj, t.obj, points.obj);
    }
    if (!t.bounded || !points.bounded) return advanced(src, points);
    if (!within(t, src.tasks, -static_cast<long long>(src.tasks)) ||
        !within(points, src.points, -static_cast<long long>(src.points))) {
      return plain_index(src.obj, t.obj, points.obj);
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
    QLM_LET(device, qlm::attr(tasks_.obj, names_[n_device]));
    QLM_LET(zero, qlm::integer(0));
    QLM_LET(stop_obj, Ref::steal(PyLong_FromSsize_t(stop)));
    QLM_LET(step_obj, Ref::steal(PyLong_FromSsize_t(step)));
    return qlm::call_kw(ops_.arange, {zero.get(), stop_obj.get(), step_obj.get()},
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
    QLM_LET(stride, Ref::steal(PyLong_FromSsize_t(ways * size)));
    base_ =
        qlm::call_kw(ops_.add, {offsets2.get(), column.get()}, {{names_[n_alpha], stride.get()}});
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

  const Ops& ops_;
  const Names& names_;
  const Indices& tasks_;
  Ref base_;
  Py_ssize_t base_ways_ = -1, base_size_ = -1;
  Flat flat_[2];
  int next_slot_ = 0;
};

// The four results of one batch as a new tuple, selected as the top of this
// file describes; null with the error set. `torch` is the torch imported at
// load and `ops` its functions, which the caller has found still bound.
inline Ref batch(const qlm::Torch& torch, const Ops& ops, const Names& names, PyObject* x,
                 PyObject* y, PyObject* tasks, PyObject* support, PyObject* query) {
  const qlm::Tri x_seen = qlm::unobserved(torch, x);
  if (x_seen == qlm::Tri::error) return {};
  Py_ssize_t total = 0;
  if (x_seen == qlm::Tri::yes) {
    if (!qlm::as_ssize(qlm::call_method(x, names[n_numel]), &total)) return {};
    if (static_cast<double>(total) <= kSmall) return plain_batch(x, y, tasks, support, query);
  }
  Source xs;
  if (!inspect_source(torch, names, x, &xs)) return {};
  Indices task_idx;
  if (!describe(torch, names, tasks, &task_idx)) return {};
  if (!task_idx.usable || task_idx.count == 0) return plain_batch(x, y, tasks, support, query);
  if (xs.usable && xs.tasks > 0 &&
      static_cast<double>(total / xs.tasks) * static_cast<double>(task_idx.count) <= kSmall) {
    return plain_batch(x, y, tasks, support, query);
  }
  Indices support_idx, query_idx;
  if (!describe(torch, names, support, &support_idx) ||
      !describe(torch, names, query, &query_idx) || !bound(torch, ops, &task_idx) ||
      !bound(torch, ops, &support_idx) || !bound(torch, ops, &query_idx)) {
    return {};
  }
  Source ys;
  if (!inspect_source(torch, names, y, &ys) || !flatten_rows(names, &xs) ||
      !flatten_rows(names, &ys)) {
    return {};
  }
  Batch selection(ops, names, task_idx);
  QLM_LET(xspt, selection.select(xs, support_idx));
  QLM_LET(yspt, selection.select(ys, support_idx));
  QLM_LET(xqry, selection.select(xs, query_idx));
  QLM_LET(yqry, selection.select(ys, query_idx));
  return Ref::steal(PyTuple_Pack(4, xspt.get(), yspt.get(), xqry.get(), yqry.get()));
}

}  // namespace episampler_gather

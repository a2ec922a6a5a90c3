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
// (`Ops`) are those of load, and hands it those very functions.
//
// Where nothing can tell (qlm::memory_reachable of x, y and the three index
// tensors, which rules out a TorchFunctionMode too: one could change what
// torch.empty makes; autograd and forward-mode AD not recording; no named
// dimensions)
// and the four results are non-empty, one copy of our own writes them (the
// `own` functions below): x and y in a row-major order of dimensions (gaps
// between rows allowed, as slicing leaves them), 1-D int64 or int32 indices
// in range, dtypes of a known element size. Each result is then a new
// contiguous tensor, the layout the indexing gives such sources, filled by
// memcpy of the runs of points that lie end to end in the source, over
// PyTorch's threads. Everything else is selected one of three ways:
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
// * the plain indexing: under torch.jit.trace, for sources or indices that
//   are not tensors or that a __torch_function__ override observes, for empty task selections,
//   for indices out of range (its IndexError is the one a caller expects),
//   and for small batches, where copying all points of the tasks (at most
//   2^16 elements) costs less than the dozen small calls that set up the
//   gather.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qlm/call.hpp"
#include "qlm/loops.hpp"
#include "qlm/module.hpp"
#include "qlm/numbers.hpp"
#include "qlm/torch.hpp"

namespace episampler_gather {

using qlm::Ref;

// clang-format off
#define EPISAMPLER_GATHER_NAMES(X) \
  X(alpha, "alpha") \
  X(device, "device") \
  X(dtype, "dtype") \
  X(names, "names") \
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
  PyObject* empty;    // torch.empty, which allocates the results of the own copy
  bool named_dims;    // whether tensors of this release may have named dimensions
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

// ---------------------------------------------------------------------------
// The own copy

namespace own {

using qlm::loops::Geometry;
using qlm::loops::Index;

// Bytes per element of the dtypes the copy serves; 0 for the others.
inline std::size_t element_size(qlm::DType d) noexcept {
  switch (d) {
    case qlm::DType::bool_:
    case qlm::DType::uint8:
    case qlm::DType::int8:
      return 1;
    case qlm::DType::float16:
    case qlm::DType::bfloat16:
    case qlm::DType::int16:
      return 2;
    case qlm::DType::float32:
    case qlm::DType::int32:
      return 4;
    case qlm::DType::float64:
    case qlm::DType::complex64:
    case qlm::DType::int64:
      return 8;
    case qlm::DType::complex128:
      return 16;
    default:
      return 0;
  }
}

// Whether every dimension steps over at least the whole of the next one: the
// order of a contiguous tensor, with gaps. Indexing such a tensor gives a
// contiguous result.
inline bool row_major(const Geometry& g) noexcept {
  if (g.ndim == 0 || g.stride[g.ndim - 1] < 1) return false;
  for (int d = 0; d + 1 < g.ndim; ++d) {
    if (g.stride[d] < g.stride[d + 1] * g.size[d + 1]) return false;
  }
  return true;
}

// A tensor whose memory the copy reads: geometry, dtype and element size.
struct Dense {
  PyObject* obj = nullptr;
  Geometry g;
  qlm::DType dtype = qlm::DType::other;
  std::size_t esize = 0;
};

// Whether a tensor of a release with named dimensions has any.
inline qlm::Tri named(const Ops& ops, const Names& names, PyObject* obj) {
  if (!ops.named_dims) return qlm::Tri::no;
  QLM_LET(dims, qlm::attr(obj, names[n_names]));
  QLM_LET(all, Ref::steal(PySequence_Tuple(dims.get())));
  for (Py_ssize_t i = 0; i < PyTuple_Size(all.get()); ++i) {
    if (PyTuple_GetItem(all.get(), i) != Py_None) return qlm::Tri::yes;
  }
  return qlm::Tri::no;
}

// Whether `obj` is a source the copy may read in place of the indexing: no
// observer, no recording, no names, a known dtype, three dimensions or more
// in a row-major order. Fills `out`. With `modes_known`, the caller has just
// found no dispatch mode, transform or tracer for another source (nothing of
// the caller's ran since), and only the tensor's own part is asked.
inline qlm::Tri source(const qlm::Torch& torch, const Ops& ops, const Names& names,
                       const qlm::loops::Names& lnames, PyObject* obj, Dense* out,
                       bool modes_known = false) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  if (type != torch.tensor_type && type != torch.parameter_type) return qlm::Tri::no;
  // The dtype first: it spares memory_reachable the questions it rules out.
  if (!qlm::dtype_of(torch, obj, &out->dtype)) return qlm::Tri::error;
  out->esize = element_size(out->dtype);
  if (out->esize == 0) return qlm::Tri::no;
  QLM_UNLESS_YES(modes_known ? qlm::plain_cpu_memory(torch, obj, out->dtype)
                             : qlm::memory_reachable(torch, obj, out->dtype));
  const qlm::Tri recording = qlm::records(torch, obj);
  if (recording != qlm::Tri::no) return recording == qlm::Tri::yes ? qlm::Tri::no : recording;
  const qlm::Tri has_names = named(ops, names, obj);
  if (has_names != qlm::Tri::no) return has_names == qlm::Tri::yes ? qlm::Tri::no : has_names;
  if (!qlm::loops::geometry(lnames, obj, &out->g)) return qlm::Tri::error;
  out->obj = obj;
  return out->g.ndim >= 3 && row_major(out->g) ? qlm::Tri::yes : qlm::Tri::no;
}

// Whether `obj` is an index whose entries the copy may read: a plain 1-D
// int64 or int32 CPU tensor, strided, without a lazy negation or names
// (qlm::plain_cpu_memory). What else memory_reachable asks (dispatch modes,
// transforms, tracing) the sources have answered; integer tensors do not
// record.
inline qlm::Tri index(const qlm::Torch& torch, const Ops& ops, const Names& names,
                      const qlm::loops::Names& lnames, PyObject* obj, Dense* out) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != torch.tensor_type) return qlm::Tri::no;
  if (!qlm::dtype_of(torch, obj, &out->dtype)) return qlm::Tri::error;
  if (out->dtype != qlm::DType::int64 && out->dtype != qlm::DType::int32) return qlm::Tri::no;
  QLM_UNLESS_YES(qlm::plain_cpu_memory(torch, obj, out->dtype));
  const qlm::Tri has_names = named(ops, names, obj);
  if (has_names != qlm::Tri::no) return has_names == qlm::Tri::yes ? qlm::Tri::no : has_names;
  out->esize = element_size(out->dtype);
  if (!qlm::loops::geometry(lnames, obj, &out->g)) return qlm::Tri::error;
  out->obj = obj;
  return out->g.ndim == 1 ? qlm::Tri::yes : qlm::Tri::no;
}

// Entries [start, stop) of an order, by the slice rules of the language:
// negative bounds count from the end, and both are clamped to the order.
struct Span {
  long long start = 0, stop = 0;
  void clamp(Index size, Index* lo, Index* hi) const noexcept {
    auto at = [size](long long v) -> Index {
      if (v < 0) return std::max<Index>(0, static_cast<Index>(v) + size);
      return std::min<Index>(static_cast<Index>(v), size);
    };
    *lo = at(start);
    *hi = std::max(*lo, at(stop));
  }
};

// The entries of a 1-D index tensor, as the indexing reads them; with `span`,
// only those that slicing the tensor by it would keep.
inline std::vector<Index> entries(const Dense& idx, const Span* span = nullptr) {
  Index lo = 0, hi = idx.g.size[0];
  if (span != nullptr) span->clamp(idx.g.size[0], &lo, &hi);
  std::vector<Index> at(static_cast<std::size_t>(hi - lo));
  const Index step = idx.g.stride[0] * static_cast<Index>(idx.esize);
  const char* p = idx.g.data + lo * step;
  for (std::size_t i = 0; i < at.size(); ++i, p += step) {
    if (idx.dtype == qlm::DType::int64) {
      std::int64_t v;
      std::memcpy(&v, p, sizeof v);
      at[i] = v;
    } else {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);
      at[i] = v;
    }
  }
  return at;
}

// The byte offsets of entries along a dimension of `size` elements and
// `stride` bytes, negative entries counted from the end; false when one lies
// outside [-size, size), where the indexing raises.
inline bool offsets(const std::vector<Index>& at, Index size, Index stride,
                    std::vector<Index>* out) {
  out->resize(at.size());
  for (std::size_t i = 0; i < at.size(); ++i) {
    Index v = at[i];
    if (v < -size || v >= size) return false;
    if (v < 0) v += size;
    (*out)[i] = v * stride;
  }
  return true;
}

// One result: out[i, w, j, ...] = src[tasks[i], w, points[j], ...].
struct Job {
  char* out = nullptr;
  const char* src = nullptr;
  std::vector<Index> task_at, point_at;  // byte offsets of the selected tasks and points
  Index ways = 0, way_stride = 0;        // W, and the stride of dim 1 in bytes
  Index row = 0;                         // bytes of one point (its sample)
  bool dense_rows = false;               // each point's sample lies in one run of `row` bytes
  int sample_dims = 0;                   // else the sample's sizes and byte strides
  Index sample_size[qlm::loops::kMaxDims];
  Index sample_stride[qlm::loops::kMaxDims];
  std::size_t esize = 0;
  Index rows() const noexcept {
    return static_cast<Index>(task_at.size()) * ways * static_cast<Index>(point_at.size());
  }
};

// Copies the sample at `from` (strided as the job says) to `to`, densely.
inline void copy_sample(const Job& job, char* to, const char* from) {
  Index index[qlm::loops::kMaxDims] = {};
  const int inner = job.sample_dims - 1;
  const Index n = job.row / static_cast<Index>(job.esize);
  for (Index e = 0; e < n; ++e) {
    Index offset = 0;
    for (int d = 0; d <= inner; ++d) offset += index[d] * job.sample_stride[d];
    std::memcpy(to, from + offset, job.esize);
    to += job.esize;
    for (int d = inner; d >= 0; --d) {
      if (++index[d] < job.sample_size[d]) break;
      index[d] = 0;
    }
  }
}

// Asks the CPU to bring the cache line of `p` into its caches. GCC and
// clang only: MSVC builds copy without the hint.
inline void prefetch_line(const char* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p, 0, 3);
#else
  (void)p;
#endif
}

// A position in a job's rows, in (task, way, point) order.
struct Cursor {
  const Job* job;
  Index i, w, j;
  Cursor(const Job& of, Index row) : job(&of) {
    const Index points = static_cast<Index>(of.point_at.size());
    j = row % points;
    w = row / points % of.ways;
    i = row / points / of.ways;
  }
  const char* source() const noexcept {
    return job->src + job->task_at[static_cast<std::size_t>(i)] + w * job->way_stride +
           job->point_at[static_cast<std::size_t>(j)];
  }
  void advance() noexcept {
    if (++j < static_cast<Index>(job->point_at.size())) return;
    j = 0;
    if (++w < job->ways) return;
    w = 0;
    ++i;
  }
};

// The source bytes of rows [begin, end) of a job, walked in copy order ahead
// of the copy: advance(n) moves n bytes on and prefetches the cache lines
// passed. Rows picked in a random order defeat the CPU's own prefetching,
// except where a row follows on from the one before (those are left to it).
class Ahead {
 public:
  Ahead(const Job& job, Index begin, Index end)
      : job_(job), next_(job, begin), rows_(end > begin ? end - begin : 0) {}

  void advance(Index bytes) noexcept {
    while (bytes > 0) {
      if (left_ == 0) {
        if (rows_ == 0) return;
        const char* row = next_.source();
        follows_ = row == end_;
        at_ = row;
        end_ = row + job_.row;
        left_ = job_.row;
        next_.advance();
        --rows_;
      }
      const Index step = std::min(bytes, left_);
      if (!follows_) {
        // The lines that [at_, at_ + step) touches, but the one asked for last.
        const std::uintptr_t stop = reinterpret_cast<std::uintptr_t>(at_ + step);
        std::uintptr_t line = reinterpret_cast<std::uintptr_t>(at_) / 64 * 64;
        if (line == line_) line += 64;
        for (; line < stop; line += 64) {
          prefetch_line(reinterpret_cast<const char*>(line));
          line_ = line;
        }
      }
      at_ += step;
      left_ -= step;
      bytes -= step;
    }
  }

 private:
  const Job& job_;
  Cursor next_;
  Index rows_;                 // rows not yet entered
  const char* at_ = nullptr;   // the position in the current row
  const char* end_ = nullptr;  // the end of the current row
  Index left_ = 0;             // bytes of the current row not yet passed
  bool follows_ = false;       // whether the current row follows on from the one before
  std::uintptr_t line_ = 1;    // the address of the line prefetched last (none yet)
};

// How far the prefetch stream runs ahead of the copy: 8 KiB did better than
// 4 KiB and as well as 16 KiB in measurements of rows of 3 KiB picked at
// random from 200 MB, and better than prefetching whole rows two rows ahead. (A
// copy a cache line at a time, moving the stream on by a line with each, was
// slower than this: memcpy of whole rows is faster than such a loop.)
constexpr Index kLead = 8192;

// Rows [begin, end) of a job whose rows are N bytes, a few (the targets):
// one load and store each, without the prefetch stream, whose bookkeeping
// would cost more per row than the copy.
template <std::size_t N>
inline void copy_small_rows(const Job& job, Index begin, Index end) {
  Cursor at(job, begin);
  char* to = job.out + begin * static_cast<Index>(N);
  for (Index r = begin; r < end; ++r, to += N, at.advance()) std::memcpy(to, at.source(), N);
}

// Rows [begin, end) of a job, in (task, way, point) order. Neighbouring rows
// that lie end to end in the source are copied by one memcpy, after moving
// the prefetch stream on by as many bytes, so that it stays kLead bytes ahead
// of the copy.
inline void copy_rows(const Job& job, Index begin, Index end) {
  if (begin >= end) return;
  if (job.dense_rows) {
    switch (job.row) {
      case 1:
        return copy_small_rows<1>(job, begin, end);
      case 2:
        return copy_small_rows<2>(job, begin, end);
      case 4:
        return copy_small_rows<4>(job, begin, end);
      case 8:
        return copy_small_rows<8>(job, begin, end);
      case 16:
        return copy_small_rows<16>(job, begin, end);
      default:
        break;
    }
  }
  Cursor at(job, begin);
  char* to = job.out + begin * job.row;
  if (!job.dense_rows) {
    for (Index r = begin; r < end; ++r, to += job.row, at.advance()) {
      copy_sample(job, to, at.source());
    }
    return;
  }
  Ahead ahead(job, begin, end);
  ahead.advance(kLead);
  auto flush = [&ahead](char* out, const char* from, Index bytes) {
    ahead.advance(bytes);
    std::memcpy(out, from, static_cast<std::size_t>(bytes));
  };
  const char* run = nullptr;
  char* run_to = nullptr;
  Index run_bytes = 0;
  for (Index r = begin; r < end; ++r, to += job.row, at.advance()) {
    const char* from = at.source();
    if (run != nullptr && from == run + run_bytes) {
      run_bytes += job.row;
      continue;
    }
    if (run != nullptr) flush(run_to, run, run_bytes);
    run = from;
    run_to = to;
    run_bytes = job.row;
  }
  if (run != nullptr) flush(run_to, run, run_bytes);
}

// Sets up `job` for src[tasks][:, :, points]; `no` when the copy cannot
// serve it (an entry out of range, an empty result).
inline qlm::Tri plan(const Dense& src, const std::vector<Index>& tasks,
                     const std::vector<Index>& points, Job* job) {
  const Geometry& g = src.g;
  const Index e = static_cast<Index>(src.esize);
  if (!offsets(tasks, g.size[0], g.stride[0] * e, &job->task_at) ||
      !offsets(points, g.size[2], g.stride[2] * e, &job->point_at)) {
    return qlm::Tri::no;
  }
  job->src = g.data;
  job->ways = g.size[1];
  job->way_stride = g.stride[1] * e;
  job->esize = src.esize;
  job->sample_dims = g.ndim - 3;
  Index elements = 1, dense = 1;
  job->dense_rows = true;
  for (int d = g.ndim - 1; d >= 3; --d) {
    job->sample_size[d - 3] = g.size[d];
    job->sample_stride[d - 3] = g.stride[d] * e;
    if (g.size[d] != 1 && g.stride[d] != dense) job->dense_rows = false;
    dense *= g.size[d];
    elements *= g.size[d];
  }
  job->row = elements * e;
  return job->rows() > 0 && elements > 0 ? qlm::Tri::yes : qlm::Tri::no;
}

// torch.empty(b, W, n, *src.shape[3:], dtype=src.dtype) for `job`: the sizes
// as arguments of their own, which PyTorch reads faster than one tuple.
inline Ref allocate(const Ops& ops, const Names& names, const qlm::loops::Names& lnames,
                    const Dense& src, Job* job) {
  const Geometry& g = src.g;
  QLM_LET(sizes, Ref::steal(PyTuple_New(g.ndim)));
  const Index head[3] = {static_cast<Index>(job->task_at.size()), g.size[1],
                         static_cast<Index>(job->point_at.size())};
  for (int d = 0; d < g.ndim; ++d) {
    PyObject* n = PyLong_FromLongLong(d < 3 ? head[d] : g.size[d]);
    if (n == nullptr) return {};
    PyTuple_SetItem(sizes.get(), d, n);  // steals; cannot fail on a fresh tuple
  }
  QLM_LET(dtype, qlm::attr(src.obj, names[n_dtype]));
  QLM_LET(kwargs, Ref::steal(PyDict_New()));
  if (PyDict_SetItem(kwargs.get(), names[n_dtype], dtype.get()) < 0) return {};
  QLM_LET(out, Ref::steal(PyObject_Call(ops.empty, sizes.get(), kwargs.get())));
  if (!qlm::loops::address(lnames, out.get(), &job->out)) return {};
  if (job->out == nullptr) {  // not CPU memory after all: never written through
    PyErr_SetString(PyExc_RuntimeError, "Episampler.next: a result was made without memory");
    return {};
  }
  return out;
}

// The four results written by the copy into *result; `no`, with nothing
// done, where it cannot serve them. With `spans` (tasks, support, query), the
// index tensors are the whole orders, and each selection the slice of its
// span; support and query then come from one order.
inline qlm::Tri batch(const qlm::Torch& torch, const Ops& ops, const Names& names,
                      const qlm::loops::Names& lnames, PyObject* x, PyObject* y, PyObject* tasks,
                      PyObject* support, PyObject* query, Ref* result,
                      const Span* spans = nullptr) {
  Dense xs, ys, ts, ss, qs;  // x first: memory_reachable, which also rules out any mode
  QLM_UNLESS_YES(source(torch, ops, names, lnames, x, &xs));
  QLM_UNLESS_YES(source(torch, ops, names, lnames, y, &ys, true));
  QLM_UNLESS_YES(index(torch, ops, names, lnames, tasks, &ts));
  QLM_UNLESS_YES(index(torch, ops, names, lnames, support, &ss));
  if (query == support) {  // one order for both (sliced_batch)
    qs = ss;
  } else {
    QLM_UNLESS_YES(index(torch, ops, names, lnames, query, &qs));
  }
  const qlm::Tri dual = qlm::forward_level_open(torch);
  if (dual != qlm::Tri::no) return dual == qlm::Tri::yes ? qlm::Tri::no : dual;
  const bool ranged = spans != nullptr;
  const std::vector<Index> task_entries = entries(ts, ranged ? &spans[0] : nullptr),
                           support_entries = entries(ss, ranged ? &spans[1] : nullptr),
                           query_entries = entries(qs, ranged ? &spans[2] : nullptr);
  Job jobs[4];
  const Dense* sources[4] = {&xs, &ys, &xs, &ys};
  const std::vector<Index>* points[4] = {&support_entries, &support_entries, &query_entries,
                                         &query_entries};
  Index elements = 0, most_rows = 0;
  for (int k = 0; k < 4; ++k) {
    QLM_UNLESS_YES(plan(*sources[k], task_entries, *points[k], &jobs[k]));
    elements += jobs[k].rows() * (jobs[k].row / static_cast<Index>(jobs[k].esize));
    most_rows = std::max(most_rows, jobs[k].rows());
  }
  Ref outs[4];
  for (int k = 0; k < 4; ++k) {
    outs[k] = allocate(ops, names, lnames, *sources[k], &jobs[k]);
    if (!outs[k]) return qlm::Tri::error;
  }
  const int threads = qlm::loops::threads_for(torch.module, elements);
  if (threads < 0) return qlm::Tri::error;
  // Every thread takes its share of each result, so that the small rows of
  // the targets do not leave one thread with all the samples.
  qlm::loops::parallel_parts(
      threads, most_rows,
      [&jobs](int part, int parts, Index, Index) {
        for (const Job& job : jobs) {
          const Index n = job.rows();
          copy_rows(job, n / parts * part + n % parts * part / parts,
                    n / parts * (part + 1) + n % parts * (part + 1) / parts);
        }
      },
      1);
  *result = Ref::steal(PyTuple_Pack(4, outs[0].get(), outs[1].get(), outs[2].get(), outs[3].get()));
  return *result ? qlm::Tri::yes : qlm::Tri::error;
}

}  // namespace own

using own::Span;

// The batch of the slices order_t[spans[0]] (tasks), order_p[spans[1]]
// (support) and order_p[spans[2]] (query), by the copy, into *result,
// without making the slices; `no`, with nothing done, where the copy cannot
// serve it (the caller then slices, and calls batch with copy_tried).
inline qlm::Tri sliced_batch(const qlm::Torch& torch, const Ops& ops, const Names& names,
                             const qlm::loops::Names& lnames, PyObject* x, PyObject* y,
                             PyObject* order_t, PyObject* order_p, const Span spans[3],
                             Ref* result) {
  return own::batch(torch, ops, names, lnames, x, y, order_t, order_p, order_p, result, spans);
}

// The four results of one batch as a new tuple, selected as the top of this
// file describes; null with the error set. `torch` is the torch imported at
// load and `ops` its functions, which the caller has found still bound.
// `copy_tried`: sliced_batch has just found that the copy cannot serve them.
inline Ref batch(const qlm::Torch& torch, const Ops& ops, const Names& names,
                 const qlm::loops::Names& lnames, PyObject* x, PyObject* y, PyObject* tasks,
                 PyObject* support, PyObject* query, bool copy_tried = false) {
  if (!copy_tried) {
    Ref copied;
    const qlm::Tri served =
        own::batch(torch, ops, names, lnames, x, y, tasks, support, query, &copied);
    if (served == qlm::Tri::error) return {};
    if (served == qlm::Tri::yes) return copied;
  }
  // torch.jit.trace records sizes as tensors: only the indexing itself is
  // recorded right.
  const qlm::Tri tracing = qlm::jit_tracing(torch);
  if (tracing == qlm::Tri::error) return {};
  if (tracing == qlm::Tri::yes) return plain_batch(x, y, tasks, support, query);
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

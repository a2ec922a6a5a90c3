// The counting of jaccard_index and dice_coeff.
//
// Both ways below give the same numbers as the sums over the float32 masks
//
//     Xf = th.as_tensor(X > thr, dtype=th.float32)
//     Yf = th.as_tensor(Y > 0.5, dtype=th.float32)
//     inter = th.sum((Xf + Yf) == 2)
//     union = th.sum((Xf + Yf) >= 1)
//     total = th.sum(Xf) + th.sum(Yf)  # over th.broadcast_tensors(Xf, Yf)
//                                      # when the shapes differ
//
// as exact integers, also above 2^24 elements, where the float32 sums of the
// masks round. Neither makes a float32 copy of an input, and neither writes
// into a tensor it did not make.
//
// * buffered_counts, for float32 CPU tensors of one shape laid out
//   contiguously and a threshold that is a plain number: each chunk of X and
//   Y is compared into the two rows of a small float32 buffer made for this
//   call (1.0 where set). The buffer's sum is |X| + |Y| and the dot product of
//   its rows is |X & Y|, both exact in float32 for a chunk of 2^19 elements.
//   Each input is read once, by the vectorised compare-to-float kernel.
// * mask_counts, for the boolean masks X > thr and Y > 0.5 themselves: their
//   count_nonzero, one byte per element. Masks that only broadcast are
//   counted over the broadcast shape, the two sizes too (their sum is
//   |X & Y| + |X | Y| there), as the sums above do.
//
// The caller uses them only while `th` and the functions of torch called here
// are those of load and the inputs are tensors nobody observes.
#pragma once

#include <Python.h>

#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/numbers.hpp"
#include "qlm/torch.hpp"

namespace similarity_counting {

using qlm::Ref;

// clang-format off
#define SIMILARITY_COUNTING_NAMES(X) \
  X(count_nonzero, "count_nonzero") \
  X(dot, "dot") \
  X(gt, "gt") \
  X(is_contiguous, "is_contiguous") \
  X(is_cpu, "is_cpu") \
  X(layout, "layout") \
  X(narrow, "narrow") \
  X(new_empty, "new_empty") \
  X(numel, "numel") \
  X(out, "out") \
  X(select, "select") \
  X(shape, "shape") \
  X(strided, "strided") \
  X(sum, "sum") \
  X(view, "view")
// clang-format on
QLM_NAME_TABLE(SIMILARITY_COUNTING_NAMES)
#undef SIMILARITY_COUNTING_NAMES

// Elements per chunk of the buffered counting. The buffer holds two rows of
// this many float32 values (4 MiB); the float32 sums over it stay exact
// integers (below 2^24).
constexpr long long kChunk = 1LL << 19;

// Below this many elements the fixed cost of the buffered counting outweighs
// what it saves; smaller inputs are counted from their boolean masks.
constexpr long long kMinBuffered = 1LL << 15;

// The three counts a score needs, all over the broadcast shape. `total` is
// |X| + |Y|, which is `inter` + `union_`.
struct Counts {
  long long inter = 0;
  long long union_ = 0;
  long long total = 0;
};

enum class Metric { jaccard, dice };

// Whether the buffered counting serves X and Y with threshold TH: both
// float32 CPU tensors, strided and contiguous, of one shape and at least
// kMinBuffered elements, and TH None or a plain number. The caller has found
// X and Y unobserved.
inline qlm::Tri buffered_applies(const qlm::Torch& torch, const Names& names, PyObject* X,
                                 PyObject* Y, PyObject* TH) {
  if (TH != Py_None && !qlm::is_plain_number(TH)) return qlm::Tri::no;
  for (PyObject* t : {X, Y}) {
    qlm::DType dtype;
    QLM_TRY(qlm::dtype_of(torch, t, &dtype));
    if (dtype != qlm::DType::float32) return qlm::Tri::no;
    QLM_UNLESS_YES(qlm::truth_of(t, names[n_is_cpu]));
    QLM_LET(layout, qlm::attr(t, names[n_layout]));
    QLM_LET(strided, qlm::attr(torch.module, names[n_strided]));
    if (layout.get() != strided.get()) return qlm::Tri::no;
    QLM_LET(contiguous, qlm::call_method(t, names[n_is_contiguous]));
    if (contiguous.get() != Py_True) return qlm::Tri::no;
  }
  QLM_LET(xs, qlm::attr(X, names[n_shape]));
  QLM_LET(ys, qlm::attr(Y, names[n_shape]));
  QLM_UNLESS_YES(qlm::tri(PyObject_RichCompareBool(xs.get(), ys.get(), Py_EQ)));
  long long n = 0;
  QLM_TRY(qlm::int_of(qlm::call_method(X, names[n_numel]), &n));
  return n >= kMinBuffered ? qlm::Tri::yes : qlm::Tri::no;
}

inline Ref narrow(const Names& names, PyObject* t, long long dim, long long start,
                  long long length) {
  QLM_LET(d, Ref::steal(PyLong_FromLongLong(dim)));
  QLM_LET(s, Ref::steal(PyLong_FromLongLong(start)));
  QLM_LET(l, Ref::steal(PyLong_FromLongLong(length)));
  return qlm::call_method(t, names[n_narrow], d, s, l);
}

// Row `i` of a (2, L) buffer.
inline Ref row(const Names& names, PyObject* buf, long i) {
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(index, qlm::integer(i));
  return qlm::call_method(buf, names[n_select], zero, index);
}

// Counts of (X > thr) and (Y > half), chunk by chunk through the buffer.
inline bool buffered_counts(const qlm::Torch& torch, const Names& names, PyObject* X, PyObject* Y,
                            PyObject* thr, PyObject* half, Counts* out) {
  long long n = 0;
  QLM_TRY(qlm::int_of(qlm::call_method(X, names[n_numel]), &n));
  Ref minus_one = qlm::integer(-1);
  QLM_TRY(minus_one);
  Ref xflat = qlm::call_method(X, names[n_view], minus_one);
  QLM_TRY(xflat);
  Ref yflat = qlm::call_method(Y, names[n_view], minus_one);
  QLM_TRY(yflat);

  const long long width = n < kChunk ? n : kChunk;
  Ref rows = qlm::integer(2);
  QLM_TRY(rows);
  Ref cols = Ref::steal(PyLong_FromLongLong(width));
  QLM_TRY(cols);
  Ref buf = qlm::call_method(X, names[n_new_empty], rows, cols);
  QLM_TRY(buf);
  Ref r0 = row(names, buf.get(), 0);
  QLM_TRY(r0);
  Ref r1 = row(names, buf.get(), 1);
  QLM_TRY(r1);
  Ref gt = qlm::attr(torch.module, names[n_gt]);
  QLM_TRY(gt);

  long long total = 0;
  long long inter = 0;
  for (long long start = 0; start < n; start += width) {
    const long long len = n - start < width ? n - start : width;
    if (len != width) {  // the last, shorter chunk
      buf = narrow(names, buf.get(), 1, 0, len);
      QLM_TRY(buf);
      r0 = row(names, buf.get(), 0);
      QLM_TRY(r0);
      r1 = row(names, buf.get(), 1);
      QLM_TRY(r1);
    }
    Ref xs = len == n ? xflat : narrow(names, xflat.get(), 0, start, len);
    QLM_TRY(xs);
    Ref done = qlm::call_kw(gt.get(), {xs.get(), thr}, {{names[n_out], r0.get()}});
    QLM_TRY(done);
    Ref ys = len == n ? yflat : narrow(names, yflat.get(), 0, start, len);
    QLM_TRY(ys);
    done = qlm::call_kw(gt.get(), {ys.get(), half}, {{names[n_out], r1.get()}});
    QLM_TRY(done);
    Ref sizes = qlm::call_method(buf.get(), names[n_sum]);
    QLM_TRY(sizes);
    Ref both = qlm::call_method(torch.module, names[n_dot], r0, r1);
    QLM_TRY(both);
    long long s = 0;
    long long b = 0;
    if (!qlm::rounded_of(sizes, &s) || !qlm::rounded_of(both, &b)) return false;
    total += s;
    inter += b;
  }
  out->inter = inter;
  out->total = total;
  out->union_ = total - inter;
  return true;
}

inline bool count_of(const qlm::Torch& torch, const Names& names, PyObject* t, long long* out) {
  Ref n = qlm::call_method(torch.module, names[n_count_nonzero], t);
  return qlm::int_of(n, out);
}

// Counts of two boolean masks. The intersection is formed first, so shapes
// that do not broadcast and masks on different devices fail there, as
// Xf + Yf does.
inline bool mask_counts(const qlm::Torch& torch, const Names& names, PyObject* a, PyObject* b,
                        Counts* out) {
  Ref both = Ref::steal(PyNumber_And(a, b));
  if (!both || !count_of(torch, names, both.get(), &out->inter)) return false;
  both = Ref();
  Ref ashape = qlm::attr(a, names[n_shape]);
  QLM_TRY(ashape);
  Ref bshape = qlm::attr(b, names[n_shape]);
  QLM_TRY(bshape);
  const qlm::Tri same = qlm::tri(PyObject_RichCompareBool(ashape.get(), bshape.get(), Py_EQ));
  if (same == qlm::Tri::error) return false;
  if (same == qlm::Tri::no) {
    Ref either = Ref::steal(PyNumber_Or(a, b));
    if (!either || !count_of(torch, names, either.get(), &out->union_)) return false;
    out->total = out->inter + out->union_;
    return true;
  }
  long long sa = 0;
  long long sb = 0;
  if (!count_of(torch, names, a, &sa) || !count_of(torch, names, b, &sb)) return false;
  out->total = sa + sb;
  out->union_ = out->total - out->inter;
  return true;
}

}  // namespace similarity_counting

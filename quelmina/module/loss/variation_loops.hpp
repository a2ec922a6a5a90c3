// The loops of TotalVariation over the memory of its input: the magnitude of
// complex values and of (real, imaginary) pairs, the sum of the chained
// absolute differences along one or two axes, and the gradient of that sum.
//
// The tensors are read as M, the magnitude tensor of the loss: `Space` gives
// its shape and, per dimension, the stride in real elements (float or double)
// of the array a loop reads. A complex element or a pair is two reals, `comp`
// apart. Nothing here touches Python; the callers in variation_fast.hpp read
// the tensors' geometry, make the outputs and run these on PyTorch's threads.
//
// Values:
//  * the magnitude of float components is the square root, in double, of the
//    sum of their exact squares, rounded once to float: finite wherever the
//    modulus is, exact for subnormal components. Double components take
//    std::hypot. Either may differ from PyTorch's own modulus in the last bit.
//  * every difference and absolute value is taken in the element type, as
//    PyTorch's element-wise steps take them, and summed in double, in eight
//    lanes per row, rows in order within a part; parts are added in part
//    order, so a sum depends on the split over threads, not on timing.
//  * the gradient is that of PyTorch's own steps, bit for bit given the same
//    magnitudes: the signs of the differences, their transposed differences
//    as exact small integers, one product by the scale, then the unit vector
//    of each pair or complex value (0 where the magnitude is 0).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "qlm/loops.hpp"

namespace variation_loops {

using qlm::loops::Index;
using qlm::loops::kMaxDims;

#if defined(_MSC_VER) && !defined(__clang__)
#define QLM_RESTRICT __restrict
#else
#define QLM_RESTRICT __restrict__
#endif

// How X holds M: M itself, pairs in X's last dimension, or complex values.
enum class Kind { real, pairs, complex };

// The shape of M and the strides, in reals, of the array read along it.
struct Space {
  int ndim = 0;
  Index size[kMaxDims] = {};
  Index stride[kMaxDims] = {};
  Index numel() const noexcept {
    Index n = 1;
    for (int d = 0; d < ndim; ++d) n *= size[d];
    return n;
  }
  // Rows: every dimension but the last; its length.
  Index rows() const noexcept {
    Index n = 1;
    for (int d = 0; d + 1 < ndim; ++d) n *= size[d];
    return n;
  }
};

// The passes: k = 1 or 2 distinct dimensions of M, in the order listed.
struct Passes {
  int k = 0;
  int axis[2] = {0, 0};
};

// The position of one row of a space after another, with the offsets of up
// to N arrays laid out along it (strides[i] those of array i).
template <int N>
struct Rows {
  int nd = 0;  // the dimensions before the last
  const Index* size = nullptr;
  const Index* strides[N] = {};
  Index index[kMaxDims] = {};
  Index offset[N] = {};

  Rows(const Space& s, const Index* const* st) : nd(s.ndim - 1), size(s.size) {
    for (int i = 0; i < N; ++i) strides[i] = st[i];
  }
  void seek(Index row) {
    for (int d = nd - 1; d >= 0; --d) {
      index[d] = row % size[d];
      row /= size[d];
    }
    for (int i = 0; i < N; ++i) {
      offset[i] = 0;
      for (int d = 0; d < nd; ++d) offset[i] += index[d] * strides[i][d];
    }
  }
  void next() {
    for (int d = nd - 1; d >= 0; --d) {
      for (int i = 0; i < N; ++i) offset[i] += strides[i][d];
      if (++index[d] < size[d]) return;
      for (int i = 0; i < N; ++i) offset[i] -= strides[i][d] * size[d];
      index[d] = 0;
    }
  }
};

// torch.sgn of a real: -1, 0 or 1, and 0 for NaN.
template <class T>
QLM_INLINE T sgn(T v) {
  return (v > T(0) ? T(1) : T(0)) - (v < T(0) ? T(1) : T(0));
}

template <class T>
QLM_INLINE T modulus(T re, T im);

template <>
QLM_INLINE float modulus<float>(float re, float im) {
  const double r = re, i = im;
  const float m = static_cast<float>(std::sqrt(r * r + i * i));
  // as hypot: infinite where either part is, the other NaN or not
  const float inf = std::numeric_limits<float>::infinity();
  return std::abs(re) == inf || std::abs(im) == inf ? inf : m;
}

template <>
QLM_INLINE double modulus<double>(double re, double im) {
  return std::hypot(re, im);
}

// ---------------------------------------------------------------------------
// The magnitude: M (contiguous, `out`) from the pairs of `x` laid out along
// `s`, rows [begin, end).

template <class T, bool Unit>
QLM_INLINE void modulus_row(const T* x, Index step, Index comp, T* out, Index n) {
  for (Index j = 0; j < n; ++j) {
    const T* p = x + j * (Unit ? 2 : step);
    out[j] = modulus<T>(p[0], p[Unit ? 1 : comp]);
  }
}

template <class T>
QLM_INLINE void magnitude_rows(const T* x, const Space& s, Index comp, T* out, Index begin,
                               Index end) {
  const Index* st[1] = {s.stride};
  Rows<1> rows(s, st);
  rows.seek(begin);
  const Index n = s.size[s.ndim - 1], step = s.stride[s.ndim - 1];
  for (Index r = begin; r < end; ++r, rows.next()) {
    const T* row = x + rows.offset[0];
    T* into = out + r * n;
    if (step == 2 && comp == 1) {
      modulus_row<T, true>(row, step, comp, into, n);
    } else {
      modulus_row<T, false>(row, step, comp, into, n);
    }
  }
}

QLM_ISA_CLONES(void, magnitude_f32,
               (const float* x, const Space& s, Index comp, float* out, Index b, Index e),
               { magnitude_rows<float>(x, s, comp, out, b, e); })
QLM_ISA_CLONES(void, magnitude_f64,
               (const double* x, const Space& s, Index comp, double* out, Index b, Index e),
               { magnitude_rows<double>(x, s, comp, out, b, e); })

inline void magnitude_of(const float* x, const Space& s, Index comp, float* out, Index b, Index e) {
  magnitude_f32(x, s, comp, out, b, e);
}
inline void magnitude_of(const double* x, const Space& s, Index comp, double* out, Index b,
                         Index e) {
  magnitude_f64(x, s, comp, out, b, e);
}

// ---------------------------------------------------------------------------
// The sum of the last pass's absolute differences. `m` is M laid out along
// `s` (M's shape); oa and ob the strides of the two passes' axes. The
// differences span the output space, M's shape less one along each axis.

template <class T, int K>
QLM_INLINE T difference(const T* p, Index oa, Index ob) {
  if constexpr (K == 1) {
    (void)ob;
    return std::abs(p[oa] - p[0]);
  } else {
    return std::abs(std::abs(p[oa + ob] - p[ob]) - std::abs(p[oa] - p[0]));
  }
}

template <class T, int K, bool Unit>
QLM_INLINE double row_sum(const T* m, Index step, Index n, Index oa, Index ob) {
  double lane[8] = {};
  Index j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int l = 0; l < 8; ++l) {
      lane[l] += static_cast<double>(difference<T, K>(m + (j + l) * (Unit ? 1 : step), oa, ob));
    }
  }
  for (int l = 0; j < n; ++j, ++l) {
    lane[l] += static_cast<double>(difference<T, K>(m + j * (Unit ? 1 : step), oa, ob));
  }
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// Rows [begin, end) of the output space `o` (strides those of m).
template <class T, int K>
QLM_INLINE double sum_rows(const T* m, const Space& o, Index oa, Index ob, Index begin, Index end) {
  const Index* st[1] = {o.stride};
  Rows<1> rows(o, st);
  rows.seek(begin);
  const Index n = o.size[o.ndim - 1], step = o.stride[o.ndim - 1];
  double total = 0;
  for (Index r = begin; r < end; ++r, rows.next()) {
    const T* row = m + rows.offset[0];
    total += step == 1 ? row_sum<T, K, true>(row, step, n, oa, ob)
                       : row_sum<T, K, false>(row, step, n, oa, ob);
  }
  return total;
}

QLM_ISA_CLONES(double, sum_f32_1,
               (const float* m, const Space& o, Index oa, Index ob, Index b, Index e),
               { return (sum_rows<float, 1>)(m, o, oa, ob, b, e); })
QLM_ISA_CLONES(double, sum_f32_2,
               (const float* m, const Space& o, Index oa, Index ob, Index b, Index e),
               { return (sum_rows<float, 2>)(m, o, oa, ob, b, e); })
QLM_ISA_CLONES(double, sum_f64_1,
               (const double* m, const Space& o, Index oa, Index ob, Index b, Index e),
               { return (sum_rows<double, 1>)(m, o, oa, ob, b, e); })
QLM_ISA_CLONES(double, sum_f64_2,
               (const double* m, const Space& o, Index oa, Index ob, Index b, Index e),
               { return (sum_rows<double, 2>)(m, o, oa, ob, b, e); })

inline double sum_of(const float* m, int k, const Space& o, Index oa, Index ob, Index b, Index e) {
  return k == 1 ? sum_f32_1(m, o, oa, ob, b, e) : sum_f32_2(m, o, oa, ob, b, e);
}
inline double sum_of(const double* m, int k, const Space& o, Index oa, Index ob, Index b, Index e) {
  return k == 1 ? sum_f64_1(m, o, oa, ob, b, e) : sum_f64_2(m, o, oa, ob, b, e);
}

// ---------------------------------------------------------------------------
// The gradient of M for the incoming gradient `scale` of every difference of
// the last pass (the chain rule through the passes). `lo` says that the
// element before along the axis exists, `hi` the one after; Checked = false
// takes both as true.

struct Edges {
  bool lo_a = true, hi_a = true, lo_b = true, hi_b = true;
};

// The transposed differences along b of the second pass's signs at y, times
// the first pass's sign at y.
template <class T, bool Checked>
QLM_INLINE T second_weight(const T* y, Index oa, Index ob, Edges e) {
  const T ty = std::abs(y[oa] - y[0]);
  T two;
  if (!Checked || (e.lo_b && e.hi_b)) {
    two = sgn<T>(ty - std::abs(y[oa - ob] - y[-ob])) - sgn<T>(std::abs(y[oa + ob] - y[ob]) - ty);
  } else if (e.lo_b) {
    two = sgn<T>(ty - std::abs(y[oa - ob] - y[-ob]));
  } else {
    two = -sgn<T>(std::abs(y[oa + ob] - y[ob]) - ty);
  }
  return two * sgn<T>(y[oa] - y[0]);
}

template <class T, int K, bool Checked>
QLM_INLINE T gradient_at(const T* m, Index oa, Index ob, Edges e, T scale) {
  T t;
  if constexpr (K == 1) {
    (void)ob;
    if (!Checked || (e.lo_a && e.hi_a)) {
      t = sgn<T>(m[0] - m[-oa]) - sgn<T>(m[oa] - m[0]);
    } else if (e.lo_a) {
      t = sgn<T>(m[0] - m[-oa]);
    } else {
      t = -sgn<T>(m[oa] - m[0]);
    }
  } else {
    if (!Checked || (e.lo_a && e.hi_a)) {
      t = second_weight<T, Checked>(m - oa, oa, ob, e) - second_weight<T, Checked>(m, oa, ob, e);
    } else if (e.lo_a) {
      t = second_weight<T, Checked>(m - oa, oa, ob, e);
    } else {
      t = -second_weight<T, Checked>(m, oa, ob, e);
    }
  }
  return t * scale;
}

// The gradient of X from that of M at one element: itself for real X; for a
// pair or a complex value P (at x, its second part `comp` further), the
// unit vector P / |P| times it, with |P| taken as 1 where it is 0, and the
// gradient of a zero pair 0.
template <class T, Kind Of>
QLM_INLINE void put(T g, const T* m, const T* x, Index comp, T* out) {
  if constexpr (Of == Kind::real) {
    (void)m, (void)x, (void)comp;
    out[0] = g;
  } else {
    const T magnitude = m[0];
    const bool zero = magnitude == T(0);
    if constexpr (Of == Kind::pairs) {
      if (zero) g = T(0);
    }
    const T denominator = zero ? T(1) : magnitude;
    out[0] = (x[0] / denominator) * g;
    out[1] = (x[comp] / denominator) * g;
  }
}

// Everything one gradient loop needs.
template <class T>
struct GradientTask {
  const T* m;               // M, laid out along `space`
  const T* x;               // X's pairs (Kind::real: unused)
  T* out;                   // the gradient of X, contiguous
  Space space;              // M's shape, with the strides of m
  Index xstride[kMaxDims];  // the strides of X's pairs along M's shape
  Index comp;               // from one part of a pair to the other
  Passes passes;
  T scale;
};

// Elements [j0, j1) of a row whose neighbours all exist; Unit: m
// contiguous and the pairs of x side by side.
// Checked: `edges`, the same for every element of the run (those of the
// outer axes), say which neighbours exist.
template <class T, int K, Kind Of, bool Unit, bool Checked>
QLM_INLINE void gradient_run(const T* QLM_RESTRICT m, const T* QLM_RESTRICT x, T* QLM_RESTRICT out,
                             Index j0, Index j1, Index step, Index xstep, Index comp, Index oa,
                             Index ob, T scale, Edges edges) {
  constexpr Index width = Of == Kind::real ? 1 : 2;
  for (Index j = j0; j < j1; ++j) {
    const T* at = m + j * (Unit ? 1 : step);
    const T g = gradient_at<T, K, Checked>(at, oa, ob, edges, scale);
    put<T, Of>(g, at, x + j * (Unit ? 2 : xstep), Unit ? 1 : comp, out + j * width);
  }
}

template <class T, int K, Kind Of>
QLM_INLINE void gradient_rows(const GradientTask<T>& t, Index begin, Index end) {
  const Space& s = t.space;
  const Index* st[2] = {s.stride, t.xstride};
  Rows<2> rows(s, st);
  rows.seek(begin);
  const int last = s.ndim - 1;
  const Index n = s.size[last], step = s.stride[last], xstep = t.xstride[last];
  const int a = t.passes.axis[0], b = K == 2 ? t.passes.axis[1] : -1;
  const Index oa = s.stride[a], ob = K == 2 ? s.stride[b] : 0;
  const Index width = Of == Kind::real ? 1 : 2;
  // Interior elements of a row: all but the first and the last where a pass
  // runs along the last dimension.
  const bool along_last = a == last || b == last;
  const Index j0 = along_last ? 1 : 0, j1 = along_last ? n - 1 : n;
  for (Index r = begin; r < end; ++r, rows.next()) {
    const T* m = t.m + rows.offset[0];
    const T* x = t.x + rows.offset[1];
    T* out = t.out + r * n * width;
    Edges row;
    if (a != last) {
      row.lo_a = rows.index[a] >= 1;
      row.hi_a = rows.index[a] <= s.size[a] - 2;
    }
    if (K == 2 && b != last) {
      row.lo_b = rows.index[b] >= 1;
      row.hi_b = rows.index[b] <= s.size[b] - 2;
    }
    auto checked = [&](Index j) {
      Edges e = row;
      if (a == last) e.lo_a = j >= 1, e.hi_a = j <= n - 2;
      if (K == 2 && b == last) e.lo_b = j >= 1, e.hi_b = j <= n - 2;
      const T g = gradient_at<T, K, true>(m + j * step, oa, ob, e, t.scale);
      put<T, Of>(g, m + j * step, x + j * xstep, t.comp, out + j * width);
    };
    const bool inside = row.lo_a && row.hi_a && row.lo_b && row.hi_b;
    const bool unit = step == 1 && (Of == Kind::real || (xstep == 2 && t.comp == 1));
    if (along_last) checked(0);
    if (inside && unit) {
      gradient_run<T, K, Of, true, false>(m, x, out, j0, j1, 1, 2, 1, oa, ob, t.scale, row);
    } else if (inside) {
      gradient_run<T, K, Of, false, false>(m, x, out, j0, j1, step, xstep, t.comp, oa, ob, t.scale,
                                           row);
    } else if (unit) {
      gradient_run<T, K, Of, true, true>(m, x, out, j0, j1, 1, 2, 1, oa, ob, t.scale, row);
    } else {
      gradient_run<T, K, Of, false, true>(m, x, out, j0, j1, step, xstep, t.comp, oa, ob, t.scale,
                                          row);
    }
    if (along_last) checked(n - 1);
  }
}

// w of one row of the first pass's output, for two passes along the last
// two dimensions (b the last, contiguous): second_weight at every position,
// from one row t of the first pass's differences (`t`, n reals of scratch).
template <class T>
QLM_INLINE void weight_row(const T* QLM_RESTRICT m, Index oa, Index n, T* QLM_RESTRICT t,
                           T* QLM_RESTRICT w) {
  for (Index j = 0; j < n; ++j) t[j] = std::abs(m[oa + j] - m[j]);
  // t becomes the second pass's signs, t[j] = sgn(t[j + 1] - t[j]), j < n - 1
  for (Index j = 0; j + 1 < n; ++j) t[j] = sgn<T>(t[j + 1] - t[j]);
  w[0] = -t[0] * sgn<T>(m[oa] - m[0]);
  for (Index j = 1; j + 1 < n; ++j) w[j] = (t[j - 1] - t[j]) * sgn<T>(m[oa + j] - m[j]);
  w[n - 1] = t[n - 2] * sgn<T>(m[oa + n - 1] - m[n - 1]);
}

template <class T, Kind Of, bool Unit>
QLM_INLINE void put_row(const T* QLM_RESTRICT before, const T* QLM_RESTRICT here, bool lo, bool hi,
                        T scale, const T* QLM_RESTRICT m, const T* QLM_RESTRICT x, Index xstep,
                        Index comp, T* QLM_RESTRICT out, Index n) {
  constexpr Index width = Of == Kind::real ? 1 : 2;
  for (Index j = 0; j < n; ++j) {
    T t;
    if (lo && hi) {
      t = before[j] - here[j];
    } else if (lo) {
      t = before[j];
    } else {
      t = -here[j];
    }
    put<T, Of>(t * scale, m + j, x + j * (Unit ? 2 : xstep), Unit ? 1 : comp, out + j * width);
  }
}

// Two passes along the last two dimensions, the last contiguous in m: rows
// in order, each row's w made once and kept for the row after it.
// `scratch` holds 3n reals.
template <class T, Kind Of>
QLM_INLINE void gradient_rows_along_last(const GradientTask<T>& t, Index begin, Index end,
                                         T* scratch) {
  const Space& s = t.space;
  const Index* st[2] = {s.stride, t.xstride};
  Rows<2> rows(s, st);
  rows.seek(begin);
  const int last = s.ndim - 1, a = last - 1;
  const Index n = s.size[last], xstep = t.xstride[last], oa = s.stride[a];
  const Index width = Of == Kind::real ? 1 : 2;
  T* tb = scratch;
  T* before = scratch + n;
  T* here = scratch + 2 * n;
  bool kept = false;
  const bool unit = Of == Kind::real || (xstep == 2 && t.comp == 1);
  for (Index r = begin; r < end; ++r, rows.next()) {
    const T* m = t.m + rows.offset[0];
    const T* x = t.x + rows.offset[1];
    T* out = t.out + r * n * width;
    const bool lo = rows.index[a] >= 1, hi = rows.index[a] <= s.size[a] - 2;
    if (lo && !kept) weight_row<T>(m - oa, oa, n, tb, before);
    if (hi) weight_row<T>(m, oa, n, tb, here);
    if (unit) {
      put_row<T, Of, true>(before, here, lo, hi, t.scale, m, x, 2, 1, out, n);
    } else {
      put_row<T, Of, false>(before, here, lo, hi, t.scale, m, x, xstep, t.comp, out, n);
    }
    std::swap(before, here);
    kept = hi;
  }
}

// Whether gradient_rows_along_last serves the task.
template <class T>
inline bool streams(const GradientTask<T>& t) {
  const int last = t.space.ndim - 1;
  return t.passes.k == 2 && last >= 1 && t.passes.axis[0] == last - 1 && t.passes.axis[1] == last &&
         t.space.stride[last] == 1;
}

template <class T, Kind Of>
QLM_INLINE void gradient_kind(const GradientTask<T>& t, Index b, Index e, T* scratch) {
  if (scratch != nullptr) {
    gradient_rows_along_last<T, Of>(t, b, e, scratch);
  } else if (t.passes.k == 1) {
    gradient_rows<T, 1, Of>(t, b, e);
  } else {
    gradient_rows<T, 2, Of>(t, b, e);
  }
}

// Rows [b, e) of the gradient; `scratch` (3 rows of reals) where streams(t).
template <class T>
QLM_INLINE void gradient_any(const GradientTask<T>& t, Kind kind, Index b, Index e, T* scratch) {
  switch (kind) {
    case Kind::real:
      gradient_kind<T, Kind::real>(t, b, e, scratch);
      break;
    case Kind::pairs:
      gradient_kind<T, Kind::pairs>(t, b, e, scratch);
      break;
    case Kind::complex:
      gradient_kind<T, Kind::complex>(t, b, e, scratch);
      break;
  }
}

QLM_ISA_CLONES(void, gradient_f32,
               (const GradientTask<float>& t, Kind kind, Index b, Index e, float* scratch),
               { gradient_any<float>(t, kind, b, e, scratch); })
QLM_ISA_CLONES(void, gradient_f64,
               (const GradientTask<double>& t, Kind kind, Index b, Index e, double* scratch),
               { gradient_any<double>(t, kind, b, e, scratch); })

inline void gradient_of(const GradientTask<float>& t, Kind kind, Index b, Index e, float* scratch) {
  gradient_f32(t, kind, b, e, scratch);
}
inline void gradient_of(const GradientTask<double>& t, Kind kind, Index b, Index e,
                        double* scratch) {
  gradient_f64(t, kind, b, e, scratch);
}

}  // namespace variation_loops

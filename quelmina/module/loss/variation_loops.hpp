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
//    PyTorch's element-wise steps take them, and summed in double, in lanes
//    by position along the row, rows in order within a part (along the last
//    two dimensions, two rows' differences at one position added in the
//    element type first: pair_rows); parts are added in part order, so a sum
//    depends on the split over threads, not on timing or the instruction
//    set.
//  * the gradient is that of PyTorch's own steps, bit for bit given the same
//    magnitudes: the signs of the differences, their transposed differences
//    as exact small integers, one product by the scale, then the unit vector
//    of each pair or complex value (0 where the magnitude is 0).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "qlm/loops.hpp"

namespace variation_loops {

using qlm::loops::bits_of;
using qlm::loops::Index;
using qlm::loops::kMaxDims;
using qlm::loops::real_of;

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

// torch.sgn of a real: -1, 0 or 1, and 0 for NaN (+0 for both zeros and
// NaN). On the bits, without a comparison of floats: compilers keep a branch
// for those outside vectorized loops (the remainder of a row, its ends),
// which random signs mispredict.
template <class T>
QLM_INLINE T sgn(T v) {
  using U = decltype(bits_of(v));
  constexpr U sign = U{1} << (8 * sizeof(U) - 1);
  const U bits = bits_of(v), magnitude = bits & ~sign;
  const U infinity = bits_of(std::numeric_limits<T>::infinity());
  // neither zero nor NaN: 0 < magnitude <= infinity
  const U mask = U{0} - static_cast<U>(magnitude - 1 < infinity);
  return real_of(((bits & sign) | bits_of(T(1))) & mask);
}

template <class T>
QLM_INLINE T modulus(T re, T im);

// Selections made on the bits (masks of all ones or none), which compilers
// turn into vector code where a select on a float comparison would keep a
// branch (the comparison might trap).
template <class T>
QLM_INLINE auto is_zero(T v) {
  using U = decltype(bits_of(v));
  const U magnitude = bits_of(v) & (~U{0} >> 1);
  return U{0} - static_cast<U>(magnitude == 0);
}
template <class T, class U>
QLM_INLINE T select(U mask, T yes, T no) {
  return real_of((bits_of(yes) & mask) | (bits_of(no) & ~mask));
}

template <>
QLM_INLINE float modulus<float>(float re, float im) {
  const double r = re, i = im;
  const float m = static_cast<float>(std::sqrt(r * r + i * i));
  // As hypot: infinite where either part is, the other NaN or not. Chosen
  // by masks on the bits: a select on float comparisons, or one that leaves
  // the square root unused, keeps compilers from vectorizing the loops.
  constexpr std::uint32_t magnitude_bits = 0x7fffffffu, infinity = 0x7f800000u;
  const auto infinite = [&](float v) {
    return static_cast<std::uint32_t>((bits_of(v) & magnitude_bits) == infinity);
  };
  const std::uint32_t mask = 0u - (infinite(re) | infinite(im));
  return real_of((bits_of(m) & ~mask) | (infinity & mask));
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

QLM_ISA_CLONES_WIDE(void, magnitude_f32,
                    (const float* x, const Space& s, Index comp, float* out, Index b, Index e),
                    { magnitude_rows<float>(x, s, comp, out, b, e); })
QLM_ISA_CLONES_WIDE(void, magnitude_f64,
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

// Two passes along the last two dimensions (a, then the last, contiguous
// in m): the output rows of one image in pairs, (i, i + 1) from M's rows i,
// i + 1 and i + 2, so that each of M's rows is read for two output rows at
// once, and the differences of the pair at one position added in T before
// they go into a double lane.
//
// For float, that one addition is the only rounding before double: it is
// exact where the sum is subnormal, and otherwise within a factor 1 + u,
// u = 2^-24, of the exact sum of the two (non-negative) differences. With
// fewer than 2^33 differences, each of a part's 16 lanes adds fewer than
// 2^28 of these sums, and the double additions and the division by the
// count err by less than 2^28 * 2^-53 = u / 2 more: the value V before it
// is rounded to float has |V - v| < 1.5 u v, v the exact mean (or sum of
// the slices' means). Let r = RN(v), s the spacing of floats above r: s >=
// u r and v <= r + s / 2, so 1.5 u v < 2 s. Were RN(V) three floats above
// r or more (rounding is monotone), V - v would cover half of s, the next
// spacing and half the one after, at least 2 s. Below r the spacings halve
// at most once, at a power of two P at most two floats below r, where the
// same count covers at least s (r = P) while 1.5 u v < 0.76 s (s = 2 u P).
// So RN(V) lies within 2 floats of r, the exactly rounded value.
// A pair whose sum overflows float while the total would not is caught at
// the end: the caller sums a total that is not finite again, one difference
// at a time (sum_rows).
template <class T>
QLM_INLINE T pass_difference(const T* QLM_RESTRICT m0, const T* QLM_RESTRICT m1, Index k) {
  return std::abs(std::abs(m1[k + 1] - m0[k + 1]) - std::abs(m1[k] - m0[k]));
}

// Positions [0, n - 1) in blocks of the 16 lanes; the last block, where one
// is left, moved back to end at n - 1 with the positions done already
// masked to +0 (on the bits), which leaves a lane as it is: no scalar
// remainder.
template <class T, int Rows>
QLM_INLINE void add_rows(const T* QLM_RESTRICT m0, const T* QLM_RESTRICT m1,
                         const T* QLM_RESTRICT m2, Index n, double* QLM_RESTRICT lane) {
  constexpr int L = 16;
  const Index count = n - 1;
  auto term = [&](Index k) {
    if constexpr (Rows == 2) {
      return pass_difference<T>(m0, m1, k) + pass_difference<T>(m1, m2, k);
    } else {
      (void)m2;
      return pass_difference<T>(m0, m1, k);
    }
  };
  if (count < L) {
    for (Index k = 0; k < count; ++k) lane[k] += static_cast<double>(term(k));
    return;
  }
  Index j = 0;
  for (; j + L <= count; j += L) {
    for (int l = 0; l < L; ++l) lane[l] += static_cast<double>(term(j + l));
  }
  if (j < count) {
    const Index at = count - L;
    using U = decltype(bits_of(T(0)));
    for (int l = 0; l < L; ++l) {
      const U keep = U{0} - static_cast<U>(at + l >= j);
      lane[l] += static_cast<double>(real_of(bits_of(term(at + l)) & keep));
    }
  }
}

// Output rows (m0, m1) and (m1, m2) at once: each of M's rows read for two
// output rows, their differences at one position added in T.
template <class T>
QLM_INLINE void pair_rows(const T* m0, const T* m1, const T* m2, Index n, double* lane) {
  add_rows<T, 2>(m0, m1, m2, n, lane);
}

// One output row alone (the last of an image with an odd count, or of a part).
template <class T>
QLM_INLINE void single_row(const T* m0, const T* m1, Index n, double* lane) {
  add_rows<T, 1>(m0, m1, m1, n, lane);
}

// The double lanes of one part, and the output rows of a run of M's rows.
template <class T>
struct Lanes {
  double lane[16] = {};
  // The output rows of M's rows row[0], ..., row[count] (count + 1 rows of
  // n reals): pairs from the first, and one alone at an odd end.
  QLM_INLINE void rows(const T* const* row, Index count, Index n) {
    Index i = 0;
    for (; i + 1 < count; i += 2) pair_rows<T>(row[i], row[i + 1], row[i + 2], n, lane);
    if (i < count) single_row<T>(row[i], row[i + 1], n, lane);
  }
  QLM_INLINE double total() {
    for (int w = 16; w > 1; w /= 2) {
      for (int l = 0; l < w / 2; ++l) lane[l] += lane[l + w / 2];
    }
    return lane[0];
  }
};

// Output rows are taken in runs of at most kRun within one image, and M's
// rows of a run, where the loop makes them (the magnitude), are kept in a
// buffer of run + 2 rows that stays in the core's cache: fewer rows where
// they are long (run_length).
constexpr Index kRun = 32;

inline Index run_length(Index n, Index bytes) {
  const Index most = (Index{256} << 10) / std::max<Index>(1, n * bytes);
  return std::max<Index>(1, std::min(kRun, most));
}

// The sum of the two passes along the last two dimensions (a, then the
// last) over output rows [begin, end), M's shape `s`: fill(r, i, count,
// at, row) points row[0], ..., row[count] at M's rows i, ..., i + count of
// the image of output rows r, ..., r + count - 1 (making them if need be),
// `at` where M's row i lies in the array that `s`'s strides describe.
template <class T, class Fill>
QLM_INLINE double sum_runs(const Space& s, Index run, Index begin, Index end, Fill&& fill) {
  Space o = s;
  const int a = s.ndim - 2;
  o.size[a] -= 1;
  const Index* st[1] = {o.stride};
  Rows<1> rows(o, st);
  rows.seek(begin);
  const Index n = s.size[s.ndim - 1], last = o.size[a];
  const T* row[kRun + 1];
  Lanes<T> lanes;
  for (Index r = begin; r < end;) {
    const Index i = rows.index[a];
    const Index count = std::min({run, end - r, last - i});
    fill(r, i, count, rows.offset[0], row);
    lanes.rows(row, count, n);
    for (Index c = 0; c < count; ++c) rows.next();
    r += count;
  }
  return lanes.total();
}

// Real M read in place (the last dimension contiguous).
template <class T>
QLM_INLINE double sum_rows_along_last(const T* m, const Space& s, Index begin, Index end) {
  const Index oa = s.stride[s.ndim - 2];
  const Index run = run_length(s.size[s.ndim - 1], sizeof(T));
  return sum_runs<T>(s, run, begin, end, [&](Index, Index, Index count, Index at, const T** row) {
    for (Index c = 0; c <= count; ++c) row[c] = m + at + c * oa;
  });
}

// M of complex X or pairs (`x`, strides in reals along `s`, the second part
// `comp` further), made row by row: into `m` (contiguous, M's whole shape)
// where it is kept, the rows of other parts and all rows where it is not
// (m null) into `buffer` (run + 2 rows). The sum is that of the same rows
// summed in place: the same runs, the same order.
template <class T>
QLM_INLINE double sum_magnitudes_along_last(const T* x, const Space& s, Index comp, T* m, T* buffer,
                                            Index begin, Index end) {
  const int a = s.ndim - 2, lastdim = s.ndim - 1;
  const Index n = s.size[lastdim], step = s.stride[lastdim], oa = s.stride[a];
  const Index along = s.size[a];
  const Index run = run_length(n, sizeof(T));
  const bool unit = step == 2 && comp == 1;
  return sum_runs<T>(s, run, begin, end,
                     [&](Index r, Index i, Index count, Index at, const T** row) {
                       // M's row i of the image at (image * along + i) * n
                       const Index first = (r / (along - 1) * along + i) * n;
                       for (Index c = 0; c <= count; ++c) {
                         // the row after the run is this part's where the next output row is,
                         // or where it is the image's last
                         const bool own = c < count || r + count < end || i + count == along - 1;
                         T* into = m != nullptr && own ? m + first + c * n : buffer + c * n;
                         const T* from = x + at + c * oa;
                         if (unit) {
                           modulus_row<T, true>(from, step, comp, into, n);
                         } else {
                           modulus_row<T, false>(from, step, comp, into, n);
                         }
                         row[c] = into;
                       }
                     });
}

QLM_ISA_CLONES_WIDE(double, sum_along_last_f32, (const float* m, const Space& s, Index b, Index e),
                    { return sum_rows_along_last<float>(m, s, b, e); })
QLM_ISA_CLONES_WIDE(double, sum_along_last_f64, (const double* m, const Space& s, Index b, Index e),
                    { return sum_rows_along_last<double>(m, s, b, e); })

inline double sum_along_last(const float* m, const Space& s, Index b, Index e) {
  return sum_along_last_f32(m, s, b, e);
}
inline double sum_along_last(const double* m, const Space& s, Index b, Index e) {
  return sum_along_last_f64(m, s, b, e);
}

QLM_ISA_CLONES_WIDE(double, magnitudes_along_last_f32,
                    (const float* x, const Space& s, Index comp, float* m, float* buffer, Index b,
                     Index e),
                    { return sum_magnitudes_along_last<float>(x, s, comp, m, buffer, b, e); })
QLM_ISA_CLONES_WIDE(double, magnitudes_along_last_f64,
                    (const double* x, const Space& s, Index comp, double* m, double* buffer,
                     Index b, Index e),
                    { return sum_magnitudes_along_last<double>(x, s, comp, m, buffer, b, e); })

// The sum of the passes over M of `x` along its last two dimensions, M
// into `m` where it is not null; `buffer` holds buffer_rows(n, sizeof(T))
// rows of n reals.
inline double magnitudes_along_last(const float* x, const Space& s, Index comp, float* m,
                                    float* buffer, Index b, Index e) {
  return magnitudes_along_last_f32(x, s, comp, m, buffer, b, e);
}
inline double magnitudes_along_last(const double* x, const Space& s, Index comp, double* m,
                                    double* buffer, Index b, Index e) {
  return magnitudes_along_last_f64(x, s, comp, m, buffer, b, e);
}
inline Index buffer_rows(Index n, Index bytes) { return run_length(n, bytes) + 2; }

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
    // Without branches, and with the quotients taken whatever the magnitude
    // (of 1 where it is 0), so that the loops vectorize.
    const T magnitude = m[0];
    const auto zero = is_zero(magnitude);
    if constexpr (Of == Kind::pairs) g = select(zero, T(0), g);
    const T denominator = select(zero, T(1), magnitude);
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

// Two passes along the last two dimensions (a, then b the last, contiguous
// in m), one row of M after another. With d(j) = m[oa + j] - m[j] the first
// pass's differences of a row and S(j) = sgn(|d(j + 1)| - |d(j)|) the signs
// of the second pass over them, the gradient of the first pass's output is
// w(j) = (S(j - 1) - S(j)) sgn(d(j)) (the terms of missing neighbours left
// out), and that of M's row i is w of row i - 1 minus w of row i.
//
// S of the row after is made one row ahead, into its own buffer: a row's
// S is read shifted by one element, and reading that right after writing
// it would wait on the stores still in flight.

// S(j), j < n - 1, of the rows at m and m + oa: in blocks of kBlock, the
// last one moved back to end at n - 1 (S of a few positions made twice),
// so that no scalar remainder is left.
constexpr Index kBlock = 16;

template <class T>
QLM_INLINE T second_sign(const T* QLM_RESTRICT m, Index oa, Index k) {
  return sgn<T>(std::abs(m[oa + k + 1] - m[k + 1]) - std::abs(m[oa + k] - m[k]));
}

template <class T>
QLM_INLINE void signs_block(const T* QLM_RESTRICT m, Index oa, Index at, T* QLM_RESTRICT S) {
  for (Index l = 0; l < kBlock; ++l) S[at + l] = second_sign<T>(m, oa, at + l);
}

template <class T>
QLM_INLINE void second_signs(const T* QLM_RESTRICT m, Index oa, Index n, T* QLM_RESTRICT S) {
  const Index count = n - 1;
  if (count < kBlock) {
    for (Index k = 0; k < count; ++k) S[k] = second_sign<T>(m, oa, k);
    return;
  }
  Index k = 0;
  for (; k + kBlock <= count; k += kBlock) signs_block<T>(m, oa, k, S);
  if (k < count) signs_block<T>(m, oa, count - kBlock, S);
}

// w(j) from S.
template <class T>
QLM_INLINE T first_weight(const T* S, const T* m, Index oa, Index j, Index n) {
  T two;
  if (j == 0) {
    two = -S[0];
  } else if (j == n - 1) {
    two = S[n - 2];
  } else {
    two = S[j - 1] - S[j];
  }
  return two * sgn<T>(m[oa + j] - m[j]);
}

// How a row of M's gradient draws on w: of the row before and of its own
// (both), of the row before only (the last row along a), of its own only
// (the first).
enum class Draw { both, before, own };

// Element j of a row's gradient from w of the row before (`before`) and of
// its own (`w`, kept in `own`).
template <class T, Kind Of, Draw By, bool Unit>
QLM_INLINE void gradient_put(const T* QLM_RESTRICT before, T* QLM_RESTRICT own, T w, T scale,
                             const T* QLM_RESTRICT m, const T* QLM_RESTRICT x, Index xstep,
                             Index comp, T* QLM_RESTRICT out, Index j) {
  constexpr Index width = Of == Kind::real ? 1 : 2;
  T t;
  if constexpr (By == Draw::both) {
    t = before[j] - w;
  } else if constexpr (By == Draw::before) {
    t = before[j];
  } else {
    t = -w;
  }
  if constexpr (By != Draw::before) own[j] = w;
  if constexpr (Of == Kind::real || !Unit) {
    put<T, Of>(t * scale, m + j, x + j * (Unit ? 2 : xstep), Unit ? 1 : comp, out + j * width);
  } else {
    (void)m, (void)x, (void)xstep, (void)comp, (void)width;
    out[j] = t * scale;  // M's gradient, for put_pairs
  }
}

// The gradient of X from that of M (`g`), for a row of n pairs side by side
// in x and out: put at every element, in a loop of its own that vectorizes.
template <class T, Kind Of>
QLM_INLINE void put_row(const T* QLM_RESTRICT g, const T* QLM_RESTRICT m, const T* QLM_RESTRICT x,
                        T* QLM_RESTRICT out, Index n) {
  for (Index j = 0; j < n; ++j) put<T, Of>(g[j], m + j, x + 2 * j, 1, out + 2 * j);
}

// A function of its own (with a copy for each instruction set), so that
// the loop of the quotients stays apart from the one before it.
#define VARIATION_PUT_ROW(T, suffix, Of)                                     \
  QLM_ISA_CLONES_WIDE(void, put_row_##suffix,                                \
                      (const T* g, const T* m, const T* x, T* out, Index n), \
                      { (put_row<T, Of>)(g, m, x, out, n); })
VARIATION_PUT_ROW(float, f32_pairs, Kind::pairs)
VARIATION_PUT_ROW(float, f32_complex, Kind::complex)
VARIATION_PUT_ROW(double, f64_pairs, Kind::pairs)
VARIATION_PUT_ROW(double, f64_complex, Kind::complex)
#undef VARIATION_PUT_ROW

template <class T, Kind Of>
inline void put_pairs(const T* g, const T* m, const T* x, T* out, Index n) {
  if constexpr (std::is_same_v<T, float>) {
    if constexpr (Of == Kind::pairs) {
      put_row_f32_pairs(g, m, x, out, n);
    } else {
      put_row_f32_complex(g, m, x, out, n);
    }
  } else if constexpr (Of == Kind::pairs) {
    put_row_f64_pairs(g, m, x, out, n);
  } else {
    put_row_f64_complex(g, m, x, out, n);
  }
}

// One row of M's gradient into `out`, from w of the row before (`before`)
// and S of this row; w of this row into `own` (By != before).
template <class T, Kind Of, Draw By, bool Unit>
QLM_INLINE void gradient_row(const T* QLM_RESTRICT S, const T* QLM_RESTRICT m, Index oa,
                             const T* QLM_RESTRICT before, T* QLM_RESTRICT own, T scale,
                             const T* QLM_RESTRICT x, Index xstep, Index comp, T* QLM_RESTRICT out,
                             Index n) {
  if constexpr (By == Draw::before) {
    for (Index j = 0; j < n; ++j) {
      gradient_put<T, Of, By, Unit>(before, own, T(0), scale, m, x, xstep, comp, out, j);
    }
  } else {
    // Every element as if it had both neighbours along the row (S[-1] and
    // S[n - 1] lie in the buffer, whatever they hold), then the two ends
    // again: one loop over the whole row, its vectors on the row's own
    // alignment, and no remainder.
    for (Index j = 0; j < n; ++j) {
      const T w = (S[j - 1] - S[j]) * sgn<T>(m[oa + j] - m[j]);
      gradient_put<T, Of, By, Unit>(before, own, w, scale, m, x, xstep, comp, out, j);
    }
    gradient_put<T, Of, By, Unit>(before, own, first_weight<T>(S, m, oa, 0, n), scale, m, x, xstep,
                                  comp, out, 0);
    gradient_put<T, Of, By, Unit>(before, own, first_weight<T>(S, m, oa, n - 1, n), scale, m, x,
                                  xstep, comp, out, n - 1);
  }
}

template <class T, Kind Of, bool Unit>
QLM_INLINE void gradient_row_by(bool lo, bool hi, const T* S, const T* m, Index oa, const T* before,
                                T* own, T scale, const T* x, Index xstep, Index comp, T* out,
                                Index n) {
  if (lo && hi) {
    gradient_row<T, Of, Draw::both, Unit>(S, m, oa, before, own, scale, x, xstep, comp, out, n);
  } else if (lo) {
    gradient_row<T, Of, Draw::before, Unit>(S, m, oa, before, own, scale, x, xstep, comp, out, n);
  } else {
    gradient_row<T, Of, Draw::own, Unit>(S, m, oa, before, own, scale, x, xstep, comp, out, n);
  }
}

// Rows [begin, end); `scratch` holds scratch_reals(n) reals, zeros at first.
constexpr Index kScratchRows = 5;
inline Index scratch_reals(Index n) { return kScratchRows * (n + 2); }

template <class T, Kind Of>
QLM_INLINE void gradient_rows_along_last(const GradientTask<T>& t, Index begin, Index end,
                                         T* scratch) {
  const Space& s = t.space;
  const Index* st[2] = {s.stride, t.xstride};
  Rows<2> rows(s, st);
  rows.seek(begin);
  const int last = s.ndim - 1, a = last - 1;
  const Index n = s.size[last], xstep = t.xstride[last], oa = s.stride[a], along = s.size[a];
  const Index width = Of == Kind::real ? 1 : 2;
  // Rows of n + 2 reals; S from the second real of its row, so that S[-1]
  // and S[n - 1] lie in it.
  const Index stride = n + 2;
  T* here = scratch + 1;             // S of this row and the one after
  T* ahead = scratch + stride + 1;   // S of the next two rows
  T* before = scratch + 2 * stride;  // w of the row before
  T* own = scratch + 3 * stride;     // w of this row
  T* g = scratch + 4 * stride;       // M's gradient of this row (pairs)
  bool kept = false;                 // `before` holds w of the row before
  bool signs = false;                // `here` holds S of this row
  const bool unit = Of == Kind::real || (xstep == 2 && t.comp == 1);
  for (Index r = begin; r < end; ++r, rows.next()) {
    const T* m = t.m + rows.offset[0];
    const T* x = t.x + rows.offset[1];
    T* out = t.out + r * n * width;
    const Index i = rows.index[a];
    const bool lo = i >= 1, hi = i <= along - 2;
    if (lo && !kept) {
      // the first row of a part: w of the row before, from scratch
      second_signs<T>(m - oa, oa, n, here);
      for (Index j = 0; j < n; ++j) before[j] = first_weight<T>(here, m - oa, oa, j, n);
      signs = false;
    }
    if (hi && !signs) second_signs<T>(m, oa, n, here);
    signs = hi && i + 1 <= along - 2;
    if (signs) second_signs<T>(m + oa, oa, n, ahead);
    if (unit && Of != Kind::real) {
      gradient_row_by<T, Of, true>(lo, hi, here, m, oa, before, own, t.scale, x, 2, 1, g, n);
      put_pairs<T, Of>(g, m, x, out, n);
    } else if (unit) {
      gradient_row_by<T, Of, true>(lo, hi, here, m, oa, before, own, t.scale, x, 2, 1, out, n);
    } else {
      gradient_row_by<T, Of, false>(lo, hi, here, m, oa, before, own, t.scale, x, xstep, t.comp,
                                    out, n);
    }
    std::swap(here, ahead);
    std::swap(before, own);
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

// Rows [b, e) of the gradient; `scratch` (scratch_reals of a row) where
// streams(t).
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

QLM_ISA_CLONES_WIDE(void, gradient_f32,
                    (const GradientTask<float>& t, Kind kind, Index b, Index e, float* scratch),
                    { gradient_any<float>(t, kind, b, e, scratch); })
QLM_ISA_CLONES_WIDE(void, gradient_f64,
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

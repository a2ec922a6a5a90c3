// The counts of jaccard_index and dice_coeff in one pass over the memory of
// X and Y: for dense CPU tensors nobody observes, and a threshold that is a
// plain number (or none), the masks X > thr and Y > 0.5 are formed and
// counted block by block in a few kilobytes of the stack, as exact 64-bit
// integers over the broadcast shape.
//
// The masks are those of PyTorch's own comparisons. `t > s` for a tensor t
// and a Python number s compares in the dtype PyTorch's promotion gives the
// pair, with s converted to it first (a float through float32 on the way to
// float16 or bfloat16, an int wrapping into a narrower integer dtype):
//
//   t floating       s any number   in t's dtype
//   t integer        s int, bool    in t's dtype
//   t bool           s int          in int64
//   t bool           s bool         in bool
//   t integer, bool  s float        in torch.get_default_dtype(), t converted
//
// A mask `t > 0.5` of an integer or bool t is t > 0 in every default dtype,
// and needs no look at it. The pairs this file cannot mirror (an int beyond
// int64, an integer t against a float in a default dtype of 16 bits) are
// left to the caller's other counting.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "qlm/loops.hpp"
#include "qlm/torch.hpp"
#include "similarity_counting.hpp"

// A lambda inlined wherever it is called, as QLM_INLINE does for functions:
// the counting loops must be compiled into each instruction set's copy.
#if defined(_MSC_VER) && !defined(__clang__)
#define SIMILARITY_INLINE_LAMBDA
#else
#define SIMILARITY_INLINE_LAMBDA __attribute__((always_inline))
#endif

namespace similarity_kernel {

using qlm::DType;
using qlm::loops::bits_of;
using qlm::loops::Index;
using qlm::loops::real_of;

// ---------------------------------------------------------------------------
// Conversions of a threshold, as PyTorch's scalar types make them

// float to float16 bits, rounded to nearest even (overflow to infinity,
// subnormals kept, NaN quiet).
inline std::uint16_t half_bits(float f) noexcept {
  const std::uint32_t w = bits_of(f);
  const std::uint32_t sign = (w >> 16) & 0x8000U;
  const std::uint32_t mag = w & 0x7FFFFFFFU;
  if (mag > 0x7F800000U) return static_cast<std::uint16_t>(sign | 0x7E00U);   // NaN
  if (mag >= 0x477FF000U) return static_cast<std::uint16_t>(sign | 0x7C00U);  // rounds past 65504
  if (mag < 0x38800000U) {
    // Subnormal or zero in float16: units of 2^-24, rounded by the float
    // addition itself (exact below, rounded to nearest even at the last bit).
    const float scaled = real_of(mag) + 0.5F;  // 0.5 = 2^-1: its ulp is 2^-24
    return static_cast<std::uint16_t>(sign | (bits_of(scaled) - bits_of(0.5F)));
  }
  // Normal: drop 13 mantissa bits, rounding to nearest even.
  const std::uint32_t odd = (mag >> 13) & 1U;
  const std::uint32_t rounded = mag + 0xFFFU + odd;
  return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000U) >> 13));
}

// float to bfloat16 bits, rounded to nearest even (NaN quiet).
inline std::uint16_t bfloat16_bits(float f) noexcept {
  const std::uint32_t w = bits_of(f);
  if ((w & 0x7FFFFFFFU) > 0x7F800000U) return 0x7FC0U;
  return static_cast<std::uint16_t>((w + 0x7FFFU + ((w >> 16) & 1U)) >> 16);
}

// The order of 16-bit floats as signed 16-bit integers: x > t exactly where
// order16(x) > order16(t), for x and t not NaN and t not -0 (which the
// caller makes +0: order16 puts -0 below +0). A negative NaN lies below
// -infinity, a positive one above +infinity.
inline std::int16_t order16(std::uint16_t b) noexcept {
  const auto s = static_cast<std::int16_t>(b);
  return static_cast<std::int16_t>(s ^ ((s >> 15) & 0x7FFF));
}

// ---------------------------------------------------------------------------
// Predicates: the mask of one operand

enum class Kind : int {
  f32,   // x > (float)t
  f64,   // x > t
  half,  // 16-bit float x > t, compared by order16
  i_u8,  // integer x > t in the integer's own type
  i_i8,
  i_i16,
  i_i32,
  i_i64,
  f32_u8,  // (float)x > (float)t for integer x
  f32_i8,
  f32_i16,
  f32_i32,
  f32_i64,
  f64_u8,  // (double)x > t for integer x
  f64_i8,
  f64_i16,
  f64_i32,
  f64_i64,
  lookup,  // bool x: the mask of 0 and of 1
};

struct Pred {
  Kind kind = Kind::f32;
  Index size = 4;  // bytes per element
  float f = 0.0F;
  double d = 0.0;
  std::int64_t i = 0;
  std::int16_t key = 0;          // half: order16 of the threshold
  std::int16_t top = 0;          // half: order16 of +infinity
  unsigned char of[2] = {0, 0};  // lookup: the mask of 0 and of 1
};

// The tests, one per kind: `T` the element type read, and the mask of one
// element as 0 or 1.
template <class E, class C>
struct Gt {  // (C)x > t
  using T = E;
  C t;
  QLM_INLINE std::int32_t operator()(E v) const { return static_cast<C>(v) > t; }
};

struct GtHalf {  // a 16-bit float above t, by order16; NaN is never above
  using T = std::uint16_t;
  std::int16_t t, top;  // top: order16 of +infinity
  QLM_INLINE std::int32_t operator()(std::uint16_t v) const {
    const std::int16_t s = order16(v);
    return (s > t) & (s <= top);
  }
};

struct Lookup {  // a bool: the mask of 0 and that of 1
  using T = unsigned char;
  std::int32_t m0, m1;
  QLM_INLINE std::int32_t operator()(unsigned char v) const { return v != 0 ? m1 : m0; }
};

// f(test) with the test of pr's kind.
template <class F>
QLM_INLINE void visit(const Pred& pr, F&& f) {
  using std::int16_t, std::int32_t, std::int64_t, std::int8_t, std::uint8_t;
  switch (pr.kind) {
    case Kind::f32:
      return f(Gt<float, float>{pr.f});
    case Kind::f64:
      return f(Gt<double, double>{pr.d});
    case Kind::half:
      return f(GtHalf{pr.key, pr.top});
    case Kind::i_u8:
      return f(Gt<uint8_t, uint8_t>{static_cast<uint8_t>(pr.i)});
    case Kind::i_i8:
      return f(Gt<int8_t, int8_t>{static_cast<int8_t>(pr.i)});
    case Kind::i_i16:
      return f(Gt<int16_t, int16_t>{static_cast<int16_t>(pr.i)});
    case Kind::i_i32:
      return f(Gt<int32_t, int32_t>{static_cast<int32_t>(pr.i)});
    case Kind::i_i64:
      return f(Gt<int64_t, int64_t>{pr.i});
    case Kind::f32_u8:
      return f(Gt<uint8_t, float>{pr.f});
    case Kind::f32_i8:
      return f(Gt<int8_t, float>{pr.f});
    case Kind::f32_i16:
      return f(Gt<int16_t, float>{pr.f});
    case Kind::f32_i32:
      return f(Gt<int32_t, float>{pr.f});
    case Kind::f32_i64:
      return f(Gt<int64_t, float>{pr.f});
    case Kind::f64_u8:
      return f(Gt<uint8_t, double>{pr.d});
    case Kind::f64_i8:
      return f(Gt<int8_t, double>{pr.d});
    case Kind::f64_i16:
      return f(Gt<int16_t, double>{pr.d});
    case Kind::f64_i32:
      return f(Gt<int32_t, double>{pr.d});
    case Kind::f64_i64:
      return f(Gt<int64_t, double>{pr.d});
    case Kind::lookup:
      return f(Lookup{pr.of[0], pr.of[1]});
  }
}

// The kinds of the commonest inputs (float32, float64, float16, bfloat16,
// uint8, int64 and bool compared in their own type), which are also counted
// in one loop over both operands where both lie contiguously: f(test), and
// true; false for the others.
template <class F>
QLM_INLINE bool visit_common(const Pred& pr, F&& f) {
  switch (pr.kind) {
    case Kind::f32:
      f(Gt<float, float>{pr.f});
      return true;
    case Kind::f64:
      f(Gt<double, double>{pr.d});
      return true;
    case Kind::half:
      f(GtHalf{pr.key, pr.top});
      return true;
    case Kind::i_u8:
      f(Gt<std::uint8_t, std::uint8_t>{static_cast<std::uint8_t>(pr.i)});
      return true;
    case Kind::i_i64:
      f(Gt<std::int64_t, std::int64_t>{pr.i});
      return true;
    case Kind::lookup:
      f(Lookup{pr.of[0], pr.of[1]});
      return true;
    default:
      return false;
  }
}

// out[k] = the mask of element k of the run at p, step bytes apart.
template <class Test>
QLM_INLINE void fill(const char* p, Index step, Index n, unsigned char* out, Test test) {
  using T = typename Test::T;
  if (step == static_cast<Index>(sizeof(T))) {
    const T* x = reinterpret_cast<const T*>(p);
    for (Index k = 0; k < n; ++k) out[k] = static_cast<unsigned char>(test(x[k]));
    return;
  }
  for (Index k = 0; k < n; ++k) {
    T v;
    std::memcpy(&v, p + k * step, sizeof v);
    out[k] = static_cast<unsigned char>(test(v));
  }
}

QLM_INLINE void fill_mask(const Pred& pr, const char* p, Index step, Index n, unsigned char* out) {
  visit(pr, [&](auto test) SIMILARITY_INLINE_LAMBDA { fill(p, step, n, out, test); });
}

// The mask of a single element (for operands that stay put along a run).
inline bool mask_of_one(const Pred& pr, const char* p) {
  unsigned char m = 0;
  fill_mask(pr, p, 0, 1, &m);
  return m != 0;
}

// ---------------------------------------------------------------------------
// Counting

// Words of a block: every byte of a running word sum stays below 256.
constexpr Index kBlockWords = 255;
constexpr Index kBlock = kBlockWords * 8;

struct Tally {
  std::int64_t inter = 0;  // |X & Y|
  std::int64_t total = 0;  // |X| + |Y|
};

// The sum of the eight bytes of w.
inline std::int64_t byte_sum(std::uint64_t w) noexcept {
  const std::uint64_t pairs = (w & 0x00FF00FF00FF00FFULL) + ((w >> 8) & 0x00FF00FF00FF00FFULL);
  return static_cast<std::int64_t>((pairs * 0x0001000100010001ULL) >> 48);
}

// Counts the two 0/1 byte masks of `words` words each.
QLM_INLINE void count_masks(const std::uint64_t* a, const std::uint64_t* b, Index words, Tally* t) {
  std::uint64_t both = 0, sa = 0, sb = 0;
  for (Index k = 0; k < words; ++k) {
    both += a[k] & b[k];
    sa += a[k];
    sb += b[k];
  }
  t->inter += byte_sum(both);
  t->total += byte_sum(sa) + byte_sum(sb);
}

// Elements counted per round of the one-loop counting: its 32-bit sums
// stay exact.
constexpr Index kRound = Index{1} << 24;

// The counts of contiguous runs of both operands in one loop, where both
// kinds are common ones; false, nothing counted, for the others.
QLM_INLINE bool both_contiguous(const Pred& px, const Pred& py, const char* x, const char* y,
                                Index n, Tally* t) {
  bool done = false;
  visit_common(px, [&](auto ta) SIMILARITY_INLINE_LAMBDA {
    done = visit_common(py, [&](auto tb) SIMILARITY_INLINE_LAMBDA {
      using A = typename decltype(ta)::T;
      using B = typename decltype(tb)::T;
      const A* a = reinterpret_cast<const A*>(x);
      const B* b = reinterpret_cast<const B*>(y);
      for (Index at = 0; at < n; at += kRound) {
        const Index len = n - at < kRound ? n - at : kRound;
        std::int32_t both = 0, sum = 0;
        for (Index k = 0; k < len; ++k) {
          const std::int32_t ma = ta(a[at + k]), mb = tb(b[at + k]);
          both += ma & mb;
          sum += ma + mb;
        }
        t->inter += both;
        t->total += sum;
      }
    });
  });
  return done;
}

// The counts over one stretch of the walk: X's elements at px, step sx bytes
// apart, against Y's at py, step sy, n of them.
QLM_INLINE void count_run(const Pred& px, const Pred& py, const char* x, Index sx, const char* y,
                          Index sy, Index n, Tally* t) {
  if (sx == 0 && sy == 0) {
    const std::int64_t a = mask_of_one(px, x), b = mask_of_one(py, y);
    t->inter += n * (a & b);
    t->total += n * (a + b);
    return;
  }
  if (sx == px.size && sy == py.size && both_contiguous(px, py, x, y, n, t)) return;
  alignas(32) std::uint64_t ma[kBlockWords];
  alignas(32) std::uint64_t mb[kBlockWords];
  auto* ca = reinterpret_cast<unsigned char*>(ma);
  auto* cb = reinterpret_cast<unsigned char*>(mb);
  for (Index at = 0; at < n; at += kBlock) {
    const Index len = n - at < kBlock ? n - at : kBlock;
    const Index words = (len + 7) / 8;
    ma[words - 1] = 0;  // the bytes past len stay zero
    mb[words - 1] = 0;
    if (sx == 0) {
      std::memset(ca, mask_of_one(px, x) ? 1 : 0, static_cast<std::size_t>(len));
    } else {
      fill_mask(px, x + at * sx, sx, len, ca);
    }
    if (sy == 0) {
      std::memset(cb, mask_of_one(py, y) ? 1 : 0, static_cast<std::size_t>(len));
    } else {
      fill_mask(py, y + at * sy, sy, len, cb);
    }
    count_masks(ma, mb, words, t);
  }
}

// One stretch of the walk: X's elements at x, step sx bytes apart, beside
// Y's at y, step sy, n of them.
struct Stretch {
  const char* x;
  const char* y;
  Index sx, sy, n;
};

// Stretches gathered before they are counted: the walk itself is compiled
// once, the counting once per instruction set.
constexpr int kStretches = 64;

QLM_ISA_CLONES(void, count_stretches,
               (const Pred& px, const Pred& py, const Stretch* s, int k, Tally* t), {
                 for (int i = 0; i < k; ++i) {
                   count_run(px, py, s[i].x, s[i].sx, s[i].y, s[i].sy, s[i].n, t);
                 }
               })

struct Job {
  const qlm::loops::Walk<2>* walk;
  Pred px, py;
};

// The counts over elements [begin, end) of the walk, added to *t.
inline void count_range(const Job& job, Index begin, Index end, Tally* t) {
  Stretch s[kStretches];
  int k = 0;
  job.walk->runs(begin, end, [&](char* const* ptrs, const Index* steps, Index len) {
    s[k++] = {ptrs[0], ptrs[1], steps[0], steps[1], len};
    if (k == kStretches) {
      count_stretches(job.px, job.py, s, k, t);
      k = 0;
    }
  });
  if (k > 0) count_stretches(job.px, job.py, s, k, t);
}

// ---------------------------------------------------------------------------
// What the caller asks

// The threshold of a mask, as the comparison reads a Python number.
struct Threshold {
  enum class Type { floating, integer, boolean } type;
  double d = 0.0;      // floating
  std::int64_t i = 0;  // integer, boolean (0 or 1)
};

// TH as a threshold; false (nothing set) where it is no plain number this
// file can mirror: an int beyond int64.
inline bool threshold_of(PyObject* TH, Threshold* out) {
  if (PyBool_Check(TH)) {
    *out = {Threshold::Type::boolean, 0.0, TH == Py_True ? 1 : 0};
    return true;
  }
  if (PyFloat_CheckExact(TH)) {
    *out = {Threshold::Type::floating, PyFloat_AsDouble(TH), 0};
    return true;
  }
  long long v = 0;
  if (!qlm::exact_int(TH, &v)) return false;
  *out = {Threshold::Type::integer, 0.0, v};
  return true;
}

inline Kind int_kind(DType d, Kind u8) {
  const int offset = d == DType::uint8   ? 0
                     : d == DType::int8  ? 1
                     : d == DType::int16 ? 2
                     : d == DType::int32 ? 3
                                         : 4;
  return static_cast<Kind>(static_cast<int>(u8) + offset);
}

// The threshold `bits` of a 16-bit float type whose +infinity is `inf`.
inline void set_half(Pred* p, std::uint16_t bits, std::uint16_t inf) {
  p->kind = Kind::half;
  p->top = order16(inf);
  if ((bits & 0x7FFF) > inf) {
    p->key = INT16_MAX;  // a NaN threshold: nothing is above it
  } else {
    p->key = order16(bits == 0x8000 ? 0 : bits);  // -0 as +0
  }
}

// The predicate of `t > thr` for a tensor of dtype `d`, with `def` the
// default dtype (read only for an integer or bool t against a float, other
// for none given); false where it is not mirrored here.
inline bool predicate(DType d, const Threshold& thr, DType def, Pred* p) {
  using T = Threshold::Type;
  if (qlm::is_real_floating(d)) {
    // In d: the number converted to d (an int to float or double first).
    const double v = thr.type == T::floating ? thr.d : static_cast<double>(thr.i);
    const float vf =
        thr.type == T::floating ? static_cast<float>(thr.d) : static_cast<float>(thr.i);
    switch (d) {
      case DType::float64:
        p->kind = Kind::f64;
        p->d = v;
        return true;
      case DType::float32:
        p->kind = Kind::f32;
        p->f = vf;
        return true;
      case DType::float16:
        set_half(p, half_bits(vf), 0x7C00);
        return true;
      default:
        set_half(p, bfloat16_bits(vf), 0x7F80);
        return true;
    }
  }
  if (d == DType::bool_) {
    p->kind = Kind::lookup;
    if (thr.type != T::floating) {  // in int64, or in bool: 0 and 1 against the number
      p->of[0] = thr.i < 0;
      p->of[1] = thr.i < 1;
      return true;
    }
    if (thr.d == 0.5) {
      p->of[0] = 0;
      p->of[1] = 1;
      return true;
    }
    if (def == DType::float32) {
      const float t = static_cast<float>(thr.d);
      p->of[0] = 0.0F > t;
      p->of[1] = 1.0F > t;
      return true;
    }
    if (def == DType::float64) {
      p->of[0] = 0.0 > thr.d;
      p->of[1] = 1.0 > thr.d;
      return true;
    }
    return false;
  }
  if (!qlm::is_integral(d)) return false;
  if (thr.type != T::floating) {  // in d, the number wrapped into it
    p->kind = int_kind(d, Kind::i_u8);
    p->i = thr.i;
    return true;
  }
  if (thr.d == 0.5) {  // x > 0.5 is x > 0 whichever float type compares
    p->kind = int_kind(d, Kind::i_u8);
    p->i = 0;
    return true;
  }
  if (def == DType::float32) {
    p->kind = int_kind(d, Kind::f32_u8);
    p->f = static_cast<float>(thr.d);
    return true;
  }
  if (def == DType::float64) {
    p->kind = int_kind(d, Kind::f64_u8);
    p->d = thr.d;
    return true;
  }
  return false;
}

// Whether an integer or bool tensor of dtype d meets a float threshold other
// than 0.5, the one case whose comparison depends on the default dtype.
inline bool needs_default_dtype(DType d, const Threshold& thr) {
  return qlm::is_integral(d) && thr.type == Threshold::Type::floating && thr.d != 0.5;
}

inline std::size_t element_size(DType d) {
  switch (d) {
    case DType::float64:
    case DType::int64:
      return 8;
    case DType::float32:
    case DType::int32:
      return 4;
    case DType::float16:
    case DType::bfloat16:
    case DType::int16:
      return 2;
    default:
      return 1;
  }
}

// The broadcast shape of a and b, and the strides of each over it (0 where
// it broadcasts); false where they do not broadcast or the shape's size
// leaves int64.
inline bool broadcast(const qlm::loops::Geometry& a, const qlm::loops::Geometry& b, int* nd,
                      Index* shape, Index* sa, Index* sb) {
  const int n = a.ndim > b.ndim ? a.ndim : b.ndim;
  bool empty = false, overflow = false;
  Index numel = 1;
  for (int k = 0; k < n; ++k) {
    const int da = k - (n - a.ndim), db = k - (n - b.ndim);
    const Index za = da >= 0 ? a.size[da] : 1, zb = db >= 0 ? b.size[db] : 1;
    if (za != zb && za != 1 && zb != 1) return false;
    const Index z = za == 1 ? zb : za;
    shape[k] = z;
    sa[k] = da >= 0 && za == z && z != 1 ? a.stride[da] : 0;
    sb[k] = db >= 0 && zb == z && z != 1 ? b.stride[db] : 0;
    if (z == 0) empty = true;
    if (z > 1 && numel > INT64_MAX / z) {
      overflow = true;
    } else if (z > 1) {
      numel *= z;
    }
  }
  *nd = n;
  return empty || !overflow;
}

// Puts the dimensions in the order of their steps through memory, the
// longest outermost, so that the walk goes through both operands as they
// lie (a transposed pair runs along its rows). Counts do not depend on the
// order in which the elements are visited.
inline void order_by_strides(int nd, Index* shape, Index* sa, Index* sb, Index ba, Index bb) {
  const auto step = [&](int k) {
    return (sa[k] < 0 ? -sa[k] : sa[k]) * ba + (sb[k] < 0 ? -sb[k] : sb[k]) * bb;
  };
  for (int k = 1; k < nd; ++k) {  // insertion sort: stable, and nd is small
    for (int j = k; j > 0 && step(j - 1) < step(j); --j) {
      std::swap(shape[j - 1], shape[j]);
      std::swap(sa[j - 1], sa[j]);
      std::swap(sb[j - 1], sb[j]);
    }
  }
}

// Counts X > thr and Y > 0.5 by the loop of this file into `out`: yes, or
// no where it does not serve the pair (the caller counts otherwise), or
// error. The caller has found X and Y reachable through memory
// (qlm::memory_reachable) and TH None or a plain number; `default_dtype` is
// torch.get_default_dtype, called only where the comparison needs it.
inline qlm::Tri counts(const qlm::Torch& torch, const qlm::loops::Names& names,
                       PyObject* default_dtype, PyObject* X, PyObject* Y, PyObject* TH,
                       similarity_counting::Counts* out) {
  DType dx, dy;
  QLM_TRY(qlm::dtype_of(torch, X, &dx));
  QLM_TRY(qlm::dtype_of(torch, Y, &dy));
  const auto served = [](DType d) { return qlm::is_real_floating(d) || qlm::is_integral(d); };
  if (!served(dx) || !served(dy)) return qlm::Tri::no;
  Threshold tx{Threshold::Type::floating, 0.5, 0};
  if (TH != Py_None && !threshold_of(TH, &tx)) return qlm::Tri::no;
  const Threshold ty{Threshold::Type::floating, 0.5, 0};
  DType def = DType::other;
  if (needs_default_dtype(dx, tx)) {
    QLM_LET(dtype, qlm::call(default_dtype));
    for (DType k : {DType::float32, DType::float64}) {
      if (dtype.get() == torch.dtypes[static_cast<std::size_t>(k)]) def = k;
    }
  }
  Job job{nullptr, {}, {}};
  if (!predicate(dx, tx, def, &job.px) || !predicate(dy, ty, def, &job.py)) return qlm::Tri::no;
  job.px.size = static_cast<Index>(element_size(dx));
  job.py.size = static_cast<Index>(element_size(dy));

  qlm::loops::Geometry gx, gy;
  for (auto [t, g] : {std::pair{X, &gx}, std::pair{Y, &gy}}) {
    if (qlm::loops::geometry(names, t, g)) continue;
    // Beyond the walks' dimensions (geometry's ValueError): counted otherwise.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return qlm::Tri::error;
    PyErr_Clear();
    return qlm::Tri::no;
  }
  int nd = 0;
  Index shape[qlm::loops::kMaxDims], sx[qlm::loops::kMaxDims], sy[qlm::loops::kMaxDims];
  if (!broadcast(gx, gy, &nd, shape, sx, sy)) return qlm::Tri::no;
  order_by_strides(nd, shape, sx, sy, job.px.size, job.py.size);
  char* data[2] = {gx.data, gy.data};
  const Index* strides[2] = {sx, sy};
  const Index bytes[2] = {job.px.size, job.py.size};
  const qlm::loops::Walk<2> walk(nd, shape, data, strides, bytes);
  job.walk = &walk;

  const int threads = qlm::loops::threads_for(torch.module, walk.numel);
  if (threads < 0) return qlm::Tri::error;
  std::vector<Tally> parts(static_cast<std::size_t>(threads));
  qlm::loops::parallel_parts(threads, walk.numel, [&](int part, int, Index begin, Index end) {
    count_range(job, begin, end, &parts[static_cast<std::size_t>(part)]);
  });
  Tally sum;
  for (const Tally& t : parts) {
    sum.inter += t.inter;
    sum.total += t.total;
  }
  out->inter = sum.inter;
  out->total = sum.total;
  out->union_ = sum.total - sum.inter;
  return qlm::Tri::yes;
}

}  // namespace similarity_kernel

// Loops of our own for relu, relu6 and leaky_relu on dense CPU tensors of
// float32 and float64: one pass over x gives the result of the selection
// (and, for autograd, the boolean mask its comparison keeps), and one pass
// over the incoming gradient and the mask gives the gradient.
//
// The element-wise steps are those of the formulas, in the formulas'
// precision, so the values are theirs bit for bit:
//   relu        y = x > 0 ? x : 0            mask x > 0
//   relu6       m = x > 0 ? x : 0
//               y = m < 6 ? m : 6            mask 0 < x < 6
//   leaky_relu  y = x < 0 ? alpha * x : x    mask x < 0
//               (alpha rounded to x's dtype, as PyTorch rounds a Python
//               number for an operation on a tensor of that dtype)
//   gradient    mask ? g : 0 (relu, relu6), mask ? alpha * g : g
//               (leaky_relu), as the selections' autograd makes it
//   selu's      k * g, k = x < 0 ? 1.7580993408473766 : 1.0507009873554805
//   scaled g    in x's dtype, and x itself where x is NaN (selu's factor,
//               as its backward makes it out of PyTorch's operations)
// NaN fails every comparison: relu and relu6 give 0 there, leaky_relu x.
//
// Each loop runs only where the caller has asked qlm::memory_reachable (no
// tracer, mode or transform can see it) and has made the tensors it writes
// (new, of the layout the formulas' result has): see Loop below. The work is
// split over torch.get_num_threads() threads above qlm::loops::kGrain
// elements, and each kernel has a baseline and an AVX2 copy.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qlm/call.hpp"
#include "qlm/loops.hpp"
#include "qlm/torch.hpp"

namespace activations_loops {

using qlm::Ref;
using qlm::Tri;
using qlm::loops::Index;

#if defined(_MSC_VER) || defined(__GNUC__) || defined(__clang__)
#define QLM_RESTRICT __restrict
#else
#define QLM_RESTRICT
#endif

enum class Select : int { relu, relu6, leaky_relu };

// c ? a : b on the bits of a and b, which every compiler turns into a blend
// of vectors (a conditional expression on floating-point values may keep a
// branch: comparisons and exceptions stand in the way of if-conversion).
template <class T>
QLM_INLINE T choose(bool c, T a, T b) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  Bits ua, ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  const Bits m = Bits{0} - static_cast<Bits>(c);
  const Bits r = (ua & m) | (ub & ~m);
  T out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

// The formulas' element-wise steps. Both sides of each selection are
// computed, and the selection is made on their bits (choose).
template <class T, Select S>
QLM_INLINE T select_one(T x, T alpha) {
  if (S == Select::relu) return choose(x > T(0), x, T(0));
  if (S == Select::relu6) {
    const T m = choose(x > T(0), x, T(0));
    return choose(m < T(6), m, T(6));
  }
  return choose(x < T(0), alpha * x, x);
}

template <class T, Select S>
QLM_INLINE bool mask_one(T x) {
  if (S == Select::relu) return x > T(0);
  if (S == Select::relu6) return (x > T(0)) & (x < T(6));
  return x < T(0);
}

// One stretch: p[0] the result, p[1] x, p[2] the mask (when `masked`);
// st[k] their strides in bytes. The contiguous case is written on typed
// pointers for the compiler to vectorise.
template <class T, Select S, bool masked>
QLM_INLINE void select_run(char* const* p, const Index* st, Index n, T alpha) {
  if (st[0] == Index{sizeof(T)} && st[1] == Index{sizeof(T)} && (!masked || st[2] == 1)) {
    T* QLM_RESTRICT y = reinterpret_cast<T*>(p[0]);
    const T* QLM_RESTRICT x = reinterpret_cast<const T*>(p[1]);
    if (masked) {
      std::uint8_t* QLM_RESTRICT m = reinterpret_cast<std::uint8_t*>(p[2]);
      // The result and the mask in turn, a block of x at a time (read again
      // from the first level of cache): both stores in every iteration took
      // 1.1–1.2x as long where the outputs are memory not yet in cache.
      constexpr Index kBlock = 256;
      for (Index b = 0; b < n; b += kBlock) {
        const Index e = n - b < kBlock ? n : b + kBlock;
        for (Index i = b; i < e; ++i) y[i] = select_one<T, S>(x[i], alpha);
        for (Index i = b; i < e; ++i) m[i] = static_cast<std::uint8_t>(mask_one<T, S>(x[i]));
      }
      return;
    }
    for (Index i = 0; i < n; ++i) y[i] = select_one<T, S>(x[i], alpha);
    return;
  }
  for (Index i = 0; i < n; ++i) {
    const T v = *reinterpret_cast<const T*>(p[1] + i * st[1]);
    *reinterpret_cast<T*>(p[0] + i * st[0]) = select_one<T, S>(v, alpha);
    if (masked) *reinterpret_cast<std::uint8_t*>(p[2] + i * st[2]) = mask_one<T, S>(v);
  }
}

// The gradient from the mask: mask ? g : 0 (relu, relu6), mask ? alpha * g :
// g (leaky_relu); p[0] the gradient, p[1] g, p[2] the mask.
// m is a mask byte (0 or 1), read as a byte: compilers vectorise no loads of
// bool.
template <class T, Select S>
QLM_INLINE T gradient_one(T g, std::uint8_t m, T alpha) {
  if (S == Select::leaky_relu) return choose(m != 0, alpha * g, g);
  return choose(m != 0, g, T(0));
}

template <class T, Select S>
QLM_INLINE void gradient_run(char* const* p, const Index* st, Index n, T alpha) {
  if (st[0] == Index{sizeof(T)} && st[1] == Index{sizeof(T)} && st[2] == 1) {
    T* QLM_RESTRICT out = reinterpret_cast<T*>(p[0]);
    const T* QLM_RESTRICT g = reinterpret_cast<const T*>(p[1]);
    const std::uint8_t* QLM_RESTRICT m = reinterpret_cast<const std::uint8_t*>(p[2]);
    for (Index i = 0; i < n; ++i) out[i] = gradient_one<T, S>(g[i], m[i], alpha);
    return;
  }
  for (Index i = 0; i < n; ++i) {
    const T v = *reinterpret_cast<const T*>(p[1] + i * st[1]);
    const std::uint8_t m = *reinterpret_cast<const std::uint8_t*>(p[2] + i * st[2]);
    *reinterpret_cast<T*>(p[0] + i * st[0]) = gradient_one<T, S>(v, m, alpha);
  }
}

// The kernels on one stretch of a walk, each in a baseline and an AVX2
// copy (the parallel region calls them per stretch, so the loops are
// compiled into each copy): by dtype (float64 or float32), selection and
// whether the mask is written.
template <class T>
QLM_INLINE void select_any(char* const* p, const Index* st, Index n, Select s, bool masked,
                           double alpha) {
  const T a = static_cast<T>(alpha);
  switch (s) {
    case Select::relu:
      return masked ? select_run<T, Select::relu, true>(p, st, n, a)
                    : select_run<T, Select::relu, false>(p, st, n, a);
    case Select::relu6:
      return masked ? select_run<T, Select::relu6, true>(p, st, n, a)
                    : select_run<T, Select::relu6, false>(p, st, n, a);
    case Select::leaky_relu:
      break;
  }
  return masked ? select_run<T, Select::leaky_relu, true>(p, st, n, a)
                : select_run<T, Select::leaky_relu, false>(p, st, n, a);
}

template <class T>
QLM_INLINE void gradient_any(char* const* p, const Index* st, Index n, Select s, double alpha) {
  const T a = static_cast<T>(alpha);
  if (s == Select::leaky_relu) return gradient_run<T, Select::leaky_relu>(p, st, n, a);
  return gradient_run<T, Select::relu>(p, st, n, a);
}

// selu's scaled gradient, k * g (see the top): p[0] the result, p[1] g,
// p[2] x, all of one dtype.
template <class T>
QLM_INLINE T selu_scaled_one(T g, T x, T scale_alpha, T scale) {
  const T k = choose(x < T(0), scale_alpha, choose(x >= T(0), scale, x));
  return k * g;
}

template <class T>
QLM_INLINE void selu_scaled_run(char* const* p, const Index* st, Index n) {
  const T sa = static_cast<T>(1.7580993408473766), s = static_cast<T>(1.0507009873554805);
  if (st[0] == Index{sizeof(T)} && st[1] == Index{sizeof(T)} && st[2] == Index{sizeof(T)}) {
    T* QLM_RESTRICT out = reinterpret_cast<T*>(p[0]);
    const T* QLM_RESTRICT g = reinterpret_cast<const T*>(p[1]);
    const T* QLM_RESTRICT x = reinterpret_cast<const T*>(p[2]);
    for (Index i = 0; i < n; ++i) out[i] = selu_scaled_one<T>(g[i], x[i], sa, s);
    return;
  }
  for (Index i = 0; i < n; ++i) {
    const T g = *reinterpret_cast<const T*>(p[1] + i * st[1]);
    const T x = *reinterpret_cast<const T*>(p[2] + i * st[2]);
    *reinterpret_cast<T*>(p[0] + i * st[0]) = selu_scaled_one<T>(g, x, sa, s);
  }
}

QLM_ISA_CLONES(void, selu_scaled_stretch, (char* const* p, const Index* st, Index n, bool float64),
               {
                 if (float64) {
                   selu_scaled_run<double>(p, st, n);
                 } else {
                   selu_scaled_run<float>(p, st, n);
                 }
               })

QLM_ISA_CLONES(void, select_stretch,
               (char* const* p, const Index* st, Index n, bool float64, Select s, bool masked,
                double alpha),
               {
                 if (float64) {
                   select_any<double>(p, st, n, s, masked, alpha);
                 } else {
                   select_any<float>(p, st, n, s, masked, alpha);
                 }
               })

QLM_ISA_CLONES(void, gradient_stretch,
               (char* const* p, const Index* st, Index n, bool float64, Select s, double alpha), {
                 if (float64) {
                   gradient_any<double>(p, st, n, s, alpha);
                 } else {
                   gradient_any<float>(p, st, n, s, alpha);
                 }
               })

// Runs stretch(p, st, n) over the walk's elements, split over `threads`.
template <class Stretch>
void walk_all(const qlm::loops::Walk<3>& w, int threads, Stretch stretch) {
  qlm::loops::parallel_for(threads, w.numel, [&](Index begin, Index end) {
    w.runs(begin, end, [&](char* const* p, const Index* st, Index n) { stretch(p, st, n); });
  });
}

// What the loops need of PyTorch, filled at load: the names they read and
// the factory that makes their outputs (the pinned torch.empty_like, set by
// the module once its pins are taken).
struct Loop {
  qlm::NameSet<qlm::loops::Names> names;
  PyObject* empty_like;     // borrowed: the module's pins keep it
  PyObject* is_contiguous;  // "is_contiguous"
  PyObject* numel;          // "numel"
};

inline bool load(Loop* l) {
  QLM_TRY(qlm::intern_names(&l->names));
  QLM_TRY(l->is_contiguous = PyUnicode_InternFromString("is_contiguous"));
  QLM_TRY(l->numel = PyUnicode_InternFromString("numel"));
  return true;
}

inline void clear(Loop* l) {
  qlm::clear_names(&l->names);
  l->empty_like = nullptr;
  Py_CLEAR(l->is_contiguous);
  Py_CLEAR(l->numel);
}

inline PyObject* dtype_object(const qlm::Torch& t, qlm::DType d) {
  return t.dtypes[static_cast<std::size_t>(d)];
}

// Whether a loop may stand for the operations on x: x is a float32 or
// float64 tensor and qlm::memory_reachable; *float64 receives the dtype.
inline Tri loop_serves(const qlm::Torch& t, PyObject* x, bool* float64) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(x));
  if (type != t.tensor_type && type != t.parameter_type) return Tri::no;  // before any read
  qlm::DType d = qlm::DType::other;
  QLM_TRY(qlm::dtype_of(t, x, &d));
  *float64 = d == qlm::DType::float64;
  if (!*float64 && d != qlm::DType::float32) return Tri::no;
  return qlm::memory_reachable(t, x, d);
}

// loop_serves for x of float32 or float64 (`d`) where the caller has asked
// the rest of qlm::memory_reachable: no torch.func transform runs and
// torch.jit.trace does not record.
inline Tri loop_serves_real(const qlm::Torch& t, PyObject* x, qlm::DType d) {
  QLM_UNLESS_YES(qlm::plain_cpu_memory(t, x, d));
  const Tri modes = qlm::mode_active(t);
  if (modes != Tri::no) return modes == Tri::yes ? Tri::no : Tri::error;
  return Tri::yes;
}

// torch.empty_like(like, dtype=dtype), or torch.empty_like(like) for a null
// dtype.
inline Ref empty_like(const Loop& l, const qlm::Torch& t, PyObject* like, PyObject* dtype) {
  if (dtype == nullptr) return qlm::call(l.empty_like, like);
  return qlm::call_kw(l.empty_like, {like}, {{t.dtype_name, dtype}});
}

// Runs kernel(walk, threads) over three tensors of one shape: `ops` the
// tensors (the third may repeat the first), `bytes` their element sizes.
// Where all are contiguous (`contiguous`) they are read as one run of
// ops[1].numel() elements, with no shape nor strides read.
template <class Kernel>
bool run_walk(const Loop& l, PyObject* torch, PyObject* const* ops, const Index* bytes,
              bool contiguous, Kernel kernel) {
  using qlm::loops::Walk;
  char* data[3];
  if (contiguous) {
    long long n = 0;
    QLM_TRY(qlm::as_long_long(qlm::call_method(ops[1], l.numel), &n));
    QLM_TRY(qlm::loops::address(l.names, ops[0], &data[0]) &&
            qlm::loops::address(l.names, ops[1], &data[1]));
    data[2] = data[0];
    if (ops[2] != ops[0]) QLM_TRY(qlm::loops::address(l.names, ops[2], &data[2]));
    const Index size = static_cast<Index>(n), unit = 1;
    const Index* strides[3] = {&unit, &unit, &unit};
    const Walk<3> w(1, &size, data, strides, bytes);
    const int threads = qlm::loops::threads_for(torch, w.numel);
    QLM_TRY(threads > 0);
    kernel(w, threads);
    return true;
  }
  qlm::loops::Geometry g[3];
  for (int k = 0; k < 3; ++k) QLM_TRY(qlm::loops::geometry(l.names, ops[k], &g[k]));
  for (int k = 0; k < 3; ++k) data[k] = g[k].data;
  const Index* strides[3] = {g[0].stride, g[1].stride, g[2].stride};
  const Walk<3> w(g[1].ndim, g[1].size, data, strides, bytes);
  const int threads = qlm::loops::threads_for(torch, w.numel);
  QLM_TRY(threads > 0);
  kernel(w, threads);
  return true;
}

// x.is_contiguous()
inline Tri contiguous(const Loop& l, PyObject* x) {
  const Ref is = qlm::call_method(x, l.is_contiguous);
  if (!is) return Tri::error;
  return qlm::tri(PyObject_IsTrue(is.get()));
}

// The selection `s` of x, x a tensor a loop serves (loop_serves), into new
// tensors made by torch.empty_like(x): out[0] the result, out[1] the mask
// where `masked`. empty_like lays them out as PyTorch's element-wise
// operations lay out their result on x (x's strides where x is dense, else
// dense in the order of x's strides). False with the error set.
inline bool select(const Loop& l, const qlm::Torch& t, PyObject* x, bool float64, Select s,
                   bool masked, double alpha, Ref out[2]) {
  const Tri dense = contiguous(l, x);
  if (dense == Tri::error) return false;
  Ref y = empty_like(l, t, x, nullptr);
  QLM_TRY(y);
  Ref m;
  if (masked) QLM_TRY(m = empty_like(l, t, x, dtype_object(t, qlm::DType::bool_)));
  const Index size = float64 ? 8 : 4;
  PyObject* ops[3] = {y.get(), x, masked ? m.get() : y.get()};
  const Index bytes[3] = {size, size, masked ? 1 : size};
  QLM_TRY(run_walk(l, t.module, ops, bytes, dense == Tri::yes,
                   [&](const qlm::loops::Walk<3>& w, int threads) {
                     walk_all(w, threads, [&](char* const* p, const Index* st, Index n) {
                       select_stretch(p, st, n, float64, s, masked, alpha);
                     });
                   }));
  out[0] = std::move(y);
  out[1] = std::move(m);
  return true;
}

// Whether a and b have one shape; where they do, *dense receives whether
// both are contiguous.
inline Tri one_shape(const Loop& l, PyObject* a, PyObject* b, Tri* dense) {
  const Ref a_shape = qlm::attr(a, l.names[qlm::loops::n_shape]);
  QLM_TRY(a_shape);
  const Ref b_shape = qlm::attr(b, l.names[qlm::loops::n_shape]);
  QLM_TRY(b_shape);
  const int equal = PyObject_RichCompareBool(a_shape.get(), b_shape.get(), Py_EQ);
  if (equal <= 0) return equal == 0 ? Tri::no : Tri::error;
  *dense = contiguous(l, a);
  if (*dense == Tri::yes) *dense = contiguous(l, b);
  return *dense == Tri::error ? Tri::error : Tri::yes;
}

// The gradient of selection `s` from its mask (gradient_one) into a new
// tensor like the mask, of g's dtype, where a loop may read g (loop_serves)
// and g is of the mask's shape; *out stays empty (no error) elsewhere. Where
// g and the mask are both contiguous the new tensor is empty_like(g), the
// same layout, and the three are read as one run. False with the error set.
inline bool gradient(const Loop& l, const qlm::Torch& t, Select s, PyObject* g, PyObject* mask,
                     double alpha, Ref* out) {
  bool float64 = false;
  const Tri serves = loop_serves(t, g, &float64);
  if (serves != Tri::yes) return serves != Tri::error;
  Tri dense = Tri::no;
  const Tri shaped = one_shape(l, g, mask, &dense);
  if (shaped != Tri::yes) return shaped != Tri::error;
  Ref y;
  if (dense == Tri::yes) {
    y = empty_like(l, t, g, nullptr);
  } else {
    const Ref dtype = qlm::attr(g, t.dtype_name);
    QLM_TRY(dtype);
    y = empty_like(l, t, mask, dtype.get());
  }
  QLM_TRY(y);
  const Index size = float64 ? 8 : 4;
  PyObject* ops[3] = {y.get(), g, mask};
  const Index bytes[3] = {size, size, 1};
  QLM_TRY(run_walk(l, t.module, ops, bytes, dense == Tri::yes,
                   [&](const qlm::loops::Walk<3>& w, int threads) {
                     walk_all(w, threads, [&](char* const* p, const Index* st, Index n) {
                       gradient_stretch(p, st, n, float64, s, alpha);
                     });
                   }));
  *out = std::move(y);
  return true;
}

// selu's scaled gradient k * g (see the top) into a new tensor like x, where
// a loop may read g (loop_serves) and x (its tensor's part, the rest being
// answered for g), both of one dtype and shape; *out stays empty (no error)
// elsewhere. False with the error set.
inline bool selu_scaled(const Loop& l, const qlm::Torch& t, PyObject* g, PyObject* x, Ref* out) {
  bool float64 = false;
  Tri serves = loop_serves(t, g, &float64);
  if (serves != Tri::yes) return serves != Tri::error;
  const qlm::DType d = float64 ? qlm::DType::float64 : qlm::DType::float32;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(x));
  if (type != t.tensor_type && type != t.parameter_type) return true;  // before any read
  qlm::DType xd = qlm::DType::other;
  QLM_TRY(qlm::dtype_of(t, x, &xd));
  if (xd != d) return true;
  serves = qlm::plain_cpu_memory(t, x, d);
  if (serves != Tri::yes) return serves != Tri::error;
  Tri dense = Tri::no;
  const Tri shaped = one_shape(l, g, x, &dense);
  if (shaped != Tri::yes) return shaped != Tri::error;
  Ref y = empty_like(l, t, x, nullptr);
  QLM_TRY(y);
  const Index size = float64 ? 8 : 4;
  PyObject* ops[3] = {y.get(), g, x};
  const Index bytes[3] = {size, size, size};
  QLM_TRY(run_walk(l, t.module, ops, bytes, dense == Tri::yes,
                   [&](const qlm::loops::Walk<3>& w, int threads) {
                     walk_all(w, threads, [&](char* const* p, const Index* st, Index n) {
                       selu_scaled_stretch(p, st, n, float64);
                     });
                   }));
  *out = std::move(y);
  return true;
}

}  // namespace activations_loops

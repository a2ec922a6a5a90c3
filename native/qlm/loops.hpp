// Loops of our own over the memory of dense CPU tensors: their geometry read
// through the interpreter, strided walks, the split over PyTorch's threads
// and the choice of instruction set at run time.
//
// Nothing here links PyTorch. A tensor's memory is reached through
// `x.data_ptr()`, `x.shape` and `x.stride()`; the threads are those of the
// OpenMP runtime PyTorch itself loaded, found among the process's loaded
// libraries, and their number is `torch.get_num_threads()` at the call.
// Where no such runtime is found (a PyTorch built without OpenMP, and
// Windows, where it is not looked for), the loops run on the caller's thread.
//
// A loop over data pointers is invisible to everything that watches PyTorch
// at the dispatcher (tracers, fake and functional tensors, torch.func, dispatch
// modes). A caller runs one only where qlm::memory_reachable (torch.hpp) says
// so, and otherwise keeps its composed operations.
//
// Kernels are written once, as an inline body, and compiled twice: for the
// baseline x86-64 and for AVX2, the copy taken at run time (QLM_ISA_CLONES;
// QLM_ISA_CLONES_WIDE adds a third, for AVX-512).
// Floating-point expressions are never contracted into fused multiply-adds
// (-ffp-contract=off, and neither clone targets FMA), so both copies give the
// same bits, and those of PyTorch's element-wise steps where a kernel
// promises them.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/numbers.hpp"

#if defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#endif
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <cpuid.h>
#define QLM_ISA_X86_GNU 1
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#define QLM_INLINE __forceinline
#else
#define QLM_INLINE inline __attribute__((always_inline))
#endif

#if defined(QLM_ISA_X86_GNU)
#define QLM_TARGET_AVX2 __attribute__((target("avx2")))
#define QLM_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw")))
#else
#define QLM_TARGET_AVX2
#define QLM_TARGET_AVX512
#endif

// QLM_ISA_CLONES(ret, name, (params), body): defines name##_base and
// name##_avx2, both running `body` (a statement block that may use the
// parameters, typically a call of a QLM_INLINE function), and `name`, which
// forwards its arguments to the AVX2 copy on CPUs that have AVX2 and to the
// baseline copy elsewhere. `body` must be inlined into both copies for the
// second to be worth anything: keep the loop in a QLM_INLINE function.
#define QLM_ISA_CLONES(ret, name, params, body)                                           \
  inline ret name##_base params body QLM_TARGET_AVX2 inline ret name##_avx2 params        \
      body template <class... QlmArgs>                                                    \
      inline ret name(QlmArgs&&... qlm_args) {                                            \
    if (::qlm::loops::has_avx2()) return name##_avx2(std::forward<QlmArgs>(qlm_args)...); \
    return name##_base(std::forward<QlmArgs>(qlm_args)...);                               \
  }

// QLM_ISA_CLONES_WIDE(ret, name, (params), body): the same with a third
// copy, name##_avx512, for AVX-512 (F, VL, DQ, BW), taken where the CPU
// and its operating system have it, for loops whose wider vectors pay (a
// square root in double, say, runs twice as fast on some CPUs). The three
// copies give the same bits, as the two of QLM_ISA_CLONES do.
#define QLM_ISA_CLONES_WIDE(ret, name, params, body)                                          \
  inline ret name##_base params body QLM_TARGET_AVX2 inline ret name##_avx2 params body       \
      QLM_TARGET_AVX512 inline ret name##_avx512 params body template <class... QlmArgs>      \
      inline ret name(QlmArgs&&... qlm_args) {                                                \
    if (::qlm::loops::has_avx512()) return name##_avx512(std::forward<QlmArgs>(qlm_args)...); \
    if (::qlm::loops::has_avx2()) return name##_avx2(std::forward<QlmArgs>(qlm_args)...);     \
    return name##_base(std::forward<QlmArgs>(qlm_args)...);                                   \
  }

namespace qlm::loops {

using Index = std::int64_t;

// The bits of a float or a double, and the real of bits.
QLM_INLINE std::uint32_t bits_of(float v) noexcept {
  std::uint32_t u = 0;
  std::memcpy(&u, &v, sizeof u);
  return u;
}
QLM_INLINE std::uint64_t bits_of(double v) noexcept {
  std::uint64_t u = 0;
  std::memcpy(&u, &v, sizeof u);
  return u;
}
QLM_INLINE float real_of(std::uint32_t u) noexcept {
  float v = 0.0F;
  std::memcpy(&v, &u, sizeof v);
  return v;
}
QLM_INLINE double real_of(std::uint64_t u) noexcept {
  double v = 0.0;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// ---------------------------------------------------------------------------
// Instruction sets

// Whether this CPU and its operating system run AVX2 code (CPUID leaf 7 and
// the YMM state enabled in XCR0). Asked once: the answer is the machine's.
inline bool has_avx2() noexcept {
#if defined(QLM_ISA_X86_GNU)
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool osxsave = (c & (1u << 27)) != 0, avx = (c & (1u << 28)) != 0;
    if (!osxsave || !avx) return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6u) != 0x6u) return false;  // XMM and YMM state
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & (1u << 5)) != 0;
  }();
  return yes;
#else
  return false;
#endif
}

// Whether this CPU and its operating system run the AVX-512 code of
// QLM_ISA_CLONES_WIDE: AVX2, AVX-512 F, DQ, BW and VL (CPUID leaf 7), and
// the opmask and ZMM state enabled in XCR0.
inline bool has_avx512() noexcept {
#if defined(QLM_ISA_X86_GNU)
  static const bool yes = [] {
    if (!has_avx2()) return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0xe6u) != 0xe6u) return false;  // XMM, YMM, opmask and both ZMM states
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const unsigned f = 1u << 16, dq = 1u << 17, bw = 1u << 30, vl = 1u << 31;
    return (b & (f | dq | bw | vl)) == (f | dq | bw | vl);
  }();
  return yes;
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------
// Threads: PyTorch's OpenMP runtime

struct OmpRuntime {
  // GOMP_parallel(fn, data, num_threads, flags): runs fn(data) on a team of
  // up to num_threads threads, the caller's thread among them, and returns
  // when all have returned. libgomp's entry point; LLVM's and Intel's
  // runtimes export it too.
  void (*parallel)(void (*)(void*), void*, unsigned, unsigned);
  int (*thread_num)();
  int (*num_threads)();
};

namespace detail {

#if defined(__linux__)
inline bool is_openmp_runtime(const char* path) {
  const char* base = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '/') base = c + 1;
  }
  for (const char* prefix : {"libgomp", "libiomp5", "libomp"}) {
    if (std::strncmp(base, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

inline int find_runtime(struct dl_phdr_info* info, std::size_t, void* data) {
  if (info->dlpi_name == nullptr || !is_openmp_runtime(info->dlpi_name)) return 0;
  void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);  // already loaded: no new load
  if (handle == nullptr) return 0;
  auto* rt = static_cast<OmpRuntime*>(data);
  // POSIX lets a data pointer from dlsym be converted to a function pointer.
  rt->parallel = reinterpret_cast<decltype(rt->parallel)>(dlsym(handle, "GOMP_parallel"));
  rt->thread_num = reinterpret_cast<decltype(rt->thread_num)>(dlsym(handle, "omp_get_thread_num"));
  rt->num_threads =
      reinterpret_cast<decltype(rt->num_threads)>(dlsym(handle, "omp_get_num_threads"));
  if (rt->parallel != nullptr && rt->thread_num != nullptr && rt->num_threads != nullptr) return 1;
  *rt = OmpRuntime{};
  return 0;  // keep looking; the handle stays open, as the library stays loaded
}
#endif

}  // namespace detail

// The OpenMP runtime loaded in this process (PyTorch's), or null. Looked for
// at the first call that could use threads, when torch is loaded; the answer
// is kept, as the process's libraries stay loaded.
inline const OmpRuntime* omp_runtime() noexcept {
#if defined(__linux__)
  static const OmpRuntime found = [] {
    OmpRuntime rt{};
    dl_iterate_phdr(detail::find_runtime, &rt);
    return rt;
  }();
  return found.parallel != nullptr ? &found : nullptr;
#else
  return nullptr;
#endif
}

// Elements below which a loop stays on the caller's thread, as PyTorch's own
// element-wise kernels do (at::internal::GRAIN_SIZE).
constexpr Index kGrain = 32768;

// How many threads a loop over n elements takes: torch.get_num_threads()
// now, read through `torch` (the module), at most one per `grain` elements;
// 1 below two grains or without a runtime. -1 with the error set when the
// call fails.
inline int threads_for(PyObject* torch, Index n, Index grain = kGrain) {
  if (n < 2 * grain || omp_runtime() == nullptr) return 1;
  Ref get = Ref::steal(PyObject_GetAttrString(torch, "get_num_threads"));
  if (!get) return -1;
  long long want = 0;
  if (!as_long_long(call(get), &want)) return -1;
  const Index most = n / grain;
  if (want > most) want = most;
  return want < 1 ? 1 : static_cast<int>(want);
}

namespace detail {

template <class F>
struct Region {
  F* f;
  Index n;
  Index align;
  static void run(void* data) {
    const auto* r = static_cast<const Region*>(data);
    const OmpRuntime* rt = omp_runtime();
    const Index team = rt->num_threads(), me = rt->thread_num();
    (*r->f)(static_cast<int>(me), static_cast<int>(team), share(r->n, team, me, r->align),
            share(r->n, team, me + 1, r->align));
  }
  // The start of part `i` of `parts`: equal parts, their edges on multiples
  // of `align` elements (the last one ends at n).
  static Index share(Index n, Index parts, Index i, Index align) {
    if (i >= parts) return n;
    // n * i / parts without overflowing
    const Index at = n / parts * i + n % parts * i / parts;
    return at / align * align;
  }
};

}  // namespace detail

// Runs f(part, parts, begin, end) over [0, n) split into `parts` contiguous
// ranges (edges on multiples of `align`), one per thread of a team of at most
// `threads`; with 1, f(0, 1, 0, n) on the caller's thread. f must not throw
// and must not touch Python: the interpreter's lock is released while a team
// runs. The split depends only on n and the team's size, so a reduction that
// combines per-part results in part order gives the same answer for the same
// team size. A team may come out smaller than asked (nested in a parallel
// region, a thread limit): `parts` says how many ran.
template <class F>
void parallel_parts(int threads, Index n, F&& f, Index align = 64) {
  using Fn = std::remove_reference_t<F>;
  const OmpRuntime* rt = threads > 1 ? omp_runtime() : nullptr;
  if (rt == nullptr || n <= 0) {
    f(0, 1, Index{0}, n);
    return;
  }
  detail::Region<Fn> region{&f, n, align};
  PyThreadState* saved = PyEval_SaveThread();
  rt->parallel(&detail::Region<Fn>::run, &region, static_cast<unsigned>(threads), 0);
  PyEval_RestoreThread(saved);
}

// f(begin, end) over [0, n), split as parallel_parts splits it.
template <class F>
void parallel_for(int threads, Index n, F&& f, Index align = 64) {
  parallel_parts(threads, n, [&f](int, int, Index begin, Index end) { f(begin, end); }, align);
}

// ---------------------------------------------------------------------------
// Geometry of a tensor, and strided walks over several at once

constexpr int kMaxDims = 25;  // PyTorch's own limit on the dimensions of an iteration

// clang-format off
#define QLM_LOOPS_NAMES(X) \
  X(data_ptr, "data_ptr") \
  X(shape, "shape") \
  X(stride, "stride")
// clang-format on
QLM_NAME_TABLE(QLM_LOOPS_NAMES)
#undef QLM_LOOPS_NAMES

// x.data_ptr() as an address into *out; false with the error set.
inline bool address(const Names& names, PyObject* x, char** out) {
  const Ref ptr = call_method(x, names[n_data_ptr]);
  QLM_TRY(ptr);
  *out = static_cast<char*>(PyLong_AsVoidPtr(ptr.get()));
  return !(*out == nullptr && PyErr_Occurred());
}

// Where a tensor's elements lie: the address of element (0, ..., 0), and per
// dimension its size and its stride in elements.
struct Geometry {
  char* data;
  int ndim;
  Index size[kMaxDims];
  Index stride[kMaxDims];
  Index numel() const noexcept {
    Index n = 1;
    for (int d = 0; d < ndim; ++d) n *= size[d];
    return n;
  }
};

// Reads x.data_ptr(), x.shape and x.stride() into `g`; false with the error
// set (a ValueError beyond kMaxDims dimensions). The caller has made sure x
// is a dense CPU tensor whose memory may be read (qlm::memory_reachable).
inline bool geometry(const Names& names, PyObject* x, Geometry* g) {
  QLM_TRY(address(names, x, &g->data));
  const Ref shape = attr(x, names[n_shape]);
  QLM_TRY(shape);
  const Ref stride = call_method(x, names[n_stride]);
  QLM_TRY(stride);
  const Py_ssize_t nd = PyObject_Length(shape.get());
  if (nd < 0) return false;
  if (nd > kMaxDims) {
    PyErr_Format(PyExc_ValueError, "a tensor of %zd dimensions (at most %d are supported)", nd,
                 kMaxDims);
    return false;
  }
  g->ndim = static_cast<int>(nd);
  for (Py_ssize_t d = 0; d < nd; ++d) {
    long long size = 0, step = 0;
    QLM_TRY(as_long_long(Ref::steal(PySequence_GetItem(shape.get(), d)), &size));
    QLM_TRY(as_long_long(Ref::steal(PySequence_GetItem(stride.get(), d)), &step));
    g->size[d] = size;
    g->stride[d] = step;
  }
  return true;
}

// A walk over the elements of one shape, N operands at once (an output and
// its inputs, broadcast inputs with stride 0), in the shape's row-major order.
// Dimensions of size 1 are dropped and neighbours that every operand steps
// through as one are merged, so a contiguous walk is one run.
template <int N>
struct Walk {
  int ndim = 0;               // after merging; 0 for a single element
  Index size[kMaxDims];       // outermost first
  Index stride[N][kMaxDims];  // per operand, in bytes
  char* base[N];
  Index numel = 1;

  // `shape` of `ndim` dimensions; strides[k] the element strides of operand
  // k over that shape (0 where it broadcasts), bytes[k] its element size.
  Walk(int nd, const Index* shape, char* const* data, const Index* const* strides,
       const Index* bytes) {
    for (int k = 0; k < N; ++k) base[k] = data[k];
    for (int d = 0; d < nd; ++d) {
      numel *= shape[d];
      if (shape[d] == 1) continue;
      bool merge = ndim > 0;
      for (int k = 0; k < N && merge; ++k) {
        merge = stride[k][ndim - 1] == strides[k][d] * bytes[k] * shape[d];
      }
      if (merge) {
        size[ndim - 1] *= shape[d];
        for (int k = 0; k < N; ++k) stride[k][ndim - 1] = strides[k][d] * bytes[k];
        continue;
      }
      size[ndim] = shape[d];
      for (int k = 0; k < N; ++k) stride[k][ndim] = strides[k][d] * bytes[k];
      ++ndim;
    }
  }

  // Calls run(ptrs, steps, len) for each stretch of the innermost dimension
  // within elements [begin, end) of the walk: ptrs[k] the address of operand
  // k's first element of the stretch, steps[k] its stride in bytes along it.
  template <class Run>
  void runs(Index begin, Index end, Run&& run) const {
    if (begin >= end) return;
    if (ndim == 0) {
      Index steps[N] = {};
      char* ptrs[N];
      for (int k = 0; k < N; ++k) ptrs[k] = base[k];
      run(ptrs, steps, Index{1});
      return;
    }
    const int inner = ndim - 1;
    Index index[kMaxDims];
    Index rest = begin;
    for (int d = inner; d >= 0; --d) {
      index[d] = rest % size[d];
      rest /= size[d];
    }
    Index steps[N];
    for (int k = 0; k < N; ++k) steps[k] = stride[k][inner];
    Index at = begin;
    while (at < end) {
      char* ptrs[N];
      for (int k = 0; k < N; ++k) {
        Index offset = 0;
        for (int d = 0; d < ndim; ++d) offset += index[d] * stride[k][d];
        ptrs[k] = base[k] + offset;
      }
      const Index len = std::min<Index>(size[inner] - index[inner], end - at);
      run(ptrs, steps, len);
      at += len;
      index[inner] += len;
      for (int d = inner; d > 0 && index[d] == size[d]; --d) {
        index[d] = 0;
        ++index[d - 1];
      }
    }
  }
};

}  // namespace qlm::loops

// quelmina.evaluation.similarity: overlap scores of a thresholded result
// against a reference, `jaccard_index` and `dice_coeff`.
//
// At load the module runs, in order: import torch as th; from
// quelmina.utils.const import EPS; def jaccard_index; def dice_coeff. Calls
// read `th` and `EPS` from the module's globals every time.
//
// Both scores only need three exact counts: the sizes of the two masks and of
// their intersection (the union is their sum minus the intersection). The
// counts are taken in one of three ways, all giving the same numbers:
//
// - large float32 CPU tensors of one shape laid out contiguously (the common
//   case of big masks) are compared chunk by chunk into a small reused float32
//   buffer, whose rows are then summed and dotted. Each input is read once,
//   the vectorised compare-to-float kernel is used, and the extra memory is
//   the fixed buffer, not a copy of the inputs.
// - other inputs are turned into boolean masks (one byte per element, never
//   a float copy) and counted with count_nonzero; shapes that only broadcast
//   count the intersection and the union over the broadcast shape.
// - comparison results that are not boolean (only objects with their own
//   comparison operators produce those) go through float32 masks and the
//   sums of the definition itself, so arbitrary values behave as before.
//
// Counts are exact integers. In particular the Dice denominator is the exact
// sum of the two mask sizes, also above 2^24 elements, where a float32 sum
// of a mask would round.

#include <Python.h>

#include <cmath>

#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"

namespace {

using qlm::Ref;

// clang-format off
#define SIMILARITY_NAMES(X) \
  X(th, "th") \
  X(EPS, "EPS") \
  X(Tensor, "Tensor") \
  X(dtype, "dtype") \
  X(float32, "float32") \
  X(bool_, "bool") \
  X(float_, "float") \
  X(as_tensor, "as_tensor") \
  X(sum, "sum") \
  X(count_nonzero, "count_nonzero") \
  X(shape, "shape") \
  X(is_cpu, "is_cpu") \
  X(layout, "layout") \
  X(strided, "strided") \
  X(is_contiguous, "is_contiguous") \
  X(numel, "numel") \
  X(view, "view") \
  X(narrow, "narrow") \
  X(select, "select") \
  X(new_empty, "new_empty") \
  X(gt, "gt") \
  X(out, "out") \
  X(dot, "dot")
// clang-format on
QLM_NAME_TABLE(SIMILARITY_NAMES)
#undef SIMILARITY_NAMES

struct State {
  PyObject* names[kNameCount];
  PyObject* half;  // 0.5: the default threshold of dice_coeff and the mask threshold
};

State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// Elements per chunk on the buffered path. The buffer holds two rows of this
// many float32 values (4 MiB); the float32 sums over it stay exact integers
// (below 2^24).
constexpr long long kChunk = 1LL << 19;

// Below this many elements the fixed cost of the buffered path outweighs what
// it saves; smaller inputs take the mask path.
constexpr long long kMinBuffered = 1LL << 15;

// The three counts a score needs. `total` is |X| + |Y|, each mask counted
// over its own shape; `union_` is counted over the broadcast shape.
struct Counts {
  long long inter = 0;
  long long union_ = 0;
  long long total = 0;
};

enum class Metric { jaccard, dice };

// Everything one call needs from the module.
struct Ctx {
  PyObject* module;
  PyObject* const* names;
  PyObject* half;
  Ref th;
  Ref tensor_type;
};

// 1 if `obj` is exactly a torch.Tensor (no subclass) with dtype `dtype`, 0 if
// not, -1 on error.
int is_exact_tensor_of(const Ctx& c, PyObject* obj, Name dtype) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != c.tensor_type.get()) return 0;
  Ref have = qlm::attr(obj, c.names[n_dtype]);
  if (!have) return -1;
  Ref want = qlm::attr(c.th.get(), c.names[dtype]);
  if (!want) return -1;
  return have.get() == want.get() ? 1 : 0;
}

// Python int of a 0-dimensional tensor (or number) into `out`.
bool to_count(PyObject* t, long long* out) {
  Ref i = Ref::steal(PyNumber_Long(t));
  if (!i) return false;
  *out = PyLong_AsLongLong(i.get());
  return !(*out == -1 && PyErr_Occurred());
}

// A Python float of a 0-dimensional float tensor holding an integer value.
bool to_count_float(PyObject* t, long long* out) {
  Ref f = Ref::steal(PyNumber_Float(t));
  if (!f) return false;
  const double v = PyFloat_AsDouble(f.get());
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = std::llround(v);
  return true;
}

Ref as_float32(const Ctx& c, PyObject* value) {
  QLM_LET(as_tensor, qlm::attr(c.th.get(), c.names[n_as_tensor]));
  QLM_LET(float32, qlm::attr(c.th.get(), c.names[n_float32]));
  return qlm::call_kw(as_tensor.get(), {value}, {{c.names[n_dtype], float32.get()}});
}

// ---------------------------------------------------------------------------
// Buffered path: float32 CPU tensors of one shape, contiguous.

// 1 if X, Y and TH qualify for the buffered path, 0 if not, -1 on error.
int buffered_applies(const Ctx& c, PyObject* X, PyObject* Y, PyObject* TH) {
  if (TH != Py_None && !PyFloat_CheckExact(TH) && !PyLong_CheckExact(TH) && !PyBool_Check(TH)) {
    return 0;
  }
  PyObject* const* names = c.names;
  for (PyObject* t : {X, Y}) {
    const int f32 = is_exact_tensor_of(c, t, n_float32);
    if (f32 <= 0) return f32;
    Ref cpu = qlm::attr(t, names[n_is_cpu]);
    if (!cpu) return -1;
    if (cpu.get() != Py_True) return 0;
    Ref layout = qlm::attr(t, names[n_layout]);
    if (!layout) return -1;
    Ref strided = qlm::attr(c.th.get(), names[n_strided]);
    if (!strided) return -1;
    if (layout.get() != strided.get()) return 0;
    Ref contiguous = qlm::call_method(t, names[n_is_contiguous]);
    if (!contiguous) return -1;
    if (contiguous.get() != Py_True) return 0;
  }
  Ref xs = qlm::attr(X, names[n_shape]);
  if (!xs) return -1;
  Ref ys = qlm::attr(Y, names[n_shape]);
  if (!ys) return -1;
  const int same = PyObject_RichCompareBool(xs.get(), ys.get(), Py_EQ);
  if (same <= 0) return same;
  long long n = 0;
  Ref numel = qlm::call_method(X, names[n_numel]);
  if (!numel || !to_count(numel.get(), &n)) return -1;
  return n >= kMinBuffered ? 1 : 0;
}

Ref narrow(PyObject* const* names, PyObject* t, long long dim, long long start, long long length) {
  QLM_LET(d, Ref::steal(PyLong_FromLongLong(dim)));
  QLM_LET(s, Ref::steal(PyLong_FromLongLong(start)));
  QLM_LET(l, Ref::steal(PyLong_FromLongLong(length)));
  return qlm::call_method(t, names[n_narrow], d, s, l);
}

// Row `i` of a (2, L) buffer.
Ref row(PyObject* const* names, PyObject* buf, long i) {
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(index, qlm::integer(i));
  return qlm::call_method(buf, names[n_select], zero, index);
}

// Counts of (X > thr) and (Y > 0.5): each chunk is compared into the two rows
// of a float32 buffer (1.0 where set); the buffer's sum is |X| + |Y| and the
// dot product of its rows is |X & Y|, both exact in float32 per chunk.
bool buffered_counts(const Ctx& c, PyObject* X, PyObject* Y, PyObject* thr, Counts* out) {
  PyObject* const* names = c.names;
  long long n = 0;
  Ref numel = qlm::call_method(X, names[n_numel]);
  if (!numel || !to_count(numel.get(), &n)) return false;
  Ref minus_one = qlm::integer(-1);
  if (!minus_one) return false;
  Ref xflat = qlm::call_method(X, names[n_view], minus_one);
  if (!xflat) return false;
  Ref yflat = qlm::call_method(Y, names[n_view], minus_one);
  if (!yflat) return false;

  const long long width = n < kChunk ? n : kChunk;
  Ref rows = qlm::integer(2);
  Ref cols = Ref::steal(PyLong_FromLongLong(width));
  if (!rows || !cols) return false;
  Ref buf = qlm::call_method(X, names[n_new_empty], rows, cols);
  if (!buf) return false;
  Ref r0 = row(names, buf.get(), 0);
  Ref r1 = row(names, buf.get(), 1);
  if (!r0 || !r1) return false;
  Ref gt = qlm::attr(c.th.get(), names[n_gt]);
  Ref dot = qlm::attr(c.th.get(), names[n_dot]);
  if (!gt || !dot) return false;

  long long total = 0;
  long long inter = 0;
  for (long long start = 0; start < n; start += width) {
    const long long len = n - start < width ? n - start : width;
    if (len != width) {  // the last, shorter chunk
      buf = narrow(names, buf.get(), 1, 0, len);
      if (!buf) return false;
      r0 = row(names, buf.get(), 0);
      r1 = row(names, buf.get(), 1);
      if (!r0 || !r1) return false;
    }
    Ref xs = len == n ? xflat : narrow(names, xflat.get(), 0, start, len);
    if (!xs) return false;
    Ref done = qlm::call_kw(gt.get(), {xs.get(), thr}, {{names[n_out], r0.get()}});
    if (!done) return false;
    Ref ys = len == n ? yflat : narrow(names, yflat.get(), 0, start, len);
    if (!ys) return false;
    done = qlm::call_kw(gt.get(), {ys.get(), c.half}, {{names[n_out], r1.get()}});
    if (!done) return false;
    Ref sizes = qlm::call_method(buf.get(), names[n_sum]);
    if (!sizes) return false;
    Ref both = qlm::call(dot, r0, r1);
    if (!both) return false;
    long long s = 0;
    long long b = 0;
    if (!to_count_float(sizes.get(), &s) || !to_count_float(both.get(), &b)) return false;
    total += s;
    inter += b;
  }
  out->inter = inter;
  out->total = total;
  out->union_ = total - inter;
  return true;
}

// ---------------------------------------------------------------------------
// Mask path.

// The value of `X > TH` (or of `X > 0.5` without threshold) as the
// definition forms it. A boolean tensor from the first comparison already is
// the final mask: turning it into 0.0/1.0 and comparing with 0.5 again keeps
// exactly its set elements.
Ref threshold(const Ctx& c, PyObject* X, PyObject* TH) {
  if (TH == Py_None) return qlm::compare(X, c.half, Py_GT);
  QLM_LET(above, qlm::compare(X, TH, Py_GT));
  const int is_bool = is_exact_tensor_of(c, above.get(), n_bool_);
  if (is_bool < 0) return {};
  if (is_bool) return above;
  QLM_LET(as_float, qlm::call_method(above.get(), c.names[n_float_]));
  return qlm::compare(as_float.get(), c.half, Py_GT);
}

// A comparison result turned into a tensor: a boolean one when that gives
// the same mask as torch.as_tensor(value, dtype=torch.float32), otherwise that
// float32 tensor itself.
struct Mask {
  Ref t;
  bool is_bool = false;
};

bool to_mask(const Ctx& c, PyObject* value, Mask* out) {
  const int is_bool = is_exact_tensor_of(c, value, n_bool_);
  if (is_bool < 0) return false;
  if (is_bool) {
    out->t = Ref::borrow(value);
    out->is_bool = true;
    return true;
  }
  const int is_tensor = PyObject_IsInstance(value, c.tensor_type.get());
  if (is_tensor < 0) return false;
  if (!is_tensor) {
    // Arrays of other libraries and plain values: a boolean result converts
    // without going through float.
    Ref as_tensor = qlm::attr(c.th.get(), c.names[n_as_tensor]);
    if (!as_tensor) return false;
    Ref plain = qlm::call(as_tensor, value);
    if (plain) {
      const int plain_bool = is_exact_tensor_of(c, plain.get(), n_bool_);
      if (plain_bool < 0) return false;
      if (plain_bool) {
        out->t = plain;
        out->is_bool = true;
        return true;
      }
    } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();  // the float32 conversion below raises its own error, if any
    } else {
      return false;
    }
  }
  out->t = as_float32(c, value);
  out->is_bool = false;
  return static_cast<bool>(out->t);
}

Ref count_nonzero(const Ctx& c, PyObject* t) {
  QLM_LET(fn, qlm::attr(c.th.get(), c.names[n_count_nonzero]));
  return qlm::call(fn, t);
}

bool count_of(const Ctx& c, PyObject* t, long long* out) {
  Ref n = count_nonzero(c, t);
  return n && to_count(n.get(), out);
}

// Counts of two boolean masks. The intersection is formed first, so shapes
// that do not broadcast and masks on different devices fail there.
bool mask_counts(const Ctx& c, PyObject* a, PyObject* b, Metric metric, Counts* out) {
  Ref both = Ref::steal(PyNumber_And(a, b));
  if (!both || !count_of(c, both.get(), &out->inter)) return false;
  both = Ref();
  Ref ashape = qlm::attr(a, c.names[n_shape]);
  if (!ashape) return false;
  Ref bshape = qlm::attr(b, c.names[n_shape]);
  if (!bshape) return false;
  const int same = PyObject_RichCompareBool(ashape.get(), bshape.get(), Py_EQ);
  if (same < 0) return false;
  if (metric == Metric::jaccard && !same) {
    Ref either = Ref::steal(PyNumber_Or(a, b));
    return either && count_of(c, either.get(), &out->union_);
  }
  long long sa = 0;
  long long sb = 0;
  if (!count_of(c, a, &sa) || !count_of(c, b, &sb)) return false;
  out->total = sa + sb;
  out->union_ = out->total - out->inter;
  return true;
}

// ---------------------------------------------------------------------------
// Scores.

// num / (den + EPS), with EPS read at this moment and added by the
// interpreter's own rules.
Ref ratio(const Ctx& c, PyObject* num, PyObject* den) {
  QLM_LET(eps, qlm::global(c.module, c.names[n_EPS]));
  QLM_LET(denominator, qlm::add(den, eps.get()));
  return qlm::truediv(num, denominator.get());
}

Ref ratio(const Ctx& c, long long num, long long den) {
  QLM_LET(n, qlm::real(static_cast<double>(num)));
  QLM_LET(d, qlm::real(static_cast<double>(den)));
  return ratio(c, n.get(), d.get());
}

// The definition's own sums, for masks of arbitrary float values.
Ref float_score(const Ctx& c, PyObject* Xf, PyObject* Yf, Metric metric) {
  PyObject* const* names = c.names;
  QLM_LET(sum, qlm::attr(c.th.get(), names[n_sum]));
  QLM_LET(two, qlm::integer(2));
  QLM_LET(s, qlm::add(Xf, Yf));
  QLM_LET(eq, qlm::compare(s.get(), two.get(), Py_EQ));
  QLM_LET(inter, qlm::call(sum, eq));
  if (metric == Metric::jaccard) {
    QLM_LET(one, qlm::integer(1));
    QLM_LET(s2, qlm::add(Xf, Yf));
    QLM_LET(ge, qlm::compare(s2.get(), one.get(), Py_GE));
    QLM_LET(uni, qlm::call(sum, ge));
    QLM_LET(num, Ref::steal(PyNumber_Float(inter.get())));
    QLM_LET(den, Ref::steal(PyNumber_Float(uni.get())));
    return ratio(c, num.get(), den.get());
  }
  QLM_LET(twice, qlm::mul(two.get(), inter.get()));
  QLM_LET(num, Ref::steal(PyNumber_Float(twice.get())));
  QLM_LET(sx, qlm::call(sum, Xf));
  QLM_LET(sy, qlm::call(sum, Yf));
  QLM_LET(sizes, qlm::add(sx.get(), sy.get()));
  QLM_LET(den, Ref::steal(PyNumber_Float(sizes.get())));
  return ratio(c, num.get(), den.get());
}

Ref from_counts(const Ctx& c, const Counts& k, Metric metric) {
  if (metric == Metric::jaccard) return ratio(c, k.inter, k.union_);
  return ratio(c, 2 * k.inter, k.total);
}

Ref score(PyObject* module, PyObject* X, PyObject* Y, PyObject* TH, Metric metric) {
  State* st = state(module);
  Ctx c{module, st->names, st->half, {}, {}};
  c.th = qlm::global(module, c.names[n_th]);
  if (!c.th) return {};
  c.tensor_type = qlm::attr(c.th.get(), c.names[n_Tensor]);
  if (!c.tensor_type) return {};

  const int buffered = buffered_applies(c, X, Y, TH);
  if (buffered < 0) return {};
  if (buffered) {
    Counts k;
    if (!buffered_counts(c, X, Y, TH == Py_None ? c.half : TH, &k)) return {};
    return from_counts(c, k, metric);
  }

  QLM_LET(mx, threshold(c, X, TH));
  QLM_LET(my, qlm::compare(Y, c.half, Py_GT));
  Mask a;
  Mask b;
  if (!to_mask(c, mx.get(), &a) || !to_mask(c, my.get(), &b)) return {};
  if (a.is_bool && b.is_bool) {
    Counts k;
    if (!mask_counts(c, a.t.get(), b.t.get(), metric, &k)) return {};
    return from_counts(c, k, metric);
  }
  for (Mask* m : {&a, &b}) {
    if (m->is_bool) {
      m->t = qlm::call_method(m->t.get(), c.names[n_float_]);
      if (!m->t) return {};
    }
  }
  return float_score(c, a.t.get(), b.t.get(), metric);
}

// ---------------------------------------------------------------------------
// jaccard_index(X, Y, TH=None), dice_coeff(X, Y, TH=0.5)

const char* const kParams[] = {"X", "Y", "TH"};
const qlm::Signature kJaccardSig = {"jaccard_index", kParams, 3, 0, 2};
const qlm::Signature kDiceSig = {"dice_coeff", kParams, 3, 0, 2};

PyObject* jaccard_index(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* defaults[] = {Py_None};
  PyObject* a[3];
  if (!qlm::bind(kJaccardSig, args, nargs, kwnames, defaults, a)) return nullptr;
  return score(module, a[0], a[1], a[2], Metric::jaccard).release();
}

PyObject* dice_coeff(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* defaults[] = {state(module)->half};
  PyObject* a[3];
  if (!qlm::bind(kDiceSig, args, nargs, kwnames, defaults, a)) return nullptr;
  return score(module, a[0], a[1], a[2], Metric::dice).release();
}

// ---------------------------------------------------------------------------
// Module definition

PyMethodDef kFunctions[] = {
    {"jaccard_index", qlm::cfunc(jaccard_index), METH_FASTCALL | METH_KEYWORDS,
     "jaccard_index($module, X, Y, TH=None)\n--\n\n"
     "Jaccard index of a result against a reference: |X & Y| / (|X | Y| + EPS).\n\n"
     "X holds the retrieval results (retrieved 1, not retrieved 0) and Y the\n"
     "reference (positive 1, negative 0); an element counts as set where it is\n"
     "above 0.5. With a threshold TH (anything X compares with by >), X above TH\n"
     "becomes 1 and X at or below TH becomes 0; TH applies to X only. All\n"
     "elements are counted at once, so a batch is scored as one set.\n\n"
     "Returns the Jaccard index as a float."},
    {"dice_coeff", qlm::cfunc(dice_coeff), METH_FASTCALL | METH_KEYWORDS,
     "dice_coeff($module, X, Y, TH=0.5)\n--\n\n"
     "Dice coefficient of a result against a reference:\n"
     "2 |X & Y| / (|X| + |Y| + EPS).\n\n"
     "X holds the retrieval results (retrieved 1, not retrieved 0) and Y the\n"
     "reference (positive 1, negative 0); an element of Y counts as set where it\n"
     "is above 0.5. X above TH becomes 1 and X at or below TH becomes 0; TH\n"
     "applies to X only, and with TH=None X is read like Y. All elements are\n"
     "counted at once, so a batch is scored as one set.\n\n"
     "Returns the Dice coefficient as a float."},
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) {
  State* st = state(module);
  if (!qlm::intern_all(st->names, kNameText, kNameCount)) return -1;
  if (!qlm::import_as(module, "torch", "th") ||
      !qlm::import_from(module, "quelmina.utils.const", "EPS")) {
    return -1;
  }
  st->half = PyFloat_FromDouble(0.5);
  if (st->half == nullptr) return -1;
  return PyModule_AddFunctions(module, kFunctions);
}

void clear_state(State* st) {
  qlm::clear_all(st->names, kNameCount);
  Py_CLEAR(st->half);
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = qlm::module_def<State, clear_state>(
    "quelmina.evaluation.similarity",
    "Overlap scores of a thresholded result against a reference: "
    "jaccard_index and dice_coeff.",
    kSlots);

}  // namespace

PyMODINIT_FUNC PyInit_similarity() { return PyModuleDef_Init(&kModule); }

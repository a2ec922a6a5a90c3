// quelmina.module.loss.variation: the total-variation loss TotalVariation.
//
// The module stands for this Python (the class docstring is "Total Variarion"
// followed by four line breaks and four blanks):
//
//   import torch as th
//   import quelmina
//   from quelmina.utils.const import EPS
//   from quelmina.base.arrayops import sl
//
//   class TotalVariation(th.nn.Module):
//       def __init__(self, reduction="mean", axis=0):
//           super(TotalVariation, self).__init__()
//           self.reduction = reduction
//           self.axis = [axis] if type(axis) is int else list(axis)
//
//       def forward(self, X):
//           if th.is_complex(X):
//               X = th.abs(X)
//           elif X.size(-1) == 2:
//               if X.is_floating_point():
//                   zero = X.eq(0).all(-1)
//                   X = th.hypot(X[..., 0] + zero, X[..., 1]).masked_fill(zero, 0)
//               else:
//                   X = X.pow(2).sum(axis=-1).sqrt()
//           D = X.dim()
//           for a in self.axis:
//               d = X.size(a)
//               X = (X[sl(D, a, range(1, d))] - X[sl(D, a, range(0, d - 1))]).abs()
//           G = th.mean(X, self.axis, keepdim=True)
//           if self.reduction == "mean":
//               V = th.mean(G)
//           if self.reduction == "sum":
//               V = th.sum(G)
//           return -th.log(V)
//
//       def extra_repr(self):
//           return f"reduction={self.reduction!r}, axis={self.axis!r}"
//
// The magnitude of complex X, or of the (real, imaginary) pairs in the last
// dimension of floating X, is the modulus taken without squares: it is
// infinite only where the magnitude itself lies beyond the dtype's range
// (squares overflow from about 1e19 in float32), and its gradient is 0 where
// the magnitude is 0, as for every zero of abs. For a zero pair hypot sees
// (1, 0), whose derivative is finite, and masked_fill gives the 0 and drops
// that derivative. Integer pairs keep the sum of squares, in int64.
//
// Calls read `th` and `sl` from the module's globals every time, each where
// the Python above reads it, and the builtins (super, type, int, list,
// range) as a function body reads them: a module-level name of that name
// first. With any of them rebound or shadowed, a torch function that the
// Python reads patched, or X a tensor whose type overrides
// __torch_function__, forward makes exactly the calls above, the magnitude's
// th.abs or th.hypot included, and no others.
//
// Where it departs for speed: forward's gate, at its top, asks that `th`,
// `sl`, th.is_complex, th.abs, th.hypot, th.mean and `range` are the objects
// a function body finds at load, X is a tensor nobody observes, self.axis is
// a list of ints (read once: as an instance attribute it is the same list at
// the Python's two reads) and no torch.jit.trace records. Then, where
// self.reduction is exactly "mean" or "sum" (and th.sum the function of load
// for "sum") and X is a dense CPU tensor of float32, float64, complex64 or
// complex128 with one or two distinct passes along axes of length 2 or more
// that nothing watches (qlm::memory_reachable, no forward-mode level), V
// comes from loops of our own over X's memory (variation_loops.hpp): one
// pass for the magnitude of complex X and pairs, one for the differences and
// their sum, and under autograd the Function Variation, whose backward is one
// pass. V is that sum, in double, over the count, rounded once: it may differ
// from PyTorch's mean of the slices' means in the last bits, and with the
// number of threads. Otherwise forward computes G through variation_fast.hpp:
// narrow() views, absolute values taken in place on fresh differences, and
// under autograd two autograd Functions whose backward makes a few passes
// over memory; or, where anything observes, it takes the steps above one by
// one. The logarithm is the steps above on every path, and so is the
// reduction wherever the loops do not give V.

#include <Python.h>

#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/pins.hpp"
#include "qlm/torch.hpp"
#include "variation_fast.hpp"

namespace {

using qlm::Ref;
using qlm::Tri;
namespace fast = variation_fast;

// "mean" and "sum" serve both as the names of the torch reductions and as the
// values `reduction` is compared with.
// clang-format off
#define VARIATION_NAMES(X) \
  X(th, "th") \
  X(sl, "sl") \
  X(init, "__init__") \
  X(reduction, "reduction") \
  X(axis, "axis") \
  X(is_complex, "is_complex") \
  X(abs, "abs") \
  X(size, "size") \
  X(is_floating_point, "is_floating_point") \
  X(eq, "eq") \
  X(all, "all") \
  X(hypot, "hypot") \
  X(masked_fill, "masked_fill") \
  X(pow, "pow") \
  X(sum, "sum") \
  X(sqrt, "sqrt") \
  X(dim, "dim") \
  X(mean, "mean") \
  X(keepdim, "keepdim") \
  X(log, "log") \
  X(super, "super") \
  X(type, "type") \
  X(int_, "int") \
  X(list, "list") \
  X(range, "range")
// clang-format on
QLM_NAME_TABLE(VARIATION_NAMES)
#undef VARIATION_NAMES

// TotalVariation(reduction="mean", axis=0)
constexpr qlm::Param kInitParams[] = {{"reduction", qlm::text_value("mean")},
                                      {"axis", qlm::integer_value(0)}};
constexpr auto kInit = qlm::method("TotalVariation.__init__", kInitParams);

// What the fast path relies on: the module-level names, the attributes of th
// and the builtin the Python reads, and the torch functions the fast path
// calls (fast::Fast::fn).
// clang-format off
#define VARIATION_PINS(X) \
  X(th, "th", read) \
  X(sl, "sl", read) \
  X(is_complex, "th.is_complex", read) \
  X(abs, "th.abs", read) \
  X(range, "range", builtin) \
  VARIATION_FAST_TORCH(X)
// clang-format on
QLM_PIN_TABLE(VARIATION_PINS)
#undef VARIATION_PINS

// The row of each of the fast path's functions, in the order of fast::TorchFn.
constexpr Pin kTorchFnPin[fast::kTorchFnCount] = {VARIATION_FAST_TORCH(QLM_PIN_ID)};

struct State : qlm::StateBase {
  qlm::NameSet<Names> names;
  qlm::Defaults<kInit> defaults;
  qlm::Torch torch;  // the torch imported at load, for identity with `th`
  // The table as bound at load; `gate` covers what the Python reads (th, sl,
  // th.is_complex, th.abs, th.hypot, th.mean, and the builtin range).
  qlm::Pins pins;
  qlm::PinMask gate;
  fast::Fast fast;
};

const fast::Fast& fast_of(PyObject* module) { return qlm::state<State>(module)->fast; }

// ---------------------------------------------------------------------------
// TotalVariation.__init__(self, reduction="mean", axis=0)

PyObject* tv_init(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  const auto& names = st->names;
  const auto a = qlm::bind<kInit>(st->defaults, args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [reduction, axis] = a;

  // super(TotalVariation, self).__init__(), the class being the one that
  // defines this method (as a zero-argument super() takes it).
  PyObject* module = st->module;
  QLM_LET(super, qlm::global(module, names[n_super]));
  QLM_LET(parent, qlm::call(super, reinterpret_cast<PyObject*>(cls), self));
  QLM_LET(base_done, qlm::call_method(parent.get(), names[n_init]));

  if (!qlm::set_attr(self, names[n_reduction], reduction)) return nullptr;

  // [axis] if type(axis) is int else list(axis): exactly an int (not a
  // subclass such as bool) is one axis; anything else goes through list(),
  // whose TypeError reports what is not iterable. The builtins are read as
  // the Python reads them, so module-level names that shadow them are called.
  QLM_LET(type, qlm::global(module, names[n_type]));
  QLM_LET(kind, qlm::call(type, axis));
  QLM_LET(int_type, qlm::global(module, names[n_int_]));
  Ref axes;
  if (kind.get() == int_type.get()) {
    axes = Ref::steal(PyList_New(1));
    if (!axes) return nullptr;
    PyList_SetItem(axes.get(), 0, Py_NewRef(axis));  // steals; cannot fail on a fresh list
  } else {
    QLM_LET(list, qlm::global(module, names[n_list]));
    axes = qlm::call(list, axis);
    if (!axes) return nullptr;
  }
  if (!qlm::set_attr(self, names[n_axis], axes.get())) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// TotalVariation.forward(self, X)

constexpr qlm::Param kForwardParams[] = {"X"};
constexpr auto kForward = qlm::method("TotalVariation.forward", kForwardParams);

// X.pow(2).sum(axis=-1).sqrt(): the length of integer pairs.
Ref pair_squares(const State* st, PyObject* X) {
  const auto& names = st->names;
  QLM_LET(two, qlm::integer(2));
  QLM_LET(last, qlm::integer(-1));
  QLM_LET(squared, qlm::call_method(X, names[n_pow], two));
  QLM_LET(sum, qlm::attr(squared.get(), names[n_sum]));
  QLM_LET(folded, qlm::call_kw(sum.get(), {}, {{names[n_axis], last.get()}}));
  return qlm::call_method(folded, names[n_sqrt]);
}

// X.size(-1) == 2, as an `elif` takes it.
Tri has_pairs(const State* st, PyObject* X) {
  Ref last = qlm::integer(-1);
  Ref two = qlm::integer(2);
  if (!last || !two) return Tri::error;
  QLM_LET(length, qlm::call_method(X, st->names[n_size], last));
  QLM_LET(equal, qlm::compare(length.get(), two.get(), Py_EQ));
  return qlm::tri(PyObject_IsTrue(equal.get()));
}

// The magnitude step by step, every torch function through `th`.
Ref stepwise_magnitude(const State* st, PyObject* X) {
  PyObject* module = st->module;
  const auto& names = st->names;
  QLM_LET(th, qlm::global(module, names[n_th]));
  QLM_LET(complex_flag, qlm::call_method(th, names[n_is_complex], X));
  const Tri complex_input = qlm::tri(PyObject_IsTrue(complex_flag.get()));
  if (complex_input == Tri::error) return {};
  if (complex_input == Tri::yes) {
    QLM_LET(th_now, qlm::global(module, names[n_th]));
    return qlm::call_method(th_now, names[n_abs], X);
  }
  const Tri pairs = has_pairs(st, X);
  if (pairs == Tri::error) return {};
  if (pairs == Tri::no) return Ref::borrow(X);
  QLM_LET(floating_flag, qlm::call_method(X, names[n_is_floating_point]));
  const Tri is_float = qlm::tri(PyObject_IsTrue(floating_flag.get()));
  if (is_float == Tri::error) return {};
  if (is_float == Tri::no) return pair_squares(st, X);
  // zero = X.eq(0).all(-1)
  QLM_LET(zero_value, qlm::integer(0));
  QLM_LET(last, qlm::integer(-1));
  QLM_LET(equal, qlm::call_method(X, names[n_eq], zero_value));
  QLM_LET(zero, qlm::call_method(equal, names[n_all], last));
  // th.hypot(X[..., 0] + zero, X[..., 1]).masked_fill(zero, 0)
  QLM_LET(th_now, qlm::global(module, names[n_th]));
  QLM_LET(hypot, qlm::attr(th_now.get(), names[n_hypot]));
  QLM_LET(one_value, qlm::integer(1));
  QLM_LET(first_key, Ref::steal(PyTuple_Pack(2, Py_Ellipsis, zero_value.get())));
  QLM_LET(first, qlm::item(X, first_key.get()));
  QLM_LET(lifted, qlm::add(first.get(), zero.get()));
  QLM_LET(second_key, Ref::steal(PyTuple_Pack(2, Py_Ellipsis, one_value.get())));
  QLM_LET(second, qlm::item(X, second_key.get()));
  QLM_LET(length, qlm::call(hypot, lifted, second));
  return qlm::call_method(length, names[n_masked_fill], zero, zero_value);
}

// X[sl(D, a, range(start, d - drop))] (drop null: range(start, d)), with
// `sl` and then `range` looked up at this moment, before d - drop is formed,
// as the Python reads them.
Ref select(const State* st, PyObject* X, PyObject* D, PyObject* a, PyObject* start, PyObject* d,
           PyObject* drop) {
  QLM_LET(sl, qlm::global(st->module, st->names[n_sl]));
  QLM_LET(range, qlm::global(st->module, st->names[n_range]));
  QLM_LET(stop, drop != nullptr ? qlm::sub(d, drop) : Ref::borrow(d));
  QLM_LET(positions, qlm::call(range, start, stop));
  QLM_LET(key, qlm::call(sl, D, a, positions));
  return qlm::item(X, key.get());
}

// D = X.dim(); then for a in axes (self.axis):
//     d = X.size(a)
//     X = (X[sl(D, a, range(1, d))] - X[sl(D, a, range(0, d - 1))]).abs()
// The passes chain: each differences the output of the one before.
Ref stepwise_passes(const State* st, PyObject* M, PyObject* axes) {
  const auto& names = st->names;
  QLM_LET(D, qlm::call_method(M, names[n_dim]));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(it, Ref::steal(PyObject_GetIter(axes)));
  Ref X = Ref::borrow(M);
  while (Ref a = Ref::steal(PyIter_Next(it.get()))) {
    QLM_LET(d, qlm::call_method(X, names[n_size], a));
    QLM_LET(upper, select(st, X.get(), D.get(), a.get(), one.get(), d.get(), nullptr));
    QLM_LET(lower, select(st, X.get(), D.get(), a.get(), zero.get(), d.get(), one.get()));
    QLM_LET(delta, qlm::sub(upper.get(), lower.get()));
    X = qlm::call_method(delta, names[n_abs]);
    if (!X) return {};
  }
  if (PyErr_Occurred()) return {};
  return X;
}

// th.mean(X, self.axis, keepdim=True), with `th` and self.axis read now.
Ref stepwise_mean(const State* st, PyObject* self, PyObject* X) {
  QLM_LET(th, qlm::global(st->module, st->names[n_th]));
  QLM_LET(mean, qlm::attr(th.get(), st->names[n_mean]));
  QLM_LET(axes, qlm::attr(self, st->names[n_axis]));
  return qlm::call_kw(mean.get(), {X, axes.get()}, {{st->names[n_keepdim], Py_True}});
}

// The gate of forward: whether the fast path may take X. `th`, `sl`, the
// torch functions the Python reads and `range` are those bound at load, X is a
// tensor nobody observes, of a dtype the fast path knows (*d), no jit trace
// records, and self.axis is a list of ints (*axes, read last: when only the
// list fails, the steps take it as their own read of self.axis, there being
// nothing before that anyone could see).
Tri gate(const State* st, PyObject* self, PyObject* X, qlm::DType* d, Ref* axes) {
  const int held = qlm::holds(st->pins, st->gate);
  if (held <= 0) return held < 0 ? Tri::error : Tri::no;
  QLM_UNLESS_YES(qlm::unobserved(st->torch, X));
  QLM_TRY(qlm::dtype_of(st->torch, X, d));
  if (*d == qlm::DType::other) return Tri::no;
  // torch.jit.trace checks a trace by running the call again without grad,
  // and the trace must not depend on whether autograd records.
  const Tri traced = qlm::jit_tracing(st->torch);
  if (traced != Tri::no) return traced == Tri::yes ? Tri::no : Tri::error;
  *axes = qlm::attr(self, st->names[n_axis]);
  if (!*axes) {
    // The steps read self.axis again, where the Python fails.
    QLM_TRY(PyErr_ExceptionMatches(PyExc_AttributeError));
    PyErr_Clear();
    return Tri::no;
  }
  if (!PyList_CheckExact(axes->get())) return Tri::no;
  const Py_ssize_t n = PyList_Size(axes->get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyLong_CheckExact(PyList_GetItem(axes->get(), i))) return Tri::no;
  }
  return Tri::yes;
}

// self.reduction == text, made true or false at once like an `if` test;
// `read` the value of self.reduction where it has been read already.
Tri reduction_is(const State* st, PyObject* self, Name text, PyObject* read = nullptr) {
  QLM_LET(reduction, read != nullptr ? Ref::borrow(read) : qlm::attr(self, st->names[n_reduction]));
  QLM_LET(equal, qlm::compare(reduction.get(), st->names[text], Py_EQ));
  return qlm::tri(PyObject_IsTrue(equal.get()));
}

// V by the loops of our own where they serve the call: self.reduction is
// exactly the str "mean" or "sum" (its comparisons then do nothing anyone
// could see), th.sum is the function of load where it is "sum", and the
// loops take X and the axes. `*reduction` keeps the read of self.reduction
// for the steps where the loops decline.
Tri loops_value(const State* st, PyObject* self, PyObject* X, qlm::DType d, PyObject* axes,
                Ref* reduction, Ref* V) {
  *reduction = qlm::attr(self, st->names[n_reduction]);
  if (!*reduction) {
    // The steps read it again, after the passes, where the Python fails.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Tri::error;
    PyErr_Clear();
    return Tri::no;
  }
  PyObject* text = reduction->get();
  if (!PyUnicode_CheckExact(text)) return Tri::no;
  const bool is_sum = PyUnicode_Compare(text, st->names[n_sum]) == 0;
  if (!is_sum && PyUnicode_Compare(text, st->names[n_mean]) != 0) return Tri::no;
  if (is_sum) {
    QLM_LET(th, qlm::global(st->module, st->names[n_th]));
    QLM_LET(sum, qlm::attr(th.get(), st->names[n_sum]));
    if (sum.get() != st->fast.fn[fast::t_sum]) return Tri::no;
  }
  return fast::loops_value(st->fast, X, d, axes, is_sum, V);
}

// G the fast way: the magnitude of complex X or of real floating pairs, and
// the passes with their mean over `axes`.
Ref fast_mean(const State* st, PyObject* X, qlm::DType d, PyObject* axes) {
  Ref M;
  if (qlm::is_complex(d)) {
    M = fast::magnitude(st->fast, X, d);
  } else {
    const Tri pairs = has_pairs(st, X);
    if (pairs == Tri::error) return {};
    if (pairs == Tri::no) {
      M = Ref::borrow(X);
    } else {
      M = qlm::is_real_floating(d) ? fast::magnitude(st->fast, X, d) : pair_squares(st, X);
    }
  }
  if (!M) return {};
  return fast::mean_differences(st->fast, M.get(), axes);
}

// G step by step, every name read where the Python reads it; `axes` is the
// gate's read of self.axis, or null when the passes read it themselves.
Ref stepwise_mean_differences(const State* st, PyObject* self, PyObject* X, PyObject* axes) {
  QLM_LET(M, stepwise_magnitude(st, X));
  Ref listed = axes != nullptr ? Ref::borrow(axes) : qlm::attr(self, st->names[n_axis]);
  if (!listed) return {};
  QLM_LET(last, stepwise_passes(st, M.get(), listed.get()));
  return stepwise_mean(st, self, last.get());
}

Ref forward(const State* st, PyObject* self, PyObject* input) {
  PyObject* module = st->module;
  const auto& names = st->names;

  qlm::DType d = qlm::DType::other;
  Ref axes;
  const Tri fast = gate(st, self, input, &d, &axes);
  if (fast == Tri::error) return {};
  Ref V, reduction;
  const Tri looped =
      fast == Tri::yes ? loops_value(st, self, input, d, axes.get(), &reduction, &V) : Tri::no;
  if (looped == Tri::error) return {};
  if (looped == Tri::no) {
    QLM_LET(G, fast == Tri::yes ? fast_mean(st, input, d, axes.get())
                                : stepwise_mean_differences(st, self, input, axes.get()));

    // The reduction is the Python's steps on either path.
    const Tri is_mean = reduction_is(st, self, n_mean, reduction.get());
    if (is_mean == Tri::error) return {};
    if (is_mean == Tri::yes) {
      QLM_LET(th, qlm::global(module, names[n_th]));
      V = qlm::call_method(th, names[n_mean], G);
      if (!V) return {};
    }
    const Tri is_sum = reduction_is(st, self, n_sum);
    if (is_sum == Tri::error) return {};
    if (is_sum == Tri::yes) {
      QLM_LET(th, qlm::global(module, names[n_th]));
      V = qlm::call_method(th, names[n_sum], G);
      if (!V) return {};
    }
  }

  // -th.log(V): `th.log` is looked up before V is found unbound.
  QLM_LET(th, qlm::global(module, names[n_th]));
  QLM_LET(log_fn, qlm::attr(th.get(), names[n_log]));
  if (!V) {
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", "V");
    return {};
  }
  QLM_LET(log_v, qlm::call(log_fn, V));
  return qlm::neg(log_v.get());
}

PyObject* tv_forward(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  const auto a = qlm::bind<kForward>(args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [X] = a;
  const State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  return forward(st, self, X).release();
}

// ---------------------------------------------------------------------------
// TotalVariation.extra_repr(self): the attributes in the module's repr.

constexpr auto kExtraRepr = qlm::method("TotalVariation.extra_repr");

PyObject* tv_extra_repr(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  if (!qlm::bind<kExtraRepr>(args, nargs, kwnames)) return nullptr;
  const State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  QLM_LET(reduction, qlm::attr(self, st->names[n_reduction]));
  QLM_LET(axis, qlm::attr(self, st->names[n_axis]));
  return PyUnicode_FromFormat("reduction=%R, axis=%R", reduction.get(), axis.get());
}

// ---------------------------------------------------------------------------
// The module

constexpr auto kInitDoc = qlm::doc<kInit>(
    "Total-variation loss over the axes `axis` (an int or an iterable of ints).\n\n"
    "reduction is 'mean' or 'sum': how the per-slice mean differences are combined.\n\n"
    "Note: with several axes the differences chain, mean |d_b |d_a X||, not a sum per axis.\n"
    "Note: the default axis=0 takes differences across the batch.\n"
    "Note: a real X whose last dimension is 2 is read as (real, imaginary) pairs.\n"
    "Note: a flat or all-zero X gives the loss inf and NaN gradients.\n"
    "Note: an axis of length 1 gives NaN.\n"
    "Note: a reduction other than 'mean' or 'sum' fails only at forward, UnboundLocalError.\n\n"
    ">>> TotalVariation(axis=(2, 3))\n"
    "TotalVariation(reduction='mean', axis=[2, 3])");

constexpr auto kForwardDoc = qlm::doc<kForward>(
    "The loss -log(V) of a real or complex tensor X.\n\n"
    "X is replaced by its magnitude (complex X, or real X whose last dimension holds\n"
    "(real, imaginary) pairs); absolute neighbour differences are then taken along\n"
    "each listed axis in turn, averaged over those axes, and reduced to V by the\n"
    "mean or the sum. The loss falls as the variation grows.\n\n"
    ">>> TotalVariation()(torch.tensor([0.0, 1.0, 3.0]))  # -log(1.5)\n"
    "tensor(-0.4055)\n"
    ">>> TotalVariation(axis=1)(torch.ones(2, 3))  # no variation\n"
    "tensor(inf)");

constexpr auto kExtraReprDoc =
    qlm::doc<kExtraRepr>("reduction and axis, as repr() of the module shows them.");

PyMethodDef kTotalVariationMethods[] = {qlm::def(kInitDoc, tv_init),
                                        qlm::def(kForwardDoc, tv_forward),
                                        qlm::def(kExtraReprDoc, tv_extra_repr),
                                        {nullptr, nullptr, 0, nullptr}};

const char kTotalVariationDoc[] = "Total Variarion\n\n\n\n    ";

// import torch as th; import quelmina; from quelmina.utils.const import EPS;
// from quelmina.base.arrayops import sl; class TotalVariation(th.nn.Module).
int exec_module(PyObject* module) {
  State* st = qlm::state<State>(module);
  if (!qlm::init_state(st, module) || !qlm::import_torch(module, "th", &st->torch) ||
      !qlm::import_as(module, "quelmina", "quelmina") ||
      !qlm::import_from(module, "quelmina.utils.const", "EPS") ||
      !qlm::import_from(module, "quelmina.base.arrayops", "sl")) {
    return -1;
  }
  if (!qlm::pin_table(&st->pins, module, kPinRows)) return -1;
  st->gate = st->pins.of(p_th, p_sl, p_is_complex, p_abs, p_hypot, p_mean, p_range);
  if (!fast::load<fast_of>(&st->fast, module, &st->torch)) return -1;
  for (std::size_t i = 0; i < fast::kTorchFnCount; ++i) {
    st->fast.fn[i] = qlm::pinned_row(st->pins, kTorchFnPin[i]);
  }
  Ref nn = Ref::steal(PyObject_GetAttrString(st->torch.module, "nn"));
  if (!nn) return -1;
  Ref base = Ref::steal(PyObject_GetAttrString(nn.get(), "Module"));
  if (!base) return -1;
  Ref cls = qlm::make_class(module, "quelmina.module.loss.variation.TotalVariation", base.get(),
                            kTotalVariationMethods, kTotalVariationDoc);
  if (!cls) return -1;
  return PyModule_AddObjectRef(module, "TotalVariation", cls.get());
}

int traverse_state(State* st, visitproc visit, void* arg) {
  if (int r = qlm::traverse_pins(&st->pins, visit, arg)) return r;
  if (int r = fast::traverse(&st->fast, visit, arg)) return r;
  return qlm::traverse_torch(&st->torch, visit, arg);
}

void clear_state(State* st) {
  qlm::release_state(st);
  fast::clear(&st->fast);
  qlm::clear_pins(&st->pins);
  qlm::clear_torch(&st->torch);
}

}  // namespace

QLM_MODULE(variation, "quelmina.module.loss.variation",
           "Total-variation loss: the module TotalVariation.", State, exec_module, clear_state,
           traverse_state)

// quelmina.module.loss.variation: the total-variation loss `TotalVariation`.
//
// At load the module runs, in order: import torch as th; import quelmina;
// from quelmina.utils.const import EPS; from quelmina.base.arrayops import
// sl; class TotalVariation(th.nn.Module). Calls read `th` and `sl` from the
// module's globals every time, so rebinding one takes effect at once.

#include <Python.h>

#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"

namespace {

using qlm::Ref;

// "mean" and "sum" serve both as the names of the torch reductions and as the
// values `reduction` is compared with; "mean" is also the constructor's
// default, so that default is the one interned string made at load.
// clang-format off
#define VARIATION_NAMES(X) \
  X(th, "th") \
  X(sl, "sl") \
  X(nn, "nn") \
  X(Module, "Module") \
  X(init, "__init__") \
  X(reduction, "reduction") \
  X(axis, "axis") \
  X(is_complex, "is_complex") \
  X(sqrt, "sqrt") \
  X(pow, "pow") \
  X(sum, "sum") \
  X(size, "size") \
  X(dim, "dim") \
  X(abs, "abs") \
  X(abs_, "abs_") \
  X(mean, "mean") \
  X(keepdim, "keepdim") \
  X(log, "log") \
  X(sqrt_, "sqrt_") \
  X(unbind, "unbind") \
  X(resolve_conj, "resolve_conj") \
  X(view_as_real, "view_as_real") \
  X(is_floating_point, "is_floating_point") \
  X(requires_grad, "requires_grad") \
  X(is_grad_enabled, "is_grad_enabled") \
  X(linalg, "linalg") \
  X(vector_norm, "vector_norm")
// clang-format on
QLM_NAME_TABLE(VARIATION_NAMES)
#undef VARIATION_NAMES

// Small integers the calls pass around, made once at load; `zero` is also the
// default of `axis`.
enum Int : std::size_t { i_zero, i_one, i_two, i_minus_one, kIntCount };
const long kIntValue[kIntCount] = {0, 1, 2, -1};

struct State {
  PyObject* names[kNameCount];
  PyObject* ints[kIntCount];
};

State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// th.<name>, with `th` looked up in the module's globals at this moment.
Ref torch_fn(PyObject* module, PyObject* const* names, Name name) {
  QLM_LET(th, qlm::global(module, names[n_th]));
  return qlm::attr(th.get(), names[name]);
}

// ---------------------------------------------------------------------------
// TotalVariation.__init__(self, reduction="mean", axis=0)

const char* const kInitParams[] = {"reduction", "axis"};
const qlm::Signature kInitSig = {"TotalVariation.__init__", kInitParams, 2, 0, 0, 1};

PyObject* tv_init(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  PyObject* module = PyType_GetModule(cls);
  if (module == nullptr) return nullptr;
  State* st = state(module);
  PyObject* const* names = st->names;
  PyObject* defaults[] = {names[n_mean], st->ints[i_zero]};
  PyObject* a[2];
  if (!qlm::bind(kInitSig, args, nargs, kwnames, defaults, a)) return nullptr;
  PyObject* reduction = a[0];
  PyObject* axis = a[1];

  // super(TotalVariation, self).__init__()
  QLM_LET(parent, qlm::call(reinterpret_cast<PyObject*>(&PySuper_Type),
                            reinterpret_cast<PyObject*>(cls), self));
  QLM_LET(base_done, qlm::call_method(parent.get(), names[n_init]));

  if (!qlm::set_attr(self, names[n_reduction], reduction)) return nullptr;

  // Exactly an int (not a subclass such as bool) is one axis; anything else
  // goes through list(), whose TypeError reports what is not iterable.
  Ref axes;
  if (PyLong_CheckExact(axis)) {
    axes = Ref::steal(PyList_New(1));
    if (!axes) return nullptr;
    Py_INCREF(axis);
    PyList_SetItem(axes.get(), 0, axis);  // steals; cannot fail on a fresh list
  } else {
    axes = Ref::steal(PySequence_List(axis));
    if (!axes) return nullptr;
  }
  if (!qlm::set_attr(self, names[n_axis], axes.get())) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// TotalVariation.forward(self, X)

const char* const kForwardParams[] = {"X"};
const qlm::Signature kForwardSig = {"TotalVariation.forward", kForwardParams, 1, 0, 1, 1};

// sqrt(P[..., 0] + P[..., 1]) for P = Y.pow(2): the trailing pairs of Y
// squared, folded and rooted. Equal, bit for bit and in its gradient, to
// Y.pow(2).sum(axis=-1).sqrt(), without the slow reduction over a length-2
// axis; the root is taken in place on the fresh sum, which autograd allows
// since the root's derivative needs only its result.
Ref pair_length(const State* st, PyObject* Y) {
  PyObject* const* names = st->names;
  QLM_LET(squared, qlm::call_method(Y, names[n_pow], st->ints[i_two]));
  QLM_LET(halves, qlm::call_method(squared, names[n_unbind], st->ints[i_minus_one]));
  QLM_LET(first, Ref::steal(PySequence_GetItem(halves.get(), 0)));
  QLM_LET(second, Ref::steal(PySequence_GetItem(halves.get(), 1)));
  QLM_LET(sum, qlm::add(first.get(), second.get()));
  return qlm::call_method(sum, names[n_sqrt_]);
}

// Whether autograd records an operation on X: grad mode is on and X requires
// a gradient. 1 yes, 0 no, -1 error.
int records(PyObject* module, PyObject* const* names, PyObject* X) {
  Ref enabled_fn = torch_fn(module, names, n_is_grad_enabled);
  if (!enabled_fn) return -1;
  Ref enabled = qlm::call(enabled_fn);
  if (!enabled) return -1;
  const int on = PyObject_IsTrue(enabled.get());
  if (on <= 0) return on;
  Ref wanted = qlm::attr(X, names[n_requires_grad]);
  return wanted ? PyObject_IsTrue(wanted.get()) : -1;
}

// The element-wise magnitude: the modulus of a complex tensor, the length of
// the trailing (real, imaginary) pairs of a real one, or X itself.
//
// Written out as sqrt(re^2 + im^2), the magnitude has an infinite derivative
// at zero, and autograd turns the gradient of every zero element (a
// zero-padded region, say) into NaN, which then spreads into whatever is
// trained. Under autograd the magnitude is therefore taken with PyTorch's own
// modulus and vector norm, equal up to rounding and with gradient 0 there.
Ref magnitude(PyObject* module, const State* st, PyObject* X) {
  PyObject* const* names = st->names;
  QLM_LET(is_complex, torch_fn(module, names, n_is_complex));
  QLM_LET(complex_flag, qlm::call(is_complex, X));
  const int is_cplx = PyObject_IsTrue(complex_flag.get());
  if (is_cplx < 0) return {};
  if (is_cplx) {
    const int tracked = records(module, names, X);
    if (tracked < 0) return {};
    if (tracked) return qlm::call_method(X, names[n_abs]);
    // (X.real * X.real + X.imag * X.imag).sqrt(), from the interleaved
    // (real, imaginary) view of X; squares do not see a pending conjugation,
    // which is resolved first because that view refuses it.
    QLM_LET(resolved, qlm::call_method(X, names[n_resolve_conj]));
    QLM_LET(view_as_real, torch_fn(module, names, n_view_as_real));
    QLM_LET(pairs, qlm::call(view_as_real, resolved));
    return pair_length(st, pairs.get());
  }
  QLM_LET(last, qlm::call_method(X, names[n_size], st->ints[i_minus_one]));
  QLM_LET(pair_flag, qlm::compare(last.get(), st->ints[i_two], Py_EQ));
  const int is_pair = PyObject_IsTrue(pair_flag.get());
  if (is_pair < 0) return {};
  if (!is_pair) return Ref::borrow(X);
  // X.pow(2).sum(axis=-1).sqrt(). Integer sums widen to int64, so only
  // floating-point pairs take the unreduced route.
  QLM_LET(floating, qlm::call_method(X, names[n_is_floating_point]));
  const int is_float = PyObject_IsTrue(floating.get());
  if (is_float < 0) return {};
  if (is_float) {
    const int tracked = records(module, names, X);
    if (tracked < 0) return {};
    if (!tracked) return pair_length(st, X);
    QLM_LET(linalg, torch_fn(module, names, n_linalg));
    QLM_LET(norm, qlm::attr(linalg.get(), names[n_vector_norm]));
    return qlm::call(norm, X, st->ints[i_two], st->ints[i_minus_one]);
  }
  QLM_LET(squared, qlm::call_method(X, names[n_pow], st->ints[i_two]));
  QLM_LET(sum, qlm::attr(squared.get(), names[n_sum]));
  QLM_LET(folded, qlm::call_kw(sum.get(), {}, {{names[n_axis], st->ints[i_minus_one]}}));
  return qlm::call_method(folded, names[n_sqrt]);
}

// X[sl(D, a, range(start, stop))]
Ref select(PyObject* module, PyObject* const* names, PyObject* X, PyObject* D, PyObject* a,
           PyObject* start, PyObject* stop) {
  QLM_LET(sl, qlm::global(module, names[n_sl]));
  QLM_LET(positions, qlm::call(reinterpret_cast<PyObject*>(&PyRange_Type), start, stop));
  QLM_LET(key, qlm::call(sl, D, a, positions));
  return qlm::item(X, key.get());
}

// (X[sl(D, a, range(1, d))] - X[sl(D, a, range(0, d - 1))]).abs(), d = X.size(a):
// the absolute differences of neighbours along axis a.
Ref difference(PyObject* module, const State* st, PyObject* X, PyObject* D, PyObject* a) {
  PyObject* const* names = st->names;
  QLM_LET(d, qlm::call_method(X, names[n_size], a));
  QLM_LET(upper, select(module, names, X, D, a, st->ints[i_one], d.get()));
  QLM_LET(d_minus_one, qlm::sub(d.get(), st->ints[i_one]));
  QLM_LET(lower, select(module, names, X, D, a, st->ints[i_zero], d_minus_one.get()));
  QLM_LET(delta, qlm::sub(upper.get(), lower.get()));
  // Outside autograd the fresh difference is made non-negative where it
  // lies; under autograd abs_ would have to keep a copy of it, so abs() it is.
  QLM_LET(tracked, qlm::attr(delta.get(), names[n_requires_grad]));
  const int needs_grad = PyObject_IsTrue(tracked.get());
  if (needs_grad < 0) return {};
  return qlm::call_method(delta, names[needs_grad ? n_abs : n_abs_]);
}

// self.reduction == text, made true or false at once like an `if` test;
// -1 with the error set when the comparison or its truth value fails.
int reduction_is(PyObject* self, PyObject* const* names, Name text) {
  Ref reduction = qlm::attr(self, names[n_reduction]);
  if (!reduction) return -1;
  Ref equal = qlm::compare(reduction.get(), names[text], Py_EQ);
  if (!equal) return -1;
  return PyObject_IsTrue(equal.get());
}

Ref forward(PyObject* module, PyObject* self, PyObject* input) {
  const State* st = state(module);
  PyObject* const* names = st->names;

  QLM_LET(first, magnitude(module, st, input));
  Ref X = first;
  QLM_LET(D, qlm::call_method(X, names[n_dim]));

  // The passes chain: each differences the output of the one before.
  QLM_LET(axes, qlm::attr(self, names[n_axis]));
  QLM_LET(it, Ref::steal(PyObject_GetIter(axes.get())));
  while (Ref a = Ref::steal(PyIter_Next(it.get()))) {
    X = difference(module, st, X.get(), D.get(), a.get());
    if (!X) return {};
  }
  if (PyErr_Occurred()) return {};

  // G = th.mean(X, self.axis, keepdim=True)
  QLM_LET(mean_fn, torch_fn(module, names, n_mean));
  QLM_LET(axis_now, qlm::attr(self, names[n_axis]));
  QLM_LET(G, qlm::call_kw(mean_fn.get(), {X.get(), axis_now.get()}, {{names[n_keepdim], Py_True}}));

  Ref V;
  const int is_mean = reduction_is(self, names, n_mean);
  if (is_mean < 0) return {};
  if (is_mean) {
    QLM_LET(mean_all, torch_fn(module, names, n_mean));
    V = qlm::call(mean_all, G);
    if (!V) return {};
  }
  const int is_sum = reduction_is(self, names, n_sum);
  if (is_sum < 0) return {};
  if (is_sum) {
    QLM_LET(sum_all, torch_fn(module, names, n_sum));
    V = qlm::call(sum_all, G);
    if (!V) return {};
  }

  // -th.log(V)
  QLM_LET(log_fn, torch_fn(module, names, n_log));
  if (!V) {
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", "V");
    return {};
  }
  QLM_LET(log_v, qlm::call(log_fn, V));
  return qlm::neg(log_v.get());
}

PyObject* tv_forward(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  PyObject* X;
  if (!qlm::bind(kForwardSig, args, nargs, kwnames, nullptr, &X)) return nullptr;
  PyObject* module = PyType_GetModule(cls);
  if (module == nullptr) return nullptr;
  return forward(module, self, X).release();
}

// ---------------------------------------------------------------------------
// Module definition

PyMethodDef kTotalVariationMethods[] = {
    {"__init__", qlm::cfunc(tv_init), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "__init__($self, reduction='mean', axis=0)\n--\n\n"
     "Total-variation loss over the axes `axis` (an int or an iterable of ints).\n\n"
     "reduction is 'mean' or 'sum': how the per-slice mean differences are combined."},
    {"forward", qlm::cfunc(tv_forward), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "forward($self, X)\n--\n\n"
     "The loss -log(V) of a real or complex tensor X.\n\n"
     "X is replaced by its magnitude (complex X, or real X whose last dimension holds\n"
     "(real, imaginary) pairs); absolute neighbour differences are then taken along\n"
     "each listed axis in turn, averaged over those axes, and reduced to V by the\n"
     "mean or the sum. The loss falls as the variation grows."},
    {nullptr, nullptr, 0, nullptr}};

const char kTotalVariationDoc[] = "Total Variarion\n\n\n\n    ";

int exec_module(PyObject* module) {
  State* st = state(module);
  if (!qlm::intern_all(st->names, kNameText, kNameCount)) return -1;
  for (std::size_t i = 0; i < kIntCount; ++i) {
    st->ints[i] = PyLong_FromLong(kIntValue[i]);
    if (st->ints[i] == nullptr) return -1;
  }
  if (!qlm::import_as(module, "torch", "th") || !qlm::import_as(module, "quelmina", "quelmina") ||
      !qlm::import_from(module, "quelmina.utils.const", "EPS") ||
      !qlm::import_from(module, "quelmina.base.arrayops", "sl")) {
    return -1;
  }
  Ref th = qlm::global(module, st->names[n_th]);
  if (!th) return -1;
  Ref nn = qlm::attr(th.get(), st->names[n_nn]);
  if (!nn) return -1;
  Ref base = qlm::attr(nn.get(), st->names[n_Module]);
  if (!base) return -1;
  Ref cls = qlm::make_class(module, "quelmina.module.loss.variation.TotalVariation", base.get(),
                            kTotalVariationMethods, kTotalVariationDoc);
  if (!cls) return -1;
  return PyModule_AddObjectRef(module, "TotalVariation", cls.get());
}

void clear_state(State* st) {
  qlm::clear_all(st->names, kNameCount);
  qlm::clear_all(st->ints, kIntCount);
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = qlm::module_def<State, clear_state>(
    "quelmina.module.loss.variation", "Total-variation loss: the module TotalVariation.", kSlots);

}  // namespace

PyMODINIT_FUNC PyInit_variation() { return PyModuleDef_Init(&kModule); }

// The fused paths of the activations: PyTorch's own kernels where they give
// the values of the formulas, and for elu, relu, relu6, selu and leaky_relu
// autograd Functions whose derivatives are those of the selections.
//
// Each function here gives the same result as its formula at the top of
// activations.cpp, with `th` the torch imported at load, for a floating
// tensor x that nobody observes: the same values up to rounding, and through
// autograd the same gradients (backward), tangents (forward mode) and second
// derivatives, except where the formula's exp overflows. There they give the
// true limits and derivatives instead: sigmoid(100) is 1, not inf / inf, and
// softplus(100) is 100; sigmoid'(inf) is 0 and softplus'(inf) 1; and where
// a selection does not take the exp branch, that branch adds nothing to the
// gradient, where the formula's autograd adds 0 * inf: elu'(100) is 1.
// elu and selu compute exp(x) - 1 as expm1(x), exact for small negative x
// where the difference loses the digits of x.
//
// The kernels:
//   sigmoid    th.sigmoid(x)
//   softplus   th.nn.functional.softplus(x, 1, 20), 40 for float64: above the
//              cut-over x is log1p(exp(x)) to the last digit
//   swish      th.nn.functional.silu(x) for beta 1.0, else th.sigmoid(beta * x)
//              times x
//   elu        th._C._nn.elu(x)
//   selu       th.selu(x)
//   leaky_relu th._C._nn.leaky_relu(x, alpha), alpha a Python number in the
//              range of x's dtype
//   relu       th.nan_to_num(x, 0.0, inf, -inf), then threshold_(0, 0): NaN
//              becomes 0 as the selection makes it, -0.0 becomes 0
//   relu6      th.nan_to_num(x, 0.0, inf, -inf), then hardtanh_(0, 6)
// The in-place steps write only into the tensor that nan_to_num has just
// made.
//
// While autograd can see the call (it records x, a forward-mode level is
// open, or a torch.func transform runs), elu, relu, relu6, selu and
// leaky_relu run as autograd Functions made at load, with those kernels as
// forward and the selections' derivatives as backward and jvp:
//   relu       g where x > 0, 0 elsewhere (at 0 and NaN too)
//   relu6      g where 0 < x < 6, 0 elsewhere (at 0, 6 and NaN too)
//   elu        g * exp(x) where x < 0, g elsewhere (at 0 and -0.0 too)
//   selu       1.7580993408473766 * g * exp(x) where x < 0,
//              1.0507009873554805 * g elsewhere
//   leaky_relu alpha * g where x < 0, g elsewhere (NaN too)
// At NaN the selections' gradient of elu and selu is NaN (0 * NaN from the
// exp branch) and their tangent is that of x; so are these.
// While grad mode is on during backward (create_graph) or a torch.func
// transform runs, backward and jvp are built of differentiable out-of-place
// operations whose own derivatives are the selections' second derivatives.
// Otherwise backward makes one tensor and works in it; for leaky_relu it
// computes the negative branch as g + (alpha - 1) * g, equal to alpha * g up
// to rounding.
//
// While torch.jit.trace records, those five take their formulas: the trace
// then records the same operations with and without grad mode (it traces
// twice, the second time without).
#pragma once

#include <Python.h>

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/torch.hpp"

namespace activations_fused {

using qlm::Ref;
using qlm::Tri;

// clang-format off
#define ACTIVATIONS_FUSED_NAMES(X) \
  X(addcmul, "addcmul") \
  X(alpha, "alpha") \
  X(angle, "angle") \
  X(clamp_max, "clamp_max") \
  X(current_level, "_current_level") \
  X(detach, "detach") \
  X(elu, "elu") \
  X(exp_, "exp_") \
  X(mul_, "mul_") \
  X(relu, "relu") \
  X(empty_like, "empty_like") \
  X(exp, "exp") \
  X(functional, "functional") \
  X(leaky_relu, "leaky_relu") \
  X(lt, "lt") \
  X(nan_to_num, "nan_to_num") \
  X(nan_to_num_, "nan_to_num_") \
  X(nn, "nn") \
  X(out, "out") \
  X(grad_input, "grad_input") \
  X(hardtanh_, "hardtanh_") \
  X(save_for_backward, "save_for_backward") \
  X(save_for_forward, "save_for_forward") \
  X(saved_tensors, "saved_tensors") \
  X(selu, "selu") \
  X(sigmoid, "sigmoid") \
  X(silu, "silu") \
  X(softplus, "softplus") \
  X(threshold_, "threshold_") \
  X(value, "value") \
  X(where, "where")
// clang-format on
QLM_NAME_TABLE(ACTIVATIONS_FUSED_NAMES)
#undef ACTIVATIONS_FUSED_NAMES

// The activations that run as autograd Functions while autograd watches.
enum Kind : std::size_t { k_elu, k_relu, k_relu6, k_selu, k_leaky_relu, kKindCount };

// The members marked optional are private attributes of PyTorch that a
// release may lack; each stays null then, and what would use it takes the
// step-by-step or public route: the same values and gradients, more slowly.
struct Fused {
  PyObject* names[kNameCount] = {};
  const qlm::Torch* torch = nullptr;  // the module's, borrowed from its state
  // torch._C._nn, or torch.nn.functional (the same kernels, through their
  // Python wrappers) where a release lacks it.
  PyObject* nn_c = nullptr;
  PyObject* functions[kKindCount] = {};  // the Function classes
  // Function.apply without its Python layer: torch._C._FunctionBase.apply
  // bound to each class, for calls outside torch.func transforms. Optional
  // (with unwrap_if_dead): without them every call goes through
  // Function.apply.
  PyObject* apply[kKindCount] = {};
  PyObject* apply_name = nullptr;      // "apply", for calls under transforms
  PyObject* unwrap_if_dead = nullptr;  // optional: torch._C._functorch.unwrap_if_dead
  // Optional: torch._C._functorch.is_batchedtensor and
  // is_legacy_batchedtensor; without either, backward stays out of place.
  PyObject* is_batched = nullptr;
  PyObject* is_legacy_batched = nullptr;
  // torch.autograd.forward_ad, kept only where its _current_level is there
  // to read; null: a forward-mode level may be open, the Functions run.
  PyObject* forward_ad = nullptr;
  // Optional: torch.ops.aten.threshold_backward.default and
  // hardtanh_backward.default (else th.where), elu_backward.grad_input (else
  // selu's backward is out of place).
  PyObject* threshold_backward = nullptr;
  PyObject* hardtanh_backward = nullptr;
  PyObject* elu_backward_into = nullptr;
};

// The Fused of the module whose functions these are; defined by the module.
const Fused& fused_of(PyObject* module);

constexpr double kSeluScale = 1.0507009873554805;
constexpr double kSeluScaleAlpha = 1.7580993408473766;  // scale * 1.6732632423543772

// ---------------------------------------------------------------------------
// Who watches the call

// Whether torch.jit.trace is recording.
inline Tri tracing(const Fused& f) { return qlm::jit_tracing(*f.torch); }

// Whether autograd can see an operation on x outside torch.func transforms:
// it records x, or a forward-mode level is open (a dual tensor needs no
// requires_grad).
inline Tri watched(const Fused& f, PyObject* x) {
  const Tri records = qlm::records(*f.torch, x);
  if (records != Tri::no) return records;
  if (f.forward_ad == nullptr) return Tri::yes;
  Ref level = qlm::attr(f.forward_ad, f.names[n_current_level]);
  if (!level) return Tri::error;
  const long open = PyLong_AsLong(level.get());
  if (open == -1 && PyErr_Occurred()) return Tri::error;
  return open >= 0 ? Tri::yes : Tri::no;
}

// Whether backward may write in place into tensors it makes from x and g:
// grad mode is off (no create_graph), no torch.func transform runs and g is
// no batched tensor of vmap or of is_grads_batched.
inline Tri in_place_backward(const Fused& f, PyObject* g) {
  Ref enabled = qlm::call(f.torch->grad_enabled);
  if (!enabled) return Tri::error;
  if (enabled.get() != Py_False) return Tri::no;
  const Tri active = qlm::transforms_active(*f.torch);
  if (active != Tri::no) return active == Tri::yes ? Tri::no : Tri::error;
  for (PyObject* probe : {f.is_batched, f.is_legacy_batched}) {
    if (probe == nullptr) return Tri::no;
    Ref batched = qlm::call(probe, g);
    if (!batched) return Tri::error;
    if (batched.get() != Py_False) return Tri::no;
  }
  return Tri::yes;
}

// ---------------------------------------------------------------------------
// Forward kernels

// th.nan_to_num(x, 0.0, inf, -inf): a new tensor with NaN replaced by 0.
inline Ref nan_to_zero(const Fused& f, PyObject* x) {
  QLM_LET(zero, qlm::real(0.0));
  QLM_LET(inf, qlm::real(HUGE_VAL));
  QLM_LET(neg_inf, qlm::real(-HUGE_VAL));
  return qlm::call_method(f.torch->module, f.names[n_nan_to_num], x, zero, inf, neg_inf);
}

// NaN to 0, then y <= 0 to 0 (threshold_ writes +0 there), on the new tensor.
inline Ref relu_values(const Fused& f, PyObject* x) {
  QLM_LET(y, nan_to_zero(f, x));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(done, qlm::call_method(f.torch->module, f.names[n_threshold_], y, zero, zero));
  return y;
}

// NaN to 0, then clipped to [0, 6] in place on the new tensor (hardtanh_ is
// clamp_, with a batching rule for vmap).
inline Ref relu6_values(const Fused& f, PyObject* x) {
  QLM_LET(y, nan_to_zero(f, x));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(six, qlm::integer(6));
  QLM_LET(done, qlm::call_method(f.nn_c, f.names[n_hardtanh_], y, zero, six));
  return y;
}

// The kernel of `kind` on x (alpha: leaky_relu's slope, else unused).
inline Ref values(const Fused& f, Kind kind, PyObject* x, PyObject* alpha) {
  switch (kind) {
    case k_elu:
      return qlm::call_method(f.nn_c, f.names[n_elu], x);
    case k_relu:
      return relu_values(f, x);
    case k_relu6:
      return relu6_values(f, x);
    case k_selu:
      return qlm::call_method(f.torch->module, f.names[n_selu], x);
    case k_leaky_relu:
      return qlm::call_method(f.nn_c, f.names[n_leaky_relu], x, alpha);
    case kKindCount:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "activations: unknown kind");
  return {};
}

// ---------------------------------------------------------------------------
// Derivatives

// alpha where x < 0, 1 elsewhere (NaN included), in x's dtype: x * inf is
// -inf, inf or NaN (for +-0 and NaN), and nan_to_num_ maps those to alpha,
// 1 and 1. x is detached: the factor is a constant of the derivative.
inline Ref leaky_factor(const Fused& f, PyObject* x, PyObject* alpha) {
  QLM_LET(plain, qlm::call_method(x, f.names[n_detach]));
  QLM_LET(inf, qlm::real(HUGE_VAL));
  QLM_LET(k, qlm::mul(plain.get(), inf.get()));
  QLM_LET(one, qlm::real(1.0));
  QLM_LET(done, qlm::call_method(k.get(), f.names[n_nan_to_num_], one, one, alpha));
  return k;
}

// exp(x) where x < 0 as the selections compute it, without the overflow of
// the branch they do not take: exp(clamp_max(x, 0)). Its derivative is 1 at
// 0, so it serves only under a selection.
inline Ref exp_of_negative(const Fused& f, PyObject* x) {
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(low, qlm::call_method(x, f.names[n_clamp_max], zero));
  return qlm::call_method(f.torch->module, f.names[n_exp], low);
}

// exp(min(x, 0)) as exp(-relu(-x)): NaN at NaN, and its derivative is 0 at 0
// (relu's is), as the selections' second derivative.
inline Ref exp_of_min(const Fused& f, PyObject* x) {
  QLM_LET(minus, qlm::neg(x));
  QLM_LET(low, qlm::call_method(f.torch->module, f.names[n_relu], minus));
  QLM_LET(back, qlm::neg(low.get()));
  return qlm::call_method(f.torch->module, f.names[n_exp], back);
}

// th.where(x < 0, negative, positive)
inline Ref select(const Fused& f, PyObject* x, PyObject* negative, PyObject* positive) {
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(below, qlm::compare(x, zero.get(), Py_LT));
  return qlm::call_method(f.torch->module, f.names[n_where], below, negative, positive);
}

// selu's factor: 1.7580993408473766 where x < 0, 1.0507009873554805
// elsewhere, NaN at NaN, in x's dtype. angle(x) is pi, 0 or NaN, and
// hardtanh_ to [1.0507..., 1.758...] maps pi and 0 to the two ends and keeps
// NaN. x is detached: the factor is a constant of the derivative.
inline Ref selu_factor(const Fused& f, PyObject* x) {
  QLM_LET(plain, qlm::call_method(x, f.names[n_detach]));
  QLM_LET(k, qlm::call_method(f.torch->module, f.names[n_angle], plain));
  QLM_LET(scale, qlm::real(kSeluScale));
  QLM_LET(scale_alpha, qlm::real(kSeluScaleAlpha));
  QLM_LET(done, qlm::call_method(f.nn_c, f.names[n_hardtanh_], k, scale, scale_alpha));
  return k;
}

// What the selections' autograd makes of g: their gradient for backward,
// their tangent for jvp (`tangent`), made of differentiable out-of-place
// operations. The two differ only at NaN for elu and selu, where the
// gradient adds 0 * NaN for the branch not taken and the tangent does not.
// `saved` is y for relu and relu6, x for the others.
inline Ref derivative(const Fused& f, Kind kind, PyObject* saved, PyObject* g, PyObject* alpha,
                      bool tangent) {
  switch (kind) {
    case k_relu: {
      QLM_LET(zero, qlm::integer(0));
      if (f.threshold_backward == nullptr) {
        QLM_LET(above, qlm::compare(saved, zero.get(), Py_GT));
        return qlm::call_method(f.torch->module, f.names[n_where], above, g, zero);
      }
      return qlm::call(f.threshold_backward, g, saved, zero);
    }
    case k_relu6: {
      QLM_LET(zero, qlm::integer(0));
      QLM_LET(six, qlm::integer(6));
      if (f.hardtanh_backward == nullptr) {
        QLM_LET(above, qlm::compare(saved, zero.get(), Py_GT));
        QLM_LET(below, qlm::compare(saved, six.get(), Py_LT));
        QLM_LET(inside, Ref::steal(PyNumber_And(above.get(), below.get())));
        return qlm::call_method(f.torch->module, f.names[n_where], inside, g, zero);
      }
      return qlm::call(f.hardtanh_backward, g, saved, zero, six);
    }
    case k_elu: {
      if (!tangent) {
        QLM_LET(e, exp_of_min(f, saved));
        return qlm::mul(g, e.get());
      }
      QLM_LET(e, exp_of_negative(f, saved));
      QLM_LET(negative, qlm::mul(g, e.get()));
      return select(f, saved, negative.get(), g);
    }
    case k_selu: {
      if (!tangent) {
        QLM_LET(k, selu_factor(f, saved));
        QLM_LET(scaled, qlm::mul(g, k.get()));
        QLM_LET(e, exp_of_min(f, saved));
        return qlm::mul(scaled.get(), e.get());
      }
      QLM_LET(scale_alpha, qlm::real(kSeluScaleAlpha));
      QLM_LET(scale, qlm::real(kSeluScale));
      QLM_LET(e, exp_of_negative(f, saved));
      QLM_LET(grown, qlm::mul(g, e.get()));
      QLM_LET(negative, qlm::mul(scale_alpha.get(), grown.get()));
      QLM_LET(positive, qlm::mul(scale.get(), g));
      return select(f, saved, negative.get(), positive.get());
    }
    case k_leaky_relu: {
      QLM_LET(k, leaky_factor(f, saved, alpha));
      return qlm::mul(k.get(), g);
    }
    case kKindCount:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "activations: unknown kind");
  return {};
}

// The gradient above for a backward without create_graph, written into one
// tensor made here. relu and relu6 have their one-pass kernels.
inline Ref gradient_in_place(const Fused& f, Kind kind, PyObject* saved, PyObject* g,
                             PyObject* alpha) {
  switch (kind) {
    case k_elu: {
      // exp(clamp_max(x, 0)) * g. (elu_backward would take one pass, but at
      // NaN it gives NaN or g depending on where the element falls in its
      // vectorized loop.)
      QLM_LET(zero, qlm::integer(0));
      QLM_LET(e, qlm::call_method(saved, f.names[n_clamp_max], zero));
      QLM_LET(grown, qlm::call_method(e.get(), f.names[n_exp_]));
      QLM_LET(done, qlm::call_method(e.get(), f.names[n_mul_], g));
      return e;
    }
    case k_selu: {
      // elu_backward(factor * g, 1, 1, 1, False, x): factor * g * exp(x)
      // where x <= 0, factor * g elsewhere; at 0 exp(0) is 1, and NaN stays
      // in the factor.
      if (f.elu_backward_into == nullptr) return derivative(f, kind, saved, g, alpha, false);
      QLM_LET(k, selu_factor(f, saved));
      QLM_LET(scaled, qlm::call_method(k.get(), f.names[n_mul_], g));
      QLM_LET(one, qlm::real(1.0));
      return qlm::call_kw(f.elu_backward_into,
                          {k.get(), one.get(), one.get(), one.get(), Py_False, saved},
                          {{f.names[n_grad_input], k.get()}});
    }
    case k_leaky_relu: {
      // m = (x < 0) as 1 and 0 in x's dtype; g + (alpha - 1) * g * m.
      const double slope = PyFloat_AsDouble(alpha);
      if (slope == -1.0 && PyErr_Occurred()) return {};
      QLM_LET(m, qlm::call_method(f.torch->module, f.names[n_empty_like], saved));
      QLM_LET(zero, qlm::integer(0));
      QLM_LET(lt, qlm::attr(f.torch->module, f.names[n_lt]));
      QLM_LET(marked, qlm::call_kw(lt.get(), {saved, zero.get()}, {{f.names[n_out], m.get()}}));
      QLM_LET(step, qlm::real(slope - 1.0));
      QLM_LET(addcmul, qlm::attr(f.torch->module, f.names[n_addcmul]));
      return qlm::call_kw(addcmul.get(), {g, g, m.get()},
                          {{f.names[n_value], step.get()}, {f.names[n_out], m.get()}});
    }
    default:
      return derivative(f, kind, saved, g, alpha, false);
  }
}

// ---------------------------------------------------------------------------
// The Functions' static methods. Each is bound to the module (for its state)
// and made once per kind.

// Whether a static method got the arguments it takes (`ok`); false with a
// TypeError `message` when not.
inline bool arity(bool ok, const char* message) {
  if (!ok) PyErr_SetString(PyExc_TypeError, message);
  return ok;
}

// ctx.saved_tensors[0]
inline Ref first_saved(const Fused& f, PyObject* ctx) {
  QLM_LET(saved, qlm::attr(ctx, f.names[n_saved_tensors]));
  return Ref::steal(PySequence_GetItem(saved.get(), 0));
}

template <Kind K>
PyObject* function_forward(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  const Py_ssize_t want = K == k_leaky_relu ? 2 : 1;
  if (nargs != want) {
    PyErr_Format(PyExc_TypeError, "forward() takes %zd positional arguments but %zd were given",
                 want, nargs);
    return nullptr;
  }
  return values(fused_of(module), K, args[0], K == k_leaky_relu ? args[1] : nullptr).release();
}

// setup_context(ctx, inputs, output): keeps y for relu and relu6, x (and
// alpha) for the others, for backward and for jvp.
template <Kind K>
PyObject* function_setup(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity(nargs == 3, "setup_context() takes 3 positional arguments")) return nullptr;
  const Fused& f = fused_of(module);
  PyObject* ctx = args[0];
  QLM_LET(x, Ref::steal(PySequence_GetItem(args[1], 0)));
  PyObject* kept = (K == k_relu || K == k_relu6) ? args[2] : x.get();
  QLM_LET(saved, qlm::call_method(ctx, f.names[n_save_for_backward], kept));
  QLM_LET(forward, qlm::call_method(ctx, f.names[n_save_for_forward], kept));
  if (K == k_leaky_relu) {
    QLM_LET(alpha, Ref::steal(PySequence_GetItem(args[1], 1)));
    if (!qlm::set_attr(ctx, f.names[n_alpha], alpha.get())) return nullptr;
  }
  Py_RETURN_NONE;
}

template <Kind K>
Ref ctx_alpha(const Fused& f, PyObject* ctx) {
  if (K != k_leaky_relu) return Ref::borrow(Py_None);
  return qlm::attr(ctx, f.names[n_alpha]);
}

// backward(ctx, g): the gradient for x (and None for alpha).
template <Kind K>
PyObject* function_backward(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity(nargs == 2, "backward() takes 2 positional arguments")) return nullptr;
  const Fused& f = fused_of(module);
  QLM_LET(saved, first_saved(f, args[0]));
  QLM_LET(alpha, ctx_alpha<K>(f, args[0]));
  const Tri in_place = in_place_backward(f, args[1]);
  if (in_place == Tri::error) return nullptr;
  QLM_LET(grad, in_place == Tri::yes ? gradient_in_place(f, K, saved.get(), args[1], alpha.get())
                                     : derivative(f, K, saved.get(), args[1], alpha.get(), false));
  if (K != k_leaky_relu) return grad.release();
  return PyTuple_Pack(2, grad.get(), Py_None);
}

// jvp(ctx, t[, t_alpha]): the tangent of the output.
template <Kind K>
PyObject* function_jvp(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity(nargs >= 2, "jvp() takes a context and the tangents")) return nullptr;
  const Fused& f = fused_of(module);
  QLM_LET(saved, first_saved(f, args[0]));
  QLM_LET(alpha, ctx_alpha<K>(f, args[0]));
  return derivative(f, K, saved.get(), args[1], alpha.get(), true).release();
}

// The four static methods of the Function of `K`.
template <Kind K>
inline PyMethodDef kFunctionDefs[] = {
    {"forward", qlm::cfunc(function_forward<K>), METH_FASTCALL,
     K == k_leaky_relu ? "forward($module, x, alpha, /)\n--\n\n"
                       : "forward($module, x, /)\n--\n\n"},
    {"setup_context", qlm::cfunc(function_setup<K>), METH_FASTCALL,
     "setup_context($module, ctx, inputs, output, /)\n--\n\n"},
    {"backward", qlm::cfunc(function_backward<K>), METH_FASTCALL,
     "backward($module, ctx, grad, /)\n--\n\n"},
    {"jvp", qlm::cfunc(function_jvp<K>), METH_FASTCALL, "jvp($module, ctx, *tangents)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

struct FunctionClass {
  const char* name;
  PyMethodDef* defs;
};
inline const FunctionClass kFunctionClasses[kKindCount] = {
    {"Elu", kFunctionDefs<k_elu>},
    {"Relu", kFunctionDefs<k_relu>},
    {"Relu6", kFunctionDefs<k_relu6>},
    {"Selu", kFunctionDefs<k_selu>},
    {"LeakyRelu", kFunctionDefs<k_leaky_relu>},
};

// Fills `f` at load from the torch just imported; false with the error set.
// Of PyTorch's private attributes none is required (see Fused).
inline bool load(Fused* f, PyObject* module, const qlm::Torch* torch) {
  f->torch = torch;
  PyObject* t = torch->module;
  if (!qlm::intern_all(f->names, kNameText, kNameCount)) return false;
  f->apply_name = PyUnicode_InternFromString("apply");
  if (f->apply_name == nullptr) return false;
  using qlm::optional_attr;
  if (!optional_attr(t, {"_C", "_nn"}, &f->nn_c)) return false;
  if (f->nn_c == nullptr) {
    Ref nn = Ref::steal(PyObject_GetAttrString(t, "nn"));
    if (!nn || (f->nn_c = PyObject_GetAttrString(nn.get(), "functional")) == nullptr) return false;
  }
  if (!optional_attr(t, {"_C", "_functorch", "unwrap_if_dead"}, &f->unwrap_if_dead) ||
      !optional_attr(t, {"_C", "_functorch", "is_batchedtensor"}, &f->is_batched) ||
      !optional_attr(t, {"_C", "_functorch", "is_legacy_batchedtensor"}, &f->is_legacy_batched) ||
      !optional_attr(t, {"ops", "aten", "threshold_backward", "default"}, &f->threshold_backward) ||
      !optional_attr(t, {"ops", "aten", "hardtanh_backward", "default"}, &f->hardtanh_backward) ||
      !optional_attr(t, {"ops", "aten", "elu_backward", "grad_input"}, &f->elu_backward_into)) {
    return false;
  }
  Ref autograd = Ref::steal(PyObject_GetAttrString(t, "autograd"));
  if (!autograd) return false;
  Ref forward_ad = Ref::steal(PyObject_GetAttrString(autograd.get(), "forward_ad"));
  if (!forward_ad) return false;
  PyObject* found = nullptr;
  if (!qlm::optional(PyObject_GetAttr(forward_ad.get(), f->names[n_current_level]), &found)) {
    return false;
  }
  if (found != nullptr) {
    Py_DECREF(found);
    f->forward_ad = forward_ad.release();
  }
  // The C apply, looked up in _FunctionBase's own dict (Function.apply
  // overrides it), bound to each class as a class method; only with
  // unwrap_if_dead, which does the rest of what Function.apply does.
  Ref get;  // the C apply's __get__, where there is one
  if (f->unwrap_if_dead != nullptr) {
    if (!optional_attr(t, {"_C", "_FunctionBase", "__dict__"}, &found)) return false;
    Ref base_dict = Ref::steal(found);
    Ref c_apply;
    if (base_dict) {
      if (!qlm::optional(PyObject_GetItem(base_dict.get(), f->apply_name), &found)) return false;
      c_apply = Ref::steal(found);
    }
    if (c_apply) {
      get = Ref::steal(PyObject_GetAttrString(c_apply.get(), "__get__"));
      if (!get) return false;
    }
  }
  for (std::size_t k = 0; k < kKindCount; ++k) {
    f->functions[k] =
        qlm::autograd_function(module, *torch, kFunctionClasses[k].name, kFunctionClasses[k].defs)
            .release();
    if (f->functions[k] == nullptr) return false;
    if (get) {
      f->apply[k] = qlm::call(get, Py_None, f->functions[k]).release();
      if (f->apply[k] == nullptr) return false;
    }
  }
  return true;
}

// The Function classes hold the module (their static methods are bound to it).
inline int traverse(Fused* f, visitproc visit, void* arg) {
  for (PyObject* cls : f->functions) Py_VISIT(cls);
  for (PyObject* bound : f->apply) Py_VISIT(bound);
  Py_VISIT(f->nn_c);
  Py_VISIT(f->unwrap_if_dead);
  Py_VISIT(f->is_batched);
  Py_VISIT(f->is_legacy_batched);
  Py_VISIT(f->forward_ad);
  Py_VISIT(f->threshold_backward);
  Py_VISIT(f->hardtanh_backward);
  Py_VISIT(f->elu_backward_into);
  return 0;
}

inline void clear(Fused* f) {
  qlm::clear_all(f->names, kNameCount);
  qlm::clear_all(f->functions, kKindCount);
  qlm::clear_all(f->apply, kKindCount);
  Py_CLEAR(f->apply_name);
  Py_CLEAR(f->nn_c);
  Py_CLEAR(f->unwrap_if_dead);
  Py_CLEAR(f->is_batched);
  Py_CLEAR(f->is_legacy_batched);
  Py_CLEAR(f->forward_ad);
  Py_CLEAR(f->threshold_backward);
  Py_CLEAR(f->hardtanh_backward);
  Py_CLEAR(f->elu_backward_into);
}

// ---------------------------------------------------------------------------
// The calls of the activations

// The activation `kind` of x, x a floating tensor nobody observes, through
// its Function while autograd watches. Under torch.jit.trace the caller takes
// the formula instead (see tracing()).
inline Ref activation(const Fused& f, Kind kind, PyObject* x, PyObject* alpha = nullptr) {
  const Tri active = qlm::transforms_active(*f.torch);
  if (active == Tri::error) return {};
  if (active == Tri::no) {
    const Tri seen = watched(f, x);
    if (seen == Tri::error) return {};
    if (seen == Tri::no) return values(f, kind, x, alpha);
  }
  if (active != Tri::no || f.apply[kind] == nullptr) {
    if (kind == k_leaky_relu) return qlm::call_method(f.functions[kind], f.apply_name, x, alpha);
    return qlm::call_method(f.functions[kind], f.apply_name, x);
  }
  // Function.apply would bind the arguments through inspect.signature and
  // unwrap what a finished torch.func transform left behind; the arguments
  // are bound, and the unwrapping is this call.
  QLM_LET(input, qlm::call(f.unwrap_if_dead, x));
  if (kind == k_leaky_relu) return qlm::call(f.apply[kind], input, alpha);
  return qlm::call(f.apply[kind], input);
}

// th.nn.functional.<name>(args...) on the torch imported at load.
template <class... A>
Ref functional_call(const Fused& f, Name name, const A&... args) {
  QLM_LET(nn, qlm::attr(f.torch->module, f.names[n_nn]));
  QLM_LET(functional, qlm::attr(nn.get(), f.names[n_functional]));
  return qlm::call_method(functional.get(), f.names[name], args...);
}

inline Ref sigmoid(const Fused& f, PyObject* x) {
  return qlm::call_method(f.torch->module, f.names[n_sigmoid], x);
}

// F.softplus(x, 1, cut) with cut 20, 40 for float64: above it x is
// log1p(exp(x)) in that precision.
inline Ref softplus(const Fused& f, PyObject* x, bool float64) {
  QLM_LET(one, qlm::integer(1));
  QLM_LET(cut, qlm::integer(float64 ? 40 : 20));
  return functional_call(f, n_softplus, x, one, cut);
}

inline Ref silu(const Fused& f, PyObject* x) { return functional_call(f, n_silu, x); }

}  // namespace activations_fused

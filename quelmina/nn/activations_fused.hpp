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
// Every PyTorch object they call is the one pinned at load
// (ACTIVATIONS_FUSED_OPS below). The module's gate checks, before a call
// comes here, that the kernels still hold; autograd's bookkeeping (copies, factors, backward, jvp)
// calls the load-time objects as PyTorch's own autograd calls its kernels, whatever has been
// patched since.
//
// The kernels:
//   sigmoid    th.sigmoid(x)
//   softplus   th.nn.functional.softplus(x) (beta 1, cut-over 20), (x, 1, 40)
//              for float64: above the cut-over x is log1p(exp(x)) to the
//              last digit
//   swish      th.nn.functional.silu(x) for beta 1, else th.sigmoid(beta * x)
//              times x (also for beta 1 where autograd records x while a
//              forward-mode level is open or a torch.func transform runs:
//              silu's backward has no tangent)
//   elu        th._C._nn.elu(x)
//   selu       th.selu(x)
//   leaky_relu th._C._nn.leaky_relu(x, alpha), alpha a Python number in the
//              range of x's dtype
//   relu       th.nan_to_num(x, 0.0, inf, -inf), then threshold_(0, 0): NaN
//              becomes 0 as the selection makes it, -0.0 becomes 0
//   relu6      th.nan_to_num(x, 0.0, inf, -inf), then hardtanh_(0, 6)
// The in-place steps write only into the tensor that nan_to_num has just
// made; the Functions of relu and relu6 take threshold and hardtanh out of
// place instead. On float32 and float64 tensors a loop may read
// (activations_loops.hpp: no tracer, mode or transform could see it) relu,
// relu6 and leaky_relu with a negative slope run their own loop instead, one
// pass with the formula's values bit for bit; leaky_relu with any other
// slope keeps PyTorch's kernel there, which gives the same bits.
//
// What autograd keeps is what the formulas' autograd keeps: tensors the call
// made and nobody else holds, never x or the result, so that writing into
// either after the call leaves backward as it leaves the formulas'. While x
// requires grad, sigmoid hands out a copy of th.sigmoid's result (which its
// backward keeps; a lazy copy, that copies only when written, on the CPU),
// softplus and the Functions of elu and selu work on a copy of x (in the graph,
// so that second derivatives reach x), the Functions of relu and relu6 keep
// nan_to_num(x), from which their forward makes the result out of place, and
// leaky_relu's keeps a factor made from x. Where the loops serve, those three
// keep the formula's boolean mask instead (x > 0, 0 < x < 6, x < 0), made in
// the same pass as the result and handed out as a second output that takes no
// gradient; their backward is then one more loop over g (where nothing
// differentiates it), else where(mask, g, 0) and where(mask, g * alpha, g). On
// small tensors (at most 2048 elements) relu and relu6 skip the Function:
// where(mask, x, c), c their values from the loop, is PyTorch's own selection,
// which keeps the mask alone. swish keeps x, as the formula's product does.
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
// exp branch) and their tangent is that of x; so are these. relu, relu6 and
// leaky_relu multiply or select g by a factor that does not depend on x
// through autograd: their second derivatives are 0, and a gradient requires
// grad only where g does. For elu and selu, while grad mode is on during
// backward (create_graph), a forward-mode level is open, a torch.func
// transform runs or g is batched, backward and jvp are built of
// differentiable out-of-place operations whose own derivatives are the
// selections' second derivatives; otherwise backward makes one tensor and
// works in it (selu's: its factor times g from one pass of a loop where one
// may read g and x, activations_loops::selu_scaled, then elu_backward into
// it).
//
// While torch.jit.trace records, those five take their formulas: the trace
// then records the same operations with and without grad mode (it traces
// twice, the second time without).
#pragma once

#include <Python.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "activations_loops.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/pins.hpp"
#include "qlm/torch.hpp"

namespace activations_fused {

using qlm::Ref;
using qlm::Tri;

// clang-format off
#define ACTIVATIONS_FUSED_NAMES(X) \
  X(alpha, "alpha") \
  X(grad_input, "grad_input") \
  X(mark_non_differentiable, "mark_non_differentiable") \
  X(set_materialize_grads, "set_materialize_grads") \
  X(save_for_backward, "save_for_backward") \
  X(save_for_forward, "save_for_forward") \
  X(saved_tensors, "saved_tensors")
// clang-format on
QLM_NAME_TABLE(ACTIVATIONS_FUSED_NAMES)
#undef ACTIVATIONS_FUSED_NAMES

// The PyTorch objects the fused paths call, as rows of the module's pin
// table (qlm/pins.hpp): exp and where the formulas read as well. The fused
// paths call what each named at load, so only a patch of the attribute
// itself can change what they would call. The kernels of the private
// torch._C._nn are taken from torch.nn.functional, which offers them under
// the same names and arguments, where a release lacks that module.
// clang-format off
#define ACTIVATIONS_FUSED_OPS(X) \
  X(sigmoid, "th.sigmoid", called) \
  X(clone, "th.clone", called) \
  X(detach, "th.detach", called) \
  X(softplus, "th.nn.functional.softplus", called) \
  X(silu, "th.nn.functional.silu", called) \
  X(elu, "th._C._nn.elu|th.nn.functional.elu", called) \
  X(leaky_relu, "th._C._nn.leaky_relu|th.nn.functional.leaky_relu", called) \
  X(hardtanh_, "th._C._nn.hardtanh_|th.nn.functional.hardtanh_", called) \
  X(selu, "th.selu", called) \
  X(nan_to_num, "th.nan_to_num", called) \
  X(nan_to_num_, "th.nan_to_num_", called) \
  X(threshold_, "th.threshold_", called) \
  X(threshold, "th.threshold", called) \
  X(hardtanh, "th._C._nn.hardtanh|th.nn.functional.hardtanh", called) \
  X(clamp_max, "th.clamp_max", called) \
  X(exp, "th.exp", read) \
  X(exp_, "th.exp_", called) \
  X(relu, "th.relu", called) \
  X(neg, "th.neg", called) \
  X(mul, "th.mul", called) \
  X(where, "th.where", read) \
  X(lt, "th.lt", called) \
  X(angle, "th.angle", called) \
  X(get_default_dtype, "th.get_default_dtype", called) \
  X(to, "th.Tensor.to", called) \
  X(mul_, "th.Tensor.mul_", called) \
  X(empty_like, "th.empty_like", called)
// clang-format on
#define ACTIVATIONS_OP_ID(id, path, kind) o_##id,
enum Op : std::size_t { ACTIVATIONS_FUSED_OPS(ACTIVATIONS_OP_ID) kOpCount };
#undef ACTIVATIONS_OP_ID

// The activations that run as autograd Functions while autograd watches.
enum Kind : std::size_t { k_elu, k_relu, k_relu6, k_selu, k_leaky_relu, kKindCount };

// What sets the Function of each kind apart from the others, in one table:
//   sloped        forward takes the slope alpha beside x (and backward
//                 returns None for it)
//   two_outputs   forward returns (y, c), c = nan_to_num(x, 0.0) made out of
//                 place: the Function's own record of where x passes g on (a
//                 second output, not differentiable, that only backward and
//                 jvp see)
//   own_input     forward works on a copy of x, and backward may write in
//                 place into the tensors it makes (qlm::in_place_backward)
struct KindTraits {
  const char* class_name;
  bool sloped;
  bool two_outputs;
  bool own_input;
};
inline constexpr KindTraits kKinds[kKindCount] = {
    {"Elu", false, false, true},  {"Relu", false, true, false},      {"Relu6", false, true, false},
    {"Selu", false, false, true}, {"LeakyRelu", true, false, false},
};

struct Fused {
  qlm::NameSet<Names> names;
  const qlm::Torch* torch;          // the module's, borrowed from its state
  PyObject* op[kOpCount];           // borrowed: the module's pins keep them
  PyObject* functions[kKindCount];  // the Function classes
  // The members below are private attributes of PyTorch that a release may
  // lack; each stays null then, and what would use it takes the public
  // route: the same values and gradients, more slowly.
  //
  // Function.apply without its Python layer: torch._C._FunctionBase.apply
  // bound to each class, for calls outside torch.func transforms. Without
  // it (or without unwrap_if_dead) every call goes through Function.apply.
  PyObject* apply[kKindCount];
  PyObject* apply_name;      // "apply", for calls under transforms
  PyObject* unwrap_if_dead;  // torch._C._functorch.unwrap_if_dead
  // torch.ops.aten.threshold_backward.default and hardtanh_backward.default
  // (else th.where), elu_backward.grad_input (else selu's backward is out of
  // place).
  PyObject* threshold_backward;
  PyObject* hardtanh_backward;
  PyObject* elu_backward_into;
  // torch._lazy_clone (else sigmoid's copy is th.clone)
  PyObject* lazy_clone;
  activations_loops::Loop loop;  // the loops of relu, relu6 and leaky_relu
};

// How the static methods of the Functions reach their Fused: they are bound
// to the module, and the module's FusedOf (its template argument to load)
// returns the Fused in that module's state.
using FusedOf = const Fused& (*)(PyObject* module);

constexpr double kSeluScale = 1.0507009873554805;
constexpr double kSeluScaleAlpha = 1.7580993408473766;  // scale * 1.6732632423543772

// ---------------------------------------------------------------------------
// Who watches the call

// Whether autograd can see an operation on x outside torch.func transforms:
// it records x, or a forward-mode level is open.
inline Tri watched(const Fused& f, PyObject* x) {
  const Tri records = qlm::records(*f.torch, x);
  if (records != Tri::no) return records;
  return qlm::forward_level_open(*f.torch);
}

// ---------------------------------------------------------------------------
// Forward kernels

// th.nan_to_num(x, 0.0, inf, -inf): a new tensor with NaN replaced by 0.
inline Ref nan_to_zero(const Fused& f, PyObject* x) {
  QLM_LET(zero, qlm::real(0.0));
  QLM_LET(inf, qlm::real(HUGE_VAL));
  QLM_LET(neg_inf, qlm::real(-HUGE_VAL));
  return qlm::call(f.op[o_nan_to_num], x, zero, inf, neg_inf);
}

// NaN to 0, then y <= 0 to 0 (threshold_ writes +0 there), on the new tensor.
inline Ref relu_values(const Fused& f, PyObject* x) {
  QLM_LET(y, nan_to_zero(f, x));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(done, qlm::call(f.op[o_threshold_], y, zero, zero));
  return y;
}

// NaN to 0, then clipped to [0, 6] in place on the new tensor (hardtanh_ is
// clamp_, with a batching rule for vmap).
inline Ref relu6_values(const Fused& f, PyObject* x) {
  QLM_LET(y, nan_to_zero(f, x));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(six, qlm::integer(6));
  QLM_LET(done, qlm::call(f.op[o_hardtanh_], y, zero, six));
  return y;
}

// The kernel of `kind` on x (alpha: leaky_relu's slope, else unused).
inline Ref values(const Fused& f, Kind kind, PyObject* x, PyObject* alpha) {
  switch (kind) {
    case k_elu:
      return qlm::call(f.op[o_elu], x);
    case k_relu:
      return relu_values(f, x);
    case k_relu6:
      return relu6_values(f, x);
    case k_selu:
      return qlm::call(f.op[o_selu], x);
    case k_leaky_relu:
      return qlm::call(f.op[o_leaky_relu], x, alpha);
    case kKindCount:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "activations: unknown kind");
  return {};
}

// The kinds with a loop of their own over x's memory (activations_loops.hpp).
inline constexpr bool looped(Kind kind) {
  return kind == k_relu || kind == k_relu6 || kind == k_leaky_relu;
}

// The loop's selection of `kind` on x into out[0], with the mask its
// comparison keeps in out[1] where `masked`; both stay empty (no error) where
// no loop serves x: another dtype, device or layout, a tensor a loop may not
// read, or a tracer, mode or transform that would not see it.
// `d` is x's dtype where the caller knows it and has asked whether a
// torch.func transform runs or torch.jit.trace records (both not), else
// DType::other.
inline bool loop_values(const Fused& f, Kind kind, PyObject* x, PyObject* alpha, bool masked,
                        Ref out[2], qlm::DType d = qlm::DType::other) {
  if (!looped(kind)) return true;
  bool float64 = d == qlm::DType::float64;
  const Tri serves = d == qlm::DType::float64 || d == qlm::DType::float32
                         ? activations_loops::loop_serves_real(*f.torch, x, d)
                         : activations_loops::loop_serves(*f.torch, x, &float64);
  if (serves != Tri::yes) return serves != Tri::error;
  double slope = 0.0;
  if (kind == k_leaky_relu && !qlm::plain_double(alpha, &slope)) return true;
  const auto select = kind == k_relu    ? activations_loops::Select::relu
                      : kind == k_relu6 ? activations_loops::Select::relu6
                                        : activations_loops::Select::leaky_relu;
  return activations_loops::select(f.loop, *f.torch, x, float64, select, masked, slope, out);
}

// The kernel of `kind` on x with nothing watching: the loop where it serves
// (`d` as for loop_values). For leaky_relu with a slope of no negative sign
// PyTorch's kernel is the formula's values already (x where x > 0, else
// alpha * x: at +-0 and NaN that product is x's own zero or NaN, as the
// formula's x), and costs less on small tensors; with a negative slope it
// gives alpha * -0.0 = +0.0 where the formula keeps -0.0, and the loop runs.
inline Ref plain_values(const Fused& f, Kind kind, PyObject* x, PyObject* alpha, qlm::DType d) {
  double slope = 0.0;
  if (kind == k_leaky_relu && qlm::plain_double(alpha, &slope) && !std::signbit(slope)) {
    return values(f, kind, x, alpha);
  }
  Ref out[2];
  if (!loop_values(f, kind, x, alpha, false, out, d)) return {};
  if (out[0]) return std::move(out[0]);
  return values(f, kind, x, alpha);
}

// ---------------------------------------------------------------------------
// Derivatives

// alpha where x < 0, 1 elsewhere (NaN included), in x's dtype: x * inf is
// -inf, inf or NaN (for +-0 and NaN), and nan_to_num_ maps those to alpha,
// 1 and 1. x is detached: the factor is a constant of the derivative.
inline Ref leaky_factor(const Fused& f, PyObject* x, PyObject* alpha) {
  QLM_LET(plain, qlm::call(f.op[o_detach], x));
  QLM_LET(inf, qlm::real(HUGE_VAL));
  QLM_LET(k, qlm::call(f.op[o_mul], plain, inf));
  QLM_LET(one, qlm::real(1.0));
  QLM_LET(done, qlm::call(f.op[o_nan_to_num_], k, one, one, alpha));
  return k;
}

// exp(x) where x < 0 as the selections compute it, without the overflow of
// the branch they do not take: exp(clamp_max(x, 0)). Its derivative is 1 at
// 0, so it serves only under a selection.
inline Ref exp_of_negative(const Fused& f, PyObject* x) {
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(low, qlm::call(f.op[o_clamp_max], x, zero));
  return qlm::call(f.op[o_exp], low);
}

// exp(min(x, 0)) as exp(-relu(-x)): NaN at NaN, and its derivative is 0 at 0
// (relu's is), as the selections' second derivative.
inline Ref exp_of_min(const Fused& f, PyObject* x) {
  QLM_LET(minus, qlm::call(f.op[o_neg], x));
  QLM_LET(low, qlm::call(f.op[o_relu], minus));
  QLM_LET(back, qlm::call(f.op[o_neg], low));
  return qlm::call(f.op[o_exp], back);
}

// th.where(x < 0, negative, positive)
inline Ref select(const Fused& f, PyObject* x, PyObject* negative, PyObject* positive) {
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(below, qlm::call(f.op[o_lt], x, zero));
  return qlm::call(f.op[o_where], below, negative, positive);
}

// selu's factor: 1.7580993408473766 where x < 0, 1.0507009873554805
// elsewhere, NaN at NaN, in x's dtype. angle(x) is pi, 0 or NaN, and
// hardtanh_ to [1.0507..., 1.758...] maps pi and 0 to the two ends and keeps
// NaN. x is detached: the factor is a constant of the derivative.
inline Ref selu_factor(const Fused& f, PyObject* x) {
  QLM_LET(plain, qlm::call(f.op[o_detach], x));
  QLM_LET(k, qlm::call(f.op[o_angle], plain));
  QLM_LET(scale, qlm::real(kSeluScale));
  QLM_LET(scale_alpha, qlm::real(kSeluScaleAlpha));
  QLM_LET(done, qlm::call(f.op[o_hardtanh_], k, scale, scale_alpha));
  return k;
}

// What the selections' autograd makes of g: their gradient for backward,
// their tangent for jvp (`tangent`), made of differentiable out-of-place
// operations. `saved` is what setup_context kept: for elu and selu x (a copy
// of the caller's, in the graph), for relu and relu6 nan_to_num(x), for
// leaky_relu its factor. elu's and selu's gradient and tangent differ
// only at NaN, where the gradient adds 0 * NaN for the branch not taken and
// the tangent does not.
inline Ref derivative(const Fused& f, Kind kind, PyObject* saved, PyObject* g, bool tangent) {
  switch (kind) {
    case k_relu: {
      QLM_LET(zero, qlm::integer(0));
      if (f.threshold_backward == nullptr) {
        QLM_LET(above, qlm::compare(saved, zero.get(), Py_GT));
        return qlm::call(f.op[o_where], above, g, zero);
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
        return qlm::call(f.op[o_where], inside, g, zero);
      }
      return qlm::call(f.hardtanh_backward, g, saved, zero, six);
    }
    case k_leaky_relu:
      return qlm::call(f.op[o_mul], saved, g);
    case k_elu: {
      if (!tangent) {
        QLM_LET(e, exp_of_min(f, saved));
        return qlm::call(f.op[o_mul], g, e);
      }
      QLM_LET(e, exp_of_negative(f, saved));
      QLM_LET(negative, qlm::call(f.op[o_mul], g, e));
      return select(f, saved, negative.get(), g);
    }
    case k_selu: {
      if (!tangent) {
        QLM_LET(k, selu_factor(f, saved));
        QLM_LET(scaled, qlm::call(f.op[o_mul], g, k));
        QLM_LET(e, exp_of_min(f, saved));
        return qlm::call(f.op[o_mul], scaled, e);
      }
      QLM_LET(scale_alpha, qlm::real(kSeluScaleAlpha));
      QLM_LET(scale, qlm::real(kSeluScale));
      QLM_LET(e, exp_of_negative(f, saved));
      QLM_LET(grown, qlm::call(f.op[o_mul], g, e));
      QLM_LET(negative, qlm::call(f.op[o_mul], grown, scale_alpha));
      QLM_LET(positive, qlm::call(f.op[o_mul], g, scale));
      return select(f, saved, negative.get(), positive.get());
    }
    case kKindCount:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "activations: unknown kind");
  return {};
}

// elu's and selu's gradient for a backward that in_place_backward allows,
// written into one tensor made here.
inline Ref gradient_in_place(const Fused& f, Kind kind, PyObject* saved, PyObject* g) {
  if (kind == k_elu) {
    // exp(clamp_max(x, 0)) * g. (elu_backward would take one pass, but at
    // NaN it gives NaN or g depending on where the element falls in its
    // vectorized loop.)
    QLM_LET(zero, qlm::integer(0));
    QLM_LET(e, qlm::call(f.op[o_clamp_max], saved, zero));
    QLM_LET(grown, qlm::call(f.op[o_exp_], e));
    QLM_LET(done, qlm::call(f.op[o_mul_], e, g));
    return e;
  }
  // elu_backward(factor * g, 1, 1, 1, False, x): factor * g * exp(x) where
  // x <= 0, factor * g elsewhere; at 0 exp(0) is 1, and NaN stays in the
  // factor. factor * g is one pass of a loop where it may read g and x, else
  // made of PyTorch's operations.
  if (f.elu_backward_into == nullptr) return derivative(f, kind, saved, g, false);
  Ref k;
  if (!activations_loops::selu_scaled(f.loop, *f.torch, g, saved, &k)) return {};
  if (!k) {
    QLM_TRY(k = selu_factor(f, saved));
    QLM_LET(scaled, qlm::call(f.op[o_mul_], k, g));
  }
  QLM_LET(one, qlm::real(1.0));
  return qlm::call_kw(f.elu_backward_into,
                      {k.get(), one.get(), one.get(), one.get(), Py_False, saved},
                      {{f.names[n_grad_input], k.get()}});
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

// relu and relu6 as Functions: (y, c), c a second output that only
// backward and jvp see: the mask of the selection where a loop makes y
// (loop_values), else nan_to_num(x, 0.0), y made from it out of place.
// leaky_relu returns (y, mask) where the loop makes y, else y alone.
inline constexpr bool two_outputs(Kind kind) { return kKinds[kind].two_outputs; }

template <Kind K, FusedOf Of>
PyObject* function_forward(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  const Py_ssize_t want = kKinds[K].sloped ? 2 : 1;
  if (nargs != want) {
    PyErr_Format(PyExc_TypeError, "forward() takes %zd positional arguments but %zd were given",
                 want, nargs);
    return nullptr;
  }
  const Fused& f = Of(module);
  PyObject* alpha = kKinds[K].sloped ? args[1] : nullptr;
  Ref looped_out[2];
  if (!loop_values(f, K, args[0], alpha, true, looped_out)) return nullptr;
  if (looped_out[0]) return PyTuple_Pack(2, looped_out[0].get(), looped_out[1].get());
  if (!two_outputs(K)) return values(f, K, args[0], alpha).release();
  QLM_LET(c, nan_to_zero(f, args[0]));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(six, qlm::integer(6));
  QLM_LET(y, K == k_relu ? qlm::call(f.op[o_threshold], c, zero, zero)
                         : qlm::call(f.op[o_hardtanh], c, zero, six));
  return PyTuple_Pack(2, y.get(), c.get());
}

// What setup_context keeps of the inputs and the output for backward and
// jvp: the second output where there is one (a mask, or relu's and relu6's
// c), else x for elu and selu (a copy already) and the factor for
// leaky_relu.
template <Kind K>
Ref kept(const Fused& f, PyObject* inputs, PyObject* output) {
  if (PyTuple_Check(output)) return Ref::steal(PySequence_GetItem(output, 1));
  QLM_LET(x, Ref::steal(PySequence_GetItem(inputs, 0)));
  if (kKinds[K].own_input) return x;
  QLM_LET(alpha, Ref::steal(PySequence_GetItem(inputs, 1)));
  return leaky_factor(f, x.get(), alpha.get());
}

template <Kind K, FusedOf Of>
PyObject* function_setup(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity(nargs == 3, "setup_context() takes 3 positional arguments")) return nullptr;
  const Fused& f = Of(module);
  PyObject* ctx = args[0];
  QLM_LET(saved, kept<K>(f, args[1], args[2]));
  if (PyTuple_Check(args[2])) {
    // The second output takes no gradient: backward gets None for it, not a
    // tensor of zeros.
    QLM_LET(marked, qlm::call_method(ctx, f.names[n_mark_non_differentiable], saved));
    QLM_LET(lazy, qlm::call_method(ctx, f.names[n_set_materialize_grads], Py_False));
    if (kKinds[K].sloped) {
      QLM_LET(alpha, Ref::steal(PySequence_GetItem(args[1], 1)));
      if (PyObject_SetAttr(ctx, f.names[n_alpha], alpha.get()) < 0) return nullptr;
    }
  }
  QLM_LET(backward, qlm::call_method(ctx, f.names[n_save_for_backward], saved));
  // jvp runs within the call that made the context, and only where a
  // forward-mode level is open or a torch.func transform runs: elsewhere
  // nothing reads what save_for_forward would keep.
  Tri tangents = qlm::forward_level_open(*f.torch);
  if (tangents == Tri::no) tangents = qlm::transforms_active(*f.torch);
  if (tangents == Tri::error) return nullptr;
  if (tangents == Tri::yes) {
    QLM_LET(forward, qlm::call_method(ctx, f.names[n_save_for_forward], saved));
  }
  Py_RETURN_NONE;
}

// Whether what setup_context kept is a mask (of torch.bool).
inline Tri is_mask(const Fused& f, PyObject* saved) {
  qlm::DType d;
  if (!qlm::dtype_of(*f.torch, saved, &d)) return Tri::error;
  return d == qlm::DType::bool_ ? Tri::yes : Tri::no;
}

// The selections' gradient or tangent from the mask, as their autograd
// makes it from the comparison they keep: where(mask, g, 0) for relu and
// relu6, where(mask, g * alpha, g) for leaky_relu (the factor's product
// alpha * g where x < 0, g elsewhere). Differentiable in g.
inline Ref masked_derivative(const Fused& f, Kind kind, PyObject* ctx, PyObject* mask,
                             PyObject* g) {
  if (kind != k_leaky_relu) {
    QLM_LET(zero, qlm::integer(0));
    return qlm::call(f.op[o_where], mask, g, zero);
  }
  QLM_LET(alpha, qlm::attr(ctx, f.names[n_alpha]));
  QLM_LET(scaled, qlm::call(f.op[o_mul], g, alpha));
  return qlm::call(f.op[o_where], mask, scaled, g);
}

// The gradient from the mask: one pass of the loop where backward may make
// it so (nothing differentiates it, qlm::in_place_backward, and a loop may
// read g), else masked_derivative.
inline Ref mask_gradient(const Fused& f, Kind kind, PyObject* ctx, PyObject* mask, PyObject* g) {
  const Tri plain = qlm::in_place_backward(*f.torch, g);
  if (plain == Tri::error) return {};
  if (plain == Tri::yes) {
    double slope = 0.0;
    bool served = kind != k_leaky_relu;
    if (!served) {
      QLM_LET(alpha, qlm::attr(ctx, f.names[n_alpha]));
      served = qlm::plain_double(alpha.get(), &slope);
    }
    if (served) {
      const auto select = kind == k_leaky_relu ? activations_loops::Select::leaky_relu
                                               : activations_loops::Select::relu;
      Ref out;
      if (!activations_loops::gradient(f.loop, *f.torch, select, g, mask, slope, &out)) return {};
      if (out) return out;
    }
  }
  return masked_derivative(f, kind, ctx, mask, g);
}

// backward(ctx, g[, g_c]): the gradient for x (and None for alpha).
template <Kind K, FusedOf Of>
PyObject* function_backward(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity(nargs == 2 || nargs == 3, "backward() takes a context and the gradients")) {
    return nullptr;
  }
  const bool lazy = nargs == 3;  // set_materialize_grads(False): g may be None
  Ref grad;
  if (lazy && args[1] == Py_None) {
    grad = Ref::borrow(Py_None);
  } else {
    const Fused& f = Of(module);
    QLM_LET(saved, first_saved(f, args[0]));
    const Tri mask = looped(K) ? is_mask(f, saved.get()) : Tri::no;
    if (mask == Tri::error) return nullptr;
    if (mask == Tri::yes) {
      grad = mask_gradient(f, K, args[0], saved.get(), args[1]);
    } else {
      Tri in_place = Tri::no;
      if (kKinds[K].own_input) in_place = qlm::in_place_backward(*f.torch, args[1]);
      if (in_place == Tri::error) return nullptr;
      grad = in_place == Tri::yes ? gradient_in_place(f, K, saved.get(), args[1])
                                  : derivative(f, K, saved.get(), args[1], false);
    }
    if (!grad) return nullptr;
  }
  if (!kKinds[K].sloped) return grad.release();
  return PyTuple_Pack(2, grad.get(), Py_None);
}

// jvp(ctx, t[, t_alpha]): the tangent of the output (and None for the
// second output, where there is one).
template <Kind K, FusedOf Of>
PyObject* function_jvp(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity(nargs >= 2, "jvp() takes a context and the tangents")) return nullptr;
  const Fused& f = Of(module);
  QLM_LET(saved, first_saved(f, args[0]));
  const Tri mask = looped(K) ? is_mask(f, saved.get()) : Tri::no;
  if (mask == Tri::error) return nullptr;
  QLM_LET(tangent, mask == Tri::yes ? masked_derivative(f, K, args[0], saved.get(), args[1])
                                    : derivative(f, K, saved.get(), args[1], true));
  if (!two_outputs(K) && mask == Tri::no) return tangent.release();
  return PyTuple_Pack(2, tangent.get(), Py_None);
}

// The four static methods of the Function of `K`.
template <Kind K, FusedOf Of>
inline PyMethodDef kFunctionDefs[] = {
    {"forward", qlm::cfunc(function_forward<K, Of>), METH_FASTCALL,
     kKinds[K].sloped ? "forward($module, x, alpha, /)\n--\n\n" : "forward($module, x, /)\n--\n\n"},
    {"setup_context", qlm::cfunc(function_setup<K, Of>), METH_FASTCALL,
     "setup_context($module, ctx, inputs, output, /)\n--\n\n"},
    {"backward", qlm::cfunc(function_backward<K, Of>), METH_FASTCALL,
     "backward($module, ctx, *grads)\n--\n\n"},
    {"jvp", qlm::cfunc(function_jvp<K, Of>), METH_FASTCALL, "jvp($module, ctx, *tangents)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// The static methods of every kind's Function, indexed by Kind.
template <FusedOf Of, std::size_t... K>
constexpr std::array<PyMethodDef*, kKindCount> function_defs(std::index_sequence<K...>) {
  return {kFunctionDefs<static_cast<Kind>(K), Of>...};
}
template <FusedOf Of>
inline constexpr std::array<PyMethodDef*, kKindCount> kFunctionClassDefs =
    function_defs<Of>(std::make_index_sequence<kKindCount>{});

// Fills `f` at load from the torch just imported, but for `op` (the
// module's pins); false with the error set.
template <FusedOf Of>
bool load(Fused* f, PyObject* module, const qlm::Torch* torch) {
  f->torch = torch;
  PyObject* t = torch->module;
  QLM_TRY(qlm::intern_names(&f->names));
  QLM_TRY(activations_loops::load(&f->loop));
  f->apply_name = PyUnicode_InternFromString("apply");
  if (f->apply_name == nullptr) return false;
  using qlm::optional_attr;
  if (!optional_attr(t, {"_C", "_functorch", "unwrap_if_dead"}, &f->unwrap_if_dead) ||
      !optional_attr(t, {"ops", "aten", "threshold_backward", "default"}, &f->threshold_backward) ||
      !optional_attr(t, {"ops", "aten", "hardtanh_backward", "default"}, &f->hardtanh_backward) ||
      !optional_attr(t, {"ops", "aten", "elu_backward", "grad_input"}, &f->elu_backward_into) ||
      !optional_attr(t, {"_lazy_clone"}, &f->lazy_clone)) {
    return false;
  }
  PyObject* found = nullptr;
  // The C apply, looked up in _FunctionBase's own dict (Function.apply
  // overrides it), bound to each class as a class method; only with
  // unwrap_if_dead, which does the rest of what Function.apply does.
  Ref get;  // the C apply's __get__, where there is one
  if (f->unwrap_if_dead != nullptr) {
    QLM_TRY(optional_attr(t, {"_C", "_FunctionBase", "__dict__"}, &found));
    Ref base_dict = Ref::steal(found);
    Ref c_apply;
    if (base_dict) {
      QLM_TRY(qlm::optional(PyObject_GetItem(base_dict.get(), f->apply_name), &found));
      c_apply = Ref::steal(found);
    }
    if (c_apply) {
      get = Ref::steal(PyObject_GetAttrString(c_apply.get(), "__get__"));
      QLM_TRY(get);
    }
  }
  for (std::size_t k = 0; k < kKindCount; ++k) {
    f->functions[k] =
        qlm::autograd_function(module, *torch, kKinds[k].class_name, kFunctionClassDefs<Of>[k])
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
  Py_VISIT(f->unwrap_if_dead);
  Py_VISIT(f->threshold_backward);
  Py_VISIT(f->hardtanh_backward);
  Py_VISIT(f->elu_backward_into);
  Py_VISIT(f->lazy_clone);
  return 0;
}

inline void clear(Fused* f) {
  qlm::clear_names(&f->names);
  activations_loops::clear(&f->loop);
  qlm::clear_all(f->functions, kKindCount);
  qlm::clear_all(f->apply, kKindCount);
  for (PyObject*& op : f->op) op = nullptr;  // borrowed from the pins
  Py_CLEAR(f->apply_name);
  Py_CLEAR(f->unwrap_if_dead);
  Py_CLEAR(f->threshold_backward);
  Py_CLEAR(f->hardtanh_backward);
  Py_CLEAR(f->elu_backward_into);
  Py_CLEAR(f->lazy_clone);
}

// ---------------------------------------------------------------------------
// The calls of the activations

// Below this many elements an autograd Function costs more than a selection
// of PyTorch's own: small_selection.
inline constexpr long long kSmallSelection = 2048;

// relu and relu6 of a small x that autograd watches, as the formula's last
// selection with the loop's mask: where(mask, x, c), c their values from the
// same pass (equal to x wherever the mask holds). PyTorch's where keeps the
// mask alone, as the formula's does, and its derivatives are the
// selections'. *out stays empty (no error) where no loop serves x or x is
// not small. (leaky_relu's Function costs less than its formula's two
// steps.)
inline bool small_selection(const Fused& f, Kind kind, PyObject* x, qlm::DType d, Ref* out) {
  if (kind == k_leaky_relu || (d != qlm::DType::float32 && d != qlm::DType::float64)) return true;
  const Ref count = qlm::call_method(x, f.loop.numel);
  long long n = 0;
  QLM_TRY(qlm::as_long_long(count, &n));
  if (n > kSmallSelection) return true;
  Ref made[2];
  QLM_TRY(loop_values(f, kind, x, nullptr, true, made, d));
  if (!made[0]) return true;
  *out = qlm::call(f.op[o_where], made[1], x, made[0]);
  return static_cast<bool>(*out);
}

// The kernel, or the Function's output (relu's and relu6's pair).
inline Ref applied(const Fused& f, Kind kind, PyObject* x, PyObject* alpha, qlm::DType d) {
  const bool copies = kKinds[kind].own_input;
  const Tri active = qlm::transforms_active(*f.torch);
  if (active == Tri::error) return {};
  if (active == Tri::no) {
    const Tri seen = watched(f, x);
    if (seen == Tri::error) return {};
    if (seen == Tri::no) return plain_values(f, kind, x, alpha, d);
    if (looped(kind)) {
      Ref out;
      if (!small_selection(f, kind, x, d, &out)) return {};
      if (out) return out;
    }
  }
  if (active == Tri::yes || f.apply[kind] == nullptr) {
    Ref input = Ref::borrow(x);
    if (copies && !(input = qlm::call(f.op[o_clone], x))) return {};
    if (kKinds[kind].sloped) return qlm::call_method(f.functions[kind], f.apply_name, input, alpha);
    return qlm::call_method(f.functions[kind], f.apply_name, input);
  }
  // Function.apply would bind the arguments through inspect.signature and
  // unwrap what a finished torch.func transform left behind; the arguments
  // are bound, and the unwrapping is this call.
  QLM_LET(input, qlm::call(f.unwrap_if_dead, x));
  if (copies && !(input = qlm::call(f.op[o_clone], input))) return {};
  if (kKinds[kind].sloped) return qlm::call(f.apply[kind], input, alpha);
  return qlm::call(f.apply[kind], input);
}

// The activation `kind` of x, x a floating tensor nobody observes, through
// its Function while autograd watches. elu and selu take a copy of x there,
// so that what their Function keeps is nobody else's. Under torch.jit.trace
// the caller takes the formula instead.
//
// `d` is x's dtype where the caller has asked that torch.jit.trace does not
// record (else DType::other).
inline Ref activation(const Fused& f, Kind kind, PyObject* x, PyObject* alpha = nullptr,
                      qlm::DType d = qlm::DType::other) {
  QLM_LET(out, applied(f, kind, x, alpha, d));
  if (!PyTuple_Check(out.get())) return out;
  return Ref::steal(PySequence_GetItem(out.get(), 0));
}

// th.sigmoid(x); a copy of it while autograd records x, as its backward
// keeps the result. The copy is lazy (torch._lazy_clone: the two share
// memory until either is written, and the write copies) where the result is
// a plain CPU tensor (qlm::memory_reachable: no mode, transform or tracer
// records the call); nobody else holds that memory, so writing into the copy
// leaves backward as a copy would. Elsewhere, and where PyTorch has no lazy
// copy, it is th.clone.
inline Ref sigmoid(const Fused& f, PyObject* x) {
  QLM_LET(y, qlm::call(f.op[o_sigmoid], x));
  const Tri records = qlm::records(*f.torch, x);
  if (records != Tri::yes) return records == Tri::error ? Ref{} : y;
  Tri lazy = Tri::no;
  if (f.lazy_clone != nullptr) lazy = qlm::memory_reachable(*f.torch, y.get());
  if (lazy == Tri::error) return {};
  return qlm::call(lazy == Tri::yes ? f.lazy_clone : f.op[o_clone], y);
}

// F.softplus(x, 1, cut) with cut 20, 40 for float64: above it x is
// log1p(exp(x)) in that precision. On a copy of x while autograd records x,
// as its backward keeps its input. (1 and 20 are softplus's defaults, which
// it parses faster than numbers given.)
inline Ref softplus(const Fused& f, PyObject* x, bool float64) {
  const Tri records = qlm::records(*f.torch, x);
  if (records == Tri::error) return {};
  Ref input = Ref::borrow(x);
  if (records == Tri::yes && !(input = qlm::call(f.op[o_clone], x))) return {};
  if (!float64) return qlm::call(f.op[o_softplus], input);
  QLM_LET(one, qlm::integer(1));
  QLM_LET(cut, qlm::integer(40));
  return qlm::call(f.op[o_softplus], input, one, cut);
}

// x * sigmoid(beta * x) for beta a number or a tensor nobody observes:
// F.silu(x) where beta is 1 and silu's backward need not carry tangents,
// else th.sigmoid(beta * x) * x, the product's operands as in the formula.
inline Ref swish(const Fused& f, PyObject* x, PyObject* beta, bool unit_beta) {
  if (unit_beta) {
    // silu's backward may carry tangents only where autograd records x.
    Tri carries = qlm::records(*f.torch, x);
    if (carries == Tri::yes) {
      carries = qlm::forward_level_open(*f.torch);
      if (carries == Tri::no) carries = qlm::transforms_active(*f.torch);
    }
    if (carries == Tri::error) return {};
    if (carries == Tri::no) return qlm::call(f.op[o_silu], x);
  }
  QLM_LET(bx, qlm::mul(beta, x));
  QLM_LET(gate, qlm::call(f.op[o_sigmoid], bx));
  return qlm::mul(gate.get(), x);
}

}  // namespace activations_fused

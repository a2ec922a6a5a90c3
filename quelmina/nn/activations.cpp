// quelmina.nn.activations: twelve element-wise activation functions.
//
// The module stands for this Python:
//
//   import torch as th
//
//   def linear(x, /): return x
//   def sigmoid(x, /):
//       ex = th.exp(x)
//       return ex / (ex + 1)
//   def tanh(x, /): return th.tanh(x)
//   def softplus(x, /): return th.log(th.exp(x) + 1)
//   def softsign(x, /): return x / (th.abs(x) + 1)
//   def elu(x, /): return th.where(x < 0, th.exp(x) - 1, x)
//   def relu(x, /): return th.where(x > 0, x, 0)
//   def relu6(x, /):
//       maxx = th.where(x > 0, x, 0)
//       return th.where(maxx < 6, maxx, 6)
//   def selu(x, /):
//       return th.where(x < 0, 1.7580993408473766 * (th.exp(x) - 1), 1.0507009873554805 * x)
//   def crelu(x, /): return x
//   def leaky_relu(x, alpha=0.2): return th.where(x < 0, alpha * x, x)
//   def swish(x, beta=1.0):
//       ex = th.exp(beta * x)
//       return ex / (ex + 1) * x
//
// selu's 1.7580993408473766 is its scale 1.0507009873554805 times its alpha
// 1.6732632423543772, the product formed once in double precision. Every call
// reads `th` from the module's globals, so a rebound `th` takes effect at the
// next call; linear and crelu read nothing.
//
// Where it departs for speed: while `th` is the torch imported at load and x
// is a tensor nobody observes (qlm::unobserved), floating x runs through
// PyTorch's fused kernels (activations_fused.hpp): one pass over memory, less
// kept for backward, the true limits where exp overflows, and for elu, relu,
// relu6, selu and leaky_relu under autograd Functions whose gradients are the
// selections'. Integer x goes the same way where the formula would promote it
// to the default floating dtype (sigmoid, softplus, elu, selu, swish) and
// keeps its formula where it stays integral (relu, relu6, leaky_relu).
// Everything else (rebound `th`, observed tensors, other dtypes, non-tensors)
// takes the formulas above, step by step, through `th`.

#include <Python.h>

#include <cfloat>
#include <cmath>

#include "activations_fused.hpp"
#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/torch.hpp"

namespace {

using qlm::Ref;
using qlm::Tri;
namespace fused = activations_fused;

// clang-format off
#define ACTIVATIONS_NAMES(X) \
  X(th, "th") \
  X(exp, "exp") \
  X(log, "log") \
  X(abs, "abs") \
  X(tanh, "tanh") \
  X(where, "where") \
  X(to, "to") \
  X(get_default_dtype, "get_default_dtype")
// clang-format on
QLM_NAME_TABLE(ACTIVATIONS_NAMES)
#undef ACTIVATIONS_NAMES

// The defaults of leaky_relu's alpha and swish's beta, made once at load.
#define ACTIVATIONS_DEFAULTS(X) X(alpha, qlm::real_value(0.2)) X(beta, qlm::real_value(1.0))
QLM_DEFAULT_TABLE(ACTIVATIONS_DEFAULTS)
#undef ACTIVATIONS_DEFAULTS

struct State : qlm::StateBase {
  qlm::Torch torch;
  PyObject* names[kNameCount];
  PyObject* defaults[kDefaultCount];
  fused::Fused fused;
};

State* state(PyObject* module) { return qlm::state<State>(module); }

}  // namespace

const activations_fused::Fused& activations_fused::fused_of(PyObject* module) {
  return state(module)->fused;
}

namespace {

// ---------------------------------------------------------------------------
// Which way a call goes

enum class Route {
  error,     // the Python error is set
  formula,   // the formula, through `th`
  floating,  // the fused kernels on x: float16, bfloat16, float32, float64
  integral,  // bool and integer x, for the kernels once converted
};

// The route of a call on x with `th` as it is bound now.
Route route(const State* st, PyObject* th, PyObject* x) {
  if (!qlm::is_load_time(st->torch, th)) return Route::formula;
  const Tri plain = qlm::unobserved(st->torch, x);
  if (plain == Tri::error) return Route::error;
  if (plain == Tri::no) return Route::formula;
  qlm::DType d;
  if (!qlm::dtype_of(st->torch, x, &d)) return Route::error;
  if (qlm::is_real_floating(d)) return Route::floating;
  return qlm::is_integral(d) ? Route::integral : Route::formula;
}

// The route for elu, relu, relu6, selu and leaky_relu: their formulas while
// torch.jit.trace records, so that the trace is the same with and without
// autograd (it traces twice, the second time without grad).
Route route_untraced(const State* st, PyObject* th, PyObject* x) {
  const Route r = route(st, th, x);
  if (r == Route::error || r == Route::formula) return r;
  const Tri traced = fused::tracing(st->fused);
  if (traced == Tri::error) return Route::error;
  return traced == Tri::yes ? Route::formula : r;
}

enum class Input { error, formula, fused };

// The tensor the kernels run on: x itself when floating, x in PyTorch's
// default floating dtype when integral (the dtype th.exp(x) has), and
// *float64 set when that tensor is float64. `formula` when x takes the
// formula.
Input kernel_input(const State* st, PyObject* x, Route r, Ref* input, bool* float64) {
  if (r == Route::error) return Input::error;
  if (r == Route::formula) return Input::formula;
  *input = Ref::borrow(x);
  if (r == Route::integral) {
    Ref dtype = qlm::call_method(st->torch.module, st->names[n_get_default_dtype]);
    if (!dtype) return Input::error;
    *input = qlm::call_method(x, st->names[n_to], dtype);
    if (!*input) return Input::error;
  }
  qlm::DType d;
  if (!qlm::dtype_of(st->torch, input->get(), &d)) return Input::error;
  if (!qlm::is_real_floating(d)) return Input::formula;
  *float64 = d == qlm::DType::float64;
  return Input::fused;
}

// A Python float or int (not bool) with a finite value that converts to
// double without loss; *value receives it.
bool plain_number(PyObject* obj, double* value) {
  if (PyFloat_CheckExact(obj)) {
    *value = PyFloat_AsDouble(obj);
    return std::isfinite(*value);
  }
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    const long long limit = 1LL << 53;
    if (overflow != 0 || v > limit || v < -limit) return false;
    *value = static_cast<double>(v);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The formulas, through `th`

// ex / (ex + 1) with ex = th.exp(z)
Ref logistic_formula(const State* st, PyObject* th, PyObject* z) {
  QLM_LET(ex, qlm::call_method(th, st->names[n_exp], z));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(denom, qlm::add(ex.get(), one.get()));
  return qlm::truediv(ex.get(), denom.get());
}

// th.where(x > 0, x, 0). As Python evaluates a call, the formulas read the
// function from `th` before they compute its arguments.
Ref relu_formula(const State* st, PyObject* th, PyObject* x) {
  QLM_LET(where, qlm::attr(th, st->names[n_where]));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(positive, qlm::compare(x, zero.get(), Py_GT));
  return qlm::call(where, positive, x, zero);
}

// ---------------------------------------------------------------------------
// The functions

const char* const kXParam[] = {"x"};

// Binds the single positional-only argument x of `name`.
bool bind_x(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            PyObject** x) {
  const qlm::Signature sig = {name, kXParam, 1, 1, 1};
  return qlm::bind(sig, args, nargs, kwnames, nullptr, x);
}

// Binds x of the one-parameter function `name` and reads `th`; false with
// the error set.
bool begin(PyObject* module, const char* name, PyObject* const* args, Py_ssize_t nargs,
           PyObject* kwnames, PyObject** x, Ref* th) {
  if (!bind_x(name, args, nargs, kwnames, x)) return false;
  *th = qlm::global(module, state(module)->names[n_th]);
  return static_cast<bool>(*th);
}

using Router = Route (*)(const State* st, PyObject* th, PyObject* x);
using Kernel = Ref (*)(const fused::Fused& f, PyObject* input, bool float64);
using Formula = Ref (*)(const State* st, PyObject* th, PyObject* x);

// The kernel of elu and selu, on their kernel input.
template <fused::Kind K>
Ref activation_kernel(const fused::Fused& f, PyObject* input, bool) {
  return fused::activation(f, K, input);
}

// softplus, elu and selu: binds x of `name` and reads `th`; then `kernel` on
// x's kernel input where `router` sends x to the kernels, else `formula`
// through `th`.
PyObject* kernel_or_formula(PyObject* module, const char* name, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames, Router router, Kernel kernel,
                            Formula formula) {
  PyObject* x;
  Ref th;
  if (!begin(module, name, args, nargs, kwnames, &x, &th)) return nullptr;
  const State* st = state(module);
  Ref input;
  bool float64 = false;
  switch (kernel_input(st, x, router(st, th.get(), x), &input, &float64)) {
    case Input::error:
      return nullptr;
    case Input::fused:
      return kernel(st->fused, input.get(), float64).release();
    case Input::formula:
      break;
  }
  return formula(st, th.get(), x).release();
}

PyObject* linear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* x;
  if (!bind_x("linear", args, nargs, kwnames, &x)) return nullptr;
  return Py_NewRef(x);
}

PyObject* crelu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* x;
  if (!bind_x("crelu", args, nargs, kwnames, &x)) return nullptr;
  return Py_NewRef(x);
}

PyObject* sigmoid(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* x;
  Ref th;
  if (!begin(module, "sigmoid", args, nargs, kwnames, &x, &th)) return nullptr;
  const State* st = state(module);
  const Route r = route(st, th.get(), x);
  if (r == Route::error) return nullptr;
  // th.sigmoid promotes integer input as th.exp does.
  if (r != Route::formula) return fused::sigmoid(st->fused, x).release();
  return logistic_formula(st, th.get(), x).release();
}

PyObject* tanh(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* x;
  Ref th;
  if (!begin(module, "tanh", args, nargs, kwnames, &x, &th)) return nullptr;
  return qlm::call_method(th.get(), state(module)->names[n_tanh], x).release();
}

// log(exp(x) + 1); th.log is read before th.exp, as Python evaluates the
// call.
Ref softplus_formula(const State* st, PyObject* th, PyObject* x) {
  QLM_LET(log, qlm::attr(th, st->names[n_log]));
  QLM_LET(ex, qlm::call_method(th, st->names[n_exp], x));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(sum, qlm::add(ex.get(), one.get()));
  return qlm::call(log, sum);
}

Ref softplus_kernel(const fused::Fused& f, PyObject* input, bool float64) {
  return fused::softplus(f, input, float64);
}

PyObject* softplus(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kernel_or_formula(module, "softplus", args, nargs, kwnames, route, softplus_kernel,
                           softplus_formula);
}

PyObject* softsign(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* x;
  Ref th;
  if (!begin(module, "softsign", args, nargs, kwnames, &x, &th)) return nullptr;
  // PyTorch's own softsign is this same sequence; there is no fused kernel.
  QLM_LET(magnitude, qlm::call_method(th.get(), state(module)->names[n_abs], x));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(denom, qlm::add(magnitude.get(), one.get()));
  return qlm::truediv(x, denom.get()).release();
}

// th.where(x < 0, th.exp(x) - 1, x)
Ref elu_formula(const State* st, PyObject* th, PyObject* x) {
  QLM_LET(where, qlm::attr(th, st->names[n_where]));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(negative, qlm::compare(x, zero.get(), Py_LT));
  QLM_LET(ex, qlm::call_method(th, st->names[n_exp], x));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(branch, qlm::sub(ex.get(), one.get()));
  return qlm::call(where, negative, branch, x);
}

PyObject* elu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kernel_or_formula(module, "elu", args, nargs, kwnames, route_untraced,
                           activation_kernel<fused::k_elu>, elu_formula);
}

// relu and relu6: binds x of `name` and reads `th`; then the kernel `kind`
// on floating x where route_untraced sends x to the kernels, else `formula`
// through `th` (integral x stays integral there, as the selection keeps it).
PyObject* floating_or_formula(PyObject* module, const char* name, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames, fused::Kind kind,
                              Formula formula) {
  PyObject* x;
  Ref th;
  if (!begin(module, name, args, nargs, kwnames, &x, &th)) return nullptr;
  const State* st = state(module);
  switch (route_untraced(st, th.get(), x)) {
    case Route::error:
      return nullptr;
    case Route::floating:
      return fused::activation(st->fused, kind, x).release();
    case Route::integral:
    case Route::formula:
      break;
  }
  return formula(st, th.get(), x).release();
}

PyObject* relu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return floating_or_formula(module, "relu", args, nargs, kwnames, fused::k_relu, relu_formula);
}

// maxx = relu(x); th.where(maxx < 6, maxx, 6)
Ref relu6_formula(const State* st, PyObject* th, PyObject* x) {
  QLM_LET(maxx, relu_formula(st, th, x));
  QLM_LET(where, qlm::attr(th, st->names[n_where]));
  QLM_LET(six, qlm::integer(6));
  QLM_LET(below, qlm::compare(maxx.get(), six.get(), Py_LT));
  return qlm::call(where, below, maxx, six);
}

PyObject* relu6(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return floating_or_formula(module, "relu6", args, nargs, kwnames, fused::k_relu6, relu6_formula);
}

// th.where(x < 0, 1.7580993408473766 * (th.exp(x) - 1), 1.0507009873554805 * x)
Ref selu_formula(const State* st, PyObject* th, PyObject* x) {
  QLM_LET(where, qlm::attr(th, st->names[n_where]));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(negative, qlm::compare(x, zero.get(), Py_LT));
  QLM_LET(ex, qlm::call_method(th, st->names[n_exp], x));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(em1, qlm::sub(ex.get(), one.get()));
  QLM_LET(scale_alpha, qlm::real(fused::kSeluScaleAlpha));
  QLM_LET(neg_branch, qlm::mul(scale_alpha.get(), em1.get()));
  QLM_LET(scale, qlm::real(fused::kSeluScale));
  QLM_LET(pos_branch, qlm::mul(scale.get(), x));
  return qlm::call(where, negative, neg_branch, pos_branch);
}

PyObject* selu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kernel_or_formula(module, "selu", args, nargs, kwnames, route_untraced,
                           activation_kernel<fused::k_selu>, selu_formula);
}

const char* const kLeakyParams[] = {"x", "alpha"};
const qlm::Signature kLeakySig = {"leaky_relu", kLeakyParams, 2, 0, 1};

// The largest slope the kernels of x's dtype hold: below double precision
// the slope is a float32 (and the negative branch's factor for backward one
// of x's dtype); the formula takes a larger one, giving infinities.
double largest_slope(const State* st, PyObject* x, bool* ok) {
  qlm::DType d;
  *ok = qlm::dtype_of(st->torch, x, &d);
  switch (d) {
    case qlm::DType::float64:
      return DBL_MAX;
    case qlm::DType::float16:
      return 65504.0;
    case qlm::DType::bfloat16:
      return 3.3895313892515355e38;
    default:
      return FLT_MAX;
  }
}

PyObject* leaky_relu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const State* st = state(module);
  PyObject* a[2];
  if (!qlm::bind(kLeakySig, args, nargs, kwnames, &st->defaults[d_alpha], a)) return nullptr;
  PyObject* x = a[0];
  PyObject* alpha = a[1];
  QLM_LET(th, qlm::global(module, st->names[n_th]));
  const Route r = route_untraced(st, th.get(), x);
  if (r == Route::error) return nullptr;
  // The kernel takes a number for the slope; a tensor alpha broadcasts
  // through the formula, and integer x stays integral there with an integer
  // alpha.
  double slope = 0.0;
  if (r == Route::floating && plain_number(alpha, &slope)) {
    bool ok = true;
    const double largest = largest_slope(st, x, &ok);
    if (!ok) return nullptr;
    if (std::fabs(slope) <= largest) {
      return fused::activation(st->fused, fused::k_leaky_relu, x, alpha).release();
    }
  }
  QLM_LET(where, qlm::attr(th.get(), st->names[n_where]));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(negative, qlm::compare(x, zero.get(), Py_LT));
  QLM_LET(scaled, qlm::mul(alpha, x));
  return qlm::call(where, negative, scaled, x).release();
}

const char* const kSwishParams[] = {"x", "beta"};
const qlm::Signature kSwishSig = {"swish", kSwishParams, 2, 0, 1};

PyObject* swish(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const State* st = state(module);
  PyObject* a[2];
  if (!qlm::bind(kSwishSig, args, nargs, kwnames, &st->defaults[d_beta], a)) return nullptr;
  PyObject* x = a[0];
  PyObject* beta = a[1];
  QLM_LET(th, qlm::global(module, st->names[n_th]));
  const Route r = route(st, th.get(), x);
  if (r == Route::error) return nullptr;
  double b = 0.0;
  if (r == Route::floating && plain_number(beta, &b) && b == 1.0) {
    return fused::silu(st->fused, x).release();
  }
  if (r == Route::formula) {
    // ex = th.exp(beta * x); th.exp is read first.
    QLM_LET(exp, qlm::attr(th.get(), st->names[n_exp]));
    QLM_LET(bx, qlm::mul(beta, x));
    QLM_LET(ex, qlm::call(exp, bx));
    QLM_LET(one, qlm::integer(1));
    QLM_LET(denom, qlm::add(ex.get(), one.get()));
    QLM_LET(gate, qlm::truediv(ex.get(), denom.get()));
    return qlm::mul(gate.get(), x).release();
  }
  // The gate by th.sigmoid where beta * x is itself a tensor nobody observes.
  QLM_LET(bx, qlm::mul(beta, x));
  const Route gate_route = route(st, th.get(), bx.get());
  if (gate_route == Route::error) return nullptr;
  QLM_LET(gate, gate_route != Route::formula ? fused::sigmoid(st->fused, bx.get())
                                             : logistic_formula(st, th.get(), bx.get()));
  return qlm::mul(gate.get(), x).release();
}

// ---------------------------------------------------------------------------
// Module definition

#define ACT_FUNC(name) #name, qlm::cfunc(name), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kFunctions[] = {
    {ACT_FUNC(linear),
     "linear($module, x, /)\n--\n\n"
     "Identity activation.\n\n"
     "    linear(x) = x\n\n"
     "Parameters\n----------\n"
     "x : object\n    Any object; nothing is computed.\n\n"
     "Returns\n-------\n"
     "object\n    x itself, not a copy.\n\n"
     ">>> linear(torch.tensor([-1.0, 0.0, 2.0]))\n"
     "tensor([-1.,  0.,  2.])"},
    {ACT_FUNC(sigmoid),
     "sigmoid($module, x, /)\n--\n\n"
     "Logistic sigmoid, element-wise.\n\n"
     "    sigmoid(x) = exp(x) / (exp(x) + 1)\n\n"
     "On floating and integer tensors it is PyTorch's sigmoid, finite for every\n"
     "finite input: large inputs give 1, very negative ones 0.\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values in [0, 1]; integer input gives the\n"
     "    default floating dtype.\n\n"
     ">>> sigmoid(torch.tensor([-1.0, 0.0, 2.0]))\n"
     "tensor([0.2689, 0.5000, 0.8808])"},
    {ACT_FUNC(tanh),
     "tanh($module, x, /)\n--\n\n"
     "Hyperbolic tangent, element-wise.\n\n"
     "    tanh(x) = (exp(x) - exp(-x)) / (exp(x) + exp(-x))\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values in [-1, 1].\n\n"
     ">>> tanh(torch.tensor([-1.0, 0.0, 2.0]))\n"
     "tensor([-0.7616,  0.0000,  0.9640])"},
    {ACT_FUNC(softplus),
     "softplus($module, x, /)\n--\n\n"
     "Softplus, a smooth rectifier, element-wise.\n\n"
     "    softplus(x) = log(exp(x) + 1)\n\n"
     "On floating and integer tensors it is finite for every finite input: it\n"
     "approaches x for large x and 0 for very negative x.\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values > 0 (or 0 after underflow); integer\n"
     "    input gives the default floating dtype.\n\n"
     ">>> softplus(torch.tensor([-1.0, 0.0, 2.0]))\n"
     "tensor([0.3133, 0.6931, 2.1269])"},
    {ACT_FUNC(softsign),
     "softsign($module, x, /)\n--\n\n"
     "Softsign, element-wise.\n\n"
     "    softsign(x) = x / (|x| + 1)\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values in (-1, 1); an infinite input gives\n"
     "    NaN.\n\n"
     ">>> softsign(torch.tensor([-1.0, 0.0, 2.0]))\n"
     "tensor([-0.5000,  0.0000,  0.6667])"},
    {ACT_FUNC(elu),
     "elu($module, x, /)\n--\n\n"
     "Exponential linear unit, element-wise.\n\n"
     "    elu(x) = exp(x) - 1   if x < 0\n"
     "             x            otherwise\n\n"
     "The gradient at 0 and -0.0 is 1, that of the branch x; on floating\n"
     "tensors it is 1 also where exp(x) overflows, and the result uses\n"
     "expm1(x), exact for small negative x.\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values > -1; integer input gives the\n"
     "    default floating dtype.\n\n"
     ">>> elu(torch.tensor([-1.0, 0.0, 2.0]))\n"
     "tensor([-0.6321,  0.0000,  2.0000])"},
    {ACT_FUNC(relu),
     "relu($module, x, /)\n--\n\n"
     "Rectified linear unit, element-wise.\n\n"
     "    relu(x) = x   if x > 0\n"
     "              0   otherwise (NaN included)\n\n"
     "The gradient is 1 where x > 0 and 0 elsewhere, at 0 and NaN too.\n"
     "Note: NaN gives 0, where torch.relu gives NaN.\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape and dtype, values >= 0.\n\n"
     ">>> relu(torch.tensor([-1.0, float('nan'), 2.0]))\n"
     "tensor([0., 0., 2.])"},
    {ACT_FUNC(relu6),
     "relu6($module, x, /)\n--\n\n"
     "Rectified linear unit capped at 6, element-wise.\n\n"
     "    relu6(x) = min(max(x, 0), 6), with NaN giving 0\n\n"
     "The gradient is 1 where 0 < x < 6 and 0 elsewhere, at 0, 6 and NaN too.\n"
     "Note: NaN gives 0, where torch.nn.functional.relu6 gives NaN.\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape and dtype, values in [0, 6].\n\n"
     ">>> relu6(torch.tensor([-1.0, float('nan'), 7.0]))\n"
     "tensor([0., 0., 6.])"},
    {ACT_FUNC(selu),
     "selu($module, x, /)\n--\n\n"
     "Scaled exponential linear unit, element-wise.\n\n"
     "    selu(x) = scale * alpha * (exp(x) - 1)   if x < 0\n"
     "              scale * x                      otherwise\n\n"
     "with scale = 1.0507009873554805 and alpha = 1.6732632423543772\n"
     "(scale * alpha = 1.7580993408473766). The gradient at 0 and -0.0 is\n"
     "scale, that of the branch scale * x; on floating tensors it is scale also\n"
     "where exp(x) overflows, and the result uses expm1(x).\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values > -1.7580993408473766; integer input\n"
     "    gives the default floating dtype.\n\n"
     ">>> selu(torch.tensor([-1.0, 0.0, 2.0]))\n"
     "tensor([-1.1113,  0.0000,  2.1014])"},
    {ACT_FUNC(crelu),
     "crelu($module, x, /)\n--\n\n"
     "Pass-through activation: behaves exactly like linear.\n\n"
     "Note: not the concatenating CReLU, cat(relu(x), relu(-x)); the shape is x's.\n\n"
     "    crelu(x) = x\n\n"
     "Parameters\n----------\n"
     "x : object\n    Any object; nothing is computed and nothing is concatenated.\n\n"
     "Returns\n-------\n"
     "object\n    x itself, not a copy.\n\n"
     ">>> crelu(torch.tensor([-1.0, 0.0, 2.0]))\n"
     "tensor([-1.,  0.,  2.])"},
    {ACT_FUNC(leaky_relu),
     "leaky_relu($module, x, alpha=0.2)\n--\n\n"
     "Leaky rectified linear unit, element-wise.\n\n"
     "    leaky_relu(x) = alpha * x   if x < 0\n"
     "                    x           otherwise\n\n"
     "The gradient is alpha where x < 0 and 1 elsewhere, at 0 and NaN too.\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n"
     "alpha : float or Tensor, default 0.2\n"
     "    Slope of the negative branch; a tensor broadcasts against x.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of the broadcast shape of x and alpha.\n\n"
     "Note: alpha defaults to 0.2, where torch.nn.functional.leaky_relu uses 0.01.\n\n"
     ">>> leaky_relu(torch.tensor([-1.0, 0.0, 2.0]), alpha=0.1)\n"
     "tensor([-0.1000,  0.0000,  2.0000])"},
    {ACT_FUNC(swish),
     "swish($module, x, beta=1.0)\n--\n\n"
     "Swish, x gated by a sigmoid of beta * x, element-wise.\n\n"
     "    swish(x) = x * exp(beta * x) / (exp(beta * x) + 1)\n\n"
     "On floating and integer tensors it is finite for every finite input: it\n"
     "approaches x where beta * x is large.\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n"
     "beta : float or Tensor, default 1.0\n"
     "    Steepness of the gate; a tensor broadcasts against x.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of the broadcast shape of x and beta.\n\n"
     ">>> swish(torch.tensor([-1.0, 0.0, 2.0]))\n"
     "tensor([-0.2689,  0.0000,  1.7616])"},
    {nullptr, nullptr, 0, nullptr}};

#undef ACT_FUNC

// import torch as th, then the twelve functions with their defaults.
int exec_module(PyObject* module) {
  State* st = state(module);
  if (!qlm::init_state(st, module, kNameText, kDefaultValue) ||
      !qlm::import_torch(module, "th", &st->torch) ||
      !fused::load(&st->fused, module, &st->torch)) {
    return -1;
  }
  return PyModule_AddFunctions(module, kFunctions);
}

// The Function classes of st->fused hold the module; the torch references
// are visited with them.
int traverse_state(State* st, visitproc visit, void* arg) {
  if (int r = fused::traverse(&st->fused, visit, arg)) return r;
  return qlm::traverse_torch(&st->torch, visit, arg);
}

void clear_state(State* st) {
  qlm::clear_all(st->names, kNameCount);
  qlm::clear_all(st->defaults, kDefaultCount);
  fused::clear(&st->fused);
  qlm::clear_torch(&st->torch);
}

}  // namespace

QLM_MODULE(activations, "quelmina.nn.activations", "Element-wise activation functions on tensors.",
           State, exec_module, clear_state, traverse_state)

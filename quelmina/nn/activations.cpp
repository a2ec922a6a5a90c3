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
// reads `th` from the module's globals, and the formulas read it again at
// each `th.` of the Python, so a rebound `th` takes effect at the next read;
// linear and crelu read nothing.
//
// Where it departs for speed: each function with a fast path has one gate
// at its top (gate()), and then takes either its fast path or its formula's
// steps. Where `th`, the attributes of torch its formula reads and the
// kernels its fast path calls (pinned at load) are the objects of load and
// x is a tensor nobody observes (qlm::unobserved), floating x runs through
// PyTorch's fused kernels or, for relu, relu6 and leaky_relu on float32 and
// float64 CPU tensors, loops of our own (activations_fused.hpp,
// activations_loops.hpp): one pass over memory, less kept for backward, the
// true limits where exp overflows, and for elu, relu, relu6, selu and
// leaky_relu under autograd Functions whose gradients are the selections'.
// Integer x goes the same way where the formula would promote it to the
// default floating dtype (sigmoid, softplus, elu, selu, swish) and keeps its
// formula where it stays integral (relu, relu6, leaky_relu). Everything else
// (rebound `th`, a patched torch attribute, observed tensors, other dtypes,
// non-tensors) takes the formulas above, step by step, through `th`. tanh
// and softsign have no fast path.

#include <Python.h>

#include <cmath>

#include "activations_fused.hpp"
#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/numbers.hpp"
#include "qlm/pins.hpp"
#include "qlm/torch.hpp"

namespace {

using qlm::PinMask;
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
  X(where, "where")
// clang-format on
QLM_NAME_TABLE(ACTIVATIONS_NAMES)
#undef ACTIVATIONS_NAMES

// The functions' parameters: x alone, positional-only, but for
// leaky_relu(x, alpha=0.2) and swish(x, beta=1.0).
constexpr qlm::Param kXParam[] = {"x"};
constexpr auto kLinear = qlm::function("linear", kXParam, 1);
constexpr auto kSigmoid = qlm::function("sigmoid", kXParam, 1);
constexpr auto kTanh = qlm::function("tanh", kXParam, 1);
constexpr auto kSoftplus = qlm::function("softplus", kXParam, 1);
constexpr auto kSoftsign = qlm::function("softsign", kXParam, 1);
constexpr auto kElu = qlm::function("elu", kXParam, 1);
constexpr auto kRelu = qlm::function("relu", kXParam, 1);
constexpr auto kRelu6 = qlm::function("relu6", kXParam, 1);
constexpr auto kSelu = qlm::function("selu", kXParam, 1);
constexpr auto kCrelu = qlm::function("crelu", kXParam, 1);
constexpr qlm::Param kLeakyParams[] = {"x", {"alpha", qlm::real_value("0.2")}};
constexpr auto kLeakyRelu = qlm::function("leaky_relu", kLeakyParams);
constexpr qlm::Param kSwishParams[] = {"x", {"beta", qlm::real_value("1.0")}};
constexpr auto kSwish = qlm::function("swish", kSwishParams);

// The functions with a fast path, each with the pins its gate checks.
enum Gated : std::size_t {
  g_sigmoid,
  g_softplus,
  g_elu,
  g_relu,
  g_relu6,
  g_selu,
  g_leaky_relu,
  g_swish,
  kGatedCount
};

// The pins: `th` itself, the attributes of torch the formulas read, and
// what the fused paths call (ACTIVATIONS_FUSED_OPS, exp and where among the
// formulas' reads).
// clang-format off
#define ACTIVATIONS_PINS(X) \
  X(th, "th", read) \
  X(log, "th.log", read) \
  ACTIVATIONS_FUSED_OPS(X)
// clang-format on
QLM_PIN_TABLE(ACTIVATIONS_PINS)
#undef ACTIVATIONS_PINS

// The row of each of the fused paths' objects, in the order of fused::Op.
constexpr Pin kOpPin[fused::kOpCount] = {ACTIVATIONS_FUSED_OPS(QLM_PIN_ID)};

struct State : qlm::StateBase {
  qlm::Torch torch;
  qlm::NameSet<Names> names;
  qlm::Defaults<kLeakyRelu, kSwish> defaults;
  qlm::Pins pins;
  PinMask gate[kGatedCount];
  PinMask promote;  // what converts integer x to the default floating dtype
  fused::Fused fused;
};

State* state(PyObject* module) { return qlm::state<State>(module); }

const fused::Fused& fused_of(PyObject* module) { return state(module)->fused; }

// ---------------------------------------------------------------------------
// The gate

enum class Path {
  error,  // the Python error is set
  steps,  // the formula, step by step, through `th`
  fast,   // the fused paths
};

// Where a call on x goes, decided once at its top: the fast path while every
// pin of `mask` holds, x is a tensor nobody observes with a real floating
// dtype (or, where `promotes`, an integer one: the formula's result then has
// the default floating dtype) and, where `untraced`, torch.jit.trace does not
// record (the five Functions' trace is then the same with and without
// autograd, which it traces twice). *d receives x's dtype kind.
Path gate(const State* st, PinMask mask, PyObject* x, bool promotes, bool untraced, qlm::DType* d) {
  int held = qlm::holds(st->pins, mask);
  if (held <= 0) return held < 0 ? Path::error : Path::steps;
  const Tri plain = qlm::unobserved(st->torch, x);
  if (plain != Tri::yes) return plain == Tri::error ? Path::error : Path::steps;
  if (!qlm::dtype_of(st->torch, x, d)) return Path::error;
  if (!qlm::is_real_floating(*d)) {
    if (!promotes || !qlm::is_integral(*d)) return Path::steps;
    // What converts integer x for the kernels.
    if ((held = qlm::holds(st->pins, st->promote)) <= 0) {
      return held < 0 ? Path::error : Path::steps;
    }
  }
  if (!untraced) return Path::fast;
  const Tri traced = qlm::jit_tracing(st->torch);
  if (traced == Tri::error) return Path::error;
  return traced == Tri::yes ? Path::steps : Path::fast;
}

// The tensor the kernels run on: x itself when floating, x in PyTorch's
// default floating dtype when integral (the dtype th.exp(x) has); *float64
// set when that tensor is float64.
Ref kernel_input(const State* st, PyObject* x, qlm::DType d, bool* float64) {
  const fused::Fused& f = st->fused;
  Ref input = Ref::borrow(x);
  if (qlm::is_integral(d)) {
    QLM_LET(dtype, qlm::call(f.op[fused::o_get_default_dtype]));
    input = qlm::call(f.op[fused::o_to], x, dtype);
    if (!input || !qlm::dtype_of(st->torch, input.get(), &d)) return {};
  }
  *float64 = d == qlm::DType::float64;
  return input;
}

// ---------------------------------------------------------------------------
// The formulas, step by step. Each `th.name` reads the module's `th` anew,
// where the Python reads it: a rebinding made during the call (from
// __torch_function__, a comparison or a hook) is seen at the next read.

// th.<name>, with `th` read now.
Ref th_attr(PyObject* module, Name name) {
  const State* st = state(module);
  QLM_LET(th, qlm::global(module, st->names[n_th]));
  return qlm::attr(th.get(), st->names[name]);
}

// ex / (ex + 1) with ex = th.exp(z)
Ref logistic_steps(PyObject* module, PyObject* z) {
  QLM_LET(exp, th_attr(module, n_exp));
  QLM_LET(ex, qlm::call(exp, z));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(denom, qlm::add(ex.get(), one.get()));
  return qlm::truediv(ex.get(), denom.get());
}

// th.where(x > 0, x, 0). As Python evaluates a call, the function is read
// from `th` before its arguments are computed.
Ref relu_steps(PyObject* module, PyObject* x) {
  QLM_LET(where, th_attr(module, n_where));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(positive, qlm::compare(x, zero.get(), Py_GT));
  return qlm::call(where, positive, x, zero);
}

// maxx = th.where(x > 0, x, 0); th.where(maxx < 6, maxx, 6)
Ref relu6_steps(PyObject* module, PyObject* x) {
  QLM_LET(maxx, relu_steps(module, x));
  QLM_LET(where, th_attr(module, n_where));
  QLM_LET(six, qlm::integer(6));
  QLM_LET(below, qlm::compare(maxx.get(), six.get(), Py_LT));
  return qlm::call(where, below, maxx, six);
}

// th.log(th.exp(x) + 1)
Ref softplus_steps(PyObject* module, PyObject* x) {
  QLM_LET(log, th_attr(module, n_log));
  QLM_LET(exp, th_attr(module, n_exp));
  QLM_LET(ex, qlm::call(exp, x));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(sum, qlm::add(ex.get(), one.get()));
  return qlm::call(log, sum);
}

// th.where(x < 0, th.exp(x) - 1, x)
Ref elu_steps(PyObject* module, PyObject* x) {
  QLM_LET(where, th_attr(module, n_where));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(negative, qlm::compare(x, zero.get(), Py_LT));
  QLM_LET(exp, th_attr(module, n_exp));
  QLM_LET(ex, qlm::call(exp, x));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(branch, qlm::sub(ex.get(), one.get()));
  return qlm::call(where, negative, branch, x);
}

// th.where(x < 0, 1.7580993408473766 * (th.exp(x) - 1), 1.0507009873554805 * x)
Ref selu_steps(PyObject* module, PyObject* x) {
  QLM_LET(where, th_attr(module, n_where));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(negative, qlm::compare(x, zero.get(), Py_LT));
  QLM_LET(scale_alpha, qlm::real(fused::kSeluScaleAlpha));
  QLM_LET(exp, th_attr(module, n_exp));
  QLM_LET(ex, qlm::call(exp, x));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(em1, qlm::sub(ex.get(), one.get()));
  QLM_LET(neg_branch, qlm::mul(scale_alpha.get(), em1.get()));
  QLM_LET(scale, qlm::real(fused::kSeluScale));
  QLM_LET(pos_branch, qlm::mul(scale.get(), x));
  return qlm::call(where, negative, neg_branch, pos_branch);
}

// th.where(x < 0, alpha * x, x)
Ref leaky_relu_steps(PyObject* module, PyObject* x, PyObject* alpha) {
  QLM_LET(where, th_attr(module, n_where));
  QLM_LET(zero, qlm::integer(0));
  QLM_LET(negative, qlm::compare(x, zero.get(), Py_LT));
  QLM_LET(scaled, qlm::mul(alpha, x));
  return qlm::call(where, negative, scaled, x);
}

// ex = th.exp(beta * x); ex / (ex + 1) * x
Ref swish_steps(PyObject* module, PyObject* x, PyObject* beta) {
  QLM_LET(exp, th_attr(module, n_exp));
  QLM_LET(bx, qlm::mul(beta, x));
  QLM_LET(ex, qlm::call(exp, bx));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(denom, qlm::add(ex.get(), one.get()));
  QLM_LET(gate, qlm::truediv(ex.get(), denom.get()));
  return qlm::mul(gate.get(), x);
}

// ---------------------------------------------------------------------------
// The functions

using Steps = Ref (*)(PyObject* module, PyObject* x);

// The fast path of a one-parameter function on x of dtype kind d.
using Fast = Ref (*)(const State* st, PyObject* x, qlm::DType d);

// A one-parameter function with a fast path: binds x of S, passes the gate
// of `which`, then takes `fast` or `steps`.
template <const qlm::Signature& S>
PyObject* gated(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                Gated which, bool promotes, bool untraced, Fast fast, Steps steps) {
  const auto a = qlm::bind<S>(args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [x] = a;
  const State* st = state(module);
  qlm::DType d;
  switch (gate(st, st->gate[which], x, promotes, untraced, &d)) {
    case Path::error:
      return nullptr;
    case Path::fast:
      return fast(st, x, d).release();
    case Path::steps:
      break;
  }
  return steps(module, x).release();
}

// The Function kinds on their kernel input.
template <fused::Kind K>
Ref activation_fast(const State* st, PyObject* x, qlm::DType d) {
  bool float64 = false;
  QLM_LET(input, kernel_input(st, x, d, &float64));
  return fused::activation(st->fused, K, input.get(), nullptr, d);
}

PyObject* linear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = qlm::bind<kLinear>(args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [x] = a;
  return Py_NewRef(x);
}

PyObject* crelu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = qlm::bind<kCrelu>(args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [x] = a;
  return Py_NewRef(x);
}

// th.sigmoid promotes integer input as th.exp does.
Ref sigmoid_fast(const State* st, PyObject* x, qlm::DType) { return fused::sigmoid(st->fused, x); }

PyObject* sigmoid(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return gated<kSigmoid>(module, args, nargs, kwnames, g_sigmoid, true, false, sigmoid_fast,
                         logistic_steps);
}

PyObject* tanh(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = qlm::bind<kTanh>(args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [x] = a;
  QLM_LET(fn, th_attr(module, n_tanh));
  return qlm::call(fn, x).release();
}

Ref softplus_fast(const State* st, PyObject* x, qlm::DType d) {
  bool float64 = false;
  QLM_LET(input, kernel_input(st, x, d, &float64));
  return fused::softplus(st->fused, input.get(), float64);
}

PyObject* softplus(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return gated<kSoftplus>(module, args, nargs, kwnames, g_softplus, true, false, softplus_fast,
                          softplus_steps);
}

// x / (th.abs(x) + 1); PyTorch's own softsign is this same sequence, and
// there is no fused kernel.
PyObject* softsign(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = qlm::bind<kSoftsign>(args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [x] = a;
  QLM_LET(abs, th_attr(module, n_abs));
  QLM_LET(magnitude, qlm::call(abs, x));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(denom, qlm::add(magnitude.get(), one.get()));
  return qlm::truediv(x, denom.get()).release();
}

PyObject* elu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return gated<kElu>(module, args, nargs, kwnames, g_elu, true, true, activation_fast<fused::k_elu>,
                     elu_steps);
}

// relu and relu6 take floating x only: integer x stays integral through the
// selection.
PyObject* relu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return gated<kRelu>(module, args, nargs, kwnames, g_relu, false, true,
                      activation_fast<fused::k_relu>, relu_steps);
}

PyObject* relu6(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return gated<kRelu6>(module, args, nargs, kwnames, g_relu6, false, true,
                       activation_fast<fused::k_relu6>, relu6_steps);
}

PyObject* selu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return gated<kSelu>(module, args, nargs, kwnames, g_selu, true, true,
                      activation_fast<fused::k_selu>, selu_steps);
}

// The gate of leaky_relu: that of floating x, and alpha a Python number the
// kernel holds (a tensor alpha broadcasts through the formula, and integer x
// stays integral there with an integer alpha). The largest slope the kernels
// of dtype d hold is d's largest finite value: below double precision the
// slope is a float32 (and the negative branch's factor for backward one of
// x's dtype); the formula takes a larger one, giving infinities.
// *d receives x's dtype kind.
Path leaky_relu_gate(const State* st, PyObject* x, PyObject* alpha, qlm::DType* d) {
  const Path path = gate(st, st->gate[g_leaky_relu], x, false, true, d);
  if (path != Path::fast) return path;
  double slope = 0.0;
  return qlm::plain_double(alpha, &slope) && std::fabs(slope) <= qlm::largest_finite(*d)
             ? Path::fast
             : Path::steps;
}

PyObject* leaky_relu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const State* st = state(module);
  const auto a = qlm::bind<kLeakyRelu>(st->defaults, args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [x, alpha] = a;
  qlm::DType d;
  switch (leaky_relu_gate(st, x, alpha, &d)) {
    case Path::error:
      return nullptr;
    case Path::fast:
      return fused::activation(st->fused, fused::k_leaky_relu, x, alpha, d).release();
    case Path::steps:
      break;
  }
  return leaky_relu_steps(module, x, alpha).release();
}

// The gate of swish: that of x, and beta a Python number or a tensor of a
// dtype other than complex that nobody observes (beta * x is then one too).
// *unit receives whether beta is 1 and x floating, for F.silu.
Path swish_gate(const State* st, PyObject* x, PyObject* beta, bool* unit) {
  qlm::DType d;
  const Path path = gate(st, st->gate[g_swish], x, true, false, &d);
  if (path != Path::fast) return path;
  double b = 0.0;
  if (qlm::plain_double(beta, &b)) {
    *unit = b == 1.0 && qlm::is_real_floating(d);
    return Path::fast;
  }
  const Tri plain = qlm::unobserved(st->torch, beta);
  if (plain != Tri::yes) return plain == Tri::error ? Path::error : Path::steps;
  // A complex beta makes beta * x complex, where the sigmoid kernel does not
  // give the formula's values at infinities.
  qlm::DType beta_dtype;
  if (!qlm::dtype_of(st->torch, beta, &beta_dtype)) return Path::error;
  return qlm::is_complex(beta_dtype) ? Path::steps : Path::fast;
}

PyObject* swish(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const State* st = state(module);
  const auto a = qlm::bind<kSwish>(st->defaults, args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [x, beta] = a;
  bool unit = false;
  switch (swish_gate(st, x, beta, &unit)) {
    case Path::error:
      return nullptr;
    case Path::fast:
      return fused::swish(st->fused, x, beta, unit).release();
    case Path::steps:
      break;
  }
  return swish_steps(module, x, beta).release();
}

// ---------------------------------------------------------------------------
// Module definition

constexpr auto kLinearDoc = qlm::doc<kLinear>(
    "Identity activation.\n\n"
    "    linear(x) = x\n\n"
    "Parameters\n----------\n"
    "x : object\n    Any object; nothing is computed.\n\n"
    "Returns\n-------\n"
    "object\n    x itself, not a copy.\n\n"
    ">>> linear(torch.tensor([-1.0, 0.0, 2.0]))\n"
    "tensor([-1.,  0.,  2.])");

constexpr auto kSigmoidDoc = qlm::doc<kSigmoid>(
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
    "tensor([0.2689, 0.5000, 0.8808])");

constexpr auto kTanhDoc = qlm::doc<kTanh>(
    "Hyperbolic tangent, element-wise.\n\n"
    "    tanh(x) = (exp(x) - exp(-x)) / (exp(x) + exp(-x))\n\n"
    "Parameters\n----------\n"
    "x : Tensor\n    Input of any shape.\n\n"
    "Returns\n-------\n"
    "Tensor\n    A new tensor of x's shape, values in [-1, 1].\n\n"
    ">>> tanh(torch.tensor([-1.0, 0.0, 2.0]))\n"
    "tensor([-0.7616,  0.0000,  0.9640])");

constexpr auto kSoftplusDoc = qlm::doc<kSoftplus>(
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
    "tensor([0.3133, 0.6931, 2.1269])");

constexpr auto kSoftsignDoc = qlm::doc<kSoftsign>(
    "Softsign, element-wise.\n\n"
    "    softsign(x) = x / (|x| + 1)\n\n"
    "Parameters\n----------\n"
    "x : Tensor\n    Input of any shape.\n\n"
    "Returns\n-------\n"
    "Tensor\n    A new tensor of x's shape, values in (-1, 1); an infinite input gives\n"
    "    NaN.\n\n"
    ">>> softsign(torch.tensor([-1.0, 0.0, 2.0]))\n"
    "tensor([-0.5000,  0.0000,  0.6667])");

constexpr auto kEluDoc = qlm::doc<kElu>(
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
    "tensor([-0.6321,  0.0000,  2.0000])");

constexpr auto kReluDoc = qlm::doc<kRelu>(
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
    "tensor([0., 0., 2.])");

constexpr auto kRelu6Doc = qlm::doc<kRelu6>(
    "Rectified linear unit capped at 6, element-wise.\n\n"
    "    relu6(x) = min(max(x, 0), 6), with NaN giving 0\n\n"
    "The gradient is 1 where 0 < x < 6 and 0 elsewhere, at 0, 6 and NaN too.\n"
    "Note: NaN gives 0, where torch.nn.functional.relu6 gives NaN.\n\n"
    "Parameters\n----------\n"
    "x : Tensor\n    Input of any shape.\n\n"
    "Returns\n-------\n"
    "Tensor\n    A new tensor of x's shape and dtype, values in [0, 6].\n\n"
    ">>> relu6(torch.tensor([-1.0, float('nan'), 7.0]))\n"
    "tensor([0., 0., 6.])");

constexpr auto kSeluDoc = qlm::doc<kSelu>(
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
    "tensor([-1.1113,  0.0000,  2.1014])");

constexpr auto kCreluDoc = qlm::doc<kCrelu>(
    "Pass-through activation: behaves exactly like linear.\n\n"
    "Note: not the concatenating CReLU, cat(relu(x), relu(-x)); the shape is x's.\n\n"
    "    crelu(x) = x\n\n"
    "Parameters\n----------\n"
    "x : object\n    Any object; nothing is computed and nothing is concatenated.\n\n"
    "Returns\n-------\n"
    "object\n    x itself, not a copy.\n\n"
    ">>> crelu(torch.tensor([-1.0, 0.0, 2.0]))\n"
    "tensor([-1.,  0.,  2.])");

constexpr auto kLeakyReluDoc = qlm::doc<kLeakyRelu>(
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
    "tensor([-0.1000,  0.0000,  2.0000])");

constexpr auto kSwishDoc = qlm::doc<kSwish>(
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
    "tensor([-0.2689,  0.0000,  1.7616])");

PyMethodDef kFunctions[] = {qlm::def(kLinearDoc, linear),
                            qlm::def(kSigmoidDoc, sigmoid),
                            qlm::def(kTanhDoc, tanh),
                            qlm::def(kSoftplusDoc, softplus),
                            qlm::def(kSoftsignDoc, softsign),
                            qlm::def(kEluDoc, elu),
                            qlm::def(kReluDoc, relu),
                            qlm::def(kRelu6Doc, relu6),
                            qlm::def(kSeluDoc, selu),
                            qlm::def(kCreluDoc, crelu),
                            qlm::def(kLeakyReluDoc, leaky_relu),
                            qlm::def(kSwishDoc, swish),
                            {nullptr, nullptr, 0, nullptr}};

// import torch as th, then the twelve functions with their defaults. The
// table is pinned; each gate ORs the rows of its formula and of its kernels.
int exec_module(PyObject* module) {
  State* st = state(module);
  if (!qlm::init_state(st, module) || !qlm::import_torch(module, "th", &st->torch) ||
      !qlm::pin_table(&st->pins, module, kPinRows) ||
      !fused::load<fused_of>(&st->fused, module, &st->torch)) {
    return -1;
  }
  const qlm::Pins& pins = st->pins;
  for (std::size_t i = 0; i < fused::kOpCount; ++i) {
    st->fused.op[i] = qlm::pinned_row(pins, kOpPin[i]);
  }
  st->fused.loop.empty_like = st->fused.op[fused::o_empty_like];  // borrowed, as op[] is
  const PinMask relu_values = pins.of(p_nan_to_num, p_empty_like, p_th, p_where);
  st->promote = pins.of(p_get_default_dtype, p_to);
  st->gate[g_sigmoid] = pins.of(p_th, p_exp, p_sigmoid);
  st->gate[g_softplus] = pins.of(p_th, p_log, p_exp, p_softplus);
  st->gate[g_elu] = pins.of(p_th, p_where, p_exp, p_elu);
  st->gate[g_relu] = relu_values | pins.row[p_threshold_];
  st->gate[g_relu6] = relu_values | pins.row[p_hardtanh_];
  st->gate[g_selu] = pins.of(p_th, p_where, p_exp, p_selu);
  st->gate[g_leaky_relu] = pins.of(p_th, p_where, p_leaky_relu, p_empty_like);
  st->gate[g_swish] = pins.of(p_th, p_exp, p_silu, p_sigmoid);
  return PyModule_AddFunctions(module, kFunctions);
}

// The Function classes of st->fused hold the module; the torch references
// are visited with them.
int traverse_state(State* st, visitproc visit, void* arg) {
  if (int r = fused::traverse(&st->fused, visit, arg)) return r;
  if (int r = qlm::traverse_pins(&st->pins, visit, arg)) return r;
  return qlm::traverse_torch(&st->torch, visit, arg);
}

void clear_state(State* st) {
  qlm::release_state(st);
  fused::clear(&st->fused);
  qlm::clear_pins(&st->pins);
  qlm::clear_torch(&st->torch);
}

}  // namespace

QLM_MODULE(activations, "quelmina.nn.activations", "Element-wise activation functions on tensors.",
           State, exec_module, clear_state, traverse_state)

// quelmina.nn.activations: twelve element-wise activation functions.
//
// At load the module imports torch as `th` and defines linear, sigmoid, tanh,
// softplus, softsign, elu, relu, relu6, selu, crelu, leaky_relu and swish, in
// that order. Every call reads `th` from the module's globals, so rebinding
// it takes effect at the next call.
//
// The functions are written out with exponentials, divisions and selections.
// For floating-point tensors (and integer tensors, converted as the written
// form would promote them) most of them run as one of PyTorch's fused kernels
// instead: one pass over memory, less kept for backward, and finite results
// and gradients where the written form overflows (sigmoid(100) is 1, not
// inf / inf; the gradient of elu at 100 is 1, not 0 * inf). Anything else
// (non-tensors, complex and other exotic dtypes) takes the written form, so
// its results and errors are exactly those of the formulas. relu and relu6
// keep their selections wherever autograd records (see there).

#include <Python.h>

#include <cfloat>
#include <cmath>

#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"

namespace {

using qlm::Ref;

// clang-format off
#define ACTIVATIONS_NAMES(X) \
  X(th, "th") \
  X(Tensor, "Tensor") \
  X(dtype, "dtype") \
  X(float16, "float16") \
  X(bfloat16, "bfloat16") \
  X(float32, "float32") \
  X(float64, "float64") \
  X(bool_, "bool") \
  X(uint8, "uint8") \
  X(int8, "int8") \
  X(int16, "int16") \
  X(int32, "int32") \
  X(int64, "int64") \
  X(to, "to") \
  X(get_default_dtype, "get_default_dtype") \
  X(exp, "exp") \
  X(log, "log") \
  X(abs, "abs") \
  X(tanh, "tanh") \
  X(where, "where") \
  X(sigmoid, "sigmoid") \
  X(selu, "selu") \
  X(nn, "nn") \
  X(functional, "functional") \
  X(softplus, "softplus") \
  X(elu, "elu") \
  X(leaky_relu, "leaky_relu") \
  X(silu, "silu") \
  X(requires_grad, "requires_grad") \
  X(is_grad_enabled, "is_grad_enabled") \
  X(nan_to_num, "nan_to_num") \
  X(threshold_, "threshold_") \
  X(clamp_, "clamp_")
// clang-format on
QLM_NAME_TABLE(ACTIVATIONS_NAMES)
#undef ACTIVATIONS_NAMES

// The Python numbers the formulas hand to operators, and the defaults.
enum Const : std::size_t {
  c_zero,        // 0
  c_one,         // 1
  c_six,         // 6
  c_alpha,       // 0.2, default of leaky_relu's alpha
  c_beta,        // 1.0, default of swish's beta
  c_scale,       // selu: factor of the non-negative branch
  c_neg_scale,   // selu: scale * alpha, formed once in double precision
  c_softplus20,  // softplus cut-over where log1p(exp(x)) == x in single precision and below
  c_softplus40,  // the same for double precision
  c_zero_f,      // 0.0
  c_inf,         // +inf
  c_neg_inf,     // -inf
  kConstCount
};

constexpr double kSeluScale = 1.0507009873554805;
constexpr double kSeluScaleAlpha = 1.7580993408473766;  // scale * 1.6732632423543772

struct State {
  PyObject* names[kNameCount];
  PyObject* consts[kConstCount];
};

State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// ---------------------------------------------------------------------------
// Dispatch on the input's dtype

enum class Kind {
  other,     // not a tensor, or a dtype the fused kernels do not cover exactly
  floating,  // float16, bfloat16, float32
  float64,
  integral,  // bool and the signed and 8-bit unsigned integers
};

// Sorts `x` into one of the kinds above; false with the error set on failure.
bool classify(PyObject* const* names, PyObject* th, PyObject* x, Kind* kind) {
  *kind = Kind::other;
  Ref tensor_cls = qlm::attr(th, names[n_Tensor]);
  if (!tensor_cls) return false;
  const int is_tensor = PyObject_IsInstance(x, tensor_cls.get());
  if (is_tensor < 0) return false;
  if (is_tensor == 0) return true;
  Ref dtype = qlm::attr(x, names[n_dtype]);
  if (!dtype) return false;
  struct Entry {
    Name name;
    Kind kind;
  };
  static const Entry kTable[] = {{n_float32, Kind::floating}, {n_float64, Kind::float64},
                                 {n_float16, Kind::floating}, {n_bfloat16, Kind::floating},
                                 {n_int64, Kind::integral},   {n_int32, Kind::integral},
                                 {n_bool_, Kind::integral},   {n_uint8, Kind::integral},
                                 {n_int16, Kind::integral},   {n_int8, Kind::integral}};
  for (const Entry& e : kTable) {
    Ref candidate = qlm::attr(th, names[e.name]);
    if (!candidate) return false;
    if (candidate.get() == dtype.get()) {
      *kind = e.kind;
      return true;
    }
  }
  return true;
}

// x converted to PyTorch's default floating dtype, the dtype that the
// exponential of an integer tensor has.
Ref to_default_float(PyObject* const* names, PyObject* th, PyObject* x) {
  QLM_LET(get_default, qlm::attr(th, names[n_get_default_dtype]));
  QLM_LET(dtype, qlm::call(get_default));
  return qlm::call_method(x, names[n_to], dtype);
}

// th.<name>(args...)
template <class... A>
Ref th_call(PyObject* const* names, PyObject* th, Name name, const A&... args) {
  QLM_LET(fn, qlm::attr(th, names[name]));
  return qlm::call(fn, args...);
}

// th.nn.functional.<name>(args...)
template <class... A>
Ref functional_call(PyObject* const* names, PyObject* th, Name name, const A&... args) {
  QLM_LET(nn, qlm::attr(th, names[n_nn]));
  QLM_LET(functional, qlm::attr(nn.get(), names[n_functional]));
  QLM_LET(fn, qlm::attr(functional.get(), names[name]));
  return qlm::call(fn, args...);
}

// The tensor a fused kernel runs on: x itself for floating kinds, x in the
// default floating dtype for integral ones (updating *kind). Empty with no
// error set when x must take the written form.
Ref fused_input(PyObject* const* names, PyObject* th, PyObject* x, Kind* kind) {
  if (*kind == Kind::floating || *kind == Kind::float64) return Ref::borrow(x);
  if (*kind != Kind::integral) return {};
  Ref converted = to_default_float(names, th, x);
  if (!converted) return {};
  if (!classify(names, th, converted.get(), kind)) return {};
  if (*kind != Kind::floating && *kind != Kind::float64) {
    *kind = Kind::other;
    return {};
  }
  return converted;
}

// ---------------------------------------------------------------------------
// The written forms

// ex / (ex + 1) with ex = th.exp(z)
Ref logistic_formula(const State* st, PyObject* th, PyObject* z) {
  QLM_LET(ex, th_call(st->names, th, n_exp, z));
  QLM_LET(denom, qlm::add(ex.get(), st->consts[c_one]));
  return qlm::truediv(ex.get(), denom.get());
}

// th.where(x > 0, x, 0)
Ref relu_formula(const State* st, PyObject* th, PyObject* x) {
  QLM_LET(positive, qlm::compare(x, st->consts[c_zero], Py_GT));
  return th_call(st->names, th, n_where, positive, x, st->consts[c_zero]);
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

// Common prologue of the functions that compute: binds x, reads th.
#define ACTIVATION_PROLOGUE(fname)                              \
  PyObject* x;                                                  \
  if (!bind_x(fname, args, nargs, kwnames, &x)) return nullptr; \
  const State* st = state(module);                              \
  PyObject* const* names = st->names;                           \
  Ref th = qlm::global(module, names[n_th]);                    \
  if (!th) return nullptr;                                      \
  (void)names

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
  ACTIVATION_PROLOGUE("sigmoid");
  Kind kind;
  if (!classify(names, th.get(), x, &kind)) return nullptr;
  // torch.sigmoid promotes integer input as torch.exp does.
  if (kind != Kind::other) return th_call(names, th.get(), n_sigmoid, x).release();
  return logistic_formula(st, th.get(), x).release();
}

PyObject* tanh(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ACTIVATION_PROLOGUE("tanh");
  return th_call(names, th.get(), n_tanh, x).release();
}

PyObject* softplus(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ACTIVATION_PROLOGUE("softplus");
  Kind kind;
  if (!classify(names, th.get(), x, &kind)) return nullptr;
  Ref input = fused_input(names, th.get(), x, &kind);
  if (input) {
    // Above the cut-over, x is log1p(exp(x)) to rounding in that precision.
    PyObject* cut = st->consts[kind == Kind::float64 ? c_softplus40 : c_softplus20];
    return functional_call(names, th.get(), n_softplus, input, st->consts[c_one], cut).release();
  }
  if (PyErr_Occurred()) return nullptr;
  QLM_LET(ex, th_call(names, th.get(), n_exp, x));
  QLM_LET(sum, qlm::add(ex.get(), st->consts[c_one]));
  return th_call(names, th.get(), n_log, sum).release();
}

PyObject* softsign(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ACTIVATION_PROLOGUE("softsign");
  // PyTorch's own softsign is this same sequence; there is no fused kernel.
  QLM_LET(magnitude, th_call(names, th.get(), n_abs, x));
  QLM_LET(denom, qlm::add(magnitude.get(), st->consts[c_one]));
  return qlm::truediv(x, denom.get()).release();
}

PyObject* elu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ACTIVATION_PROLOGUE("elu");
  Kind kind;
  if (!classify(names, th.get(), x, &kind)) return nullptr;
  Ref input = fused_input(names, th.get(), x, &kind);
  if (input) return functional_call(names, th.get(), n_elu, input).release();
  if (PyErr_Occurred()) return nullptr;
  QLM_LET(negative, qlm::compare(x, st->consts[c_zero], Py_LT));
  QLM_LET(ex, th_call(names, th.get(), n_exp, x));
  QLM_LET(branch, qlm::sub(ex.get(), st->consts[c_one]));
  return th_call(names, th.get(), n_where, negative, branch, x).release();
}

// relu and relu6 turn NaN into 0, which none of PyTorch's fused kernels
// does (relu, clamp and hardtanh keep NaN). Where autograd records, they keep
// the selections, which save only boolean masks for backward. Otherwise a
// floating tensor gets the same values from two vectorised passes over one
// new tensor: NaN replaced by 0 (infinities kept), then clipped in place.
// That is several times faster than the selections on CPU.

// True when x is a floating tensor whose result autograd will not record.
bool untracked_floating(PyObject* const* names, PyObject* th, PyObject* x, bool* out) {
  *out = false;
  Kind kind;
  if (!classify(names, th, x, &kind)) return false;
  if (kind != Kind::floating && kind != Kind::float64) return true;
  Ref requires_grad = qlm::attr(x, names[n_requires_grad]);
  if (!requires_grad) return false;
  int tracked = PyObject_IsTrue(requires_grad.get());
  if (tracked < 0) return false;
  if (tracked == 1) {
    Ref enabled = th_call(names, th, n_is_grad_enabled);
    if (!enabled) return false;
    tracked = PyObject_IsTrue(enabled.get());
    if (tracked < 0) return false;
  }
  *out = tracked == 0;
  return true;
}

// th.nan_to_num(x, 0.0, inf, -inf): a new tensor with NaN replaced by 0.
Ref nan_to_zero(const State* st, PyObject* th, PyObject* x) {
  return th_call(st->names, th, n_nan_to_num, x, st->consts[c_zero_f], st->consts[c_inf],
                 st->consts[c_neg_inf]);
}

PyObject* relu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ACTIVATION_PROLOGUE("relu");
  bool untracked;
  if (!untracked_floating(names, th.get(), x, &untracked)) return nullptr;
  if (untracked) {
    // threshold_(y, 0, 0): y <= 0 becomes +0, as the selection gives.
    QLM_LET(y, nan_to_zero(st, th.get(), x));
    QLM_LET(done, functional_call(names, th.get(), n_threshold_, y, st->consts[c_zero],
                                  st->consts[c_zero]));
    return y.release();
  }
  return relu_formula(st, th.get(), x).release();
}

PyObject* relu6(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ACTIVATION_PROLOGUE("relu6");
  bool untracked;
  if (!untracked_floating(names, th.get(), x, &untracked)) return nullptr;
  if (untracked) {
    QLM_LET(y, nan_to_zero(st, th.get(), x));
    QLM_LET(done,
            qlm::call_method(y.get(), names[n_clamp_], st->consts[c_zero], st->consts[c_six]));
    return y.release();
  }
  QLM_LET(maxx, relu_formula(st, th.get(), x));
  QLM_LET(below, qlm::compare(maxx.get(), st->consts[c_six], Py_LT));
  return th_call(names, th.get(), n_where, below, maxx, st->consts[c_six]).release();
}

PyObject* selu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ACTIVATION_PROLOGUE("selu");
  Kind kind;
  if (!classify(names, th.get(), x, &kind)) return nullptr;
  Ref input = fused_input(names, th.get(), x, &kind);
  if (input) return th_call(names, th.get(), n_selu, input).release();
  if (PyErr_Occurred()) return nullptr;
  QLM_LET(negative, qlm::compare(x, st->consts[c_zero], Py_LT));
  QLM_LET(ex, th_call(names, th.get(), n_exp, x));
  QLM_LET(em1, qlm::sub(ex.get(), st->consts[c_one]));
  QLM_LET(neg_branch, qlm::mul(st->consts[c_neg_scale], em1.get()));
  QLM_LET(pos_branch, qlm::mul(st->consts[c_scale], x));
  return th_call(names, th.get(), n_where, negative, neg_branch, pos_branch).release();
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

const char* const kLeakyParams[] = {"x", "alpha"};
const qlm::Signature kLeakySig = {"leaky_relu", kLeakyParams, 2, 0, 1};

PyObject* leaky_relu(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const State* st = state(module);
  PyObject* const* names = st->names;
  PyObject* a[2];
  PyObject* defaults[] = {st->consts[c_alpha]};
  if (!qlm::bind(kLeakySig, args, nargs, kwnames, defaults, a)) return nullptr;
  PyObject* x = a[0];
  PyObject* alpha = a[1];
  QLM_LET(th, qlm::global(module, names[n_th]));
  Kind kind;
  if (!classify(names, th.get(), x, &kind)) return nullptr;
  double slope = 0.0;
  // The fused kernel takes a number for the slope; a tensor alpha broadcasts
  // through the written form. Integer x stays integral there with an integer
  // alpha, so it takes the written form too. Below double precision the
  // kernel holds the slope in single precision and refuses one beyond its
  // range, which the written form takes (giving infinities).
  if ((kind == Kind::floating || kind == Kind::float64) && plain_number(alpha, &slope) &&
      (kind == Kind::float64 || std::fabs(slope) <= FLT_MAX)) {
    return functional_call(names, th.get(), n_leaky_relu, x, alpha).release();
  }
  QLM_LET(negative, qlm::compare(x, st->consts[c_zero], Py_LT));
  QLM_LET(scaled, qlm::mul(alpha, x));
  return th_call(names, th.get(), n_where, negative, scaled, x).release();
}

const char* const kSwishParams[] = {"x", "beta"};
const qlm::Signature kSwishSig = {"swish", kSwishParams, 2, 0, 1};

PyObject* swish(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const State* st = state(module);
  PyObject* const* names = st->names;
  PyObject* a[2];
  PyObject* defaults[] = {st->consts[c_beta]};
  if (!qlm::bind(kSwishSig, args, nargs, kwnames, defaults, a)) return nullptr;
  PyObject* x = a[0];
  PyObject* beta = a[1];
  QLM_LET(th, qlm::global(module, names[n_th]));
  Kind kind;
  if (!classify(names, th.get(), x, &kind)) return nullptr;
  double b = 0.0;
  if ((kind == Kind::floating || kind == Kind::float64) && plain_number(beta, &b) && b == 1.0) {
    return functional_call(names, th.get(), n_silu, x).release();
  }
  QLM_LET(bx, qlm::mul(beta, x));
  Kind bx_kind;
  if (!classify(names, th.get(), bx.get(), &bx_kind)) return nullptr;
  Ref gate = bx_kind != Kind::other ? th_call(names, th.get(), n_sigmoid, bx)
                                    : logistic_formula(st, th.get(), bx.get());
  if (!gate) return nullptr;
  return qlm::mul(gate.get(), x).release();
}

#undef ACTIVATION_PROLOGUE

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
     "object\n    x itself, not a copy."},
    {ACT_FUNC(sigmoid),
     "sigmoid($module, x, /)\n--\n\n"
     "Logistic sigmoid, element-wise.\n\n"
     "    sigmoid(x) = exp(x) / (exp(x) + 1)\n\n"
     "Finite for every finite input: large inputs give 1, very negative ones 0.\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values in [0, 1]; integer input gives the\n"
     "    default floating dtype."},
    {ACT_FUNC(tanh),
     "tanh($module, x, /)\n--\n\n"
     "Hyperbolic tangent, element-wise.\n\n"
     "    tanh(x) = (exp(x) - exp(-x)) / (exp(x) + exp(-x))\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values in [-1, 1]."},
    {ACT_FUNC(softplus),
     "softplus($module, x, /)\n--\n\n"
     "Softplus, a smooth rectifier, element-wise.\n\n"
     "    softplus(x) = log(exp(x) + 1)\n\n"
     "Finite for every finite input: it approaches x for large x and 0 for very\n"
     "negative x.\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values > 0 (or 0 after underflow); integer\n"
     "    input gives the default floating dtype."},
    {ACT_FUNC(softsign),
     "softsign($module, x, /)\n--\n\n"
     "Softsign, element-wise.\n\n"
     "    softsign(x) = x / (|x| + 1)\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values in (-1, 1); an infinite input gives\n"
     "    NaN."},
    {ACT_FUNC(elu),
     "elu($module, x, /)\n--\n\n"
     "Exponential linear unit, element-wise.\n\n"
     "    elu(x) = exp(x) - 1   if x < 0\n"
     "             x            otherwise\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values > -1; integer input gives the\n"
     "    default floating dtype."},
    {ACT_FUNC(relu),
     "relu($module, x, /)\n--\n\n"
     "Rectified linear unit, element-wise.\n\n"
     "    relu(x) = x   if x > 0\n"
     "              0   otherwise (NaN included)\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape and dtype, values >= 0."},
    {ACT_FUNC(relu6),
     "relu6($module, x, /)\n--\n\n"
     "Rectified linear unit capped at 6, element-wise.\n\n"
     "    relu6(x) = min(max(x, 0), 6), with NaN giving 0\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape and dtype, values in [0, 6]."},
    {ACT_FUNC(selu),
     "selu($module, x, /)\n--\n\n"
     "Scaled exponential linear unit, element-wise.\n\n"
     "    selu(x) = scale * alpha * (exp(x) - 1)   if x < 0\n"
     "              scale * x                      otherwise\n\n"
     "with scale = 1.0507009873554805 and alpha = 1.6732632423543772\n"
     "(scale * alpha = 1.7580993408473766).\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of x's shape, values > -1.7580993408473766; integer input\n"
     "    gives the default floating dtype."},
    {ACT_FUNC(crelu),
     "crelu($module, x, /)\n--\n\n"
     "Pass-through activation: behaves exactly like linear.\n\n"
     "    crelu(x) = x\n\n"
     "Parameters\n----------\n"
     "x : object\n    Any object; nothing is computed and nothing is concatenated.\n\n"
     "Returns\n-------\n"
     "object\n    x itself, not a copy."},
    {ACT_FUNC(leaky_relu),
     "leaky_relu($module, x, alpha=0.2)\n--\n\n"
     "Leaky rectified linear unit, element-wise.\n\n"
     "    leaky_relu(x) = alpha * x   if x < 0\n"
     "                    x           otherwise\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n"
     "alpha : float or Tensor, default 0.2\n"
     "    Slope of the negative branch; a tensor broadcasts against x.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of the broadcast shape of x and alpha."},
    {ACT_FUNC(swish),
     "swish($module, x, beta=1.0)\n--\n\n"
     "Swish, x gated by a sigmoid of beta * x, element-wise.\n\n"
     "    swish(x) = x * exp(beta * x) / (exp(beta * x) + 1)\n\n"
     "Finite for every finite input: it approaches x where beta * x is large.\n\n"
     "Parameters\n----------\n"
     "x : Tensor\n    Input of any shape.\n"
     "beta : float or Tensor, default 1.0\n"
     "    Steepness of the gate; a tensor broadcasts against x.\n\n"
     "Returns\n-------\n"
     "Tensor\n    A new tensor of the broadcast shape of x and beta."},
    {nullptr, nullptr, 0, nullptr}};

#undef ACT_FUNC

int exec_module(PyObject* module) {
  State* st = state(module);
  if (!qlm::intern_all(st->names, kNameText, kNameCount)) return -1;
  if (!qlm::import_as(module, "torch", "th")) return -1;
  const long ints[] = {0, 1, 6};
  for (std::size_t i = 0; i < 3; ++i) {
    st->consts[c_zero + i] = PyLong_FromLong(ints[i]);
    if (st->consts[c_zero + i] == nullptr) return -1;
  }
  const double reals[] = {0.2,  1.0, kSeluScale, kSeluScaleAlpha, 20.0,
                          40.0, 0.0, HUGE_VAL,   -HUGE_VAL};
  static_assert(sizeof reals / sizeof reals[0] == kConstCount - c_alpha, "one value per constant");
  for (std::size_t i = 0; i < kConstCount - c_alpha; ++i) {
    st->consts[c_alpha + i] = PyFloat_FromDouble(reals[i]);
    if (st->consts[c_alpha + i] == nullptr) return -1;
  }
  return PyModule_AddFunctions(module, kFunctions);
}

void clear_state(State* st) {
  qlm::clear_all(st->names, kNameCount);
  qlm::clear_all(st->consts, kConstCount);
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = qlm::module_def<State, clear_state>(
    "quelmina.nn.activations", "Element-wise activation functions on tensors.", kSlots);

}  // namespace

PyMODINIT_FUNC PyInit_activations() { return PyModuleDef_Init(&kModule); }

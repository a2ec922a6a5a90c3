// The fast path of TotalVariation.forward: the magnitude, and the chained
// differences with their mean over the listed axes; and, at the end, V on
// loops of our own over the input's memory (loops_value), which the
// bit-for-bit promise below does not cover: see that section.
//
// It gives the same result as the Python at the top of variation.cpp, for
// the same input: the same values, bit for bit (the same kernels run on the
// same numbers in the same order), and the derivatives of autograd through
// those steps up to rounding, to every order and in forward mode, with
// derivative 0 where a magnitude or a difference is 0. The caller takes it
// only when its gate holds: `th`, `sl` and the torch functions the Python
// reads are the objects bound at load, X is a tensor nobody observes
// (qlm::unobserved) of a dtype listed in qlm::DType, self.axis is a list of
// ints, and no jit trace records. The torch functions this header calls are
// the objects of load time (Fast::fn), never torch's attributes as they are
// now: a function patched later sees the calls of the Python only.
//
// Where it departs from those steps:
//  * the selections X[sl(D, a, range(1, d))] and X[sl(D, a, range(0, d - 1))]
//    are X.narrow(a, 1, d - 1) and X.narrow(a, 0, d - 1), the very same views;
//  * the absolute value of a difference is taken in place (abs_), on the
//    result of the subtraction that this call has just made;
//  * while autograd records, two autograd Functions made at load stand for
//    the steps, so that backward makes a few passes over memory where the
//    recorded steps make about twenty:
//      - Modulus: the magnitude of complex X or of the (real, imaginary) pairs
//        in X's last dimension, forward X.abs() or th.hypot(re, im); backward
//        g * P / |P| over the pairs P, and 0 where |P| is 0;
//      - Differences: the passes and G = th.mean(X, axis, keepdim=True).
//        Forward keeps the sign of every difference; backward is the chain
//        rule through them, sign(P) times the transposed difference (the
//        zero-padded differences of the incoming gradient), with the 1/n of
//        the mean. Nothing but those signs is kept for backward.
//    Both define setup_context, backward, jvp and generate_vmap_rule, so
//    second-order autograd, forward mode, torch.func and torch.jit.trace run
//    them. While grad mode is on during backward (create_graph), a torch.func
//    transform is active, a forward-AD dual level is open or the incoming
//    gradient is batched (is_grads_batched), backward is made of
//    differentiable out-of-place operations; otherwise it writes in place,
//    into tensors it has just made.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include <vector>

#include "qlm/call.hpp"
#include "qlm/loops.hpp"
#include "qlm/module.hpp"
#include "qlm/numbers.hpp"
#include "qlm/pins.hpp"
#include "qlm/torch.hpp"
#include "variation_loops.hpp"

namespace variation_fast {

using qlm::Ref;
using qlm::Tri;

// clang-format off
#define VARIATION_FAST_NAMES(X) \
  X(abs, "abs") \
  X(abs_, "abs_") \
  X(apply, "apply") \
  X(axes, "axes") \
  X(copy_, "copy_") \
  X(detach, "detach") \
  X(dtype, "dtype") \
  X(expand, "expand") \
  X(reduce_sum, "reduce_sum") \
  X(all, "all") \
  X(dim, "dim") \
  X(eq, "eq") \
  X(keepdim, "keepdim") \
  X(mark_non_differentiable, "mark_non_differentiable") \
  X(masked_fill, "masked_fill") \
  X(mul_, "mul_") \
  X(narrow, "narrow") \
  X(new_empty, "new_empty") \
  X(new_zeros, "new_zeros") \
  X(numel, "numel") \
  X(out, "out") \
  X(resolve_conj, "resolve_conj") \
  X(save_for_backward, "save_for_backward") \
  X(save_for_forward, "save_for_forward") \
  X(saved_tensors, "saved_tensors") \
  X(select, "select") \
  X(set_materialize_grads, "set_materialize_grads") \
  X(sgn, "sgn") \
  X(shape, "shape") \
  X(size, "size") \
  X(sum, "sum") \
  X(unsqueeze, "unsqueeze")
// clang-format on
QLM_NAME_TABLE(VARIATION_FAST_NAMES)
#undef VARIATION_FAST_NAMES

// The torch functions the fast path calls, as rows of the module's pin
// table (qlm/pins.hpp): hypot and mean the Python reads as well.
// clang-format off
#define VARIATION_FAST_TORCH(X) \
  X(complex, "th.complex", called) \
  X(constant_pad_nd, "th.constant_pad_nd", called) \
  X(div, "th.div", called) \
  X(hypot, "th.hypot", read) \
  X(mean, "th.mean", read) \
  X(neg, "th.neg", called) \
  X(sgn, "th.sgn", called) \
  X(sub, "th.sub", called) \
  X(view_as_complex, "th.view_as_complex", called) \
  X(view_as_real, "th.view_as_real", called) \
  X(empty, "th.empty", called) \
  X(scalar_tensor, "th.scalar_tensor", called) \
  X(sum, "th.sum", called)
// clang-format on
#define VARIATION_FAST_TORCH_ID(name, path, kind) t_##name,
enum TorchFn : std::size_t { VARIATION_FAST_TORCH(VARIATION_FAST_TORCH_ID) kTorchFnCount };
#undef VARIATION_FAST_TORCH_ID

struct Fast {
  qlm::NameSet<Names, qlm::loops::Names> names;
  PyObject* modulus;         // the autograd Function of the magnitude
  PyObject* differences;     // the autograd Function of the passes and G
  PyObject* variation;       // the autograd Function of V on the loops
  PyObject* namespace_type;  // types.SimpleNamespace, the context of a composed backward
  PyObject* parameter_type;  // torch.nn.Parameter, for identity only
  // torch.<name> as it was at load, borrowed from the module's pins (the
  // module fills it from its table's rows of VARIATION_FAST_TORCH): the
  // fast path and its backward call these, whatever torch.<name> holds later
  // (a patched function sees the calls of the Python only, through the
  // module's names).
  PyObject* fn[kTorchFnCount];
  const qlm::Torch* torch;  // the module's, borrowed from its state
};

// How the static methods of the Functions reach their Fast: they are bound
// to the module, and the module's FastOf (its template argument to load)
// returns the Fast in that module's state.
using FastOf = const Fast& (*)(PyObject* module);

inline Ref number(long long n) { return Ref::steal(PyLong_FromLongLong(n)); }

// x.size(a) as a C integer; false with the error set.
inline bool length_along(const Fast& f, PyObject* x, PyObject* a, long long* d) {
  return qlm::as_long_long(qlm::call_method(x, f.names[n_size], a), d);
}

// The length along `a` of the input of one pass: shape[a] for the input of
// the first, the sign tensor of the pass before for the others.
inline bool level_length(const Fast& f, PyObject* shape, PyObject* before, PyObject* a,
                         long long* d) {
  if (before != nullptr) return length_along(f, before, a, d);
  return qlm::as_long_long(qlm::item(shape, a), d);
}

// X.narrow(a, 1, d - 1) - X.narrow(a, 0, d - 1), d = X.size(a): position
// i + 1 minus position i along a. For d < 2 both selections are empty, as
// range(1, d) and range(0, d - 1) are.
inline Ref neighbour_difference(const Fast& f, PyObject* X, PyObject* a, long long d) {
  const long long n = d > 1 ? d - 1 : 0;
  QLM_LET(start, number(d > 0 ? 1 : 0));
  QLM_LET(zero, number(0));
  QLM_LET(length, number(n));
  QLM_LET(upper, qlm::call_method(X, f.names[n_narrow], a, start, length));
  QLM_LET(lower, qlm::call_method(X, f.names[n_narrow], a, zero, length));
  return qlm::sub(upper.get(), lower.get());
}

// Whether a torch.func transform or forward-mode AD watches the operations
// of this moment: then they must be ones both can see through.
inline Tri transformed(const Fast& f) {
  const Tri active = qlm::transforms_active(*f.torch);
  if (active != Tri::no) return active;
  return qlm::forward_level_open(*f.torch);
}

inline bool expect_args(const char* name, Py_ssize_t nargs, Py_ssize_t least) {
  if (nargs >= least) return true;
  PyErr_Format(PyExc_TypeError, "%s expected at least %zd arguments, got %zd", name, least, nargs);
  return false;
}

// ---------------------------------------------------------------------------
// Modulus: the magnitude of complex X, or of the (re, im) pairs in the last
// dimension of real X.
//
// Its derivative is that of the Python's th.abs(X) and of
// th.hypot(X[..., 0] + zero, X[..., 1]).masked_fill(zero, 0): P / |P| per
// pair P, and 0 where |P| is 0, to every order (the derivative of that 0 is
// 0 as well). Where |P| is 0 the pair's gradient is 0 even for an infinite
// or NaN upstream gradient (masked_fill drops it), while complex X gets the
// product g * 0 there, as th.abs does.

// X as real (re, im) pairs: view_as_real(X) for complex X, X itself for
// real pairs.
inline Ref as_pairs(const Fast& f, PyObject* X, bool complex_input) {
  if (!complex_input) return Ref::borrow(X);
  // A pending conjugation is resolved first: the real view refuses it.
  QLM_LET(resolved, qlm::call_method(X, f.names[n_resolve_conj]));
  return qlm::call(f.fn[t_view_as_real], resolved);
}

// m with a trailing dimension in which each element stands twice, to
// multiply or divide the pairs by: the real view of complex(m, m) where
// complex() takes the dtype, a broadcast length-1 dimension otherwise.
inline Ref both_halves(const Fast& f, PyObject* m, qlm::DType d) {
  if (d == qlm::DType::float32 || d == qlm::DType::float64) {
    QLM_LET(twice, qlm::call(f.fn[t_complex], m, m));
    return qlm::call(f.fn[t_view_as_real], twice);
  }
  QLM_LET(last, number(-1));
  return qlm::call_method(m, f.names[n_unsqueeze], last);
}

inline Tri is_complex_tensor(const Fast& f, PyObject* X) {
  qlm::DType d;
  QLM_TRY(qlm::dtype_of(*f.torch, X, &d));
  return qlm::is_complex(d) ? Tri::yes : Tri::no;
}

// |X| for complex X, th.hypot(X.select(-1, 0), X.select(-1, 1)) for real
// pairs: the modulus without squares, which overflow and underflow early.
inline Ref modulus_of(const Fast& f, PyObject* X, bool complex_input) {
  if (complex_input) return qlm::call_method(X, f.names[n_abs]);
  QLM_LET(last, number(-1));
  QLM_LET(zero, number(0));
  QLM_LET(one, number(1));
  QLM_LET(re, qlm::call_method(X, f.names[n_select], last, zero));
  QLM_LET(im, qlm::call_method(X, f.names[n_select], last, one));
  return qlm::call(f.fn[t_hypot], re, im);
}

// forward(X)
template <FastOf Of>
PyObject* modulus_forward(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("forward", nargs, 1)) return nullptr;
  const Fast& f = Of(module);
  const Tri complex_input = is_complex_tensor(f, args[0]);
  if (complex_input == Tri::error) return nullptr;
  return modulus_of(f, args[0], complex_input == Tri::yes).release();
}

// setup_context(ctx, inputs, output): X and |X| for backward and for jvp.
template <FastOf Of>
PyObject* modulus_setup(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("setup_context", nargs, 3)) return nullptr;
  const Fast& f = Of(module);
  PyObject* ctx = args[0];
  QLM_LET(X, Ref::steal(PySequence_GetItem(args[1], 0)));
  QLM_LET(kept, qlm::call_method(ctx, f.names[n_save_for_backward], X, args[2]));
  QLM_LET(seen, qlm::call_method(ctx, f.names[n_save_for_forward], X, args[2]));
  Py_RETURN_NONE;
}

// What backward and jvp read from ctx: X as pairs, |X|, where |X| is 0 (a
// bool tensor of |X|'s shape) and |X| with 1 there, the denominator of the
// unit vectors.
struct Saved {
  bool complex_input = false;
  qlm::DType dtype = qlm::DType::other;  // of |X|
  Ref P, M, zero, denominator;
};

inline bool saved_of(const Fast& f, PyObject* ctx, Saved* s) {
  Ref saved = qlm::attr(ctx, f.names[n_saved_tensors]);
  QLM_TRY(saved);
  Ref X = Ref::steal(PySequence_GetItem(saved.get(), 0));
  QLM_TRY(X);
  s->M = Ref::steal(PySequence_GetItem(saved.get(), 1));
  QLM_TRY(s->M);
  const Tri complex_input = is_complex_tensor(f, X.get());
  if (complex_input == Tri::error) return false;
  s->complex_input = complex_input == Tri::yes;
  QLM_TRY(qlm::dtype_of(*f.torch, s->M.get(), &s->dtype));
  s->P = as_pairs(f, X.get(), s->complex_input);
  QLM_TRY(s->P);
  Ref zero_value = number(0), one = number(1);
  if (!zero_value || !one) return false;
  s->zero = qlm::call_method(s->M, f.names[n_eq], zero_value);
  QLM_TRY(s->zero);
  s->denominator = qlm::call_method(s->M, f.names[n_masked_fill], s->zero, one);
  return static_cast<bool>(s->denominator);
}

// t with a trailing dimension of length 1.
inline Ref trailing(const Fast& f, PyObject* t) {
  QLM_LET(last, number(-1));
  return qlm::call_method(t, f.names[n_unsqueeze], last);
}

// backward(ctx, g): g times the unit vector of each pair, as complex for
// complex X.
template <FastOf Of>
PyObject* modulus_backward(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("backward", nargs, 2)) return nullptr;
  const Fast& f = Of(module);
  Saved s;
  if (!saved_of(f, args[0], &s)) return nullptr;
  const Tri in_place = qlm::in_place_backward(*f.torch, args[1]);
  if (in_place == Tri::error) return nullptr;
  const qlm::DType d = s.dtype;
  QLM_LET(zero_value, number(0));
  // Real pairs drop the upstream gradient where |P| is 0.
  Ref g = s.complex_input ? Ref::borrow(args[1])
                          : qlm::call_method(args[1], f.names[n_masked_fill], s.zero, zero_value);
  if (!g) return nullptr;
  if (in_place == Tri::yes && (d == qlm::DType::float32 || d == qlm::DType::float64)) {
    // Into one complex tensor made here, whose real view holds the
    // denominators twice, then the unit vectors, then the gradient: two
    // tensors of the size of X are made, no more.
    QLM_LET(out, qlm::call(f.fn[t_complex], s.denominator, s.denominator));
    QLM_LET(pairs, qlm::call(f.fn[t_view_as_real], out));
    QLM_LET(unit,
            qlm::call_kw(f.fn[t_div], {s.P.get(), pairs.get()}, {{f.names[n_out], pairs.get()}}));
    QLM_LET(weight, both_halves(f, g.get(), d));
    QLM_LET(grad, qlm::call_method(pairs, f.names[n_mul_], weight));
    return (s.complex_input ? out : pairs).release();
  }
  QLM_LET(denominator, both_halves(f, s.denominator.get(), d));
  QLM_LET(quotient, qlm::truediv(s.P.get(), denominator.get()));
  // The quotient where |P| is 0 is P / 1, whose own derivative is not 0.
  QLM_LET(zero2, trailing(f, s.zero.get()));
  QLM_LET(unit, qlm::call_method(quotient, f.names[n_masked_fill], zero2, zero_value));
  QLM_LET(weight, both_halves(f, g.get(), d));
  // The masked quotient is this call's own; outside a recorded backward it
  // takes the product in place.
  Ref grad = in_place == Tri::no ? qlm::mul(unit.get(), weight.get())
                                 : qlm::call_method(unit, f.names[n_mul_], weight);
  if (!grad) return nullptr;
  if (!s.complex_input) return grad.release();
  return qlm::call(f.fn[t_view_as_complex], grad).release();
}

// jvp(ctx, t): the tangent of |X|, the dot product of each unit vector with
// the tangent's pair.
template <FastOf Of>
PyObject* modulus_jvp(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("jvp", nargs, 2)) return nullptr;
  const Fast& f = Of(module);
  Saved s;
  if (!saved_of(f, args[0], &s)) return nullptr;
  QLM_LET(tP, as_pairs(f, args[1], s.complex_input));
  QLM_LET(zero_value, number(0));
  QLM_LET(zero2, trailing(f, s.zero.get()));
  // The broadcast form of both_halves for every dtype: jvp is no hot path.
  QLM_LET(denominator, trailing(f, s.denominator.get()));
  QLM_LET(quotient, qlm::truediv(s.P.get(), denominator.get()));
  QLM_LET(unit, qlm::call_method(quotient, f.names[n_masked_fill], zero2, zero_value));
  QLM_LET(along, qlm::mul(unit.get(), tP.get()));
  QLM_LET(last, number(-1));
  QLM_LET(tangent, qlm::call_method(along, f.names[n_sum], last));
  if (s.complex_input) return tangent.release();
  return qlm::call_method(tangent, f.names[n_masked_fill], s.zero, zero_value).release();
}

// ---------------------------------------------------------------------------
// Differences: G = th.mean(X_k, axes, keepdim=True) for the chained passes
// X_i = |X_{i-1}[1:] - X_{i-1}[:-1]| along axes[i - 1], X_0 = M.

// forward(M, axes): (G, S_1, ..., S_k), S_i the sign of the differences of
// pass i.
template <FastOf Of>
PyObject* differences_forward(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("forward", nargs, 2)) return nullptr;
  const Fast& f = Of(module);
  PyObject* axes = args[1];
  if (!PyTuple_Check(axes)) {
    PyErr_SetString(PyExc_TypeError, "forward() takes the axes as a tuple of ints");
    return nullptr;
  }
  const Py_ssize_t k = PyTuple_Size(axes);
  QLM_LET(out, Ref::steal(PyTuple_New(k + 1)));
  const Tri watched = transformed(f);
  if (watched == Tri::error) return nullptr;
  Ref X = Ref::borrow(args[0]);
  for (Py_ssize_t i = 0; i < k; ++i) {
    PyObject* a = PyTuple_GetItem(axes, i);
    long long d;
    if (!length_along(f, X.get(), a, &d)) return nullptr;
    QLM_LET(P, neighbour_difference(f, X.get(), a, d));
    // From the second pass on, X is this call's own and is read no more: the
    // signs go into its storage, unless a torch.func transform batches the
    // tensors, forward-mode AD watches, or a tracer (export) records this
    // forward: they refuse out=.
    const Tri tracked = qlm::truth_of(P.get(), f.torch->requires_grad_name);
    if (tracked == Tri::error) return nullptr;
    Ref S;
    if (i > 0 && watched == Tri::no && tracked == Tri::no) {
      QLM_LET(zero, number(0));
      QLM_LET(length, number(d > 1 ? d - 1 : 0));
      QLM_LET(room, qlm::call_method(X, f.names[n_narrow], a, zero, length));
      S = qlm::call_kw(f.fn[t_sgn], {P.get()}, {{f.names[n_out], room.get()}});
    } else {
      S = qlm::call_method(P, f.names[n_sgn]);
    }
    if (!S) return nullptr;
    PyTuple_SetItem(out.get(), i + 1, S.release());  // steals; cannot fail on a fresh tuple
    X = qlm::call_method(P, f.names[n_abs_]);
    if (!X) return nullptr;
  }
  QLM_LET(G, qlm::call_kw(f.fn[t_mean], {X.get(), axes}, {{f.names[n_keepdim], Py_True}}));
  PyTuple_SetItem(out.get(), 0, G.release());
  return out.release();
}

// setup_context(ctx, inputs, output): the signs, for backward and jvp; the
// axes and the shape of M.
template <FastOf Of>
PyObject* differences_setup(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("setup_context", nargs, 3)) return nullptr;
  const Fast& f = Of(module);
  PyObject* ctx = args[0];
  QLM_LET(M, Ref::steal(PySequence_GetItem(args[1], 0)));
  QLM_LET(axes, Ref::steal(PySequence_GetItem(args[1], 1)));
  const Py_ssize_t n = PySequence_Size(args[2]);
  if (n < 0) return nullptr;
  QLM_LET(signs, Ref::steal(PySequence_GetSlice(args[2], 1, n)));
  // The signs get no gradient: backward is not to receive tensors of zeros
  // for them.
  QLM_LET(unmaterialized, qlm::call_method(ctx, f.names[n_set_materialize_grads], Py_False));
  QLM_LET(saving, qlm::attr(ctx, f.names[n_mark_non_differentiable]));
  QLM_LET(marked, Ref::steal(PyObject_CallObject(saving.get(), signs.get())));
  saving = qlm::attr(ctx, f.names[n_save_for_backward]);
  if (!saving) return nullptr;
  QLM_LET(kept, Ref::steal(PyObject_CallObject(saving.get(), signs.get())));
  saving = qlm::attr(ctx, f.names[n_save_for_forward]);
  if (!saving) return nullptr;
  QLM_LET(seen, Ref::steal(PyObject_CallObject(saving.get(), signs.get())));
  QLM_LET(shape, qlm::attr(M.get(), f.names[n_shape]));
  if (!qlm::set_attr(ctx, f.names[n_axes], axes.get()) ||
      !qlm::set_attr(ctx, f.names[n_shape], shape.get())) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The gradient of one pass's input from `g`, the gradient of its signed
// differences, out of place: pad g with a zero at both ends along a and
// take lower minus upper neighbours, g[j - 1] - g[j], over length d.
inline Ref transposed_difference(const Fast& f, PyObject* g, PyObject* a, long long d) {
  long long D = 0;
  long long axis = 0;
  if (!qlm::as_long_long(qlm::call_method(g, f.names[n_dim]), &D) || !qlm::as_long_long(a, &axis)) {
    return {};
  }
  if (axis < 0) axis += D;
  // [0, 0] for every dimension after a, then [1, 1] for a itself.
  const Py_ssize_t count = static_cast<Py_ssize_t>(2 * (D - axis));
  QLM_LET(pad, Ref::steal(PyList_New(count)));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* v = PyLong_FromLong(i >= count - 2 ? 1 : 0);
    if (v == nullptr) return {};
    PyList_SetItem(pad.get(), i, v);  // steals; cannot fail on a fresh list
  }
  QLM_LET(padded, qlm::call(f.fn[t_constant_pad_nd], g, pad));
  QLM_LET(zero, number(0));
  QLM_LET(one, number(1));
  QLM_LET(length, number(d));
  QLM_LET(lower, qlm::call_method(padded, f.names[n_narrow], a, zero, length));
  QLM_LET(upper, qlm::call_method(padded, f.names[n_narrow], a, one, length));
  return qlm::sub(lower.get(), upper.get());
}

// The same in place, into `out` of length d along a (d >= 2), times `scale`
// when one is given: out[0] = -g[0], out[j] = g[j - 1] - g[j] inside,
// out[d - 1] = g[d - 2]. One pass over out, and one more for the scale.
inline bool transposed_difference_into(const Fast& f, PyObject* out, PyObject* g, PyObject* scale,
                                       PyObject* a, long long d) {
  Ref zero = number(0), one = number(1), inner = number(d - 2), end = number(d - 1);
  Ref before_end = number(d - 2);
  if (!zero || !one || !inner || !end || !before_end) return false;
  if (d > 2) {
    Ref lower = qlm::call_method(g, f.names[n_narrow], a, zero, inner);
    Ref upper = lower ? qlm::call_method(g, f.names[n_narrow], a, one, inner) : Ref();
    Ref inside = upper ? qlm::call_method(out, f.names[n_narrow], a, one, inner) : Ref();
    if (!inside ||
        !qlm::call_kw(f.fn[t_sub], {lower.get(), upper.get()}, {{f.names[n_out], inside.get()}})) {
      return false;
    }
  }
  Ref first = qlm::call_method(g, f.names[n_narrow], a, zero, one);
  Ref into_first = first ? qlm::call_method(out, f.names[n_narrow], a, zero, one) : Ref();
  if (!into_first ||
      !qlm::call_kw(f.fn[t_neg], {first.get()}, {{f.names[n_out], into_first.get()}})) {
    return false;
  }
  Ref last = qlm::call_method(g, f.names[n_narrow], a, before_end, one);
  Ref into_last = last ? qlm::call_method(out, f.names[n_narrow], a, end, one) : Ref();
  if (!into_last || !qlm::call_method(into_last, f.names[n_copy_], last)) return false;
  return scale == nullptr || static_cast<bool>(qlm::call_method(out, f.names[n_mul_], scale));
}

// Whether ctx holds what setup_context put there: a tuple of axes and one
// sign tensor for each.
inline bool passes_of(PyObject* axes, PyObject* signs) {
  if (PyTuple_Check(axes) && PyTuple_Check(signs) && PyTuple_Size(axes) == PyTuple_Size(signs)) {
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "the context holds no axes and signs of forward");
  return false;
}

// backward(ctx, gG, *unused): the gradient of M.
template <FastOf Of>
PyObject* differences_backward(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("backward", nargs, 2)) return nullptr;
  const Fast& f = Of(module);
  PyObject* gG = args[1];
  if (gG == Py_None) return PyTuple_Pack(2, Py_None, Py_None);  // G took no part
  QLM_LET(signs, qlm::attr(args[0], f.names[n_saved_tensors]));
  QLM_LET(axes, qlm::attr(args[0], f.names[n_axes]));
  QLM_LET(shape, qlm::attr(args[0], f.names[n_shape]));
  if (!passes_of(axes.get(), signs.get())) return nullptr;
  const Py_ssize_t k = PyTuple_Size(axes.get());
  if (k < 1) {
    PyErr_SetString(PyExc_ValueError, "no pass to differentiate");
    return nullptr;
  }
  PyObject* last = PyTuple_GetItem(signs.get(), k - 1);
  if (last == nullptr) return nullptr;
  // 1/n of the mean, n the elements each element of G averages.
  QLM_LET(differences, qlm::call_method(last, f.names[n_numel]));
  QLM_LET(means, qlm::call_method(gG, f.names[n_numel]));
  const double total = PyLong_AsDouble(differences.get());
  const double count = PyLong_AsDouble(means.get());
  if (PyErr_Occurred()) return nullptr;
  if (total == 0) {
    // A pass along an axis of length 1 (or an empty M) left no difference:
    // nothing depends on M.
    QLM_LET(zeros, qlm::call_method(gG, f.names[n_new_zeros], shape));
    return PyTuple_Pack(2, zeros.get(), Py_None);
  }
  QLM_LET(n, qlm::real(count > 0 ? total / count : 1.0));
  QLM_LET(scale, qlm::truediv(gG, n.get()));

  const Tri in_place = qlm::in_place_backward(*f.torch, gG);
  if (in_place == Tri::error) return nullptr;
  Ref g;
  if (in_place == Tri::no) {
    g = qlm::mul(last, scale.get());
    for (Py_ssize_t i = k - 1; g && i >= 0; --i) {
      PyObject* a = PyTuple_GetItem(axes.get(), i);
      PyObject* before = i > 0 ? PyTuple_GetItem(signs.get(), i - 1) : nullptr;
      long long d;
      if (!level_length(f, shape.get(), before, a, &d)) return nullptr;
      g = transposed_difference(f, g.get(), a, d);
      if (g && before != nullptr) g = qlm::mul(g.get(), before);
    }
  } else {
    g = Ref::borrow(last);  // read only: the saved signs stay as they are
    for (Py_ssize_t i = k - 1; g && i >= 0; --i) {
      PyObject* a = PyTuple_GetItem(axes.get(), i);
      PyObject* before = i > 0 ? PyTuple_GetItem(signs.get(), i - 1) : nullptr;
      long long d;
      if (!level_length(f, shape.get(), before, a, &d)) return nullptr;
      Ref level = before != nullptr ? qlm::attr(before, f.names[n_shape]) : shape;
      if (!level) return nullptr;
      Ref out = qlm::call_method(g, f.names[d > 1 ? n_new_empty : n_new_zeros], level);
      if (!out) return nullptr;
      if (d > 1 && !transposed_difference_into(f, out.get(), g.get(),
                                               before == nullptr ? scale.get() : nullptr, a, d)) {
        return nullptr;
      }
      if (before != nullptr && !qlm::call_method(out, f.names[n_mul_], before)) return nullptr;
      g = out;
    }
  }
  if (!g) return nullptr;
  return PyTuple_Pack(2, g.get(), Py_None);
}

// jvp(ctx, tM, _): the tangent of G, the passes applied to the tangent with
// the signs of forward.
template <FastOf Of>
PyObject* differences_jvp(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("jvp", nargs, 2)) return nullptr;
  const Fast& f = Of(module);
  QLM_LET(signs, qlm::attr(args[0], f.names[n_saved_tensors]));
  QLM_LET(axes, qlm::attr(args[0], f.names[n_axes]));
  QLM_LET(shape, qlm::attr(args[0], f.names[n_shape]));
  if (!passes_of(axes.get(), signs.get())) return nullptr;
  const Py_ssize_t k = PyTuple_Size(axes.get());
  Ref t = Ref::borrow(args[1]);
  for (Py_ssize_t i = 0; i < k; ++i) {
    PyObject* a = PyTuple_GetItem(axes.get(), i);
    PyObject* before = i > 0 ? PyTuple_GetItem(signs.get(), i - 1) : nullptr;
    long long d;
    if (!level_length(f, shape.get(), before, a, &d)) return nullptr;
    QLM_LET(delta, neighbour_difference(f, t.get(), a, d));
    t = qlm::mul(PyTuple_GetItem(signs.get(), i), delta.get());
    if (!t) return nullptr;
  }
  QLM_LET(out, Ref::steal(PyTuple_New(k + 1)));
  QLM_LET(tG, qlm::call_kw(f.fn[t_mean], {t.get(), axes.get()}, {{f.names[n_keepdim], Py_True}}));
  PyTuple_SetItem(out.get(), 0, tG.release());
  for (Py_ssize_t i = 1; i <= k; ++i) PyTuple_SetItem(out.get(), i, Py_NewRef(Py_None));
  return out.release();
}

// ---------------------------------------------------------------------------
// V on loops of our own (variation_loops.hpp): for dense CPU tensors of
// float32, float64, complex64 and complex128, one or two distinct passes
// along axes of length 2 or more, where nobody can watch (memory_reachable)
// and no forward-mode level is open. V is the sum of the last pass's
// differences in double, divided by their number ("mean") or by the number
// of differences of one slice ("sum"), rounded once: within an ulp or two of
// the exactly rounded value, where PyTorch's mean of the slices' means may
// differ in its last bits. While autograd records, the Function Variation
// stands for the steps; its backward is one pass of the loops, or, where
// autograd is to differentiate backward itself (create_graph, batched
// gradients, a transform), the backward of Modulus and Differences.

namespace vl = variation_loops;
using vl::Index;

// Where the loops find M in X.
struct Plan {
  qlm::DType real = qlm::DType::other;  // of M: float32 or float64
  vl::Kind kind = vl::Kind::real;
  char* data = nullptr;  // X's first real
  vl::Space space;       // M's shape, X's strides in reals
  Index comp = 0;        // between the two parts of a pair
  vl::Passes passes;
};

// Whether the loops serve X (dtype d) with the passes `axes` (a tuple or a
// list), and how; `no` leaves nothing to clean up.
inline Tri plan_of(const Fast& f, PyObject* X, qlm::DType d, PyObject* axes, Plan* p) {
  switch (d) {
    case qlm::DType::float32:
    case qlm::DType::complex64:
      p->real = qlm::DType::float32;
      break;
    case qlm::DType::float64:
    case qlm::DType::complex128:
      p->real = qlm::DType::float64;
      break;
    default:
      return Tri::no;
  }
  QLM_UNLESS_YES(qlm::memory_reachable(*f.torch, X));
  const Tri dual = qlm::forward_level_open(*f.torch);
  if (dual != Tri::no) return dual == Tri::yes ? Tri::no : Tri::error;
  const Py_ssize_t k = PySequence_Size(axes);
  if (k < 0) return Tri::error;
  if (k < 1 || k > 2) return Tri::no;
  qlm::loops::Geometry g;
  if (!qlm::loops::geometry(f.names, X, &g)) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return Tri::error;
    PyErr_Clear();  // beyond the loops' dimensions: the steps take it
    return Tri::no;
  }
  p->data = g.data;
  vl::Space& s = p->space;
  if (qlm::is_complex(d)) {
    p->kind = vl::Kind::complex;
    p->comp = 1;
    s.ndim = g.ndim;
    for (int i = 0; i < g.ndim; ++i) s.size[i] = g.size[i], s.stride[i] = 2 * g.stride[i];
  } else if (g.ndim >= 1 && g.size[g.ndim - 1] == 2) {
    p->kind = vl::Kind::pairs;
    p->comp = g.stride[g.ndim - 1];
    s.ndim = g.ndim - 1;
    for (int i = 0; i < s.ndim; ++i) s.size[i] = g.size[i], s.stride[i] = g.stride[i];
  } else {
    p->kind = vl::Kind::real;
    s.ndim = g.ndim;
    for (int i = 0; i < g.ndim; ++i) s.size[i] = g.size[i], s.stride[i] = g.stride[i];
  }
  if (s.ndim < 1) return Tri::no;
  for (int i = 0; i < s.ndim; ++i) {
    if (s.size[i] < 1) return Tri::no;
  }
  p->passes.k = static_cast<int>(k);
  for (Py_ssize_t i = 0; i < k; ++i) {
    const Ref item = Ref::steal(PySequence_GetItem(axes, i));
    if (!item) return Tri::error;
    if (!PyLong_CheckExact(item.get())) return Tri::no;
    int overflow = 0;
    long long a = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
    if (overflow != 0) return Tri::no;
    if (a == -1 && PyErr_Occurred()) return Tri::error;
    if (a < 0) a += s.ndim;
    if (a < 0 || a >= s.ndim || s.size[a] < 2) return Tri::no;
    p->passes.axis[i] = static_cast<int>(a);
  }
  if (k == 2 && p->passes.axis[0] == p->passes.axis[1]) return Tri::no;
  return Tri::yes;
}

// The output space of the passes over M laid out along `m`: one less along
// each axis.
inline vl::Space differences_space(const vl::Space& m, const vl::Passes& passes) {
  vl::Space o = m;
  for (int i = 0; i < passes.k; ++i) o.size[passes.axis[i]] -= 1;
  return o;
}

// The differences of one slice: the product of the shortened axes.
inline Index slice_count(const vl::Space& o, const vl::Passes& passes) {
  Index n = 1;
  for (int i = 0; i < passes.k; ++i) n *= o.size[passes.axis[i]];
  return n;
}

// M contiguous in `space`'s shape.
inline vl::Space contiguous(const vl::Space& s) {
  vl::Space c = s;
  Index step = 1;
  for (int d = s.ndim - 1; d >= 0; --d) {
    c.stride[d] = step;
    step *= s.size[d];
  }
  return c;
}

inline Ref shape_tuple(const vl::Space& s) {
  QLM_LET(shape, Ref::steal(PyTuple_New(s.ndim)));
  for (int d = 0; d < s.ndim; ++d) {
    PyObject* n = PyLong_FromLongLong(s.size[d]);
    if (n == nullptr) return {};
    PyTuple_SetItem(shape.get(), d, n);  // steals; cannot fail on a fresh tuple
  }
  return shape;
}

// Whether the passes run along the last two dimensions, in order: then the
// sum runs over M's rows in runs that stay in cache (sum_runs), M made row
// by row for complex X and pairs; real X needs its last dimension
// contiguous.
inline bool along_last(const Plan& p) {
  const int last = p.space.ndim - 1;
  if (p.passes.k != 2 || last < 1 || p.passes.axis[0] != last - 1 || p.passes.axis[1] != last) {
    return false;
  }
  return p.kind != vl::Kind::real || p.space.stride[last] == 1;
}

// *v resized to n elements; false with MemoryError set where that fails.
template <class T>
bool resized(std::vector<T>* v, Index n) {
  try {
    v->resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// V for the plan, and M where it is kept (`keep`, complex X and pairs, for
// backward); M stays null otherwise, and for real X, which is M itself.
template <class T>
bool value_of(const Fast& f, const Plan& p, bool reduce_sum, bool keep, Ref* V, Ref* M) {
  const vl::Space& s = p.space;
  const int threads = qlm::loops::threads_for(f.torch->module, s.numel());
  if (threads < 0) return false;
  const T* m = reinterpret_cast<const T*>(p.data);
  const T* x = m;
  vl::Space ms = s;
  T* into = nullptr;
  const bool streamed = along_last(p);
  if (p.kind != vl::Kind::real && (keep || !streamed)) {
    const Ref shape = shape_tuple(s);
    QLM_TRY(shape);
    PyObject* dtype = f.torch->dtypes[static_cast<std::size_t>(p.real)];
    *M = qlm::call_kw(f.fn[t_empty], {shape.get()}, {{f.names[n_dtype], dtype}});
    QLM_TRY(*M);
    char* out = nullptr;
    QLM_TRY(qlm::loops::address(f.names, M->get(), &out));
    into = reinterpret_cast<T*>(out);
  }
  const vl::Space o = differences_space(s, p.passes);
  std::vector<double> sums(static_cast<std::size_t>(threads), 0.0);
  std::vector<T> buffer;
  const Index rows = vl::buffer_rows(s.size[s.ndim - 1], sizeof(T)) * s.size[s.ndim - 1];
  if (streamed && p.kind != vl::Kind::real && !resized(&buffer, threads * rows)) return false;
  if (streamed) {
    qlm::loops::parallel_parts(
        threads, o.rows(),
        [&](int part, int, Index b, Index e) {
          sums[static_cast<std::size_t>(part)] =
              p.kind == vl::Kind::real ? vl::sum_along_last(m, s, b, e)
                                       : vl::magnitudes_along_last(
                                             x, s, p.comp, into, buffer.data() + part * rows, b, e);
        },
        1);
  }
  double total = 0;
  for (double v : sums) total += v;
  if (!streamed || !std::isfinite(total)) {
    // Elsewhere, and where a float sum of two differences may have
    // overflowed: M, then the differences one at a time.
    std::vector<T> made;
    if (p.kind != vl::Kind::real) {
      if (into == nullptr && !resized(&made, s.numel())) return false;
      T* to = into != nullptr ? into : made.data();
      qlm::loops::parallel_for(
          threads, s.rows(), [&](Index b, Index e) { vl::magnitude_of(x, s, p.comp, to, b, e); },
          1);
      m = to;
      ms = contiguous(s);
    }
    const vl::Space od = differences_space(ms, p.passes);
    const Index oa = ms.stride[p.passes.axis[0]];
    const Index ob = p.passes.k == 2 ? ms.stride[p.passes.axis[1]] : 0;
    std::fill(sums.begin(), sums.end(), 0.0);
    qlm::loops::parallel_parts(
        threads, od.rows(),
        [&](int part, int, Index b, Index e) {
          sums[static_cast<std::size_t>(part)] = vl::sum_of(m, p.passes.k, od, oa, ob, b, e);
        },
        1);
    total = 0;
    for (double v : sums) total += v;
  }
  const double count = static_cast<double>(reduce_sum ? slice_count(o, p.passes) : o.numel());
  const Ref value = qlm::real(total / count);
  QLM_TRY(value);
  PyObject* dtype = f.torch->dtypes[static_cast<std::size_t>(p.real)];
  *V = qlm::call_kw(f.fn[t_scalar_tensor], {value.get()}, {{f.names[n_dtype], dtype}});
  return static_cast<bool>(*V);
}

inline bool value_any(const Fast& f, const Plan& p, bool reduce_sum, bool keep, Ref* V, Ref* M) {
  return p.real == qlm::DType::float32 ? value_of<float>(f, p, reduce_sum, keep, V, M)
                                       : value_of<double>(f, p, reduce_sum, keep, V, M);
}

// The gradient of X for the plan, M (null for real X) and the incoming
// gradient gv of V, into a new contiguous tensor like X. The scale of each
// difference is formed as autograd forms it through th.mean(G) or th.sum(G)
// and the mean over the listed axes, in the element type.
template <class T>
Ref gradient_of(const Fast& f, PyObject* X, const Plan& p, PyObject* M, bool reduce_sum,
                double gv) {
  vl::GradientTask<T> t;
  t.space = p.kind == vl::Kind::real ? p.space : contiguous(p.space);
  const vl::Space o = differences_space(t.space, p.passes);
  const Index n = slice_count(o, p.passes);
  T scale = static_cast<T>(gv);
  if (!reduce_sum) scale = scale / static_cast<T>(o.numel() / n);
  t.scale = scale / static_cast<T>(n);
  t.passes = p.passes;
  t.comp = p.comp;
  t.x = reinterpret_cast<const T*>(p.data);
  for (int d = 0; d < p.space.ndim; ++d) t.xstride[d] = p.space.stride[d];
  if (M != nullptr) {
    char* m = nullptr;
    if (!qlm::loops::address(f.names, M, &m)) return {};
    t.m = reinterpret_cast<const T*>(m);
  } else {
    t.m = t.x;
  }
  QLM_LET(shape, qlm::attr(X, f.names[n_shape]));
  QLM_LET(out, qlm::call_method(X, f.names[n_new_empty], shape));
  char* into = nullptr;
  if (!qlm::loops::address(f.names, out.get(), &into)) return {};
  t.out = reinterpret_cast<T*>(into);
  const int threads = qlm::loops::threads_for(f.torch->module, t.space.numel());
  if (threads < 0) return {};
  // Rows of reals per thread where the passes run along the last two
  // dimensions.
  const Index row = vl::scratch_reals(t.space.size[t.space.ndim - 1]);
  std::vector<T> scratch;
  if (vl::streams(t) && !resized(&scratch, threads * row)) return {};
  qlm::loops::parallel_parts(
      threads, t.space.rows(),
      [&](int part, int, Index b, Index e) {
        T* mine = scratch.empty() ? nullptr : scratch.data() + part * row;
        vl::gradient_of(t, p.kind, b, e, mine);
      },
      1);
  return out;
}

// The Function Variation: forward(X, axes, reduce_sum) gives V, or (V, M)
// for complex X and pairs.
template <FastOf Of>
PyObject* variation_forward(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("forward", nargs, 3)) return nullptr;
  const Fast& f = Of(module);
  PyObject* X = args[0];
  const int reduce_sum = PyObject_IsTrue(args[2]);
  if (reduce_sum < 0) return nullptr;
  if (!PyTuple_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "forward() takes the axes as a tuple of ints");
    return nullptr;
  }
  qlm::DType d;
  if (!qlm::dtype_of(*f.torch, X, &d)) return nullptr;
  Plan p;
  const Tri planned = plan_of(f, X, d, args[1], &p);
  if (planned != Tri::yes) {
    if (planned == Tri::no) PyErr_SetString(PyExc_RuntimeError, "the loops do not serve X");
    return nullptr;
  }
  Ref V, M;
  if (!value_any(f, p, reduce_sum != 0, true, &V, &M)) return nullptr;
  if (!M) return V.release();
  return PyTuple_Pack(2, V.get(), M.get());
}

// setup_context(ctx, inputs, output): X and M for backward, the axes and the
// reduction.
template <FastOf Of>
PyObject* variation_setup(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("setup_context", nargs, 3)) return nullptr;
  const Fast& f = Of(module);
  PyObject* ctx = args[0];
  QLM_LET(X, Ref::steal(PySequence_GetItem(args[1], 0)));
  QLM_LET(axes, Ref::steal(PySequence_GetItem(args[1], 1)));
  QLM_LET(reduce_sum, Ref::steal(PySequence_GetItem(args[1], 2)));
  if (PyTuple_Check(args[2])) {
    QLM_LET(M, Ref::steal(PySequence_GetItem(args[2], 1)));
    QLM_LET(unmaterialized, qlm::call_method(ctx, f.names[n_set_materialize_grads], Py_False));
    QLM_LET(marked, qlm::call_method(ctx, f.names[n_mark_non_differentiable], M));
    QLM_LET(kept, qlm::call_method(ctx, f.names[n_save_for_backward], X, M));
  } else {
    QLM_LET(kept, qlm::call_method(ctx, f.names[n_save_for_backward], X));
  }
  if (!qlm::set_attr(ctx, f.names[n_axes], axes.get()) ||
      !qlm::set_attr(ctx, f.names[n_reduce_sum], reduce_sum.get())) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// A context as the backward of Modulus and Differences read it.
inline Ref context(const Fast& f, PyObject* saved) {
  QLM_LET(ctx, qlm::call(f.namespace_type));
  if (!qlm::set_attr(ctx.get(), f.names[n_saved_tensors], saved)) return {};
  return ctx;
}

// The gradient of X made of differentiable operations: the backward of
// Modulus and Differences, as the steps of today's fast path would run it.
template <FastOf Of>
Ref composed_gradient(PyObject* module, const Fast& f, PyObject* X, PyObject* axes, bool reduce_sum,
                      bool magnitude, PyObject* gV) {
  Ref M = magnitude ? qlm::call_method(f.modulus, f.names[n_apply], X) : Ref::borrow(X);
  if (!M) return {};
  PyObject* forward_args[2] = {M.get(), axes};
  QLM_LET(out, Ref::steal(differences_forward<Of>(module, forward_args, 2)));
  const Py_ssize_t k = PyTuple_Size(out.get());
  if (k < 1) return {};
  QLM_LET(signs, Ref::steal(PyTuple_New(k - 1)));
  for (Py_ssize_t i = 1; i < k; ++i) {
    QLM_LET(sign, qlm::call_method(PyTuple_GetItem(out.get(), i), f.names[n_detach]));
    PyTuple_SetItem(signs.get(), i - 1, sign.release());
  }
  QLM_LET(ctx, context(f, signs.get()));
  QLM_LET(shape, qlm::attr(M.get(), f.names[n_shape]));
  if (!qlm::set_attr(ctx.get(), f.names[n_axes], axes) ||
      !qlm::set_attr(ctx.get(), f.names[n_shape], shape.get())) {
    return {};
  }
  PyObject* G = PyTuple_GetItem(out.get(), 0);
  QLM_LET(G_shape, qlm::attr(G, f.names[n_shape]));
  Ref per = Ref::borrow(gV);
  if (!reduce_sum) {
    QLM_LET(count, qlm::call_method(G, f.names[n_numel]));
    per = qlm::truediv(gV, count.get());
    if (!per) return {};
  }
  QLM_LET(gG, qlm::call_method(per, f.names[n_expand], G_shape));
  PyObject* backward_args[2] = {ctx.get(), gG.get()};
  QLM_LET(grads, Ref::steal(differences_backward<Of>(module, backward_args, 2)));
  Ref gM = Ref::steal(PySequence_GetItem(grads.get(), 0));
  if (!gM || !magnitude) return gM;
  QLM_LET(saved, Ref::steal(PyTuple_Pack(2, X, M.get())));
  QLM_LET(mctx, context(f, saved.get()));
  PyObject* modulus_args[2] = {mctx.get(), gM.get()};
  return Ref::steal(modulus_backward<Of>(module, modulus_args, 2));
}

// backward(ctx, gV, *unused): the gradient of X.
template <FastOf Of>
PyObject* variation_backward(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!expect_args("backward", nargs, 2)) return nullptr;
  const Fast& f = Of(module);
  PyObject* gV = args[1];
  if (gV == Py_None) return PyTuple_Pack(3, Py_None, Py_None, Py_None);
  QLM_LET(saved, qlm::attr(args[0], f.names[n_saved_tensors]));
  QLM_LET(axes, qlm::attr(args[0], f.names[n_axes]));
  QLM_LET(sum_flag, qlm::attr(args[0], f.names[n_reduce_sum]));
  const int reduce_sum = PyObject_IsTrue(sum_flag.get());
  if (reduce_sum < 0) return nullptr;
  const Py_ssize_t count = PyTuple_Size(saved.get());
  if (count < 1 || !PyTuple_Check(axes.get())) {
    PyErr_SetString(PyExc_TypeError, "the context holds no input of forward");
    return nullptr;
  }
  PyObject* X = PyTuple_GetItem(saved.get(), 0);
  PyObject* M = count > 1 ? PyTuple_GetItem(saved.get(), 1) : nullptr;
  Tri loops = qlm::in_place_backward(*f.torch, gV);
  if (loops == Tri::error) return nullptr;
  Plan p;
  qlm::DType d = qlm::DType::other;
  if (loops == Tri::yes) {
    if (!qlm::dtype_of(*f.torch, X, &d)) return nullptr;
    loops = plan_of(f, X, d, axes.get(), &p);
    if (loops == Tri::error) return nullptr;
  }
  Ref gX;
  if (loops == Tri::yes && (M != nullptr) == (p.kind != vl::Kind::real)) {
    const double gv = PyFloat_AsDouble(gV);
    if (gv == -1.0 && PyErr_Occurred()) return nullptr;
    gX = p.real == qlm::DType::float32 ? gradient_of<float>(f, X, p, M, reduce_sum != 0, gv)
                                       : gradient_of<double>(f, X, p, M, reduce_sum != 0, gv);
  } else {
    gX = composed_gradient<Of>(module, f, X, axes.get(), reduce_sum != 0, M != nullptr, gV);
  }
  if (!gX) return nullptr;
  return PyTuple_Pack(3, gX.get(), Py_None, Py_None);
}

template <FastOf Of>
inline PyMethodDef kVariationDefs[] = {
    {"forward", qlm::cfunc(variation_forward<Of>), METH_FASTCALL,
     "forward($module, X, axes, reduce_sum, /)\n--\n\n"},
    {"setup_context", qlm::cfunc(variation_setup<Of>), METH_FASTCALL,
     "setup_context($module, ctx, inputs, output, /)\n--\n\n"},
    {"backward", qlm::cfunc(variation_backward<Of>), METH_FASTCALL,
     "backward($module, ctx, *grads)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// The two Functions, made at load.

template <FastOf Of>
inline PyMethodDef kModulusDefs[] = {
    {"forward", qlm::cfunc(modulus_forward<Of>), METH_FASTCALL, "forward($module, X, /)\n--\n\n"},
    {"setup_context", qlm::cfunc(modulus_setup<Of>), METH_FASTCALL,
     "setup_context($module, ctx, inputs, output, /)\n--\n\n"},
    {"backward", qlm::cfunc(modulus_backward<Of>), METH_FASTCALL,
     "backward($module, ctx, g, /)\n--\n\n"},
    {"jvp", qlm::cfunc(modulus_jvp<Of>), METH_FASTCALL, "jvp($module, ctx, t, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

template <FastOf Of>
inline PyMethodDef kDifferencesDefs[] = {
    {"forward", qlm::cfunc(differences_forward<Of>), METH_FASTCALL,
     "forward($module, M, axes, /)\n--\n\n"},
    {"setup_context", qlm::cfunc(differences_setup<Of>), METH_FASTCALL,
     "setup_context($module, ctx, inputs, output, /)\n--\n\n"},
    {"backward", qlm::cfunc(differences_backward<Of>), METH_FASTCALL,
     "backward($module, ctx, *grads)\n--\n\n"},
    {"jvp", qlm::cfunc(differences_jvp<Of>), METH_FASTCALL, "jvp($module, ctx, *tangents)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// Fills `f` at load, but for `fn` (the module's pins); false with the error
// set. `Of` finds `f` again from the module.
template <FastOf Of>
bool load(Fast* f, PyObject* module, const qlm::Torch* torch) {
  f->torch = torch;
  QLM_TRY(qlm::intern_names(&f->names));
  Ref nn = Ref::steal(PyObject_GetAttrString(torch->module, "nn"));
  QLM_TRY(nn);
  f->parameter_type = PyObject_GetAttrString(nn.get(), "Parameter");
  if (f->parameter_type == nullptr) return false;
  f->modulus =
      qlm::autograd_function(module, *torch, "TotalVariation.Modulus", kModulusDefs<Of>).release();
  if (f->modulus == nullptr) return false;
  f->differences =
      qlm::autograd_function(module, *torch, "TotalVariation.Differences", kDifferencesDefs<Of>)
          .release();
  if (f->differences == nullptr) return false;
  f->variation =
      qlm::autograd_function(module, *torch, "TotalVariation.Variation", kVariationDefs<Of>)
          .release();
  if (f->variation == nullptr) return false;
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  QLM_TRY(types);
  f->namespace_type = PyObject_GetAttrString(types.get(), "SimpleNamespace");
  return f->namespace_type != nullptr;
}

// The Function classes hold the module (their functions are bound to it).
inline int traverse(Fast* f, visitproc visit, void* arg) {
  Py_VISIT(f->modulus);
  Py_VISIT(f->differences);
  Py_VISIT(f->variation);
  Py_VISIT(f->namespace_type);
  Py_VISIT(f->parameter_type);
  return 0;
}

inline void clear(Fast* f) {
  qlm::clear_names(&f->names);
  Py_CLEAR(f->modulus);
  Py_CLEAR(f->differences);
  Py_CLEAR(f->variation);
  Py_CLEAR(f->namespace_type);
  Py_CLEAR(f->parameter_type);
  for (PyObject*& fn : f->fn) fn = nullptr;  // borrowed from the pins
}

// ---------------------------------------------------------------------------
// The calls TotalVariation.forward makes.

// Whether autograd runs on X itself: a plain tensor or a parameter. The
// tensors of a tracer (the fake and functional tensors of export) record the
// operations of an autograd Function's forward and differentiate those, so
// they take the steps with the gradients that the Python above has.
inline bool plain_tensor(const Fast& f, PyObject* X) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(X));
  return type == f.torch->tensor_type || type == f.parameter_type;
}

// th.hypot(X.select(-1, 0) + zero, X.select(-1, 1)).masked_fill(zero, 0),
// zero = X.eq(0).all(-1): the modulus of real pairs, for autograd to record
// step by step, with gradient 0 at a zero pair.
inline Ref zero_safe_modulus(const Fast& f, PyObject* X) {
  QLM_LET(last, number(-1));
  QLM_LET(zero_value, number(0));
  QLM_LET(one, number(1));
  QLM_LET(equal, qlm::call_method(X, f.names[n_eq], zero_value));
  QLM_LET(zero, qlm::call_method(equal, f.names[n_all], last));
  QLM_LET(re, qlm::call_method(X, f.names[n_select], last, zero_value));
  QLM_LET(lifted, qlm::add(re.get(), zero.get()));
  QLM_LET(im, qlm::call_method(X, f.names[n_select], last, one));
  QLM_LET(length, qlm::call(f.fn[t_hypot], lifted, im));
  return qlm::call_method(length, f.names[n_masked_fill], zero, zero_value);
}

// The magnitude of X, complex or real floating pairs (dtype `d`); the
// Modulus Function while autograd records on a plain tensor. Real pairs that
// forward-mode AD or a transform may differentiate take the steps with
// tangent 0 at a zero pair.
inline Ref magnitude(const Fast& f, PyObject* X, qlm::DType d) {
  const bool complex_input = qlm::is_complex(d);
  const Tri recorded = qlm::records(*f.torch, X);
  if (recorded == Tri::error) return {};
  if (recorded == Tri::yes) {
    if (plain_tensor(f, X)) return qlm::call_method(f.modulus, f.names[n_apply], X);
    if (!complex_input) return zero_safe_modulus(f, X);
  }
  if (!complex_input) {
    const Tri watched = transformed(f);
    if (watched == Tri::error) return {};
    if (watched == Tri::yes) return zero_safe_modulus(f, X);
  }
  return modulus_of(f, X, complex_input);
}

// G = th.mean(X_k, axes, keepdim=True) of the chained passes over M along
// `axes`, a list of ints; the Differences Function while autograd records.
inline Ref mean_differences(const Fast& f, PyObject* M, PyObject* axes) {
  // The passes are those of the list as it is now, whatever becomes of it
  // meanwhile (backward runs later).
  QLM_LET(passes, Ref::steal(PyList_AsTuple(axes)));
  const Py_ssize_t k = PyTuple_Size(passes.get());
  PyObject* mean = f.fn[t_mean];
  if (k == 0) return qlm::call_kw(mean, {M, axes}, {{f.names[n_keepdim], Py_True}});
  const Tri recorded = qlm::records(*f.torch, M);
  if (recorded == Tri::error) return {};
  if (recorded == Tri::yes && plain_tensor(f, M)) {
    QLM_LET(out, qlm::call_method(f.differences, f.names[n_apply], M, passes));
    return Ref::steal(PySequence_GetItem(out.get(), 0));
  }
  Ref X = Ref::borrow(M);
  for (Py_ssize_t i = 0; i < k; ++i) {
    PyObject* a = PyTuple_GetItem(passes.get(), i);
    long long d;
    if (!length_along(f, X.get(), a, &d)) return {};
    QLM_LET(P, neighbour_difference(f, X.get(), a, d));
    X = qlm::call_method(P, f.names[n_abs_]);
    if (!X) return {};
  }
  return qlm::call_kw(mean, {X.get(), axes}, {{f.names[n_keepdim], Py_True}});
}

// V on the loops, where they serve X (dtype d) with the passes `axes` (a
// list of ints): `no` with *V untouched where they do not. The caller has
// made sure that the reduction is exactly "mean" (reduce_sum false) or "sum"
// and that the torch function of that reduction is the one of load.
inline Tri loops_value(const Fast& f, PyObject* X, qlm::DType d, PyObject* axes, bool reduce_sum,
                       Ref* V) {
  Plan p;
  QLM_UNLESS_YES(plan_of(f, X, d, axes, &p));
  QLM_LET(passes, Ref::steal(PyList_AsTuple(axes)));
  const Tri recorded = qlm::records(*f.torch, X);
  if (recorded == Tri::error) return Tri::error;
  if (recorded == Tri::yes) {
    PyObject* flag = reduce_sum ? Py_True : Py_False;
    QLM_LET(out, qlm::call_method(f.variation, f.names[n_apply], X, passes, flag));
    *V = PyTuple_Check(out.get()) ? Ref::steal(PySequence_GetItem(out.get(), 0)) : out;
  } else {
    Ref M;
    if (!value_any(f, p, reduce_sum, false, V, &M)) return Tri::error;
  }
  return *V ? Tri::yes : Tri::error;
}

}  // namespace variation_fast

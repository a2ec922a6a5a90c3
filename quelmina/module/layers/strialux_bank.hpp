// The Gabor bank built on broadcast shapes.
//
// build(...) gives the same result as gabor_fn's formula on the sampling
// grids tiled to (channel_out, channel_in, k, k), for one input channel: the
// same values bit for bit, dtype and device, and the same exceptions with
// the same messages for per-channel sizes that do not broadcast, in a
// (channel_out', 1, k, k) tensor, channel_out' being channel_out as the
// per-channel values widen it. Autograd reaches every argument; gradients
// agree up to the order of their sums. Every input channel of the bank holds
// the same kernel, so repeating this one over them gives gabor_fn's bank.
//
// It computes, with r = kernel_size // 2 and k = 2 * r + 1,
//
//     y = torch.arange(-r, r + 1, dtype=torch.float32, device=theta.device)
//     y = y.expand(channel_out, 1, 1, k)      # y[o, 0, 0, v] = v - r
//     t = theta.view(-1, 1, 1, 1)
//     yc = y * torch.cos(t)                   # yc.mT holds x * cos(theta)
//     ys = y * torch.sin(t)
//     x_theta = yc.mT + ys
//     y_theta = yc - ys.mT                    # -x * sin(theta) + y * cos(theta)
//     envelope = torch.exp(
//         (x_theta * x_theta / sigma.view(-1, 1, 1, 1).square()
//          + y_theta * y_theta / sigma_y.view(-1, 1, 1, 1).square()) * -0.5)
//     freq = Lambda.view(-1, 1, 1, 1).reciprocal() * (2 * math.pi)
//     carrier = torch.cos(freq * x_theta + psi.view(-1, 1, 1, 1))
//     return envelope * carrier
//
// where the tiled grids make each value once per input channel (and
// x * cos(theta) once per column too). Why the values agree bit for bit:
//
// * the grids hold small integers, exact in float32 however they are made;
// * x * cos(theta) and y * cos(theta) are the same products, laid out along
//   rows or along columns, so one is the transposed view of the other
//   (likewise for sin);
// * (-x) * s + y * c equals y * c - x * s: negation is exact, and a + (-b)
//   is a - b;
// * t.square() is t ** 2 (PyTorch defines it so), and for floating and
//   complex t so is t * t, PyTorch's way of squaring them (x_theta and
//   y_theta are floating or complex, being products with a float32 grid);
// * q * -0.5 is -0.5 * q (the product is commutative);
// * 2 * math.pi / L is L.__rtruediv__(2 * math.pi), which PyTorch computes
//   as L.reciprocal() * (2 * math.pi).
//
// The expanded grid keeps channel_out in every product with a per-channel
// value, so sizes that do not broadcast fail at the same operation, with the
// same message, as on the tiled grids.
//
// The caller runs it only while `torch` and `math` are the modules imported
// at load, on tensors nobody observes (qlm::unobserved), with sizes that
// is_count takes.
#pragma once

#include <Python.h>

#include <cstddef>

#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/numbers.hpp"
#include "qlm/torch.hpp"

namespace strialux_bank {

using qlm::Ref;

// clang-format off
#define STRIALUX_BANK_NAMES(X) \
  X(arange, "arange") \
  X(contiguous, "contiguous") \
  X(cos, "cos") \
  X(device, "device") \
  X(dtype, "dtype") \
  X(exp, "exp") \
  X(expand, "expand") \
  X(mT, "mT") \
  X(pi, "pi") \
  X(reciprocal, "reciprocal") \
  X(sin, "sin") \
  X(square, "square") \
  X(view, "view")
// clang-format on
QLM_NAME_TABLE(STRIALUX_BANK_NAMES)
#undef STRIALUX_BANK_NAMES

// Whether `size` is an int from 0 up to 2^31 - 1 (bool and int subclasses
// are not): a size the build takes. Kernels that wide could not be held in
// memory, and their grid stays exact in float32.
inline bool is_count(PyObject* size) { return qlm::exact_int_in(size, 0, (1LL << 31) - 1); }

// t.view(-1, 1, 1, 1): one value per output channel.
inline Ref per_channel(const Names& names, PyObject* t) {
  QLM_LET(minus_one, qlm::integer(-1));
  QLM_LET(one, qlm::integer(1));
  return qlm::call_method(t, names[n_view], minus_one, one, one, one);
}

// s.view(-1, 1, 1, 1) ** 2, as s.view(-1, 1, 1, 1).square()
inline Ref per_channel_square(const Names& names, PyObject* s) {
  QLM_LET(s4, per_channel(names, s));
  return qlm::call_method(s4, names[n_square]);
}

// The bank of one input channel, (channel_out', 1, k, k). `kernel_size` and
// `channel_out` are ints from 0 up; `sigma_y` is sigma.float() / gamma.
inline Ref build(const qlm::Torch& torch, const Names& names, PyObject* math, PyObject* kernel_size,
                 PyObject* channel_out, PyObject* sigma, PyObject* sigma_y, PyObject* theta,
                 PyObject* Lambda, PyObject* psi) {
  PyObject* th = torch.module;

  // The row grid, expanded over the output channels.
  QLM_LET(two, qlm::integer(2));
  QLM_LET(radius, qlm::floordiv(kernel_size, two.get()));
  QLM_LET(lo, qlm::neg(radius.get()));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(hi, qlm::add(radius.get(), one.get()));
  QLM_LET(side, qlm::sub(hi.get(), lo.get()));
  QLM_LET(device, qlm::attr(theta, names[n_device]));
  QLM_LET(arange, qlm::attr(th, names[n_arange]));
  PyObject* float32 = torch.dtypes[static_cast<std::size_t>(qlm::DType::float32)];
  QLM_LET(row, qlm::call_kw(arange.get(), {lo.get(), hi.get()},
                            {{names[n_dtype], float32}, {names[n_device], device.get()}}));
  QLM_LET(y, qlm::call_method(row, names[n_expand], channel_out, one, one, side));

  // Rotated coordinates.
  QLM_LET(t4, per_channel(names, theta));
  QLM_LET(cos_t, qlm::call_method(th, names[n_cos], t4));
  QLM_LET(sin_t, qlm::call_method(th, names[n_sin], t4));
  QLM_LET(yc, qlm::mul(y.get(), cos_t.get()));
  QLM_LET(ys, qlm::mul(y.get(), sin_t.get()));
  QLM_LET(xc, qlm::attr(yc.get(), names[n_mT]));
  QLM_LET(x_theta, qlm::add(xc.get(), ys.get()));
  QLM_LET(xs, qlm::attr(ys.get(), names[n_mT]));
  QLM_LET(y_theta, qlm::sub(yc.get(), xs.get()));

  // Envelope: exp(-0.5 * (x'^2 / sigma^2 + y'^2 / sigma_y^2)).
  QLM_LET(xt2, qlm::mul(x_theta.get(), x_theta.get()));
  QLM_LET(sx2, per_channel_square(names, sigma));
  QLM_LET(qx, qlm::truediv(xt2.get(), sx2.get()));
  QLM_LET(yt2, qlm::mul(y_theta.get(), y_theta.get()));
  QLM_LET(sy2, per_channel_square(names, sigma_y));
  QLM_LET(qy, qlm::truediv(yt2.get(), sy2.get()));
  QLM_LET(q, qlm::add(qx.get(), qy.get()));
  QLM_LET(minus_half, qlm::real(-0.5));
  QLM_LET(exponent, qlm::mul(q.get(), minus_half.get()));
  QLM_LET(envelope, qlm::call_method(th, names[n_exp], exponent));

  // Carrier: cos(2 pi / Lambda * x' + psi).
  QLM_LET(pi, qlm::attr(math, names[n_pi]));
  QLM_LET(two_pi, qlm::mul(two.get(), pi.get()));
  QLM_LET(lambda4, per_channel(names, Lambda));
  QLM_LET(inverse, qlm::call_method(lambda4, names[n_reciprocal]));
  QLM_LET(freq, qlm::mul(inverse.get(), two_pi.get()));
  QLM_LET(phase, qlm::mul(freq.get(), x_theta.get()));
  QLM_LET(psi4, per_channel(names, psi));
  QLM_LET(angle, qlm::add(phase.get(), psi4.get()));
  QLM_LET(carrier, qlm::call_method(th, names[n_cos], angle));

  return qlm::mul(envelope.get(), carrier.get());
}

// The bank of one input channel made channel_in wide, as a new contiguous
// tensor: bank.expand(-1, channel_in, -1, -1).contiguous(), or the bank
// itself for one input channel.
inline Ref widen(const Names& names, PyObject* bank, PyObject* channel_in) {
  QLM_LET(one, qlm::integer(1));
  const int single = PyObject_RichCompareBool(channel_in, one.get(), Py_EQ);
  if (single < 0) return {};
  if (single) return Ref::borrow(bank);
  QLM_LET(keep, qlm::integer(-1));
  QLM_LET(wide, qlm::call_method(bank, names[n_expand], keep, channel_in, keep, keep));
  return qlm::call_method(wide, names[n_contiguous]);
}

}  // namespace strialux_bank

// quelmina.module.layers.strialux: the Gabor kernel bank and a convolution
// layer that rebuilds its weights from it on every forward pass. It stands
// for this Python (c = (-1, 1, 1, 1): one value per output channel):
//
//     import math; import torch; import torch.nn as nn; import torch.nn.functional as F
//
//     def gabor_fn(kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, gamma):
//         sigma_y = sigma.float() / gamma
//         r = kernel_size // 2; k = 2 * r + 1
//         y = torch.arange(-r, r + 1).view(1, -1).repeat(channel_out, channel_in, k, 1).float()
//         x = torch.arange(-r, r + 1).view(-1, 1).repeat(channel_out, channel_in, 1, k).float()
//         y, x = y.to(theta.device), x.to(theta.device)
//         x_theta = x * torch.cos(theta.view(c)) + y * torch.sin(theta.view(c))
//         y_theta = -x * torch.sin(theta.view(c)) + y * torch.cos(theta.view(c))
//         envelope = torch.exp(-0.5 * (x_theta**2 / sigma.view(c)**2
//                                      + y_theta**2 / sigma_y.view(c)**2))
//         return envelope * torch.cos(2 * math.pi / Lambda.view(c) * x_theta + psi.view(c))
//
//     class Strialux(nn.Module):  # __init__ draws the five parameters, adds a Sigmoid
//         def forward(self, x):
//             theta = self.sigmoid(self.theta) * math.pi * 2.0
//             gamma = 1.0 + self.gamma * 0.5
//             sigma = 0.1 + self.sigmoid(self.sigma) * 0.4
//             Lambda = 0.001 + self.sigmoid(self.Lambda) * 0.999
//             kernel = gabor_fn(self.kernel_size, self.channel_in, self.channel_out,
//                               sigma, theta, Lambda, self.psi, gamma)
//             kernel = kernel.to(x.dtype) if floating(x) else kernel.float()
//             return F.conv2d(x, kernel, stride=self.stride, padding=self.padding)
//
// with floating(x): x is a torch.Tensor whose dtype is floating; float32
// input takes kernel.float(), which converts to the same dtype.
//
// Where it departs for speed, the results stay the same (up to the order of
// a floating-point sum over channels, in the second):
//
// * gabor_fn builds one kernel per output channel on broadcast shapes and
//   repeats it over the input channels (strialux_bank.hpp), bit for bit the
//   bank above;
// * forward convolves the channel sum of the input with that kernel
//   (strialux_channel_sum.hpp) where the input is a float32 or float64
//   tensor of channel_in >= 2 channels, else the input with the bank.
//
// Each takes its fast path only when its gate, at its top, holds: `torch`,
// `math`, torch.arange, torch.cos, torch.sin, torch.exp and math.pi (and,
// for forward, gabor_fn, F and F.conv2d) are the objects bound at load, the
// sizes are ints and no tensor argument overrides __torch_function__.
// forward's gate stands after the four parameter mappings, which are the
// Python's own steps on either path (self.sigmoid may run hooks, and those
// may rebind names), where the Python first reads gabor_fn. Otherwise every
// call goes through the module-level names, read where and as often as the
// Python above reads them (`tiled` spells out each one). Nothing is kept
// between calls.

#include <Python.h>

#include <cmath>
#include <limits>

#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/numbers.hpp"
#include "qlm/pins.hpp"
#include "qlm/torch.hpp"
#include "strialux_bank.hpp"
#include "strialux_channel_sum.hpp"

namespace {

using qlm::Ref;
using qlm::Tri;
namespace bank = strialux_bank;
namespace channel_sum = strialux_channel_sum;

// clang-format off
#define STRIALUX_NAMES(X) \
  X(torch, "torch") \
  X(math, "math") \
  X(F, "F") \
  X(gabor_fn, "gabor_fn") \
  X(pi, "pi") \
  X(arange, "arange") \
  X(view, "view") \
  X(repeat, "repeat") \
  X(float_, "float") \
  X(to, "to") \
  X(device, "device") \
  X(dtype, "dtype") \
  X(is_floating_point, "is_floating_point") \
  X(cos, "cos") \
  X(sin, "sin") \
  X(exp, "exp") \
  X(conv2d, "conv2d") \
  X(stride, "stride") \
  X(padding, "padding") \
  X(nn, "nn") \
  X(Parameter, "Parameter") \
  X(Sigmoid, "Sigmoid") \
  X(rand, "rand") \
  X(randn, "randn") \
  X(requires_grad, "requires_grad") \
  X(init, "__init__") \
  X(kernel_size, "kernel_size") \
  X(channel_in, "channel_in") \
  X(channel_out, "channel_out") \
  X(Lambda, "Lambda") \
  X(theta, "theta") \
  X(psi, "psi") \
  X(sigma, "sigma") \
  X(gamma, "gamma") \
  X(sigmoid, "sigmoid") \
  X(super, "super")
// clang-format on
QLM_NAME_TABLE(STRIALUX_NAMES)
#undef STRIALUX_NAMES

// Strialux(channel_in, channel_out, kernel_size, stride=1, padding=0)
constexpr qlm::Param kInitParams[] = {"channel_in",
                                      "channel_out",
                                      "kernel_size",
                                      {"stride", qlm::integer_value(1)},
                                      {"padding", qlm::integer_value(0)}};
constexpr auto kInit = qlm::method("Strialux.__init__", kInitParams);

// What the fast paths stand for: the module-level names and the attributes
// the Python reads, gabor_fn this module's own.
// clang-format off
#define STRIALUX_PINS(X) \
  X(torch, "torch", read) \
  X(math, "math", read) \
  X(arange, "torch.arange", read) \
  X(cos, "torch.cos", read) \
  X(sin, "torch.sin", read) \
  X(exp, "torch.exp", read) \
  X(pi, "math.pi", read) \
  X(gabor_fn, "gabor_fn", read) \
  X(conv2d, "F.conv2d", read)
// clang-format on
QLM_PIN_TABLE(STRIALUX_PINS)
#undef STRIALUX_PINS

struct State : qlm::StateBase {
  qlm::NameSet<Names, bank::Names, channel_sum::Names> names;
  qlm::Defaults<kInit> defaults;
  qlm::Torch torch;  // the torch imported at load, for identity with `torch`
  // The table's names and attributes, as bound at load: `bank_gate` covers
  // torch, math, torch.arange, torch.cos, torch.sin, torch.exp and math.pi;
  // `forward_gate` those and gabor_fn, F and F.conv2d.
  qlm::Pins pins;
  qlm::PinMask bank_gate;
  qlm::PinMask forward_gate;
  qlm::PinMask math;        // the module-level math alone
  qlm::PinMask conv2d;      // F.conv2d alone
  PyObject* channels_last;  // torch.channels_last
};

// ---------------------------------------------------------------------------
// gabor_fn(kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, gamma)

constexpr qlm::Param kGaborParams[] = {"kernel_size", "channel_in", "channel_out", "sigma",
                                       "theta",       "Lambda",     "psi",         "gamma"};
constexpr auto kGabor = qlm::function("gabor_fn", kGaborParams);

// The arguments of gabor_fn, in the order of its parameters.
enum Arg { a_kernel_size, a_channel_in, a_channel_out, a_sigma, a_theta, a_Lambda, a_psi, a_gamma };

// torch.<fn>, read from the module's globals as the expression `torch.fn(...)`
// reads it: before its arguments are evaluated, so that a stand-in for torch
// sees its names read in the Python's order.
Ref torch_attr(State* st, Name fn) {
  QLM_LET(torch, qlm::global(st->module, st->names[n_torch]));
  return qlm::attr(torch.get(), st->names[fn]);
}

// gabor_fn from `r = kernel_size // 2` on, on grids tiled to (channel_out,
// channel_in, k, k), with every call of the Python above in its order: two
// torch.arange, two repeat, three torch.cos, two torch.sin, four theta.view.
Ref tiled(State* st, PyObject* const* a, PyObject* sigma_y) {
  const auto& names = st->names;
  PyObject* theta = a[a_theta];
  QLM_LET(two, qlm::integer(2));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(minus_one, qlm::integer(-1));
  // xmax = kernel_size // 2; ymax = kernel_size // 2; xmin = -xmax; ymin = -ymax
  // ksize = xmax - xmin + 1
  QLM_LET(xmax, qlm::floordiv(a[a_kernel_size], two.get()));
  QLM_LET(ymax, qlm::floordiv(a[a_kernel_size], two.get()));
  QLM_LET(xmin, qlm::neg(xmax.get()));
  QLM_LET(ymin, qlm::neg(ymax.get()));
  QLM_LET(span, qlm::sub(xmax.get(), xmin.get()));
  QLM_LET(ksize, qlm::add(span.get(), one.get()));

  // y = torch.arange(ymin, ymax + 1).view(1, -1).repeat(channel_out, channel_in, ksize, 1).float()
  QLM_LET(arange_y, torch_attr(st, n_arange));
  QLM_LET(yend, qlm::add(ymax.get(), one.get()));
  QLM_LET(y0, qlm::call(arange_y, ymin, yend));
  QLM_LET(yrow, qlm::call_method(y0, names[n_view], one, minus_one));
  QLM_LET(ytiled,
          qlm::call_method(yrow, names[n_repeat], a[a_channel_out], a[a_channel_in], ksize, one));
  QLM_LET(yfloat, qlm::call_method(ytiled, names[n_float_]));
  // x = torch.arange(xmin, xmax + 1).view(-1, 1).repeat(channel_out, channel_in, 1, ksize).float()
  QLM_LET(arange_x, torch_attr(st, n_arange));
  QLM_LET(xend, qlm::add(xmax.get(), one.get()));
  QLM_LET(x0, qlm::call(arange_x, xmin, xend));
  QLM_LET(xcol, qlm::call_method(x0, names[n_view], minus_one, one));
  QLM_LET(xtiled,
          qlm::call_method(xcol, names[n_repeat], a[a_channel_out], a[a_channel_in], one, ksize));
  QLM_LET(xfloat, qlm::call_method(xtiled, names[n_float_]));
  // y = y.to(theta.device); x = x.to(theta.device)
  QLM_LET(ydevice, qlm::attr(theta, names[n_device]));
  QLM_LET(y, qlm::call_method(yfloat, names[n_to], ydevice));
  QLM_LET(xdevice, qlm::attr(theta, names[n_device]));
  QLM_LET(x, qlm::call_method(xfloat, names[n_to], xdevice));

  // x_theta = x * torch.cos(theta.view(-1, 1, 1, 1)) + y * torch.sin(theta.view(-1, 1, 1, 1))
  QLM_LET(cos1, torch_attr(st, n_cos));
  QLM_LET(t1, bank::per_channel(names, theta));
  QLM_LET(c1, qlm::call(cos1, t1));
  QLM_LET(xc, qlm::mul(x.get(), c1.get()));
  QLM_LET(sin1, torch_attr(st, n_sin));
  QLM_LET(t2, bank::per_channel(names, theta));
  QLM_LET(s1, qlm::call(sin1, t2));
  QLM_LET(ys, qlm::mul(y.get(), s1.get()));
  QLM_LET(x_theta, qlm::add(xc.get(), ys.get()));
  // y_theta = -x * torch.sin(theta.view(-1, 1, 1, 1)) + y * torch.cos(theta.view(-1, 1, 1, 1))
  QLM_LET(neg_x, qlm::neg(x.get()));
  QLM_LET(sin2, torch_attr(st, n_sin));
  QLM_LET(t3, bank::per_channel(names, theta));
  QLM_LET(s2, qlm::call(sin2, t3));
  QLM_LET(xs, qlm::mul(neg_x.get(), s2.get()));
  QLM_LET(cos2, torch_attr(st, n_cos));
  QLM_LET(t4, bank::per_channel(names, theta));
  QLM_LET(c2, qlm::call(cos2, t4));
  QLM_LET(yc, qlm::mul(y.get(), c2.get()));
  QLM_LET(y_theta, qlm::add(xs.get(), yc.get()));

  // envelope = torch.exp(-0.5 * (x_theta ** 2 / sigma_x.view(-1, 1, 1, 1) ** 2
  //                              + y_theta ** 2 / sigma_y.view(-1, 1, 1, 1) ** 2))
  QLM_LET(exp, torch_attr(st, n_exp));
  QLM_LET(xt2, qlm::power(x_theta.get(), two.get()));
  QLM_LET(sx4, bank::per_channel(names, a[a_sigma]));
  QLM_LET(sx2, qlm::power(sx4.get(), two.get()));
  QLM_LET(qx, qlm::truediv(xt2.get(), sx2.get()));
  QLM_LET(yt2, qlm::power(y_theta.get(), two.get()));
  QLM_LET(sy4, bank::per_channel(names, sigma_y));
  QLM_LET(sy2, qlm::power(sy4.get(), two.get()));
  QLM_LET(qy, qlm::truediv(yt2.get(), sy2.get()));
  QLM_LET(q, qlm::add(qx.get(), qy.get()));
  QLM_LET(minus_half, qlm::real(-0.5));
  QLM_LET(exponent, qlm::mul(minus_half.get(), q.get()));
  QLM_LET(envelope, qlm::call(exp, exponent));

  // carrier = torch.cos(2 * math.pi / Lambda.view(-1, 1, 1, 1) * x_theta + psi.view(-1, 1, 1, 1))
  QLM_LET(cos3, torch_attr(st, n_cos));
  QLM_LET(math, qlm::global(st->module, names[n_math]));
  QLM_LET(pi, qlm::attr(math.get(), names[n_pi]));
  QLM_LET(two_pi, qlm::mul(two.get(), pi.get()));
  QLM_LET(lambda4, bank::per_channel(names, a[a_Lambda]));
  QLM_LET(freq, qlm::truediv(two_pi.get(), lambda4.get()));
  QLM_LET(phase, qlm::mul(freq.get(), x_theta.get()));
  QLM_LET(psi4, bank::per_channel(names, a[a_psi]));
  QLM_LET(angle, qlm::add(phase.get(), psi4.get()));
  QLM_LET(carrier, qlm::call(cos3, angle));

  return qlm::mul(envelope.get(), carrier.get());
}

// Whether `gamma` cannot make sigma.float() / gamma observed: a plain number
// or a tensor nobody observes.
Tri plain_gamma(const State* st, PyObject* gamma) {
  if (qlm::is_plain_number(gamma)) return Tri::yes;
  return qlm::unobserved(st->torch, gamma);
}

// The part of the gate that the bank itself asks: kernel_size, channel_in
// and channel_out are sizes it takes (bank::is_count), and sigma, theta,
// Lambda, psi and gamma cannot observe the calls.
Tri bank_arguments(const State* st, PyObject* const* a) {
  for (int i : {a_kernel_size, a_channel_in, a_channel_out}) {
    if (!bank::is_count(a[i])) return Tri::no;
  }
  for (int i : {a_sigma, a_theta, a_Lambda, a_psi}) {
    QLM_UNLESS_YES(qlm::unobserved(st->torch, a[i]));
  }
  return plain_gamma(st, a[a_gamma]);
}

// gabor_fn's gate: `torch`, `math` and the attributes the broadcast build
// calls are those of load time, and the arguments are such as it takes.
Tri bank_gate(const State* st, PyObject* const* a) {
  const int held = qlm::holds(st->pins, st->bank_gate);
  if (held <= 0) return held < 0 ? Tri::error : Tri::no;
  return bank_arguments(st, a);
}

// sigma_y = sigma.float() / gamma, the first step of gabor_fn.
Ref sigma_y_of(State* st, PyObject* const* a) {
  QLM_LET(sigma_f, qlm::call_method(a[a_sigma], st->names[n_float_]));
  return qlm::truediv(sigma_f.get(), a[a_gamma]);
}

// The broadcast bank of one input channel, (channel_out', 1, k, k).
Ref one_channel_bank(State* st, PyObject* const* a) {
  QLM_LET(sigma_y, sigma_y_of(st, a));
  return bank::build(st->torch, st->names, qlm::pinned(st->pins, st->math), a[a_kernel_size],
                     a[a_channel_out], a[a_sigma], sigma_y.get(), a[a_theta], a[a_Lambda],
                     a[a_psi]);
}

PyObject* gabor_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = qlm::bind<kGabor>(args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* const* a = bound.data();
  State* st = qlm::state<State>(module);
  const Tri fast = bank_gate(st, a);
  if (fast == Tri::error) return nullptr;
  if (fast == Tri::no) {
    QLM_LET(sigma_y, sigma_y_of(st, a));
    return tiled(st, a, sigma_y.get()).release();
  }
  QLM_LET(one, one_channel_bank(st, a));
  return bank::widen(st->names, one.get(), a[a_channel_in]).release();
}

// ---------------------------------------------------------------------------
// class Strialux(nn.Module)

// The parameters, in registration order: each is
// torch.nn.Parameter(torch.<draw>(channel_out) * scale, requires_grad=True),
// Lambda's draw taken as it comes. gamma's draw is scaled by 0.0: gamma
// starts at zero (an aspect ratio of exactly 1), yet the draw is consumed, so
// that a seeded generator advances by channel_out uniform and 4 * channel_out
// normal values, the same count whatever the scales.
constexpr double kAsDrawn = std::numeric_limits<double>::quiet_NaN();
struct ParameterDraw {
  Name name;
  Name draw;
  double scale;  // kAsDrawn: no product
};
const ParameterDraw kParameters[] = {{n_Lambda, n_rand, kAsDrawn},
                                     {n_theta, n_randn, 1.0},
                                     {n_psi, n_randn, 0.02},
                                     {n_sigma, n_randn, 1.0},
                                     {n_gamma, n_randn, 0.0}};

PyObject* strialux_init(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  const auto& names = st->names;
  const auto a = qlm::bind<kInit>(st->defaults, args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [channel_in, channel_out, kernel_size, stride, padding] = a;

  // super(Strialux, self).__init__(), `super` read as a function body reads
  // it (a module-level name first) and the class the one that defines this
  // method (as a zero-argument super() takes it).
  QLM_LET(super, qlm::global(st->module, names[n_super]));
  QLM_LET(parent, qlm::call(super, reinterpret_cast<PyObject*>(cls), self));
  QLM_LET(base_done, qlm::call_method(parent, names[n_init]));

  // self.kernel_size, self.channel_in, self.channel_out, self.stride, self.padding
  if (!qlm::set_attr(self, names[n_kernel_size], kernel_size) ||
      !qlm::set_attr(self, names[n_channel_in], channel_in) ||
      !qlm::set_attr(self, names[n_channel_out], channel_out) ||
      !qlm::set_attr(self, names[n_stride], stride) ||
      !qlm::set_attr(self, names[n_padding], padding)) {
    return nullptr;
  }

  QLM_LET(torch, qlm::global(st->module, names[n_torch]));
  QLM_LET(torch_nn, qlm::attr(torch.get(), names[n_nn]));
  for (const ParameterDraw& p : kParameters) {
    QLM_LET(drawn, qlm::call_method(torch, names[p.draw], channel_out));
    Ref value = drawn;
    if (!std::isnan(p.scale)) {
      QLM_LET(scale, qlm::real(p.scale));
      value = qlm::mul(drawn.get(), scale.get());
      if (!value) return nullptr;
    }
    QLM_LET(parameter_cls, qlm::attr(torch_nn.get(), names[n_Parameter]));
    QLM_LET(param,
            qlm::call_kw(parameter_cls.get(), {value.get()}, {{names[n_requires_grad], Py_True}}));
    if (!qlm::set_attr(self, names[p.name], param.get())) return nullptr;
  }
  QLM_LET(sigmoid_cls, qlm::attr(torch_nn.get(), names[n_Sigmoid]));
  QLM_LET(sigmoid, qlm::call(sigmoid_cls));
  if (!qlm::set_attr(self, names[n_sigmoid], sigmoid.get())) return nullptr;
  Py_RETURN_NONE;
}

constexpr qlm::Param kForwardParams[] = {"x"};
constexpr auto kForward = qlm::method("Strialux.forward", kForwardParams);

// offset + self.sigmoid(self.<raw>) * scale, the mapping of sigma and Lambda.
Ref squashed(PyObject* self, const Names& names, Name raw, double offset, double scale) {
  QLM_LET(shift, qlm::real(offset));
  QLM_LET(sigmoid, qlm::attr(self, names[n_sigmoid]));
  QLM_LET(value, qlm::attr(self, names[raw]));
  QLM_LET(s, qlm::call(sigmoid, value));
  QLM_LET(factor, qlm::real(scale));
  QLM_LET(scaled, qlm::mul(s.get(), factor.get()));
  return qlm::add(shift.get(), scaled.get());
}

// The bank in the dtype the convolution takes: kernel.to(x.dtype) when x is
// a tensor of a floating dtype other than float32, kernel.float() otherwise
// (a float32 bank for float32 input, and for any other input conv2d's own
// error).
Ref converted(State* st, PyObject* kernel, PyObject* x) {
  const auto& names = st->names;
  const Tri tensor = qlm::is_tensor(st->torch, x);
  if (tensor == Tri::error) return {};
  if (tensor == Tri::yes) {
    QLM_LET(dtype, qlm::attr(x, names[n_dtype]));
    PyObject* float32 = st->torch.dtypes[static_cast<std::size_t>(qlm::DType::float32)];
    if (dtype.get() != float32) {
      const Tri floating = qlm::truth_of(dtype.get(), names[n_is_floating_point]);
      if (floating == Tri::error) return {};
      if (floating == Tri::yes) return qlm::call_method(kernel, names[n_to], dtype);
    }
  }
  return qlm::call_method(kernel, names[n_float_]);
}

// Strialux.forward's gate: the names and attributes its fast path stands for
// are those of load time (gabor_fn this module's own, F and F.conv2d, and
// gabor_fn's), the bank's arguments are such as the broadcast build takes,
// and x is a tensor nobody observes (its dtype is read before F is: an
// observer could rebind F meanwhile).
Tri forward_gate(const State* st, PyObject* const* a, PyObject* x) {
  const int held = qlm::holds(st->pins, st->forward_gate);
  if (held <= 0) return held < 0 ? Tri::error : Tri::no;
  QLM_UNLESS_YES(qlm::unobserved(st->torch, x));
  return bank_arguments(st, a);
}

// The fast path of forward from the bank on: the broadcast bank of one input
// channel, converted as the Python converts the bank, and the convolution of
// x's channel sum with it where channel_sum::applies, else of x with the bank
// repeated over the input channels.
Ref fast_convolution(State* st, PyObject* self, PyObject* const* a, PyObject* x) {
  const auto& names = st->names;
  QLM_LET(one, one_channel_bank(st, a));
  QLM_LET(kernel, converted(st, one.get(), x));
  QLM_LET(stride, qlm::attr(self, names[n_stride]));
  QLM_LET(padding, qlm::attr(self, names[n_padding]));
  PyObject* conv2d = qlm::pinned(st->pins, st->conv2d);
  QLM_LET(dtype, qlm::attr(x, names[n_dtype]));
  const Tri sums = channel_sum::applies(st->torch, st->names, x, dtype.get(), a[a_channel_in]);
  if (sums == Tri::error) return {};
  if (sums == Tri::yes) {
    return channel_sum::convolve(st->names, st->channels_last, conv2d, x, kernel.get(),
                                 stride.get(), padding.get());
  }
  QLM_LET(wide, bank::widen(st->names, kernel.get(), a[a_channel_in]));
  return qlm::call_kw(conv2d, {x, wide.get()},
                      {{names[n_stride], stride.get()}, {names[n_padding], padding.get()}});
}

PyObject* strialux_forward(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = qlm::bind<kForward>(args, nargs, kwnames);
  if (!bound) return nullptr;
  const auto& [x] = bound;
  State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  const auto& names = st->names;
  PyObject* module = st->module;

  // theta = self.sigmoid(self.theta) * math.pi * 2.0
  QLM_LET(sigmoid, qlm::attr(self, names[n_sigmoid]));
  QLM_LET(raw_theta, qlm::attr(self, names[n_theta]));
  QLM_LET(s_theta, qlm::call(sigmoid, raw_theta));
  QLM_LET(math, qlm::global(module, names[n_math]));
  QLM_LET(pi, qlm::attr(math.get(), names[n_pi]));
  QLM_LET(theta_pi, qlm::mul(s_theta.get(), pi.get()));
  QLM_LET(two, qlm::real(2.0));
  QLM_LET(theta, qlm::mul(theta_pi.get(), two.get()));
  // gamma = 1.0 + self.gamma * 0.5
  QLM_LET(one, qlm::real(1.0));
  QLM_LET(raw_gamma, qlm::attr(self, names[n_gamma]));
  QLM_LET(half, qlm::real(0.5));
  QLM_LET(gamma_half, qlm::mul(raw_gamma.get(), half.get()));
  QLM_LET(gamma, qlm::add(one.get(), gamma_half.get()));
  // sigma = 0.1 + self.sigmoid(self.sigma) * 0.4
  QLM_LET(sigma, squashed(self, names, n_sigma, 0.1, 0.4));
  // Lambda = 0.001 + self.sigmoid(self.Lambda) * 0.999
  QLM_LET(Lambda, squashed(self, names, n_Lambda, 0.001, 0.999));
  // psi = self.psi
  QLM_LET(psi, qlm::attr(self, names[n_psi]));

  // kernel = gabor_fn(self.kernel_size, self.channel_in, self.channel_out,
  //                   sigma, theta, Lambda, psi, gamma)
  QLM_LET(gabor_fn, qlm::global(module, names[n_gabor_fn]));
  QLM_LET(kernel_size, qlm::attr(self, names[n_kernel_size]));
  QLM_LET(channel_in, qlm::attr(self, names[n_channel_in]));
  QLM_LET(channel_out, qlm::attr(self, names[n_channel_out]));
  PyObject* a[] = {kernel_size.get(), channel_in.get(), channel_out.get(), sigma.get(),
                   theta.get(),       Lambda.get(),     psi.get(),         gamma.get()};

  // The gate, where the Python's forward first reads a name the fast path
  // stands for: everything before is the Python's own steps (the sigmoid
  // submodule may run hooks, which may rebind names).
  const Tri fast = forward_gate(st, a, x);
  if (fast == Tri::error) return nullptr;
  if (fast == Tri::yes) return fast_convolution(st, self, a, x).release();

  QLM_LET(kernel, qlm::call(gabor_fn, kernel_size, channel_in, channel_out, sigma, theta, Lambda,
                            psi, gamma));
  QLM_LET(converted_kernel, converted(st, kernel.get(), x));
  // out = F.conv2d(x, kernel, stride=self.stride, padding=self.padding)
  QLM_LET(F, qlm::global(module, names[n_F]));
  QLM_LET(conv2d, qlm::attr(F.get(), names[n_conv2d]));
  QLM_LET(stride, qlm::attr(self, names[n_stride]));
  QLM_LET(padding, qlm::attr(self, names[n_padding]));
  return qlm::call_kw(conv2d.get(), {x, converted_kernel.get()},
                      {{names[n_stride], stride.get()}, {names[n_padding], padding.get()}})
      .release();
}

// extra_repr(self, /)
constexpr auto kExtraRepr = qlm::method("Strialux.extra_repr", 1);

// "3, 8, kernel_size=5, stride=1, padding=2", as nn.Conv2d shows its
// configuration in repr().
PyObject* strialux_extra_repr(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  if (!qlm::bind<kExtraRepr>(args, nargs, kwnames)) return nullptr;
  State* st = qlm::class_state<State>(cls);
  if (st == nullptr) return nullptr;
  const auto& names = st->names;
  QLM_LET(channel_in, qlm::attr(self, names[n_channel_in]));
  QLM_LET(channel_out, qlm::attr(self, names[n_channel_out]));
  QLM_LET(kernel_size, qlm::attr(self, names[n_kernel_size]));
  QLM_LET(stride, qlm::attr(self, names[n_stride]));
  QLM_LET(padding, qlm::attr(self, names[n_padding]));
  return PyUnicode_FromFormat("%S, %S, kernel_size=%S, stride=%S, padding=%S", channel_in.get(),
                              channel_out.get(), kernel_size.get(), stride.get(), padding.get());
}

// ---------------------------------------------------------------------------
// Module definition

constexpr auto kGaborDoc = qlm::doc<kGabor>(
    "Bank of 2-D Gabor kernels shaped as a convolution weight.\n\n"
    "Returns a tensor of shape (channel_out, channel_in, k, k), k = 2 * (kernel_size // 2)"
    " + 1,\non the device of theta, holding\n\n"
    "    exp(-0.5 * (x'^2 / sigma^2 + y'^2 / (sigma / gamma)^2)) * cos(2 pi / Lambda * x' + "
    "psi)\n\n"
    "with x' = x cos(theta) + y sin(theta), y' = -x sin(theta) + y cos(theta), and x, y\n"
    "the integer row and column offsets from the kernel's centre.\n\n"
    "sigma, theta, Lambda and psi hold one value per output channel (or one shared\n"
    "value); gamma is a tensor or number that broadcasts against sigma.\n\n"
    "Note: an even kernel_size gives the next odd side (4 gives 5 x 5).\n"
    "Note: all channel_in slices of an output channel hold the same kernel.\n\n"
    ">>> one = torch.ones(3)\n"
    ">>> gabor_fn(4, 2, 3, 0.4 * one, 0 * one, 0.5 * one, 0 * one, 1.0).shape\n"
    "torch.Size([3, 2, 5, 5])");

PyMethodDef kFunctions[] = {qlm::def(kGaborDoc, gabor_fn), {nullptr, nullptr, 0, nullptr}};

constexpr auto kInitDoc = qlm::doc<kInit>(
    "Gabor convolution layer with five learnable values per output channel.\n\n"
    "The weights of the convolution are rebuilt by gabor_fn on every forward pass\n"
    "from the parameters Lambda, theta, psi, sigma and gamma (each of shape\n"
    "(channel_out,)). kernel_size gives kernels of side 2 * (kernel_size // 2) + 1;\n"
    "stride and padding are passed to conv2d and may be reassigned at any time.\n\n"
    "Note: an even kernel_size gives the next odd side, unlike nn.Conv2d.\n"
    "Note: all input channels share one kernel per output channel, applied to their sum.\n\n"
    ">>> Strialux(3, 8, 4)\n"
    "Strialux(\n  3, 8, kernel_size=4, stride=1, padding=0\n  (sigmoid): Sigmoid()\n)");

constexpr auto kForwardDoc = qlm::doc<kForward>(
    "Convolve x, of shape (N, channel_in, H, W) or (channel_in, H, W), with the\n"
    "current Gabor bank, converted to x's dtype when x is floating; no bias.\n\n"
    ">>> layer = Strialux(3, 8, 4)  # 5 x 5 kernels\n"
    ">>> layer(torch.rand(2, 3, 10, 10)).shape\n"
    "torch.Size([2, 8, 6, 6])");

constexpr auto kExtraReprDoc = qlm::doc<kExtraRepr>(
    "The configuration as repr() shows it: channels, kernel_size, stride, padding.");

PyMethodDef kStrialuxMethods[] = {qlm::def(kInitDoc, strialux_init),
                                  qlm::def(kForwardDoc, strialux_forward),
                                  qlm::def(kExtraReprDoc, strialux_extra_repr),
                                  {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) {
  State* st = qlm::state<State>(module);
  if (!qlm::init_state(st, module)) return -1;
  // import math; import torch; import torch.nn as nn; import torch.nn.functional as F
  if (!qlm::import_as(module, "math", "math") || !qlm::import_torch(module, "torch", &st->torch) ||
      !qlm::import_as(module, "torch.nn", "nn") ||
      !qlm::import_as(module, "torch.nn.functional", "F")) {
    return -1;
  }
  Ref nn = qlm::global(module, st->names[n_nn]);
  if (!nn) return -1;
  st->channels_last = PyObject_GetAttrString(st->torch.module, "channels_last");
  if (st->channels_last == nullptr) return -1;
  if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
  // What the fast paths stand for, pinned with this module as the root.
  if (!qlm::pin_table(&st->pins, module, kPinRows)) return -1;
  const qlm::Pins& pins = st->pins;
  st->bank_gate = pins.of(p_torch, p_math, p_arange, p_cos, p_sin, p_exp, p_pi);
  st->forward_gate = st->bank_gate | pins.of(p_gabor_fn, p_conv2d);
  st->math = pins.row[p_math];
  st->conv2d = pins.row[p_conv2d];
  Ref base = Ref::steal(PyObject_GetAttrString(nn.get(), "Module"));
  if (!base) return -1;
  Ref cls = qlm::make_class(module, "quelmina.module.layers.strialux.Strialux", base.get(),
                            kStrialuxMethods);
  if (!cls) return -1;
  return PyModule_AddObjectRef(module, "Strialux", cls.get());
}

// The state owns references to modules and functions (which lead back to
// this module: gabor_fn's self is the module), so the collector must see
// them.
int traverse_state(State* st, visitproc visit, void* arg) {
  Py_VISIT(st->channels_last);
  if (int r = qlm::traverse_pins(&st->pins, visit, arg)) return r;
  return qlm::traverse_torch(&st->torch, visit, arg);
}

void clear_state(State* st) {
  qlm::release_state(st);
  Py_CLEAR(st->channels_last);
  qlm::clear_pins(&st->pins);
  qlm::clear_torch(&st->torch);
}

}  // namespace

QLM_MODULE(strialux, "quelmina.module.layers.strialux",
           "Learnable Gabor convolution: the kernel bank gabor_fn and the layer Strialux.", State,
           exec_module, clear_state, traverse_state)

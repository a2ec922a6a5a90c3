// quelmina.module.layers.strialux: the Gabor kernel bank `gabor_fn` and the
// learnable Gabor convolution layer `Strialux`.
//
// At load the module runs, in order: import math; import torch; import
// torch.nn as nn; import torch.nn.functional as F; def gabor_fn; class
// Strialux(nn.Module). Calls read `torch`, `math`, `F` and `gabor_fn` from
// the module's globals every time, so rebinding one takes effect at once.

#include <Python.h>

#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"

namespace {

using qlm::Ref;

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
  X(Tensor, "Tensor") \
  X(dim, "dim") \
  X(size, "size") \
  X(dtype, "dtype") \
  X(float32, "float32") \
  X(sum, "sum") \
  X(keepdim, "keepdim")
// clang-format on
QLM_NAME_TABLE(STRIALUX_NAMES)
#undef STRIALUX_NAMES

struct State {
  PyObject* names[kNameCount];
};

State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// ---------------------------------------------------------------------------
// gabor_fn(kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, gamma)

const char* const kGaborParams[] = {"kernel_size", "channel_in", "channel_out", "sigma",
                                    "theta",       "Lambda",     "psi",         "gamma"};
const qlm::Signature kGaborSig = {"gabor_fn", kGaborParams, 8, 0, 8};

// t.view(-1, 1, 1, 1): one value per output channel, broadcast over the bank.
Ref per_channel(PyObject* const* names, PyObject* t) {
  Ref minus_one = qlm::integer(-1);
  Ref one = qlm::integer(1);
  if (!minus_one || !one) return {};
  return qlm::call_method(t, names[n_view], minus_one, one, one, one);
}

// One sampling grid, tiled to (channel_out, channel_in, k, k) and made
// float32 on the default device. `row` gives coordinates varying along the
// kernel's columns (axis 3), otherwise along its rows (axis 2).
Ref grid(PyObject* const* names, PyObject* torch, PyObject* lo, PyObject* hi_plus_one,
         PyObject* channel_out, PyObject* channel_in, PyObject* ksize, bool row) {
  QLM_LET(arange, qlm::attr(torch, names[n_arange]));
  QLM_LET(r, qlm::call(arange, lo, hi_plus_one));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(minus_one, qlm::integer(-1));
  Ref shaped = row ? qlm::call_method(r.get(), names[n_view], one, minus_one)
                   : qlm::call_method(r.get(), names[n_view], minus_one, one);
  if (!shaped) return {};
  Ref tiled =
      row ? qlm::call_method(shaped.get(), names[n_repeat], channel_out, channel_in, ksize, one)
          : qlm::call_method(shaped.get(), names[n_repeat], channel_out, channel_in, one, ksize);
  if (!tiled) return {};
  return qlm::call_method(tiled.get(), names[n_float_]);
}

Ref gabor(PyObject* module, PyObject* const* a) {
  PyObject* const* names = state(module)->names;
  PyObject* kernel_size = a[0];
  PyObject* channel_in = a[1];
  PyObject* channel_out = a[2];
  PyObject* sigma = a[3];
  PyObject* theta = a[4];
  PyObject* Lambda = a[5];
  PyObject* psi = a[6];
  PyObject* gamma = a[7];

  QLM_LET(torch, qlm::global(module, names[n_torch]));
  QLM_LET(sigma_f, qlm::call_method(sigma, names[n_float_]));
  QLM_LET(sigma_y, qlm::truediv(sigma_f.get(), gamma));

  QLM_LET(two, qlm::integer(2));
  QLM_LET(one, qlm::integer(1));
  QLM_LET(xmax, qlm::floordiv(kernel_size, two.get()));
  QLM_LET(ymax, qlm::floordiv(kernel_size, two.get()));
  QLM_LET(xmin, qlm::neg(xmax.get()));
  QLM_LET(ymin, qlm::neg(ymax.get()));
  QLM_LET(span, qlm::sub(xmax.get(), xmin.get()));
  QLM_LET(ksize, qlm::add(span.get(), one.get()));

  QLM_LET(ymax1, qlm::add(ymax.get(), one.get()));
  QLM_LET(y0, grid(names, torch.get(), ymin.get(), ymax1.get(), channel_out, channel_in,
                   ksize.get(), true));
  QLM_LET(xmax1, qlm::add(xmax.get(), one.get()));
  QLM_LET(x0, grid(names, torch.get(), xmin.get(), xmax1.get(), channel_out, channel_in,
                   ksize.get(), false));
  QLM_LET(device, qlm::attr(theta, names[n_device]));
  QLM_LET(y, qlm::call_method(y0.get(), names[n_to], device));
  QLM_LET(x, qlm::call_method(x0.get(), names[n_to], device));

  // Rotated coordinates. cos θ and sin θ are each computed once and used in
  // both rotations.
  QLM_LET(theta4, per_channel(names, theta));
  QLM_LET(cos_fn, qlm::attr(torch.get(), names[n_cos]));
  QLM_LET(sin_fn, qlm::attr(torch.get(), names[n_sin]));
  QLM_LET(cos_t, qlm::call(cos_fn, theta4));
  QLM_LET(sin_t, qlm::call(sin_fn, theta4));
  QLM_LET(xc, qlm::mul(x.get(), cos_t.get()));
  QLM_LET(ys, qlm::mul(y.get(), sin_t.get()));
  QLM_LET(x_theta, qlm::add(xc.get(), ys.get()));
  QLM_LET(neg_x, qlm::neg(x.get()));
  QLM_LET(xs, qlm::mul(neg_x.get(), sin_t.get()));
  QLM_LET(yc, qlm::mul(y.get(), cos_t.get()));
  QLM_LET(y_theta, qlm::add(xs.get(), yc.get()));

  // Envelope: exp(-0.5 * (x'^2 / sx^2 + y'^2 / sy^2)).
  QLM_LET(xt2, qlm::power(x_theta.get(), two.get()));
  QLM_LET(sx4, per_channel(names, sigma));
  QLM_LET(sx2, qlm::power(sx4.get(), two.get()));
  QLM_LET(qx, qlm::truediv(xt2.get(), sx2.get()));
  QLM_LET(yt2, qlm::power(y_theta.get(), two.get()));
  QLM_LET(sy4, per_channel(names, sigma_y.get()));
  QLM_LET(sy2, qlm::power(sy4.get(), two.get()));
  QLM_LET(qy, qlm::truediv(yt2.get(), sy2.get()));
  QLM_LET(q, qlm::add(qx.get(), qy.get()));
  QLM_LET(half, qlm::real(-0.5));
  QLM_LET(expo, qlm::mul(half.get(), q.get()));
  QLM_LET(exp_fn, qlm::attr(torch.get(), names[n_exp]));
  QLM_LET(envelope, qlm::call(exp_fn, expo));

  // Carrier: cos(2 * pi / Lambda * x' + psi), left to right.
  QLM_LET(math, qlm::global(module, names[n_math]));
  QLM_LET(pi, qlm::attr(math.get(), names[n_pi]));
  QLM_LET(two_pi, qlm::mul(two.get(), pi.get()));
  QLM_LET(lambda4, per_channel(names, Lambda));
  QLM_LET(freq, qlm::truediv(two_pi.get(), lambda4.get()));
  QLM_LET(phase, qlm::mul(freq.get(), x_theta.get()));
  QLM_LET(psi4, per_channel(names, psi));
  QLM_LET(arg, qlm::add(phase.get(), psi4.get()));
  QLM_LET(carrier, qlm::call(cos_fn, arg));

  return qlm::mul(envelope.get(), carrier.get());
}

PyObject* gabor_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[8];
  if (!qlm::bind(kGaborSig, args, nargs, kwnames, nullptr, a)) return nullptr;
  return gabor(module, a).release();
}

// ---------------------------------------------------------------------------
// class Strialux(nn.Module)

const char* const kInitParams[] = {"channel_in", "channel_out", "kernel_size", "stride", "padding"};
const qlm::Signature kInitSig = {"Strialux.__init__", kInitParams, 5, 0, 3, 1};

// self.<name> = torch.nn.Parameter(draw, requires_grad=True), where draw is
// draw_fn(channel_out), multiplied by `scale` unless that is null.
bool add_parameter(PyObject* self, PyObject* const* names, PyObject* torch_nn, PyObject* draw_fn,
                   PyObject* channel_out, const double* scale, Name name) {
  Ref drawn = qlm::call(draw_fn, channel_out);
  if (!drawn) return false;
  if (scale != nullptr) {
    Ref factor = qlm::real(*scale);
    if (!factor) return false;
    drawn = qlm::mul(drawn.get(), factor.get());
    if (!drawn) return false;
  }
  Ref parameter_cls = qlm::attr(torch_nn, names[n_Parameter]);
  if (!parameter_cls) return false;
  Ref param = qlm::call_kw(parameter_cls.get(), {drawn.get()}, {{names[n_requires_grad], Py_True}});
  return param && qlm::set_attr(self, names[name], param.get());
}

PyObject* strialux_init(PyObject* self, PyTypeObject* cls, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* module = PyType_GetModule(cls);
  if (module == nullptr) return nullptr;
  PyObject* const* names = state(module)->names;
  QLM_LET(one, qlm::integer(1));
  QLM_LET(zero, qlm::integer(0));
  PyObject* defaults[] = {one.get(), zero.get()};
  PyObject* a[5];
  if (!qlm::bind(kInitSig, args, nargs, kwnames, defaults, a)) return nullptr;

  // super(Strialux, self).__init__()
  QLM_LET(parent, qlm::call(reinterpret_cast<PyObject*>(&PySuper_Type),
                            reinterpret_cast<PyObject*>(cls), self));
  QLM_LET(base_done, qlm::call_method(parent.get(), names[n_init]));

  const Name plain[] = {n_kernel_size, n_channel_in, n_channel_out, n_stride, n_padding};
  const int order[] = {2, 0, 1, 3, 4};  // kernel_size, channel_in, channel_out, stride, padding
  for (int i = 0; i < 5; ++i) {
    if (!qlm::set_attr(self, names[plain[i]], a[order[i]])) return nullptr;
  }

  PyObject* channel_out = a[1];
  QLM_LET(torch, qlm::global(module, names[n_torch]));
  QLM_LET(torch_nn, qlm::attr(torch.get(), names[n_nn]));
  QLM_LET(rand, qlm::attr(torch.get(), names[n_rand]));
  QLM_LET(randn, qlm::attr(torch.get(), names[n_randn]));
  // Lambda ~ U[0, 1); theta, psi, sigma, gamma ~ N(0, 1) scaled, drawn in this order.
  const double scales[] = {1.0, 0.02, 1.0, 0.0};
  const Name normal[] = {n_theta, n_psi, n_sigma, n_gamma};
  if (!add_parameter(self, names, torch_nn.get(), rand.get(), channel_out, nullptr, n_Lambda)) {
    return nullptr;
  }
  for (int i = 0; i < 4; ++i) {
    if (!add_parameter(self, names, torch_nn.get(), randn.get(), channel_out, &scales[i],
                       normal[i])) {
      return nullptr;
    }
  }
  QLM_LET(sigmoid_cls, qlm::attr(torch_nn.get(), names[n_Sigmoid]));
  QLM_LET(sigmoid, qlm::call(sigmoid_cls));
  if (!qlm::set_attr(self, names[n_sigmoid], sigmoid.get())) return nullptr;
  Py_RETURN_NONE;
}

// Whether `fn` is this module's own gabor_fn (and not a rebound replacement).
bool is_own_gabor_fn(PyObject* module, PyObject* fn) {
  return PyCFunction_Check(fn) && PyCFunction_GetFunction(fn) == qlm::cfunc(gabor_fn) &&
         PyCFunction_GetSelf(fn) == module;
}

// Whether the input can be convolved as its channel sum: a float32 tensor of
// 3 or 4 dimensions with channel_in (at least 2) channels, on the device of
// the parameters. 1 yes, 0 no, -1 error.
int sums_input_channels(PyObject* const* names, PyObject* torch, PyObject* x, PyObject* channel_in,
                        PyObject* theta) {
  if (!PyLong_CheckExact(channel_in)) return 0;
  const long channels = PyLong_AsLong(channel_in);
  if (channels == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  if (channels < 2) return 0;
  Ref tensor_type = qlm::attr(torch, names[n_Tensor]);
  if (!tensor_type) return -1;
  const int is_tensor = PyObject_IsInstance(x, tensor_type.get());
  if (is_tensor <= 0) return is_tensor;
  Ref ndim = qlm::call_method(x, names[n_dim]);
  if (!ndim) return -1;
  const long d = PyLong_AsLong(ndim.get());
  if (d == -1 && PyErr_Occurred()) return -1;
  if (d != 3 && d != 4) return 0;
  Ref axis = qlm::integer(-3);
  if (!axis) return -1;
  Ref size = qlm::call_method(x, names[n_size], axis);
  if (!size) return -1;
  const int same_channels = PyObject_RichCompareBool(size.get(), channel_in, Py_EQ);
  if (same_channels <= 0) return same_channels;
  Ref dtype = qlm::attr(x, names[n_dtype]);
  if (!dtype) return -1;
  Ref float32 = qlm::attr(torch, names[n_float32]);
  if (!float32) return -1;
  if (dtype.get() != float32.get()) return 0;
  Ref x_device = qlm::attr(x, names[n_device]);
  if (!x_device) return -1;
  Ref p_device = qlm::attr(theta, names[n_device]);
  if (!p_device) return -1;
  return PyObject_RichCompareBool(x_device.get(), p_device.get(), Py_EQ);
}

const char* const kForwardParams[] = {"x"};
const qlm::Signature kForwardSig = {"Strialux.forward", kForwardParams, 1, 0, 1, 1};

// offset + sigmoid(raw) * scale, the mapping of sigma and Lambda.
Ref squashed(PyObject* self, PyObject* const* names, PyObject* sigmoid, Name raw, double offset,
             double scale) {
  QLM_LET(value, qlm::attr(self, names[raw]));
  QLM_LET(s, qlm::call(sigmoid, value));
  QLM_LET(factor, qlm::real(scale));
  QLM_LET(scaled, qlm::mul(s.get(), factor.get()));
  QLM_LET(shift, qlm::real(offset));
  return qlm::add(shift.get(), scaled.get());
}

PyObject* strialux_forward(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* x;
  if (!qlm::bind(kForwardSig, args, nargs, kwnames, nullptr, &x)) return nullptr;
  PyObject* module = PyType_GetModule(cls);
  if (module == nullptr) return nullptr;
  PyObject* const* names = state(module)->names;

  // theta = sigmoid(theta) * math.pi * 2.0
  QLM_LET(sigmoid, qlm::attr(self, names[n_sigmoid]));
  QLM_LET(raw_theta, qlm::attr(self, names[n_theta]));
  QLM_LET(s_theta, qlm::call(sigmoid, raw_theta));
  QLM_LET(math, qlm::global(module, names[n_math]));
  QLM_LET(pi, qlm::attr(math.get(), names[n_pi]));
  QLM_LET(theta_pi, qlm::mul(s_theta.get(), pi.get()));
  QLM_LET(two, qlm::real(2.0));
  QLM_LET(theta, qlm::mul(theta_pi.get(), two.get()));
  // gamma = 1.0 + self.gamma * 0.5
  QLM_LET(raw_gamma, qlm::attr(self, names[n_gamma]));
  QLM_LET(half, qlm::real(0.5));
  QLM_LET(gamma_half, qlm::mul(raw_gamma.get(), half.get()));
  QLM_LET(one, qlm::real(1.0));
  QLM_LET(gamma, qlm::add(one.get(), gamma_half.get()));
  QLM_LET(sigma, squashed(self, names, sigmoid.get(), n_sigma, 0.1, 0.4));
  QLM_LET(Lambda, squashed(self, names, sigmoid.get(), n_Lambda, 0.001, 0.999));
  QLM_LET(psi, qlm::attr(self, names[n_psi]));

  QLM_LET(kernel_size, qlm::attr(self, names[n_kernel_size]));
  QLM_LET(channel_in, qlm::attr(self, names[n_channel_in]));
  QLM_LET(channel_out, qlm::attr(self, names[n_channel_out]));
  QLM_LET(gabor_fn, qlm::global(module, names[n_gabor_fn]));
  QLM_LET(torch, qlm::global(module, names[n_torch]));

  // Every input channel of an output channel has the same kernel, so with the
  // module's own gabor_fn the convolution equals that of the channel-summed
  // input with one kernel per output channel: the bank is built for one input
  // channel and the convolution does 1/channel_in of the work. Inputs that
  // the full bank would reject take the full path, so callers get the same
  // errors.
  int summed = is_own_gabor_fn(module, gabor_fn.get())
                   ? sums_input_channels(names, torch.get(), x, channel_in.get(), theta.get())
                   : 0;
  if (summed < 0) return nullptr;
  Ref input = Ref::borrow(x);
  Ref bank;
  if (summed) {
    QLM_LET(one_channel, qlm::integer(1));
    PyObject* a[] = {kernel_size.get(), one_channel.get(), channel_out.get(), sigma.get(),
                     theta.get(),       Lambda.get(),      psi.get(),         gamma.get()};
    bank = gabor(module, a);
    if (!bank) return nullptr;
    QLM_LET(sum, qlm::attr(x, names[n_sum]));
    QLM_LET(channel_axis, qlm::integer(-3));
    input = qlm::call_kw(sum.get(), {channel_axis.get()}, {{names[n_keepdim], Py_True}});
    if (!input) return nullptr;
  } else {
    bank =
        qlm::call(gabor_fn, kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, gamma);
    if (!bank) return nullptr;
  }
  QLM_LET(kernel, qlm::call_method(bank.get(), names[n_float_]));

  QLM_LET(F, qlm::global(module, names[n_F]));
  QLM_LET(conv2d, qlm::attr(F.get(), names[n_conv2d]));
  QLM_LET(stride, qlm::attr(self, names[n_stride]));
  QLM_LET(padding, qlm::attr(self, names[n_padding]));
  return qlm::call_kw(conv2d.get(), {input.get(), kernel.get()},
                      {{names[n_stride], stride.get()}, {names[n_padding], padding.get()}})
      .release();
}

// ---------------------------------------------------------------------------
// Module definition

PyMethodDef kFunctions[] = {
    {"gabor_fn", qlm::cfunc(gabor_fn), METH_FASTCALL | METH_KEYWORDS,
     "gabor_fn($module, kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, "
     "gamma)\n--\n\n"
     "Bank of 2-D Gabor kernels shaped as a convolution weight.\n\n"
     "Returns a tensor of shape (channel_out, channel_in, k, k), k = 2 * (kernel_size // 2)"
     " + 1,\non the device of theta, holding\n\n"
     "    exp(-0.5 * (x'^2 / sigma^2 + y'^2 / (sigma / gamma)^2)) * cos(2 pi / Lambda * x' + "
     "psi)\n\n"
     "with x' = x cos(theta) + y sin(theta), y' = -x sin(theta) + y cos(theta), and x, y\n"
     "the integer row and column offsets from the kernel's centre.\n\n"
     "sigma, theta, Lambda and psi hold one value per output channel (or one shared\n"
     "value); gamma is a tensor or number that broadcasts against sigma."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef kStrialuxMethods[] = {
    {"__init__", qlm::cfunc(strialux_init), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "__init__($self, channel_in, channel_out, kernel_size, stride=1, padding=0)\n--\n\n"
     "Gabor convolution layer with five learnable values per output channel.\n\n"
     "The weights of the convolution are rebuilt by gabor_fn on every forward pass\n"
     "from the parameters Lambda, theta, psi, sigma and gamma (each of shape\n"
     "(channel_out,)). kernel_size gives kernels of side 2 * (kernel_size // 2) + 1;\n"
     "stride and padding are passed to conv2d and may be reassigned at any time."},
    {"forward", qlm::cfunc(strialux_forward), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "forward($self, x)\n--\n\n"
     "Convolve x, of shape (N, channel_in, H, W) or (channel_in, H, W), with the\n"
     "current Gabor bank; no bias."},
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) {
  State* st = state(module);
  if (!qlm::intern_all(st->names, kNameText, kNameCount)) return -1;
  if (!qlm::import_as(module, "math", "math") || !qlm::import_as(module, "torch", "torch") ||
      !qlm::import_as(module, "torch.nn", "nn") ||
      !qlm::import_as(module, "torch.nn.functional", "F")) {
    return -1;
  }
  if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
  Ref nn = qlm::global(module, st->names[n_nn]);
  if (!nn) return -1;
  Ref base = Ref::steal(PyObject_GetAttrString(nn.get(), "Module"));
  if (!base) return -1;
  Ref cls = qlm::make_class(module, "quelmina.module.layers.strialux.Strialux", base.get(),
                            kStrialuxMethods);
  if (!cls) return -1;
  return PyModule_AddObjectRef(module, "Strialux", cls.get());
}

void clear_state(State* st) { qlm::clear_all(st->names, kNameCount); }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = qlm::module_def<State, clear_state>(
    "quelmina.module.layers.strialux",
    "Learnable Gabor convolution: the kernel bank gabor_fn and the layer "
    "Strialux.",
    kSlots);

}  // namespace

PyMODINIT_FUNC PyInit_strialux() { return PyModuleDef_Init(&kModule); }

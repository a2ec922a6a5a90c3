// The channel-sum form of Strialux's convolution.
//
// convolve(...) gives the same result as
//
//     F.conv2d(x, bank.expand(-1, channel_in, -1, -1), stride=stride, padding=padding)
//
// for a bank of one input channel, that is for a bank whose kernels are the
// same for every input channel: the same shape, dtype, device, memory format
// (channels_last input gives channels_last output, as conv2d's own) and
// gradients, and values equal up to the order of the floating-point sum over
// channels.
// It convolves the channel sum, x.sum(-3, keepdim=True), with the bank of one
// input channel, which costs 1/channel_in of the convolution. The reordered
// sum can overflow where the per-channel convolution does not (or the other
// way round) only for values within a factor channel_in of the largest
// finite number of the dtype.
//
// The caller takes it only while F.conv2d is the conv2d of load time and
// `applies` holds: x is a float32 or float64 tensor nobody observes, shaped
// (N, channel_in, H, W) or (channel_in, H, W) with channel_in >= 2. Any
// other input gets the bank of every input channel, so that conv2d's own
// errors (channel count, dtype, device) are the ones the caller sees.
#pragma once

#include <Python.h>

#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/numbers.hpp"
#include "qlm/torch.hpp"

namespace strialux_channel_sum {

using qlm::Ref;

// clang-format off
#define STRIALUX_CHANNEL_SUM_NAMES(X) \
  X(contiguous, "contiguous") \
  X(is_contiguous, "is_contiguous") \
  X(keepdim, "keepdim") \
  X(memory_format, "memory_format") \
  X(padding, "padding") \
  X(shape, "shape") \
  X(stride, "stride") \
  X(sum, "sum")
// clang-format on
QLM_NAME_TABLE(STRIALUX_CHANNEL_SUM_NAMES)
#undef STRIALUX_CHANNEL_SUM_NAMES

// Whether x, a tensor whose dtype is `dtype`, can be convolved as its
// channel sum.
inline qlm::Tri applies(const qlm::Torch& torch, const Names& names, PyObject* x, PyObject* dtype,
                        PyObject* channel_in) {
  if (dtype != torch.dtypes[static_cast<std::size_t>(qlm::DType::float32)] &&
      dtype != torch.dtypes[static_cast<std::size_t>(qlm::DType::float64)]) {
    return qlm::Tri::no;
  }
  long long channels = 0;
  if (!qlm::exact_int(channel_in, &channels) || channels < 2) return qlm::Tri::no;
  QLM_UNLESS_YES(qlm::unobserved(torch, x));
  QLM_LET(shape, qlm::attr(x, names[n_shape]));
  if (!PyTuple_Check(shape.get())) return qlm::Tri::no;
  const Py_ssize_t ndim = PyTuple_Size(shape.get());
  if (ndim != 3 && ndim != 4) return qlm::Tri::no;
  // A size that is no int (a tensor while torch.jit.trace records, a
  // symbolic size) gets the full bank: the recorded graph then checks the
  // channel count of every input it runs on.
  PyObject* size = PyTuple_GetItem(shape.get(), ndim - 3);
  if (size == nullptr) return qlm::Tri::error;
  if (!PyLong_CheckExact(size)) return qlm::Tri::no;
  return qlm::tri(PyObject_RichCompareBool(size, channel_in, Py_EQ));
}

// Whether conv2d gives a channels_last result for x: x is 4-D, laid out
// channels_last and not contiguous (a layout that is both, such as that of
// one row and column, reads as contiguous).
inline qlm::Tri laid_out_channels_last(const Names& names, PyObject* channels_last, PyObject* x) {
  QLM_LET(contiguous, qlm::call_method(x, names[n_is_contiguous]));
  if (contiguous.get() == Py_True) return qlm::Tri::no;
  QLM_LET(shape, qlm::attr(x, names[n_shape]));
  if (!PyTuple_Check(shape.get()) || PyTuple_Size(shape.get()) != 4) return qlm::Tri::no;
  QLM_LET(test, qlm::attr(x, names[n_is_contiguous]));
  QLM_LET(last, qlm::call_kw(test.get(), {}, {{names[n_memory_format], channels_last}}));
  return qlm::tri(PyObject_IsTrue(last.get()));
}

// conv2d(x.sum(-3, keepdim=True), bank, stride=stride, padding=padding), in
// the memory format conv2d gives x.
inline Ref convolve(const Names& names, PyObject* channels_last, PyObject* conv2d, PyObject* x,
                    PyObject* bank, PyObject* stride, PyObject* padding) {
  QLM_LET(sum, qlm::attr(x, names[n_sum]));
  QLM_LET(channel_axis, qlm::integer(-3));
  QLM_LET(summed, qlm::call_kw(sum.get(), {channel_axis.get()}, {{names[n_keepdim], Py_True}}));
  QLM_LET(out, qlm::call_kw(conv2d, {summed.get(), bank},
                            {{names[n_stride], stride}, {names[n_padding], padding}}));
  const qlm::Tri last = laid_out_channels_last(names, channels_last, x);
  if (last == qlm::Tri::error) return {};
  if (last == qlm::Tri::no) return out;
  QLM_LET(relaid, qlm::attr(out.get(), names[n_contiguous]));
  return qlm::call_kw(relaid.get(), {}, {{names[n_memory_format], channels_last}});
}

}  // namespace strialux_channel_sum

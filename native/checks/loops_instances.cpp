// Not part of any module: a use of every template and macro of qlm/loops.hpp,
// so that the compile-only passes over every translation unit
// (scripts/dev.py clang, msvc-syntax, wheel --windows) check their bodies on
// each compiler and target even before a module instantiates them.
#include "qlm/loops.hpp"

namespace {

using qlm::loops::Index;

QLM_INLINE void add_one_body(const float* in, Index in_step, float* out, Index out_step, Index n) {
  for (Index i = 0; i < n; ++i) out[i * out_step] = in[i * in_step] + 1.0f;
}

QLM_ISA_CLONES(void, add_one, (const float* in, Index in_step, float* out, Index out_step, Index n),
               { add_one_body(in, in_step, out, out_step, n); })
QLM_ISA_CLONES_WIDE(void, add_one_wide,
                    (const float* in, Index in_step, float* out, Index out_step, Index n),
                    { add_one_body(in, in_step, out, out_step, n); })

}  // namespace

// out = x + 2 over two float32 tensors of one shape, split over threads (one
// added by each kind of clone).
bool qlm_loops_instances(PyObject* torch, const qlm::loops::Names& names, PyObject* x,
                         PyObject* out) {
  qlm::loops::Geometry gx{}, gout{};
  if (!qlm::loops::geometry(names, x, &gx) || !qlm::loops::geometry(names, out, &gout)) {
    return false;
  }
  const int threads = qlm::loops::threads_for(torch, gout.numel());
  if (threads < 0) return false;
  char* data[2] = {gout.data, gx.data};
  const Index* strides[2] = {gout.stride, gx.stride};
  const Index bytes[2] = {4, 4};
  const qlm::loops::Walk<2> walk(gout.ndim, gout.size, data, strides, bytes);
  qlm::loops::parallel_for(threads, walk.numel, [&walk](Index begin, Index end) {
    walk.runs(begin, end, [](char* const* ptrs, const Index* steps, Index len) {
      auto* into = reinterpret_cast<float*>(ptrs[0]);
      add_one(reinterpret_cast<const float*>(ptrs[1]), steps[1] / 4, into, steps[0] / 4, len);
      add_one_wide(into, steps[0] / 4, into, steps[0] / 4, len);
    });
  });
  double parts[8] = {};
  qlm::loops::parallel_parts(threads, walk.numel, [&parts](int part, int, Index begin, Index end) {
    if (part < 8) parts[part] = static_cast<double>(end - begin);
  });
  return parts[0] >= 0.0;
}

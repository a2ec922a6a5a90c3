// The torch layer: what every module asks of PyTorch before it picks a fast
// path, in one place.
//
// A module keeps one `Torch` in its state, filled at load from the `torch`
// it has just imported. The references in it serve:
//
//   * identity: a fast path runs only on tensors whose type does not
//     override __torch_function__ (`unobserved`); whether the module-level
//     names and the attributes a fast path calls are still those of load is
//     the business of qlm::Pins (pins.hpp). Anyone who rebinds a name, patches
//     an attribute or wraps the tensors gets the operations the module is
//     written with, through those names. Torch function modes do not count:
//     tracing (torch.compile, torch.export) runs under modes of its own, and
//     the fast paths are what it should record.
//   * probes: the dtype kind of a tensor, whether autograd records, whether a
//     forward-mode level is open, a torch.func transform runs or
//     torch.jit.trace records, and whether a backward may write in place;
//   * the building of autograd Function classes (`autograd_function`).
//
// Nothing computed is kept: every probe reads the tensor at the moment of
// the call.
//
// Some of these references are private attributes of PyTorch (those of
// torch._C), which a release may lack or rename; they are looked up with
// optional_attr and stay null where missing. A question whose probe is
// missing gets the answer that takes the step-by-step path: a torch.func
// transform or torch.jit.trace may be running, and only the default
// __torch_function__ leaves a tensor unobserved.
//
// Functions return `Tri` where a question can also fail: `yes`, `no`, or
// `error` with the Python error set.
#pragma once

#include <cfloat>
#include <cstddef>
#include <initializer_list>

#include "qlm/call.hpp"
#include "qlm/numbers.hpp"

namespace qlm {

// bool(obj.name), as an `if obj.name:` test would take it.
inline Tri truth_of(PyObject* obj, PyObject* name) {
  QLM_LET(value, attr(obj, name));
  return tri(PyObject_IsTrue(value.get()));
}

// The dtypes the fast paths tell apart.
enum class DType : std::size_t {
  float32,
  float64,
  float16,
  bfloat16,
  complex64,
  complex128,
  bool_,
  uint8,
  int8,
  int16,
  int32,
  int64,
  other,  // any other dtype, and not a tensor at all
};
inline constexpr std::size_t kDTypeCount = static_cast<std::size_t>(DType::other);

inline bool is_real_floating(DType d) noexcept {
  return d == DType::float32 || d == DType::float64 || d == DType::float16 || d == DType::bfloat16;
}
inline bool is_complex(DType d) noexcept { return d == DType::complex64 || d == DType::complex128; }
inline bool is_integral(DType d) noexcept {
  return d == DType::bool_ || d == DType::uint8 || d == DType::int8 || d == DType::int16 ||
         d == DType::int32 || d == DType::int64;
}

// The largest finite value of floating dtype d: float64's, float16's and
// bfloat16's own, float32's for every other dtype.
inline double largest_finite(DType d) noexcept {
  switch (d) {
    case DType::float64:
      return DBL_MAX;
    case DType::float16:
      return 65504.0;
    case DType::bfloat16:
      return 3.3895313892515355e38;
    default:
      return FLT_MAX;
  }
}

// Takes the result of a look-up that may find nothing (a new reference or
// null): `*out` gets it, or stays null where the attribute or key is missing,
// the AttributeError or KeyError cleared. False only with another error set.
inline bool optional(PyObject* found, PyObject** out) {
  *out = found;
  if (found != nullptr) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_KeyError)) {
    return false;
  }
  PyErr_Clear();
  return true;
}

// obj.path[0].path[1]..., for attributes a PyTorch release may lack: `*out`
// gets the last one, or stays null where any step is missing (see optional).
// False only with another error set.
inline bool optional_attr(PyObject* obj, std::initializer_list<const char*> path, PyObject** out) {
  *out = nullptr;
  Ref at = Ref::borrow(obj);
  for (const char* name : path) {
    PyObject* next = nullptr;
    QLM_TRY(optional(PyObject_GetAttrString(at.get(), name), &next));
    if (next == nullptr) return true;
    at = Ref::steal(next);
  }
  *out = at.release();
  return true;
}

struct Torch {
  PyObject* module;            // torch, as imported at load
  PyObject* tensor_type;       // torch.Tensor
  PyObject* default_override;  // torch.Tensor.__torch_function__.__func__
  // The three of torch._C below are optional: null where a release lacks them.
  PyObject* disabled_override;  // torch._C._disabled_torch_function_impl
  PyObject* override_name;      // "__torch_function__"
  PyObject* func_name;          // "__func__"
  PyObject* grad_enabled;       // torch.is_grad_enabled
  PyObject* transforms_active;  // torch._C._are_functorch_transforms_active
  PyObject* tracing_state;      // torch._C._get_tracing_state
  // torch._C._functorch.is_batchedtensor and is_legacy_batchedtensor.
  PyObject* is_batched;
  PyObject* is_legacy_batched;
  // torch.autograd.forward_ad, kept only where its private _current_level is
  // there to read.
  PyObject* forward_ad;
  PyObject* current_level_name;  // "_current_level"
  PyObject* dtype_name;          // "dtype"
  PyObject* requires_grad_name;
  PyObject* dtypes[kDTypeCount];
  // What memory_reachable asks: torch.nn.Parameter, torch.strided, the
  // optional torch._C._len_torch_dispatch_stack and _len_torch_function_stack,
  // and the names it reads.
  PyObject* parameter_type;
  PyObject* strided;
  PyObject* dispatch_stack;
  PyObject* function_stack;
  PyObject* is_cpu_name;
  PyObject* layout_name;
  PyObject* is_neg_name;
  PyObject* is_conj_name;
  PyObject* is_quantized_name;
};

namespace detail {
// Indexed by DType: keep the two in the same order.
inline constexpr const char* kDTypeText[kDTypeCount] = {
    "float32", "float64", "float16", "bfloat16", "complex64", "complex128",
    "bool",    "uint8",   "int8",    "int16",    "int32",     "int64"};
}  // namespace detail

// Fills `t` from the torch module just imported; false with the error set.
inline bool load_torch(Torch* t, PyObject* torch) {
  t->module = Py_NewRef(torch);
  QLM_TRY(t->tensor_type = PyObject_GetAttrString(torch, "Tensor"));
  QLM_TRY(t->grad_enabled = PyObject_GetAttrString(torch, "is_grad_enabled"));
  QLM_TRY(optional_attr(torch, {"_C", "_disabled_torch_function_impl"}, &t->disabled_override));
  QLM_TRY(optional_attr(torch, {"_C", "_are_functorch_transforms_active"}, &t->transforms_active));
  QLM_TRY(optional_attr(torch, {"_C", "_get_tracing_state"}, &t->tracing_state));
  QLM_TRY(optional_attr(torch, {"_C", "_functorch", "is_batchedtensor"}, &t->is_batched));
  QLM_TRY(
      optional_attr(torch, {"_C", "_functorch", "is_legacy_batchedtensor"}, &t->is_legacy_batched));
  Ref method = Ref::steal(PyObject_GetAttrString(t->tensor_type, "__torch_function__"));
  QLM_TRY(method);
  QLM_TRY(t->default_override = PyObject_GetAttrString(method.get(), "__func__"));
  QLM_TRY(t->override_name = PyUnicode_InternFromString("__torch_function__"));
  QLM_TRY(t->func_name = PyUnicode_InternFromString("__func__"));
  QLM_TRY(t->dtype_name = PyUnicode_InternFromString("dtype"));
  QLM_TRY(t->requires_grad_name = PyUnicode_InternFromString("requires_grad"));
  QLM_TRY(t->current_level_name = PyUnicode_InternFromString("_current_level"));
  PyObject* found = nullptr;
  QLM_TRY(optional_attr(torch, {"autograd", "forward_ad"}, &found));
  Ref forward_ad = Ref::steal(found);
  if (forward_ad) {
    PyObject* level = nullptr;
    QLM_TRY(optional(PyObject_GetAttr(forward_ad.get(), t->current_level_name), &level));
    if (level != nullptr) {
      Py_DECREF(level);
      t->forward_ad = forward_ad.release();
    }
  }
  for (std::size_t i = 0; i < kDTypeCount; ++i) {
    QLM_TRY(t->dtypes[i] = PyObject_GetAttrString(torch, detail::kDTypeText[i]));
  }
  const Ref nn = Ref::steal(PyObject_GetAttrString(torch, "nn"));
  QLM_TRY(nn);
  QLM_TRY(t->parameter_type = PyObject_GetAttrString(nn.get(), "Parameter"));
  QLM_TRY(t->strided = PyObject_GetAttrString(torch, "strided"));
  QLM_TRY(optional_attr(torch, {"_C", "_len_torch_dispatch_stack"}, &t->dispatch_stack));
  QLM_TRY(optional_attr(torch, {"_C", "_len_torch_function_stack"}, &t->function_stack));
  QLM_TRY(t->is_cpu_name = PyUnicode_InternFromString("is_cpu"));
  QLM_TRY(t->layout_name = PyUnicode_InternFromString("layout"));
  QLM_TRY(t->is_neg_name = PyUnicode_InternFromString("is_neg"));
  QLM_TRY(t->is_conj_name = PyUnicode_InternFromString("is_conj"));
  QLM_TRY(t->is_quantized_name = PyUnicode_InternFromString("is_quantized"));
  return true;
}

// import torch [as alias]: binds torch under `alias` in `module` and fills
// `t` from it; false with the error set.
inline bool import_torch(PyObject* module, const char* alias, Torch* t) {
  Ref torch = Ref::steal(PyImport_ImportModule("torch"));
  return torch && load_torch(t, torch.get()) &&
         PyModule_AddObjectRef(module, alias, torch.get()) == 0;
}

inline int traverse_torch(Torch* t, visitproc visit, void* arg) {
  Py_VISIT(t->module);
  Py_VISIT(t->tensor_type);
  Py_VISIT(t->default_override);
  Py_VISIT(t->disabled_override);
  Py_VISIT(t->grad_enabled);
  Py_VISIT(t->transforms_active);
  Py_VISIT(t->tracing_state);
  Py_VISIT(t->is_batched);
  Py_VISIT(t->is_legacy_batched);
  Py_VISIT(t->forward_ad);
  for (PyObject* d : t->dtypes) Py_VISIT(d);
  Py_VISIT(t->parameter_type);
  Py_VISIT(t->strided);
  Py_VISIT(t->dispatch_stack);
  Py_VISIT(t->function_stack);
  return 0;
}

inline void clear_torch(Torch* t) {
  Py_CLEAR(t->module);
  Py_CLEAR(t->tensor_type);
  Py_CLEAR(t->default_override);
  Py_CLEAR(t->disabled_override);
  Py_CLEAR(t->override_name);
  Py_CLEAR(t->func_name);
  Py_CLEAR(t->grad_enabled);
  Py_CLEAR(t->transforms_active);
  Py_CLEAR(t->tracing_state);
  Py_CLEAR(t->is_batched);
  Py_CLEAR(t->is_legacy_batched);
  Py_CLEAR(t->forward_ad);
  Py_CLEAR(t->current_level_name);
  Py_CLEAR(t->dtype_name);
  Py_CLEAR(t->requires_grad_name);
  for (PyObject*& d : t->dtypes) Py_CLEAR(d);
  Py_CLEAR(t->parameter_type);
  Py_CLEAR(t->strided);
  Py_CLEAR(t->dispatch_stack);
  Py_CLEAR(t->function_stack);
  Py_CLEAR(t->is_cpu_name);
  Py_CLEAR(t->layout_name);
  Py_CLEAR(t->is_neg_name);
  Py_CLEAR(t->is_conj_name);
  Py_CLEAR(t->is_quantized_name);
}

// Whether `obj` is a torch.Tensor (a subclass counts).
inline Tri is_tensor(const Torch& t, PyObject* obj) {
  return tri(PyObject_IsInstance(obj, t.tensor_type));
}

// Whether `obj` is a tensor that nobody observes: an instance of torch.Tensor
// whose type keeps the default __torch_function__ or disables it
// (nn.Parameter, the fake and functional tensors of tracing; only where
// torch._C._disabled_torch_function_impl is known). Tensors of subclasses
// that override it, and non-tensors, are `no`.
inline Tri unobserved(const Torch& t, PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  if (type == t.tensor_type) return Tri::yes;
  // The type itself, not what __class__ claims: an object that only poses as
  // a tensor is observed, and gets the plain operations.
  if (!PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(t.tensor_type))) {
    return Tri::no;
  }
  QLM_LET(handler, attr(type, t.override_name));
  if (t.disabled_override != nullptr && handler.get() == t.disabled_override) return Tri::yes;
  // A classmethod reads as a method bound to the class; the default one is
  // Tensor's own function underneath.
  Ref function = attr(handler.get(), t.func_name);
  if (!function) {
    QLM_TRY(PyErr_ExceptionMatches(PyExc_AttributeError));
    PyErr_Clear();  // a handler that is no method overrides
    return Tri::no;
  }
  return function.get() == t.default_override ? Tri::yes : Tri::no;
}

// The dtype of a tensor `x` as one of the kinds above; `other` for dtypes not
// listed. False with the error set when the dtype cannot be read.
inline bool dtype_of(const Torch& t, PyObject* x, DType* out) {
  *out = DType::other;
  Ref dtype = attr(x, t.dtype_name);
  QLM_TRY(dtype);
  for (std::size_t i = 0; i < kDTypeCount; ++i) {
    if (dtype.get() == t.dtypes[i]) {
      *out = static_cast<DType>(i);
      break;
    }
  }
  return true;
}

// Whether autograd records an operation on `x`: grad mode is on and x
// requires a gradient.
inline Tri records(const Torch& t, PyObject* x) {
  QLM_UNLESS_YES(truth_of(x, t.requires_grad_name));
  QLM_LET(enabled, call(t.grad_enabled));
  return tri(PyObject_IsTrue(enabled.get()));
}

// Whether a torch.func transform (grad, vmap, jvp, ...) is running; `yes`
// (it may be) where the release has no probe for it.
inline Tri transforms_active(const Torch& t) {
  if (t.transforms_active == nullptr) return Tri::yes;
  QLM_LET(active, call(t.transforms_active));
  return tri(PyObject_IsTrue(active.get()));
}

// Whether a forward-mode AD level is open (a dual tensor needs no
// requires_grad); `yes` (it may be) where the release has no probe for it.
inline Tri forward_level_open(const Torch& t) {
  if (t.forward_ad == nullptr) return Tri::yes;
  long long open = 0;
  QLM_TRY(as_long_long(attr(t.forward_ad, t.current_level_name), &open));
  return open >= 0 ? Tri::yes : Tri::no;
}

// Whether torch.jit.trace is recording; `yes` (it may be) where the release
// has no probe for it.
inline Tri jit_tracing(const Torch& t) {
  if (t.tracing_state == nullptr) return Tri::yes;
  QLM_LET(state, call(t.tracing_state));
  return state.get() == Py_None ? Tri::no : Tri::yes;
}

namespace detail {
// Whether the mode stack that `depth` (one of torch._C._len_torch_*_stack)
// counts holds a mode; `yes` (it may) where the release has no such probe.
inline Tri stack_holds_mode(PyObject* depth) {
  if (depth == nullptr) return Tri::yes;
  long long n = 0;
  QLM_TRY(as_long_long(call(depth), &n));
  return n > 0 ? Tri::yes : Tri::no;
}
}  // namespace detail

// Whether a TorchDispatchMode is active (make_fx, FakeTensorMode, the
// functionalization of torch.compile and torch.export, any user's mode);
// `yes` (it may be) where the release has no probe for it.
inline Tri dispatch_mode_active(const Torch& t) {
  return detail::stack_holds_mode(t.dispatch_stack);
}

// Whether a TorchDispatchMode or a TorchFunctionMode is active. A function
// mode (a user's, torch.device as a context, torch.set_default_device) sees
// and may change every call on a tensor, the data_ptr and stride reads of a
// loop and the factory calls that make its outputs included: torch.empty
// under torch.device("meta") would hand a loop no memory at all. The gates do
// not count function modes; the loops keep out of their way.
inline Tri mode_active(const Torch& t) {
  const Tri dispatch = dispatch_mode_active(t);
  if (dispatch != Tri::no) return dispatch;
  return detail::stack_holds_mode(t.function_stack);
}

// The tensor's part of memory_reachable: x is a plain torch.Tensor or
// nn.Parameter (no subclass: fake, functional and wrapper tensors are
// subclasses), strided on the CPU, with no lazy negation, and, unless its
// dtype `d` rules them out, no lazy conjugation (complex only) and not
// quantized (no dtype listed in DType is). `d` is x's dtype where the caller
// has read it, else DType::other.
inline Tri plain_cpu_memory(const Torch& t, PyObject* x, DType d = DType::other) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(x));
  if (type != t.tensor_type && type != t.parameter_type) return Tri::no;
  QLM_UNLESS_YES(truth_of(x, t.is_cpu_name));
  QLM_LET(layout, attr(x, t.layout_name));
  if (layout.get() != t.strided) return Tri::no;
  if (d == DType::other) {
    const Tri quantized = truth_of(x, t.is_quantized_name);
    if (quantized != Tri::no) return quantized == Tri::yes ? Tri::no : Tri::error;
  }
  PyObject* const lazy[] = {t.is_neg_name, t.is_conj_name};
  const std::size_t asked = d == DType::other || is_complex(d) ? 2 : 1;
  for (std::size_t i = 0; i < asked; ++i) {
    QLM_LET(set, call_method(x, lazy[i]));
    const Tri on = tri(PyObject_IsTrue(set.get()));
    if (on != Tri::no) return on == Tri::yes ? Tri::no : Tri::error;
  }
  return Tri::yes;
}

// Whether a loop of our own may read and write the memory of `x` in place of
// PyTorch's operations, with nobody able to tell: plain_cpu_memory, and no
// mode is active (mode_active), no torch.func transform runs and torch.jit.trace
// is not recording. Whether autograd or forward-mode AD records the call is
// the caller's business, as are the dtype and the layout in memory it serves.
inline Tri memory_reachable(const Torch& t, PyObject* x, DType d = DType::other) {
  QLM_UNLESS_YES(plain_cpu_memory(t, x, d));
  const Tri modes = mode_active(t);
  if (modes != Tri::no) return modes == Tri::yes ? Tri::no : Tri::error;
  const Tri active = transforms_active(t);
  if (active != Tri::no) return active == Tri::yes ? Tri::no : Tri::error;
  const Tri tracing = jit_tracing(t);
  if (tracing != Tri::no) return tracing == Tri::yes ? Tri::no : Tri::error;
  return Tri::yes;
}

// Whether the backward of an autograd Function may write in place into
// tensors it makes itself, given the incoming gradient `g`: grad mode is off
// (no create_graph: autograd will not differentiate what backward makes), no
// forward-mode level is open (its inputs may carry tangents), no torch.func
// transform runs, and g is no batched tensor (vmap, is_grads_batched), which
// refuses to be written into a tensor of its per-sample size. `no` wherever
// a probe is missing: backward then stays out of place.
inline Tri in_place_backward(const Torch& t, PyObject* g) {
  QLM_LET(enabled, call(t.grad_enabled));
  if (enabled.get() != Py_False) return Tri::no;
  const Tri open = forward_level_open(t);
  if (open != Tri::no) return open == Tri::yes ? Tri::no : Tri::error;
  const Tri active = transforms_active(t);
  if (active != Tri::no) return active == Tri::yes ? Tri::no : Tri::error;
  for (PyObject* probe : {t.is_batched, t.is_legacy_batched}) {
    if (probe == nullptr) return Tri::no;
    QLM_LET(batched, call(probe, g));
    if (batched.get() != Py_False) return Tri::no;
  }
  return Tri::yes;
}

// class <last part of qualname>(torch.autograd.Function), of `module`, with
// the functions of `defs` (forward first) as static methods, bound to the
// module, and generate_vmap_rule = True. Function.apply binds its arguments
// through inspect.signature(forward); forward is therefore a
// functools.partial carrying its signature, which inspect reads at once (it
// would parse the text signature of a built-in function at every call).
inline Ref autograd_function(PyObject* module, const Torch& t, const char* qualname,
                             PyMethodDef* defs) {
  QLM_LET(autograd, Ref::steal(PyObject_GetAttrString(t.module, "autograd")));
  QLM_LET(base, Ref::steal(PyObject_GetAttrString(autograd.get(), "Function")));
  QLM_LET(functools, Ref::steal(PyImport_ImportModule("functools")));
  QLM_LET(partial, Ref::steal(PyObject_GetAttrString(functools.get(), "partial")));
  QLM_LET(inspect, Ref::steal(PyImport_ImportModule("inspect")));
  QLM_LET(signature, Ref::steal(PyObject_GetAttrString(inspect.get(), "signature")));
  QLM_LET(builtins, Ref::steal(PyImport_ImportModule("builtins")));
  QLM_LET(staticmethod, Ref::steal(PyObject_GetAttrString(builtins.get(), "staticmethod")));
  QLM_LET(owner, Ref::steal(PyObject_GetAttrString(module, "__name__")));
  QLM_LET(ns, Ref::steal(PyDict_New()));
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    QLM_LET(fn, Ref::steal(PyCFunction_NewEx(def, module, owner.get())));
    Ref held = fn;
    if (def == defs) {  // forward
      QLM_LET(sig, call(signature, fn));
      held = call(partial, fn);
      if (!held || PyObject_SetAttrString(held.get(), "__signature__", sig.get()) < 0) return {};
    }
    QLM_LET(method, call(staticmethod, held));
    if (PyDict_SetItemString(ns.get(), def->ml_name, method.get()) < 0) return {};
  }
  QLM_LET(qual, Ref::steal(PyUnicode_FromString(qualname)));
  if (PyDict_SetItemString(ns.get(), "generate_vmap_rule", Py_True) < 0 ||
      PyDict_SetItemString(ns.get(), "__module__", owner.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__qualname__", qual.get()) < 0) {
    return {};
  }
  const char* last = qualname;
  for (const char* c = qualname; *c != '\0'; ++c) {
    if (*c == '.') last = c + 1;
  }
  QLM_LET(name, Ref::steal(PyUnicode_FromString(last)));
  QLM_LET(bases, Ref::steal(PyTuple_Pack(1, base.get())));
  PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(base.get()));
  return call(meta, name, bases, ns);
}

}  // namespace qlm

// quelmina.evaluation.similarity: overlap scores of a thresholded result
// against a reference, `jaccard_index` and `dice_coeff`.
//
// The module stands for this Python:
//
//   import torch as th
//   from quelmina.utils.const import EPS
//
//   def jaccard_index(X, Y, TH=None):
//       if TH is not None:
//           X = (X > TH).float()
//       X, Y = X > 0.5, Y > 0.5
//       X = th.as_tensor(X, dtype=th.float32)
//       Y = th.as_tensor(Y, dtype=th.float32)
//       Inter = th.sum((X + Y) == 2)
//       Union = th.sum((X + Y) >= 1)
//       return float(Inter) / (float(Union) + EPS)
//
//   def dice_coeff(X, Y, TH=0.5):
//       ...  # the masks X and Y, as in jaccard_index
//       Inter = th.sum((X + Y) == 2)
//       if X.shape != Y.shape:  # masks that only broadcast: both sizes over
//           X, Y = th.broadcast_tensors(X, Y)  # the shape Inter counts over
//       return float(2 * Inter) / (float(th.sum(X) + th.sum(Y)) + EPS)
//
// So Dice lies in [0, 1] and equals 2 J / (1 + J) for every pair of masks
// (EPS neglected); masks of one shape are summed as they are.
//
// Calls read `th` and `EPS` from the module's globals every time, each where
// the Python above reads it, and `float` as a function body reads it: a
// module-level name `float` first, then the builtin.
//
// Where it departs for speed: when a call finds `th`, `EPS`, `float` and
// every attribute of th that the fast path calls or stands for still what
// they were at load, X and Y tensors nobody observes and TH None, a plain
// number or such a tensor (its gate, at its top), a boolean `X > TH` already
// is the mask (turning it into 0.0/1.0 and comparing with 0.5 again keeps
// exactly its set elements), and the scores need only three counts, taken as
// exact integers without float32 copies of the inputs: by one loop of our
// own over the memory of X and Y (similarity_kernel.hpp) where both are dense
// CPU tensors that nothing watches at the dispatcher either
// (qlm::memory_reachable) and TH is None or a plain number the loop compares
// as PyTorch does; by PyTorch's operations (similarity_counting.hpp) in the
// other calls of the fast path. So the Dice denominator is the exact sum of the two mask sizes
// (over the broadcast shape, for masks that only broadcast), also above 2^24
// elements, where the float32 sums round. Every other call takes the steps
// above one by one.

#include <Python.h>

#include "qlm/args.hpp"
#include "qlm/call.hpp"
#include "qlm/module.hpp"
#include "qlm/numbers.hpp"
#include "qlm/pins.hpp"
#include "qlm/torch.hpp"
#include "similarity_counting.hpp"
#include "similarity_kernel.hpp"

namespace {

using qlm::Ref;
namespace counting = similarity_counting;
using counting::Metric;

// clang-format off
#define SIMILARITY_NAMES(X) \
  X(th, "th") \
  X(EPS, "EPS") \
  X(as_tensor, "as_tensor") \
  X(dtype, "dtype") \
  X(float32, "float32") \
  X(float_, "float") \
  X(shape, "shape") \
  X(broadcast_tensors, "broadcast_tensors") \
  X(sum, "sum")
// clang-format on
QLM_NAME_TABLE(SIMILARITY_NAMES)
#undef SIMILARITY_NAMES

// jaccard_index(X, Y, TH=None), dice_coeff(X, Y, TH=0.5)
constexpr qlm::Param kJaccardParams[] = {"X", "Y", {"TH", qlm::none_value()}};
constexpr auto kJaccard = qlm::function("jaccard_index", kJaccardParams);
constexpr qlm::Param kDiceParams[] = {"X", "Y", {"TH", qlm::real_value("0.5")}};
constexpr auto kDice = qlm::function("dice_coeff", kDiceParams);

// What the fast path relies on: the module-level names, the attributes of th
// that the Python reads (the fast path stands for those calls) and those that
// the counting calls, and the builtin float.
// clang-format off
#define SIMILARITY_PINS(X) \
  X(th, "th", read) \
  X(EPS, "EPS", read) \
  X(as_tensor, "th.as_tensor", read) \
  X(float32, "th.float32", read) \
  X(sum, "th.sum", read) \
  X(broadcast_tensors, "th.broadcast_tensors", read) \
  X(gt, "th.gt", called) \
  X(count_nonzero, "th.count_nonzero", called) \
  X(dot, "th.dot", called) \
  X(strided, "th.strided", called) \
  X(float, "float", builtin)
// clang-format on
QLM_PIN_TABLE(SIMILARITY_PINS)
#undef SIMILARITY_PINS

struct State : qlm::StateBase {
  qlm::NameSet<Names, counting::Names, qlm::loops::Names> names;
  qlm::Defaults<kJaccard, kDice> defaults;
  qlm::Torch torch;     // the torch imported at load
  qlm::Pins pins;       // what the fast path relies on, as it was at load
  qlm::PinMask relied;  // every row of the table
  // torch.get_default_dtype as loaded: the dtype an integer X meets a float
  // threshold in is PyTorch's own, whatever the name is later bound to.
  PyObject* default_dtype;
};

// What one call works with: the state and the Python float 0.5 of the mask
// comparisons.
struct Ctx {
  const State* st;
  Ref half;

  PyObject* name(Name n) const { return st->names[n]; }
  // th or EPS, read now; NameError when it is gone.
  Ref global(Name n) const { return qlm::global(st->module, st->names[n]); }
};

// ---------------------------------------------------------------------------
// The gate

// Whether `TH` leaves `X > TH` unobserved: None, a plain number, or a tensor
// nobody observes.
qlm::Tri plain_threshold(const qlm::Torch& torch, PyObject* TH) {
  if (TH == Py_None || qlm::is_plain_number(TH)) return qlm::Tri::yes;
  QLM_UNLESS_YES(qlm::is_tensor(torch, TH));
  return qlm::unobserved(torch, TH);
}

// Whether the call may take the fast path: every name and attribute of the
// table, and `float`, is still what it was at load (a missing `th` or `EPS`
// is not; it raises where the steps read it), and X, Y and TH are
// unobserved.
qlm::Tri gate(const State* st, PyObject* X, PyObject* Y, PyObject* TH) {
  QLM_UNLESS_YES(qlm::tri(qlm::holds(st->pins, st->relied)));
  for (PyObject* t : {X, Y}) {
    QLM_UNLESS_YES(qlm::unobserved(st->torch, t));
  }
  return plain_threshold(st->torch, TH);
}

// ---------------------------------------------------------------------------
// The scores

// num / (den + EPS), with EPS read at this moment and added by the
// interpreter's own rules.
Ref ratio(const Ctx& c, PyObject* num, PyObject* den) {
  QLM_LET(eps, c.global(n_EPS));
  QLM_LET(denominator, qlm::add(den, eps.get()));
  return qlm::truediv(num, denominator.get());
}

Ref from_counts(const Ctx& c, const counting::Counts& k, Metric metric) {
  const long long num = metric == Metric::jaccard ? k.inter : 2 * k.inter;
  const long long den = metric == Metric::jaccard ? k.union_ : k.total;
  QLM_LET(n, qlm::real(static_cast<double>(num)));
  QLM_LET(d, qlm::real(static_cast<double>(den)));
  return ratio(c, n.get(), d.get());
}

// The counts by the loop of our own over the memory of X and Y, where both
// are reachable through it and the loop mirrors the comparison with TH.
qlm::Tri own_loop_counts(const Ctx& c, PyObject* X, PyObject* Y, PyObject* TH,
                         counting::Counts* k) {
  const State* st = c.st;
  if (TH != Py_None && !qlm::is_plain_number(TH)) return qlm::Tri::no;
  for (PyObject* t : {X, Y}) {
    QLM_UNLESS_YES(qlm::memory_reachable(st->torch, t));
  }
  return similarity_kernel::counts(st->torch, st->names, st->default_dtype, X, Y, TH, k);
}

// The fast path: the scores from exact counts of the masks X > TH (X > 0.5
// without a threshold) and Y > 0.5, chunk by chunk through a buffer where
// that serves, else from the boolean masks themselves.
Ref fast_score(const Ctx& c, PyObject* X, PyObject* Y, PyObject* TH, Metric metric) {
  const qlm::Torch& torch = c.st->torch;
  const counting::Names& cnames = c.st->names;
  PyObject* thr = TH == Py_None ? c.half.get() : TH;
  counting::Counts k;
  const qlm::Tri looped = own_loop_counts(c, X, Y, TH, &k);
  if (looped == qlm::Tri::error) return {};
  if (looped == qlm::Tri::yes) return from_counts(c, k, metric);
  const qlm::Tri buffered = counting::buffered_applies(torch, cnames, X, Y, TH);
  if (buffered == qlm::Tri::error) return {};
  if (buffered == qlm::Tri::yes) {
    if (!counting::buffered_counts(torch, cnames, X, Y, thr, c.half.get(), &k)) return {};
  } else {
    QLM_LET(mx, qlm::compare(X, thr, Py_GT));
    QLM_LET(my, qlm::compare(Y, c.half.get(), Py_GT));
    if (!counting::mask_counts(torch, cnames, mx.get(), my.get(), &k)) return {};
  }
  return from_counts(c, k, metric);
}

// The step-by-step path, which reads th at each of the places where the
// Python reads it.

// th.<attribute>, with th read now.
Ref th_attr(const Ctx& c, Name attribute) {
  QLM_LET(th, c.global(n_th));
  return qlm::attr(th.get(), c.name(attribute));
}

// X after `if TH is not None: X = (X > TH).float()` and `X = X > 0.5`.
Ref mask_of_x(const Ctx& c, PyObject* X, PyObject* TH) {
  if (TH == Py_None) return qlm::compare(X, c.half.get(), Py_GT);
  QLM_LET(above, qlm::compare(X, TH, Py_GT));
  QLM_LET(as_float, qlm::call_method(above, c.name(n_float_)));
  return qlm::compare(as_float.get(), c.half.get(), Py_GT);
}

// th.as_tensor(mask, dtype=th.float32)
Ref as_float32(const Ctx& c, PyObject* mask) {
  QLM_LET(as_tensor, th_attr(c, n_as_tensor));
  QLM_LET(float32, th_attr(c, n_float32));
  return qlm::call_kw(as_tensor.get(), {mask}, {{c.name(n_dtype), float32.get()}});
}

// `a, b = pair`, with the interpreter's unpacking rules and messages.
bool unpack2(PyObject* pair, Ref* a, Ref* b) {
  Ref it = Ref::steal(PyObject_GetIter(pair));
  QLM_TRY(it);
  Ref* const out[] = {a, b};
  for (int i = 0; i < 2; ++i) {
    *out[i] = Ref::steal(PyIter_Next(it.get()));
    if (!*out[i]) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      }
      return false;
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
  }
  return !PyErr_Occurred();
}

// The masks the Dice denominator sums: X and Y themselves when their shapes
// are equal, `th.broadcast_tensors(X, Y)` when they differ.
bool dice_masks(const Ctx& c, PyObject* Xf, PyObject* Yf, Ref* xs, Ref* ys) {
  Ref xshape = qlm::attr(Xf, c.name(n_shape));
  QLM_TRY(xshape);
  Ref yshape = qlm::attr(Yf, c.name(n_shape));
  QLM_TRY(yshape);
  const qlm::Tri differ = qlm::tri(PyObject_RichCompareBool(xshape.get(), yshape.get(), Py_NE));
  if (differ == qlm::Tri::error) return false;
  if (differ == qlm::Tri::no) {
    *xs = Ref::borrow(Xf);
    *ys = Ref::borrow(Yf);
    return true;
  }
  Ref th = c.global(n_th);
  QLM_TRY(th);
  Ref pair = qlm::call_method(th, c.name(n_broadcast_tensors), Xf, Yf);
  return pair && unpack2(pair.get(), xs, ys);
}

// th.sum(t)
Ref th_sum(const Ctx& c, PyObject* t) {
  QLM_LET(sum, th_attr(c, n_sum));
  return qlm::call(sum, t);
}

// th.sum((Xf + Yf) <op> k): th.sum is read before its argument is formed.
Ref count_where(const Ctx& c, PyObject* Xf, PyObject* Yf, int op, long k) {
  QLM_LET(sum, th_attr(c, n_sum));
  QLM_LET(value, qlm::integer(k));
  QLM_LET(s, qlm::add(Xf, Yf));
  QLM_LET(test, qlm::compare(s.get(), value.get(), op));
  return qlm::call(sum, test);
}

// float, read now as a function body reads it (a module-level name first).
Ref float_fn(const Ctx& c) { return c.global(n_float_); }

// The scores of float32 masks Xf and Yf, summed as the Python above sums them.
Ref float_score(const Ctx& c, PyObject* Xf, PyObject* Yf, Metric metric) {
  QLM_LET(two, qlm::integer(2));
  QLM_LET(inter, count_where(c, Xf, Yf, Py_EQ, 2));
  if (metric == Metric::jaccard) {
    // float(Inter) / (float(Union) + EPS)
    QLM_LET(uni, count_where(c, Xf, Yf, Py_GE, 1));
    QLM_LET(float_num, float_fn(c));
    QLM_LET(num, qlm::call(float_num, inter));
    QLM_LET(float_den, float_fn(c));
    QLM_LET(den, qlm::call(float_den, uni));
    return ratio(c, num.get(), den.get());
  }
  Ref xs;
  Ref ys;
  if (!dice_masks(c, Xf, Yf, &xs, &ys)) return {};
  // float(2 * Inter) / (float(th.sum(X) + th.sum(Y)) + EPS)
  QLM_LET(float_num, float_fn(c));
  QLM_LET(twice, qlm::mul(two.get(), inter.get()));
  QLM_LET(num, qlm::call(float_num, twice));
  QLM_LET(float_den, float_fn(c));
  QLM_LET(sx, th_sum(c, xs.get()));
  QLM_LET(sy, th_sum(c, ys.get()));
  QLM_LET(sizes, qlm::add(sx.get(), sy.get()));
  QLM_LET(den, qlm::call(float_den, sizes));
  return ratio(c, num.get(), den.get());
}

Ref steps(const Ctx& c, PyObject* X, PyObject* Y, PyObject* TH, Metric metric) {
  QLM_LET(mx, mask_of_x(c, X, TH));
  QLM_LET(my, qlm::compare(Y, c.half.get(), Py_GT));
  QLM_LET(Xf, as_float32(c, mx.get()));
  QLM_LET(Yf, as_float32(c, my.get()));
  return float_score(c, Xf.get(), Yf.get(), metric);
}

Ref score(const State* st, PyObject* X, PyObject* Y, PyObject* TH, Metric metric) {
  Ctx c{st, qlm::real(0.5)};
  if (!c.half) return {};
  const qlm::Tri fast = gate(st, X, Y, TH);
  if (fast == qlm::Tri::error) return {};
  if (fast == qlm::Tri::yes) return fast_score(c, X, Y, TH, metric);
  return steps(c, X, Y, TH, metric);
}

// ---------------------------------------------------------------------------
// jaccard_index(X, Y, TH=None), dice_coeff(X, Y, TH=0.5)

PyObject* jaccard_index(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  const State* st = qlm::state<State>(module);
  const auto a = qlm::bind<kJaccard>(st->defaults, args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [X, Y, TH] = a;
  return score(st, X, Y, TH, Metric::jaccard).release();
}

PyObject* dice_coeff(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const State* st = qlm::state<State>(module);
  const auto a = qlm::bind<kDice>(st->defaults, args, nargs, kwnames);
  if (!a) return nullptr;
  const auto& [X, Y, TH] = a;
  return score(st, X, Y, TH, Metric::dice).release();
}

// ---------------------------------------------------------------------------
// Module definition

constexpr auto kJaccardDoc = qlm::doc<kJaccard>(
    "Jaccard index of a result against a reference: |X & Y| / (|X | Y| + EPS).\n\n"
    "X holds the retrieval results (retrieved 1, not retrieved 0) and Y the\n"
    "reference (positive 1, negative 0); an element counts as set where it is\n"
    "above 0.5. With a threshold TH (anything X compares with by >), X above TH\n"
    "becomes 1 and X at or below TH becomes 0; TH applies to X only. All\n"
    "elements are counted at once, so a batch is scored as one set.\n\n"
    "Returns the Jaccard index as a float.\n\n"
    "Note: a batch is pooled into one score, not averaged per sample.\n"
    "Note: masks of other shapes broadcast; (2, 1, 8, 8) against (2, 8, 8) counts\n"
    "over (2, 2, 8, 8): compare the shapes first where they must be equal.\n"
    "Note: identical masks score n / (n + EPS), just below 1.\n"
    "Note: NaN counts as not set; logits need TH=0.0.\n"
    "Note: TH defaults to None here and to 0.5 in dice_coeff.\n\n"
    ">>> scores, truth = torch.tensor([0.9, 0.2, 0.7, 0.1]), torch.tensor([1.0, 0.0, 0.0, 1.0])\n"
    ">>> jaccard_index(scores, truth)  # masks [1, 0, 1, 0] and [1, 0, 0, 1]\n"
    "0.33333333...");

constexpr auto kDiceDoc = qlm::doc<kDice>(
    "Dice coefficient of a result against a reference:\n"
    "2 |X & Y| / (|X| + |Y| + EPS).\n\n"
    "X holds the retrieval results (retrieved 1, not retrieved 0) and Y the\n"
    "reference (positive 1, negative 0); an element of Y counts as set where it\n"
    "is above 0.5. X above TH becomes 1 and X at or below TH becomes 0; TH\n"
    "applies to X only, and with TH=None X is read like Y. All elements are\n"
    "counted at once, so a batch is scored as one set; masks that only broadcast\n"
    "are counted over the broadcast shape.\n\n"
    "Returns the Dice coefficient as a float.\n\n"
    "Note: a batch is pooled into one score, not averaged per sample.\n"
    "Note: masks of other shapes broadcast; (2, 1, 8, 8) against (2, 8, 8) counts\n"
    "over (2, 2, 8, 8): compare the shapes first where they must be equal.\n"
    "Note: identical masks score 2n / (2n + EPS), just below 1.\n"
    "Note: NaN counts as not set; logits need TH=0.0.\n"
    "Note: TH defaults to 0.5 here and to None in jaccard_index.\n\n"
    ">>> scores, truth = torch.tensor([0.9, 0.2, 0.7, 0.1]), torch.tensor([1.0, 0.0, 0.0, 1.0])\n"
    ">>> dice_coeff(scores, truth, TH=0.8)  # masks [1, 0, 0, 0] and [1, 0, 0, 1]\n"
    "0.66666666...");

PyMethodDef kFunctions[] = {qlm::def(kJaccardDoc, jaccard_index),
                            qlm::def(kDiceDoc, dice_coeff),
                            {nullptr, nullptr, 0, nullptr}};

// import torch as th; from quelmina.utils.const import EPS; def jaccard_index;
// def dice_coeff.
int exec_module(PyObject* module) {
  State* st = qlm::state<State>(module);
  if (!qlm::init_state(st, module) || !qlm::import_torch(module, "th", &st->torch) ||
      !qlm::import_from(module, "quelmina.utils.const", "EPS") ||
      !qlm::pin_table(&st->pins, module, kPinRows)) {
    return -1;
  }
  st->relied = st->pins.all();
  st->default_dtype = PyObject_GetAttrString(st->torch.module, "get_default_dtype");
  if (st->default_dtype == nullptr) return -1;
  return PyModule_AddFunctions(module, kFunctions);
}

int traverse_state(State* st, visitproc visit, void* arg) {
  Py_VISIT(st->default_dtype);
  const int pins = qlm::traverse_pins(&st->pins, visit, arg);
  if (pins != 0) return pins;
  return qlm::traverse_torch(&st->torch, visit, arg);
}

void clear_state(State* st) {
  qlm::release_state(st);
  qlm::clear_torch(&st->torch);
  qlm::clear_pins(&st->pins);
  Py_CLEAR(st->default_dtype);
}

}  // namespace

QLM_MODULE(similarity, "quelmina.evaluation.similarity",
           "Overlap scores of a thresholded result against a reference: "
           "jaccard_index and dice_coeff.",
           State, exec_module, clear_state, traverse_state)

"""Jaccard index and Dice coefficient of a thresholded result against a reference."""

import importlib.util
import inspect
import signal
import sys
import types
from fractions import Fraction
from functools import partial
from types import SimpleNamespace

import numpy as np
import pytest
import torch

from quelmina.evaluation import similarity
from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.utils import const
from tests.support import plain as _plain
from tests.support.calls import (
    Census,
    Interrupt,
    Recording,
    Watched,
    dispatched,
    interrupt_storm,
    log_calls,
    pinned_attributes,
    raise_once,
)

EPS = const.EPS


def reference(X, Y, TH=None):
    """Both scores from set sizes counted with NumPy over the broadcast shape."""
    x = X.numpy() if isinstance(X, torch.Tensor) else np.asarray(X)
    y = Y.numpy() if isinstance(Y, torch.Tensor) else np.asarray(Y)
    t = TH.numpy() if isinstance(TH, torch.Tensor) else TH
    mx, my = np.broadcast_arrays(x > (0.5 if t is None else t), y > 0.5)
    inter = np.count_nonzero(mx & my)
    union = np.count_nonzero(mx | my)
    sizes = np.count_nonzero(mx) + np.count_nonzero(my)
    return inter / (union + EPS), 2 * inter / (sizes + EPS)


def scores(X, Y, TH=None):
    return jaccard_index(X, Y, TH), dice_coeff(X, Y, TH)


# --- worked examples ------------------------------------------------------

SCORES = torch.tensor([0.9, 0.2, 0.7, 0.1])
TRUTH = torch.tensor([1.0, 0.0, 0.0, 1.0])


@pytest.mark.parametrize(
    ("TH", "jaccard", "dice"),
    [
        (None, 1 / (3 + EPS), 2 / (4 + EPS)),  # masks [1,0,1,0] and [1,0,0,1]
        (0.5, 1 / (3 + EPS), 2 / (4 + EPS)),
        (0.8, 1 / (2 + EPS), 2 / (3 + EPS)),  # X's mask becomes [1,0,0,0]
    ],
)
def test_worked_examples(TH, jaccard, dice):
    assert scores(SCORES, TRUTH, TH) == (jaccard, dice)


def test_defaults_and_float_results():
    assert jaccard_index(SCORES, TRUTH) == 1 / (3 + EPS)
    assert dice_coeff(SCORES, TRUTH) == 2 / (4 + EPS)
    assert dice_coeff(SCORES, TRUTH, TH=None) == 2 / (4 + EPS)
    big = torch.rand(1 << 16)
    for X, Y in ((SCORES, TRUTH), (big, big)):
        assert type(jaccard_index(X, Y)) is float
        assert type(dice_coeff(X, Y)) is float


@pytest.mark.parametrize(
    ("X", "Y", "TH", "inter", "union", "sizes"),
    [
        # TH applies to X only: the reference's 0.7 counts as set under TH=0.8.
        ([0.9, 0.9], [0.7, 0.3], 0.8, 1, 2, 3),
        # Elements equal to the threshold count as not set, in X and in Y.
        ([0.8, 0.81], [1.0, 1.0], 0.8, 1, 2, 3),
        ([0.5, 0.6], [0.5, 1.0], None, 1, 1, 2),
        # TH=0 is a threshold, not the absence of one.
        ([0.3, 0.0, -0.1], [1.0, 1.0, 1.0], 0, 1, 3, 4),
        ([0.3, 0.0, -0.1], [1.0, 1.0, 1.0], None, 0, 3, 3),
        # NaN is never above a threshold.
        ([float("nan"), 0.9], [float("nan"), 0.9], None, 1, 1, 2),
        ([0.9, 0.9], [1.0, 1.0], float("nan"), 0, 2, 2),
    ],
)
def test_threshold_rule(X, Y, TH, inter, union, sizes):
    got = scores(torch.tensor(X), torch.tensor(Y), TH)
    assert got == (inter / (union + EPS), 2 * inter / (sizes + EPS))


@pytest.mark.parametrize("n", [3, 0, 1 << 16])
def test_two_empty_masks_score_zero(n):
    assert scores(torch.zeros(n), torch.zeros(n)) == (0.0, 0.0)


@pytest.mark.parametrize("n", [5, 1 << 16])
def test_identical_masks_score_just_below_one(n):
    m = torch.ones(n)
    j, d = scores(m, m)
    assert (j, d) == (n / (n + EPS), 2 * n / (2 * n + EPS))
    assert j < 1.0 and d < 1.0


def test_batch_is_pooled_into_one_set():
    X = torch.tensor([[[1.0, 1.0], [1.0, 1.0]], [[1.0, 0.0], [0.0, 0.0]]])
    Y = torch.tensor([[[1.0, 1.0], [1.0, 1.0]], [[0.0, 0.0], [0.0, 1.0]]])
    # One set of 8 elements: 4 in both, 6 in either. The mean of the two
    # per-sample scores would be (1 + 0) / 2.
    assert jaccard_index(X, Y) == 4 / (6 + EPS)
    assert dice_coeff(X, Y) == 8 / (10 + EPS)


def test_dice_follows_from_jaccard():
    g = torch.Generator().manual_seed(3)
    X, Y = torch.rand(1000, generator=g), torch.rand(1000, generator=g)
    j, d = scores(X, Y, 0.3)
    assert d == pytest.approx(2 * j / (1 + j), rel=1e-7)


# --- agreement with set sizes counted independently -----------------------


def _pair(n, seed, dtype=torch.float32):
    g = torch.Generator().manual_seed(seed)
    X = torch.rand(n, generator=g).to(dtype)
    Y = (torch.rand(n, generator=g) > 0.4).to(dtype)
    return X, Y


def _ties(n):
    # Few distinct values, so many elements equal the thresholds 0.5 and 0.25.
    g = torch.Generator().manual_seed(7)
    X = torch.randint(0, 5, (n,), generator=g).float() / 4
    Y = torch.randint(0, 3, (n,), generator=g).float() / 2
    X[::97] = float("nan")
    return X, Y


CASES = {
    "float32 small": lambda: _pair(300, 0),
    # Large float32 inputs are counted chunk by chunk: one chunk, several
    # chunks with a shorter last one, and many ties with the thresholds.
    "float32 one chunk": lambda: _pair(1 << 16, 1),
    "float32 ragged chunks": lambda: _pair((1 << 20) + 12345, 2),
    "float32 ties": lambda: _ties(1 << 18),
    "float32 (B, H, W)": lambda: tuple(t.view(4, 128, 256) for t in _pair(1 << 17, 3)),
    "float64": lambda: _pair(1 << 16, 4, torch.float64),
    "float16": lambda: _pair(1000, 5, torch.float16),
    "int64 0/1": lambda: tuple((t > 0.5).long() for t in _pair(1000, 6)),
    "bool": lambda: tuple(t > 0.5 for t in _pair(1000, 7)),
    "non-contiguous": lambda: tuple(t.view(256, 256).t() for t in _pair(1 << 16, 8)),
    "float32 X, float64 Y": lambda: (_pair(1 << 16, 9)[0], _pair(1 << 16, 10)[1].double()),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("TH", [None, 0.25, 1, torch.tensor(0.7)])
def test_agrees_with_counted_sets(case, TH):
    X, Y = CASES[case]()
    x0, y0 = X.clone(), Y.clone()
    want = reference(X, Y, TH)
    assert scores(X, Y, TH) == pytest.approx(want, rel=1e-12, abs=0)
    torch.testing.assert_close(X, x0, rtol=0, atol=0, equal_nan=True)
    torch.testing.assert_close(Y, y0, rtol=0, atol=0)


def test_threshold_tensor_broadcasts_against_X():
    X, Y = (t.view(-1, 4) for t in _pair(1 << 16, 11))
    TH = torch.tensor([0.2, 0.4, 0.6, 0.8])
    assert scores(X, Y, TH) == pytest.approx(reference(X, Y, TH), rel=1e-12)


def test_tracked_and_parameter_inputs():
    X, Y = _pair(1 << 16, 12)
    want = reference(X, Y)
    assert scores(X.clone().requires_grad_(), Y) == pytest.approx(want, rel=1e-12)
    assert scores(torch.nn.Parameter(X), Y) == pytest.approx(want, rel=1e-12)


BROADCASTS = [
    ((3, 1), (4,)),
    ((1, 5), (6, 1)),
    ((2, 1, 300), (1, 200, 1)),
    ((8, 1), (8,)),
    ((2, 1, 8, 8), (2, 8, 8)),
    ((1,), (7,)),
    ((), (5, 3)),
    ((4, 1, 1), (3, 2)),
    ((0, 1), (3,)),
    ((2, 3, 1, 300), (300,)),
]


@pytest.mark.parametrize(("xshape", "yshape"), BROADCASTS)
@pytest.mark.parametrize("TH", [None, 0.3])
def test_broadcast_shapes(xshape, yshape, TH):
    # The intersection, the union and the two sizes all run over the broadcast
    # shape, so Dice lies in [0, 1] and follows from Jaccard.
    g = torch.Generator().manual_seed(13)
    X, Y = torch.rand(xshape, generator=g), torch.rand(yshape, generator=g)
    j, d = scores(X, Y, TH)
    assert (j, d) == reference(X, Y, TH)
    if TH is None:
        assert scores(Y, X) == (j, d)
    assert 0.0 <= d <= 1.0
    assert d == pytest.approx(2 * j / (1 + j), rel=1e-8, abs=1e-12)
    # The Python rendering, the rebound-th steps and a watched tensor agree.
    assert d == _plain.dice_coeff(X, Y, TH, eps=EPS)
    assert d == dice_coeff(X.as_subclass(Watched), Y, TH)


@pytest.mark.parametrize(
    ("X", "Y", "dice"),
    [
        # n set elements in both masks over the broadcast shape: 2n / (2n + EPS).
        (torch.ones(8, 1), torch.ones(8), 128 / (128 + EPS)),
        (torch.ones(8), torch.ones(8, 1), 128 / (128 + EPS)),
        (torch.ones(1), torch.ones(5), 10 / (10 + EPS)),
        (torch.ones(1, 3), torch.zeros(2, 1), 0.0),
    ],
)
def test_masks_that_only_broadcast_score_at_most_one(X, Y, dice):
    for TH in (0.5, None):
        assert dice_coeff(X, Y, TH) == dice
    j = jaccard_index(X, Y)
    assert dice == pytest.approx(2 * j / (1 + j), rel=1e-9)


def test_equal_shapes_keep_their_sums():
    """Masks of one shape: the value and the calls of the sums over each mask."""
    g = torch.Generator().manual_seed(14)
    X, Y = torch.rand(2, 8, 8, generator=g), torch.rand(2, 8, 8, generator=g)
    mx, my = (X > 0.5).float(), (Y > 0.5).float()
    inter = torch.sum((mx + my) == 2)
    want = float(2 * inter) / (float(torch.sum(mx) + torch.sum(my)) + EPS)
    assert dice_coeff(X, Y) == want
    # Counted in the module's own loop over the tensors' memory: no operation.
    assert dispatched(lambda: dice_coeff(X, Y)) == ([], want)
    # Counted from the boolean masks (a tensor threshold): |X & Y|, |X| and
    # |Y|; no union, no broadcast.
    census = Census()
    with census:
        assert dice_coeff(X, Y, torch.tensor(0.5)) == want
    assert census.log.count("torch.count_nonzero") == 3
    assert not {"torch.Tensor.__or__", "torch.broadcast_tensors"} & set(census.log)
    assert dice_coeff(X.as_subclass(Watched), Y) == want


# --- arrays of another library --------------------------------------------


def test_numpy_inputs():
    X, Y = _pair(1000, 14)
    x, y = X.numpy().copy(), Y.numpy().copy()
    want = reference(X, Y)
    assert jaccard_index(x, Y) == pytest.approx(want[0], rel=1e-12)
    assert jaccard_index(x, y) == pytest.approx(want[0], rel=1e-12)
    assert dice_coeff(x, y, TH=None) == pytest.approx(want[1], rel=1e-12)
    # Y is compared with 0.5 only, so it may be an array even with a threshold.
    assert scores(X, y, 0.3) == pytest.approx(reference(X, Y, 0.3), rel=1e-12)
    assert type(jaccard_index(x, y)) is float
    np.testing.assert_array_equal(x, X.numpy())
    np.testing.assert_array_equal(y, Y.numpy())


def test_plain_numbers():
    assert jaccard_index(0.7, 1.0) == 1 / (1 + EPS)
    assert dice_coeff(0.7, 0.2, TH=None) == 0.0


def test_comparison_results_that_are_not_masks_are_summed_as_defined():
    class Scores:
        """Its comparisons give values, not a 0/1 mask."""

        def __gt__(self, other):
            return np.array([2.0, 0.0])

    Y = torch.tensor([0.0, 1.0])
    # Masks [2, 0] and [0, 1]: their sum [2, 1] has one element equal to 2 and
    # two at least 1; the Dice denominator is 2 + 1.
    assert jaccard_index(Scores(), Y) == 1 / (2 + EPS)
    assert dice_coeff(Scores(), Y, TH=None) == 2 / (3 + EPS)


# --- errors ---------------------------------------------------------------


@pytest.mark.parametrize("fn", [jaccard_index, dice_coeff])
def test_lists_fail_at_their_comparison(fn):
    with pytest.raises(TypeError, match="'>' not supported between instances of 'list'"):
        fn([0.9, 0.1], TRUTH)
    with pytest.raises(TypeError, match="'>' not supported between instances of 'list'"):
        fn(SCORES, [1.0, 0.0, 0.0, 1.0])


def test_threshold_needs_a_tensor_X():
    x = SCORES.numpy()
    with pytest.raises(AttributeError, match=r"'numpy\.ndarray' object has no attribute 'float'"):
        dice_coeff(x, TRUTH)
    with pytest.raises(AttributeError, match="no attribute 'float'"):
        jaccard_index(x, TRUTH, TH=0.5)


@pytest.mark.parametrize("fn", [jaccard_index, dice_coeff])
@pytest.mark.parametrize("n", [4, 1 << 16])
def test_shapes_that_do_not_broadcast(fn, n):
    with pytest.raises(RuntimeError, match="must match the size"):
        fn(torch.rand(n), torch.rand(n + 1))


@pytest.mark.parametrize("fn", [jaccard_index, dice_coeff])
@pytest.mark.parametrize("meta_side", ["X", "Y"])
@pytest.mark.parametrize("n", [4, 1 << 16])
def test_masks_on_different_devices(fn, meta_side, n):
    X, Y = torch.rand(n), torch.rand(n)
    if meta_side == "X":
        X = X.to("meta")
    else:
        Y = Y.to("meta")
    with pytest.raises(RuntimeError, match="device"):
        fn(X, Y)


def _comparison_error(threshold):
    try:
        torch.rand(1) > threshold  # noqa: B015
    except Exception as error:
        return type(error)
    return None


@pytest.mark.skipif(
    _comparison_error(10**30) is not OverflowError,
    reason="this PyTorch (2.1) raises RuntimeError, not OverflowError, for a threshold"
    " beyond int64",
)
@pytest.mark.parametrize("n", [4, 1 << 16])
def test_pytorch_comparison_errors_pass_through(n):
    X = torch.rand(n, dtype=torch.complex64)
    with pytest.raises(Exception) as direct:
        X > 0.5  # noqa: B015
    with pytest.raises(direct.type):
        jaccard_index(X, torch.rand(n))
    with pytest.raises(OverflowError):
        dice_coeff(torch.rand(n), torch.rand(n), TH=10**30)


@pytest.mark.parametrize("fn", [jaccard_index, dice_coeff])
def test_zero_denominator(fn, monkeypatch):
    monkeypatch.setattr(similarity, "EPS", 0.0)
    with pytest.raises(ZeroDivisionError):
        fn(torch.zeros(3), torch.zeros(3))


# --- module-level names ---------------------------------------------------


def test_module_names():
    names = {n for n in vars(similarity) if not n.startswith("__")}
    assert names == {"th", "EPS", "jaccard_index", "dice_coeff", "_pins"}  # _pins: what it pins
    assert similarity.th is torch
    assert similarity.EPS is const.EPS


@pytest.mark.parametrize("n", [4, 1 << 16])
def test_EPS_is_read_at_each_call(n, monkeypatch):
    X = torch.zeros(n)
    X[:2] = 1.0
    Y = torch.zeros(n)
    Y[1:4] = 1.0  # 1 in both, 4 in either, 5 in all
    monkeypatch.setattr(similarity, "EPS", 1.0)
    assert scores(X, Y) == (1 / 5, 2 / 6)
    monkeypatch.setattr(similarity, "EPS", Fraction(1, 2))
    assert scores(X, Y) == (1 / 4.5, 2 / 5.5)
    monkeypatch.setattr(similarity, "EPS", np.float64(0.5))
    j = jaccard_index(X, Y)
    assert type(j) is np.float64 and j == 1 / 4.5
    monkeypatch.delattr(similarity, "EPS")
    with pytest.raises(NameError, match="name 'EPS' is not defined"):
        jaccard_index(X, Y)


def test_th_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(similarity, "th", None)
    with pytest.raises(AttributeError):
        jaccard_index(SCORES, TRUTH)


def test_import_fails_without_EPS(monkeypatch):
    monkeypatch.setitem(sys.modules, "quelmina.utils.const", types.ModuleType("stub"))
    module_spec = importlib.util.spec_from_file_location(similarity.__name__, similarity.__file__)
    with pytest.raises(ImportError, match="cannot import name 'EPS'"):
        module_spec.loader.exec_module(importlib.util.module_from_spec(module_spec))


# --- binding and documentation --------------------------------------------


@pytest.mark.parametrize("fn", [jaccard_index, dice_coeff])
def test_docstring_states_the_roles(fn):
    doc = inspect.getdoc(fn)
    for phrase in ("retrieved 1, not retrieved 0", "positive 1, negative 0", "above TH", "float"):
        assert phrase in doc


# --- each input converted once --------------------------------------------


class Once:
    """A sequence that can be read once: after its last item it is empty."""

    def __init__(self, values):
        self.values = list(values)
        self.reads = 0

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        value = self.values[i]
        if i == len(self.values) - 1:
            self.values, self.reads = [], self.reads + 1
        return value


class Scores:
    """A result whose comparison gives a one-shot sequence (or a generator)."""

    def __init__(self, values, make=Once):
        self.values, self.make, self.made = values, make, []

    def __gt__(self, other):
        self.made.append(self.make(v > other for v in self.values))
        return self.made[-1]


@pytest.mark.parametrize("fn", ["jaccard_index", "dice_coeff"])
def test_a_one_shot_comparison_result_is_converted_once(fn):
    native, plain = getattr(similarity, fn), getattr(_plain, fn)
    X, Y = Scores([0.9, 0.2, 0.7, 0.1]), Scores([1.0, 0.0, 0.0, 1.0])
    px, py = Scores(X.values), Scores(Y.values)
    assert (
        native(X, Y, None)
        == plain(px, py, None, eps=EPS)
        == (1 / (3 + EPS), 2 / (4 + EPS))[fn == "dice_coeff"]
    )
    assert [m.reads for m in X.made + Y.made] == [1, 1]
    # A generator is no sequence: the one conversion fails as it fails in Python.
    gen = Scores(X.values, make=lambda values: (v for v in values))
    with pytest.raises(TypeError) as direct:
        plain(gen, TRUTH, None, eps=EPS)
    with pytest.raises(TypeError) as got:
        native(gen, TRUTH, None)
    assert str(got.value) == str(direct.value)


# --- watched from outside: exceptions, rebound names, observed tensors ----


def _score_cases():
    g = torch.Generator().manual_seed(20)
    big, small = torch.rand(2, 1 << 16, generator=g), torch.rand(2, 50, generator=g)
    return {
        "buffered": (big[0], big[1], None),
        "buffered, TH": (big[0], big[1], 0.3),
        "masks": (small[0], small[1], 0.3),
        "bool": (small[0] > 0.5, small[1] > 0.5, None),
        "threshold tensor": (small.t(), small.t(), torch.tensor([0.2, 0.7])),
        "broadcast": (small[:, :1], small[0], None),
        "numpy": (small[0].numpy(), small[1].numpy(), None),  # the Python steps
    }


SCORE_CASES = _score_cases()


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, Interrupt])
@pytest.mark.parametrize(
    "target",
    [
        (torch.Tensor, "__int__"),
        (torch.Tensor, "__float__"),
        (torch.Tensor, "__bool__"),
        (torch.Tensor, "__len__"),
        (torch.Tensor, "__index__"),
        (torch, "as_tensor"),
        (torch, "count_nonzero"),
        (torch, "sum"),
    ],
    ids=lambda t: t[1],
)
@pytest.mark.parametrize("case", list(SCORE_CASES))
def test_exceptions_raised_inside_reach_the_caller(monkeypatch, case, target, exc):
    """Whatever a call runs that raises, the call raises it; nothing is cleared."""
    args = SCORE_CASES[case]
    for fn in (jaccard_index, dice_coeff):
        want = fn(*args)
        with monkeypatch.context() as patch:
            raised = raise_once(patch, *target, exc())
            try:
                got = ("ok", fn(*args))
            except BaseException as err:  # the point: nothing may be swallowed
                got = ("raised", err)
        assert got == (("raised", raised[0]) if raised else ("ok", want))


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs an interval timer")
def test_no_interrupt_is_lost_under_a_signal_storm(monkeypatch):
    """A handler that raises, fired every 0.2 ms during calls: every raise arrives."""
    monkeypatch.setattr(similarity, "EPS", Fraction(1, 10**8))  # Python code inside the calls
    calls = [
        partial(fn, *args) for args in SCORE_CASES.values() for fn in (jaccard_index, dice_coeff)
    ]
    # A comparison in Python code inside the call. Its result is an array: PyTorch
    # reads a Python sequence item by item and turns what an item raises into a
    # ValueError, a KeyboardInterrupt included.
    array = Scores([0.9, 0.2, 0.7], make=lambda values: np.array(list(values)))
    calls.append(partial(dice_coeff, array, TRUTH[:3], None))
    raised, caught, inside = interrupt_storm(calls, seconds=1.0)
    assert raised == caught
    assert inside > 0  # some arrived inside the calls


@pytest.mark.parametrize("case", ["buffered", "buffered, TH", "threshold tensor", "broadcast"])
def test_a_rebound_th_sees_the_python_steps(monkeypatch, case):
    """Through a rebound th the scores ask exactly what the Python rendering asks."""
    args = SCORE_CASES[case]
    for fn in ("jaccard_index", "dice_coeff"):
        native_th, plain_th = Recording(torch), Recording(torch)
        monkeypatch.setattr(similarity, "th", native_th)
        monkeypatch.setattr(_plain, "torch", plain_th)
        got = getattr(similarity, fn)(*args)
        want = getattr(_plain, fn)(*args, eps=EPS)
        assert got == want
        assert native_th.log == plain_th.log
        names = [entry[1] for entry in native_th.log if entry[0] == "call"]
        tail = ["sum"] if fn == "jaccard_index" else ["sum", "sum"]
        if fn == "dice_coeff" and case == "broadcast":
            tail = ["broadcast_tensors", *tail]  # both sizes over the broadcast shape
        assert names == ["as_tensor", "as_tensor", "sum", *tail]


@pytest.mark.parametrize("watched", ["X", "Y", "TH"])
@pytest.mark.parametrize("fn", ["jaccard_index", "dice_coeff"])
def test_watched_tensors_see_the_python_steps(fn, watched):
    """A tensor whose type overrides __torch_function__ sees the steps of the Python rendering."""
    X, Y, TH = SCORE_CASES["threshold tensor"]
    X, Y = X.contiguous(), Y.contiguous()
    if watched == "X":
        X = X.as_subclass(Watched)
    elif watched == "Y":
        Y = Y.as_subclass(Watched)
    else:
        TH = TH.as_subclass(Watched)
    logs = []
    for call in (getattr(similarity, fn), partial(getattr(_plain, fn), eps=EPS)):
        Watched.log.clear()
        logs.append((call(X, Y, TH), list(Watched.log)))
    assert logs[0] == logs[1] and logs[0][1]


# Every attribute of th that the fast path relies on, from the module's table:
# those the Python calls (the fast path stands for them) and those the
# counting calls. Functions are wrapped to log their calls, other attributes
# replaced by these values.
RELIED = pinned_attributes(similarity)
REPLACED = {
    "float32": torch.float16,  # float16 sums of the Dice denominator round
    "strided": torch.sparse_coo,
}


@pytest.mark.parametrize(("owner", "attribute"), RELIED, ids=[a for _, a in RELIED])
@pytest.mark.parametrize("case", [c for c in SCORE_CASES if c != "numpy"])
def test_a_patched_attribute_of_th_sees_the_python_steps(monkeypatch, case, owner, attribute):
    """With an attribute patched, the scores make exactly the calls of the Python rendering."""
    args = SCORE_CASES[case]
    log = []
    if callable(getattr(owner, attribute)):
        log_calls(monkeypatch, owner, attribute, log)
    else:
        monkeypatch.setattr(owner, attribute, REPLACED[attribute])
    for fn in ("jaccard_index", "dice_coeff"):
        got = getattr(similarity, fn)(*args), list(log)
        log.clear()
        want = getattr(_plain, fn)(*args, eps=EPS), list(log)
        log.clear()
        assert got == want


class LateEPS:
    """The plain rendering's eps: `box.EPS`, read when it is added, where the Python reads EPS."""

    def __init__(self, box):
        self.box = box

    def __radd__(self, other):
        return other + self.box.EPS


class Masking:
    """A result whose comparison calls `rebind`, then gives a Watched float32 0/1 mask."""

    def __init__(self, values, rebind=None):
        self.values, self.rebind = values, rebind

    def __gt__(self, other):
        if self.rebind is not None:
            self.rebind()
        return (self.values > other).float().as_subclass(Watched)


@pytest.mark.parametrize("trigger", ["operation", "read of th", "comparison"])
@pytest.mark.parametrize("fn", ["jaccard_index", "dice_coeff"])
def test_names_rebound_mid_call_are_seen_at_their_next_read(monkeypatch, fn, trigger):
    """th and EPS rebound in the middle of a call: from __torch_function__ at each operation
    on a mask, right after each read of th, or from __gt__; the next read sees the new object."""
    g = torch.Generator().manual_seed(21)
    values, Y = torch.rand(2, 40, generator=g)

    def run(side, at, TH):
        box = SimpleNamespace(EPS=EPS)
        if side == "native":
            call, module, th_name = getattr(similarity, fn), similarity, "th"
        else:
            call, module, th_name = partial(getattr(_plain, fn), eps=LateEPS(box)), _plain, "torch"
        fresh = Recording(torch)

        def rebind():
            setattr(module, th_name, fresh)
            if side == "native":
                similarity.EPS = 0.25
            else:
                box.EPS = 0.25

        first = Recording(torch, at=at, then=rebind) if trigger == "read of th" else torch
        X = Masking(values, rebind if trigger == "comparison" and at else None)
        operation = at if trigger == "operation" else 0
        with monkeypatch.context() as patch, Watched.watching(operation, rebind) as operations:
            patch.setattr(module, th_name, first)
            patch.setattr(similarity, "EPS", EPS)
            result = call(X, Y, TH)
        return result, list(operations), getattr(first, "log", None), fresh.log

    moments = [1] if trigger == "comparison" else range(1, 10)
    for TH in (None, 0.3):
        got = [run("native", at, TH) for at in moments]
        assert got == [run("plain", at, TH) for at in moments], TH
        assert got[0][0] != run("native", 0, TH)[0]  # the first rebinding took effect

"""The scores counted by the module's own loop over the tensors' memory.

Each case is set against the masks PyTorch itself makes (`X > TH`, `Y > 0.5`)
and counted by its own operations: the scores must be the same floats, bit for
bit, in every dtype, layout and broadcast, and the loop must be what counted
them (the profiler records no operation for the call). Tracers,
fake tensors and dispatch modes see the operations they saw before.
"""

import math
import warnings

import pytest
import torch
from torch.utils._python_dispatch import TorchDispatchMode

from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.utils import const
from tests.support.calls import dispatched
from tests.support.marks import jit_trace, non_strict_export

EPS = const.EPS

FLOATS = [torch.float32, torch.float64, torch.float16, torch.bfloat16]
INTEGERS = [torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64]
DTYPES = [*FLOATS, *INTEGERS, torch.bool]


def composed(X, Y, TH=None):
    """Both scores from PyTorch's own masks, counted by PyTorch in int64."""
    mx = X > (0.5 if TH is None else TH)
    my = Y > 0.5
    inter = int(torch.count_nonzero(mx & my))
    union = int(torch.count_nonzero(mx | my))
    return float(inter) / (float(union) + EPS), float(2 * inter) / (float(inter + union) + EPS)


def outcome(score, *args, **kwargs):
    """What score(*args, **kwargs) gives: its value, or the type of what it raises."""
    try:
        return score(*args, **kwargs)
    except (OverflowError, RuntimeError) as err:
        return type(err)


def scores(X, Y, TH=None, *, looped=True):
    ops, got = dispatched(lambda: (jaccard_index(X, Y, TH), dice_coeff(X, Y, TH)))
    counted = {"aten::gt", "aten::count_nonzero", "aten::sum"} & set(ops)
    assert (not counted) == looped, ops
    return got


def values(dtype, shape, seed):
    """Values around the thresholds below, ties, NaN and infinities among them."""
    g = torch.Generator().manual_seed(seed)
    n = math.prod(shape)
    if dtype == torch.bool:
        return (torch.rand(n, generator=g) > 0.5).view(shape)
    if dtype.is_floating_point:
        x = torch.randn(n, generator=g, dtype=torch.float64) * 2
        pool = torch.tensor(
            [0.5, 0.25, 1.0, -1.5, float("nan"), float("inf"), -float("inf"), 0.0],
            dtype=torch.float64,
        )
        pick = torch.rand(n, generator=g) < 0.3
        x[pick] = pool[torch.randint(0, len(pool), (int(pick.sum()),), generator=g)]
        return x.to(dtype).view(shape)
    info = torch.iinfo(dtype)
    x = torch.randint(max(info.min, -300), min(info.max, 300) + 1, (n,), generator=g)
    x[:: max(1, n // 7)] = info.max
    return x.to(dtype).view(shape)


# Thresholds a call may give: None, and plain numbers of each kind, some
# beyond an integer dtype's range (PyTorch wraps them into it), some between
# two float16 values or ties in float16 and bfloat16 (converted through
# float32), NaN and infinities.
THRESHOLDS = [
    None,
    0.5,
    0.25,
    -1.5,
    0,
    1,
    -1,
    True,
    False,
    300,
    -200,
    2**40,
    1e6,
    float("nan"),
    float("inf"),
    1.0009765625 - 2**-20,
    1 + 2**-10 + 2**-11 - 2**-30,
    1 + 2**-7 + 2**-8 - 2**-40,
    16777216.5,
    65520.0,
]


def layouts(dtype, seed):
    """Pairs of X and Y of `dtype` and float32, contiguous, strided and broadcast."""
    x = values(dtype, (24, 40), seed)
    y = values(torch.float32, (24, 40), seed + 1)
    return {
        "contiguous": (x, y),
        "transposed": (x.t(), y.t()),
        "every other column": (x[:, ::2], y[:, 1::2]),
        "X broadcast": (x[:1], y),
        "outer": (x[:, :1], y[:1, :]),
        "0-d X": (x[3, 5], y),
        "0-d both": (x[3, 5], y[2, 2]),
        "empty": (x[:0], y[:0]),
        "empty broadcast": (x[:0, :1], y[:1]),
        "3-d": (x.reshape(4, 6, 40), y.reshape(1, 24, 40)[:, :6].expand(4, 6, 40)),
    }


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_every_dtype_layout_and_threshold_as_composed(dtype):
    for label, (X, Y) in layouts(dtype, DTYPES.index(dtype)).items():
        for TH in THRESHOLDS:
            want = composed(X, Y, TH)
            assert scores(X, Y, TH) == want, (label, TH)
            # Y of the dtype at hand, X of float32
            assert scores(Y, X, TH) == composed(Y, X, TH), (label, TH)


@pytest.mark.parametrize("xtype", DTYPES, ids=str)
def test_every_pair_of_dtypes(xtype):
    for ytype in DTYPES:
        X = values(xtype, (3000,), 1)
        Y = values(ytype, (3000,), 2)
        for TH in (None, 0.25, 1, True):
            assert scores(X, Y, TH) == composed(X, Y, TH), (ytype, TH)
            assert scores(X[::3], Y[1::3], TH) == composed(X[::3], Y[1::3], TH), (ytype, TH)


@pytest.mark.parametrize("default", [torch.float64, torch.float32])
def test_integer_X_against_a_float_compares_in_the_default_dtype(default):
    # 2^24 + 1 is 2^24 in float32, so it is not above 16777216.5 there.
    X = torch.tensor([16777217, 16777216, 3, 2**40 + 1], dtype=torch.int64)
    Y = torch.ones(4)
    previous = torch.get_default_dtype()
    torch.set_default_dtype(default)
    try:
        for TH in (16777216.5, 2.5, float(2**40)):
            for x in (X, X.int(), X.bool(), X.to(torch.uint8)):
                assert scores(x, Y, TH) == composed(x, Y, TH)
    finally:
        torch.set_default_dtype(previous)


def test_what_the_loop_does_not_mirror_is_counted_as_before():
    X, Y = values(torch.float32, (500,), 3), values(torch.float32, (500,), 4)
    ints = values(torch.int16, (500,), 5)
    # Ints beyond int64 (PyTorch reads 2^63 as uint64 and refuses 2^70; 2.1
    # refuses 2^63 too, with a RuntimeError), a tensor threshold, a float16
    # default dtype and complex Y.
    for x in (ints, X):
        for big in (2**63, 2**70, -(2**63) - 1):
            assert outcome(scores, x, Y, big, looped=False) == outcome(composed, x, Y, big)
    assert scores(X, Y, torch.tensor(0.3), looped=False) == composed(X, Y, torch.tensor(0.3))
    previous = torch.get_default_dtype()
    torch.set_default_dtype(torch.float16)
    try:
        assert scores(ints, Y, 2.5, looped=False) == composed(ints, Y, 2.5)
        assert scores(ints, Y, looped=True) == composed(ints, Y)  # 0.5: any float type
    finally:
        torch.set_default_dtype(previous)
    # More dimensions than the loop walks.
    deep, y = X[:12].view((1,) * 28 + (3, 4)), Y[:12].view(3, 4)
    assert (jaccard_index(deep, y), dice_coeff(deep, y)) == composed(deep, y)
    z = torch.complex(X, X)
    with pytest.raises(RuntimeError):
        jaccard_index(X, z)  # complex Y > 0.5: PyTorch's own error


def test_counts_above_float32_integers_are_exact():
    n = (1 << 24) + 101
    g = torch.Generator().manual_seed(8)
    X = torch.rand(n, generator=g)
    Y = torch.rand(n, generator=g) > 0.3
    assert scores(X, Y) == composed(X, Y)
    assert scores(X, Y, 0.1) == composed(X, Y, 0.1)


def test_broadcasts_beyond_2_31_elements_are_counted_exactly():
    # Stride-0 runs of 2^29 elements: 5 * 2^29 > 2^31 elements in all.
    x = torch.tensor([[0.9], [0.2], [0.7], [0.6], [0.1]])
    y = torch.tensor([[1.0], [1.0], [0.0], [1.0], [0.0]])
    X, Y = x.expand(5, 1 << 29), y.expand(5, 1 << 29)
    mx, my = (x > 0.5).view(-1), (y > 0.5).view(-1)
    inter = int((mx & my).sum()) << 29
    union = int((mx | my).sum()) << 29
    want = (inter / (union + EPS), 2 * inter / (inter + union + EPS))
    assert scores(X, Y) == want
    # Against a single element of Y, set: its mask covers all 5 * 2^29.
    set_x = int(mx.sum()) << 29
    assert scores(X, torch.ones(1, 1)) == (
        set_x / (5 * 2**29 + EPS),
        2 * set_x / (set_x + 5 * 2**29 + EPS),
    )


def test_the_same_counts_on_any_number_of_threads():
    g = torch.Generator().manual_seed(9)
    X = torch.rand(3, 300_001, generator=g)[:, 1:]
    Y = torch.rand(300_000, generator=g).double()
    want = composed(X, Y)
    previous = torch.get_num_threads()
    try:
        for threads in (1, 2, 3):
            torch.set_num_threads(threads)
            assert scores(X, Y) == want
    finally:
        torch.set_num_threads(previous)


def test_inputs_are_left_as_they_were():
    X, Y = values(torch.float16, (64, 64), 10), values(torch.bool, (64, 64), 11)
    x0, y0 = X.clone(), Y.clone()
    scores(X.t(), Y, 0.25)
    assert torch.equal(X.view(torch.int16), x0.view(torch.int16)) and torch.equal(Y, y0)


# --- what tracers and dispatch modes see -----------------------------------

MASKS = (torch.rand(64, 64, generator=torch.Generator().manual_seed(12)), torch.rand(64, 64) > 0.5)


class Operators(TorchDispatchMode):
    def __init__(self):
        super().__init__()
        self.log = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.log.append(str(func.overloadpacket.__name__))
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize("fn", [jaccard_index, dice_coeff])
def test_a_dispatch_mode_sees_the_operations(fn):
    want = fn(*MASKS)
    with Operators() as mode:
        got = fn(*MASKS)
    assert got == want
    assert {"gt", "count_nonzero"} <= set(mode.log)


@pytest.mark.parametrize("fn", [jaccard_index, dice_coeff])
def test_make_fx_and_fake_tensors_meet_the_counts_they_depend_on(fn):
    from torch._subclasses.fake_tensor import FakeTensorMode
    from torch.fx.experimental.proxy_tensor import make_fx

    # make_fx records the comparisons and the count, then fails at the count's
    # value, which the float result depends on; fake tensors have no value.
    with pytest.raises(RuntimeError, match="_local_scalar_dense"):
        make_fx(lambda x, y: torch.tensor(fn(x, y)))(*MASKS)
    with FakeTensorMode() as mode, pytest.raises(RuntimeError, match="_local_scalar_dense"):
        fn(*(mode.from_tensor(t) for t in MASKS))


class Scaled(torch.nn.Module):
    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, x, y):
        return x * self.fn(x, y)


@non_strict_export
@pytest.mark.parametrize("fn", [jaccard_index, dice_coeff])
def test_export_meets_the_data_dependent_count(fn):
    with pytest.raises(RuntimeError, match="data-dependent"):
        torch.export.export(Scaled(fn), MASKS, strict=False)


@pytest.mark.filterwarnings("ignore:Dynamo does not know how to trace the builtin")
@pytest.mark.parametrize("fn", [jaccard_index, dice_coeff])
def test_compile_records_the_score_as_a_constant(fn):
    graphs = []

    def backend(gm, inputs):
        graphs.append([str(n.target) for n in gm.graph.nodes if n.op == "call_function"])
        return gm.forward

    torch._dynamo.reset()
    got = torch.compile(Scaled(fn), backend=backend)(*MASKS)
    assert torch.equal(got, Scaled(fn)(*MASKS))
    assert graphs == [["<built-in function mul>"]]


@jit_trace
@pytest.mark.parametrize("fn", [jaccard_index, dice_coeff])
def test_jit_trace_records_the_score_as_a_constant(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", torch.jit.TracerWarning)
        traced = torch.jit.trace(Scaled(fn), MASKS, check_trace=False)
    assert [n.kind() for n in traced.graph.nodes()] == ["prim::Constant", "aten::mul"]
    assert torch.equal(traced(*MASKS), Scaled(fn)(*MASKS))

"""TotalVariation on the loops over the input's memory, against the composed steps.

Dense CPU tensors of float32, float64, complex64 and complex128 (and real pairs)
with one or two distinct passes take the loops: V is the sum of the last
pass's differences in double, so it lies within 2 ulp of the exactly rounded
value of the composed steps' differences (float32), and the gradient is that of
the composed steps up to the rounding of V. Everything else, and every tracer,
keeps the composed operations.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
import torch
from torch.fx.experimental.proxy_tensor import make_fx
from torch.utils._python_dispatch import TorchDispatchMode

from quelmina.module.loss.variation import TotalVariation
from tests.support import plain
from tests.support.marks import jit_trace, non_strict_export

KINDS = {
    "float32": (torch.float32, False),
    "float64": (torch.float64, False),
    "complex64": (torch.complex64, False),
    "complex128": (torch.complex128, False),
    "pairs32": (torch.float32, True),
    "pairs64": (torch.float64, True),
}

# (shape of M, axis, reduction)
PASSES = [
    ((4, 3, 20, 30), (2, 3), "mean"),
    ((4, 3, 20, 30), (3, 2), "sum"),
    ((4, 3, 20, 30), (1, -1), "mean"),
    ((4, 3, 20, 30), 0, "sum"),
    ((4, 3, 20, 30), -1, "mean"),
    ((6, 7), (0, 1), "sum"),
    ((301,), 0, "mean"),
]


def layout(X, how, pairs):
    """X, or a view of the same values with other strides."""
    if how == "contiguous":
        return X
    if how == "transposed":
        # the first two dimensions swapped in memory, then swapped back
        return X.transpose(0, 1).contiguous().transpose(0, 1) if X.dim() > 1 + pairs else X
    if how == "sliced":
        big = torch.repeat_interleave(X, 2, dim=0)
        return big[::2]
    if how == "expanded":
        return X[:1].expand(X.shape) if X.shape[0] > 1 else X
    raise AssertionError(how)


def make(kind, shape, seed=0):
    dtype, pairs = KINDS[kind]
    gen = torch.Generator().manual_seed(seed)
    shape = (*shape, 2) if pairs else shape
    return torch.randn(shape, dtype=dtype, generator=gen)


def composed_value(X, reduction, axis):
    """V from the composed steps' final differences, summed exactly and rounded once."""
    axes = [axis] if type(axis) is int else list(axis)
    if X.is_complex():
        M = torch.abs(X)
    elif X.size(-1) == 2:
        zero = X.eq(0).all(-1)
        M = torch.hypot(X[..., 0] + zero, X[..., 1]).masked_fill(zero, 0)
    else:
        M = X
    for a in axes:
        M = torch.diff(M, dim=a).abs()
    total = math.fsum(M.double().flatten().tolist())
    count = M.numel() if reduction == "mean" else math.prod(M.size(a) for a in axes)
    return torch.tensor(total / count, dtype=M.dtype)


def spied_value(monkeypatch, loss, X):
    """V as the loss hands it to torch.log, and the loss."""
    seen = []
    log = torch.log

    def spy(v):
        seen.append(v.detach().clone())
        return log(v)

    monkeypatch.setattr(torch, "log", spy)
    out = loss(X)
    monkeypatch.setattr(torch, "log", log)
    (v,) = seen
    return v, out


def ulps(a, b):
    """|a - b| in units in the last place of b."""
    dtype = np.float32 if b.dtype == torch.float32 else np.float64
    return abs(float(a) - float(b)) / float(np.spacing(dtype(abs(float(b)))))


def graph_of(out):
    """The names of the autograd nodes behind out."""
    names, todo = set(), [out.grad_fn]
    while todo:
        node = todo.pop()
        if node is None:
            continue
        names.add(node.name())
        todo.extend(n for n, _ in node.next_functions)
    return names


def composed_ops(fn):
    """The ATen operators fn dispatches in the composed steps (abs and sub), counted
    through the profiler, which watches without changing the route."""
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as prof:
        fn()
    return sum(e.name in ("aten::abs", "aten::abs_", "aten::sub") for e in prof.events())


@pytest.mark.parametrize("how", ["contiguous", "transposed", "sliced", "expanded"])
@pytest.mark.parametrize(("shape", "axis", "reduction"), PASSES)
@pytest.mark.parametrize("kind", list(KINDS))
def test_value_within_two_ulp_of_the_composed_differences(
    kind, shape, axis, reduction, how, monkeypatch
):
    X = layout(make(kind, shape), how, KINDS[kind][1])
    loss = TotalVariation(reduction, axis)
    v, out = spied_value(monkeypatch, loss, X)
    want = composed_value(X, reduction, axis)
    bound = 2 if want.dtype == torch.float32 else 16
    assert v.dtype == want.dtype and v.shape == ()
    assert ulps(v, want) <= bound, (float(v), float(want))
    assert composed_ops(lambda: loss(X)) == 0  # the loops served it
    torch.testing.assert_close(out, plain.TotalVariation(reduction, axis)(X))


@pytest.mark.parametrize("how", ["contiguous", "transposed", "expanded"])
@pytest.mark.parametrize(("shape", "axis", "reduction"), PASSES)
@pytest.mark.parametrize("kind", list(KINDS))
def test_gradient_is_the_composed_steps_gradient(kind, shape, axis, reduction, how):
    base = make(kind, shape, seed=1)
    base[:1] = 0  # equal neighbours and zero magnitudes: the branch points of the derivative
    pairs = KINDS[kind][1]
    X, Y = base.clone().requires_grad_(), base.clone().requires_grad_()
    out = TotalVariation(reduction, axis)(layout(X, how, pairs))
    assert "VariationBackward" in graph_of(out)
    (g,) = torch.autograd.grad(out, X)
    (h,) = torch.autograd.grad(plain.TotalVariation(reduction, axis)(layout(Y, how, pairs)), Y)
    rtol = 1e-5 if base.dtype in (torch.float32, torch.complex64) else 1e-11
    torch.testing.assert_close(g, h, rtol=rtol, atol=1e-30, equal_nan=True)
    if not base.is_complex():
        assert torch.equal(g == 0, h == 0)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("kind", ["float32", "complex64", "pairs32"])
def test_split_over_threads(kind, threads, monkeypatch):
    X = make(kind, (4, 3, 96, 128))
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        loss = TotalVariation("mean", (2, 3))
        v, _ = spied_value(monkeypatch, loss, X)
        w, _ = spied_value(monkeypatch, loss, X.clone().requires_grad_())
        Xg = X.clone().requires_grad_()
        (g,) = torch.autograd.grad(loss(Xg), Xg)
    finally:
        torch.set_num_threads(before)
    assert ulps(v, composed_value(X, "mean", (2, 3))) <= 2
    assert torch.equal(v, w)  # the same value with and without autograd
    Y = X.clone().requires_grad_()
    (h,) = torch.autograd.grad(plain.TotalVariation("mean", (2, 3))(Y), Y)
    torch.testing.assert_close(g, h, rtol=1e-5, atol=1e-30)


@pytest.mark.parametrize(
    ("X", "axis"),
    [
        (torch.empty(0, 5), 1),  # empty
        (torch.empty(3, 0, 4), (0, 2)),
        (torch.randn(3, 1), 1),  # an axis of length 1
        (torch.randn(4, 1, 2, dtype=torch.float64), 1),  # pairs of an axis of length 1
        (torch.randn(3, 4, 5), (0, 1, 2)),  # three passes
        (torch.randn(3, 4, 5), (1, 1)),  # an axis twice
        (torch.randn(3, 4, 5), (1, -2)),
        (torch.randn(3, 4), 2),  # out of range
        (torch.tensor(2.0), 0),  # 0-d
        (torch.randn(2), 0),  # one pair, a 0-d magnitude
        (torch.randn(3, 4, dtype=torch.float16), 1),  # a dtype the loops leave
        (torch.arange(12.0).reshape(3, 4).to(torch.bfloat16), 1),
        (torch.randn(4, 5).neg().conj(), 1),
        (torch.randn(4, 5, dtype=torch.complex64).conj(), 1),
    ],
)
@pytest.mark.parametrize("grad", [False, True])
def test_calls_the_loops_leave_behave_as_the_composed_steps(X, axis, grad):
    def outcome(loss):
        x = X.clone().requires_grad_(grad) if X.is_floating_point() or X.is_complex() else X
        try:
            out = loss(x)
        except Exception as e:  # the type is the outcome
            return type(e), None, None
        g = torch.autograd.grad(out, x)[0] if grad and out.requires_grad else None
        return None, out, g

    got, want = outcome(TotalVariation("sum", axis)), outcome(plain.TotalVariation("sum", axis))
    assert got[0] == want[0]
    if got[0] is None:
        torch.testing.assert_close(got[1], want[1], equal_nan=True)
        if grad:
            torch.testing.assert_close(got[2], want[2], equal_nan=True)


def _rows_of_differences(first, second, width):
    """Images of three rows whose passes along (1, 2) give `first` at every
    position of the first output row and `second` at every one of the second."""
    bumps = torch.tensor([0.0, 1.0] * (width // 2), dtype=torch.float64)
    rows = [torch.zeros(width), first * bumps, (first - second) * bumps]
    return torch.stack(rows).float()


@pytest.mark.parametrize("scale", [1.0, 1.5, 1.99999988, 3.0e-30, 7.0e30])
def test_differences_added_in_float_stay_within_two_ulp(scale, monkeypatch):
    # the two output rows of an image are added in float before double: a
    # difference of 1 and one of 2^-24 make a sum half an ulp above 1, which
    # rounds away, every time, at several scales
    X = _rows_of_differences(scale, scale * 2.0**-24, 64).expand(5, 3, 64)
    v, _ = spied_value(monkeypatch, TotalVariation("mean", (1, 2)), X)
    assert ulps(v, composed_value(X, "mean", (1, 2))) <= 2


@pytest.mark.parametrize("kind", ["float32", "complex64"])
def test_a_float_sum_that_overflows_is_summed_again(kind, monkeypatch):
    # two differences of 2.5e38 overflow float, their mean does not
    X = _rows_of_differences(2.5e38, 2.5e38, 4)
    X = X if kind == "float32" else torch.complex(X, torch.zeros_like(X))
    for loss in (TotalVariation("mean", (0, 1)), TotalVariation("sum", (0, 1))):
        v, _ = spied_value(monkeypatch, loss, X)
        w, _ = spied_value(monkeypatch, loss, X.clone().requires_grad_())
        want = composed_value(X, loss.reduction, (0, 1))
        assert math.isfinite(float(want)) and ulps(v, want) <= 2
        assert torch.equal(v, w)


@pytest.mark.parametrize("kind", ["float32", "complex64", "pairs32"])
def test_parts_split_inside_an_image(kind, monkeypatch):
    # two threads split the 447 output rows of three images of 150 rows inside
    # the second one, and inside one of its runs of rows
    X = make(kind, (3, 150, 160), seed=2)
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        loss = TotalVariation("mean", (1, 2))
        v, _ = spied_value(monkeypatch, loss, X)
        Xg = X.clone().requires_grad_()
        w, out = spied_value(monkeypatch, loss, Xg)
        (g,) = torch.autograd.grad(out, Xg)
    finally:
        torch.set_num_threads(before)
    assert torch.equal(v, w)
    assert ulps(v, composed_value(X, "mean", (1, 2))) <= 2
    Y = X.clone().requires_grad_()
    (h,) = torch.autograd.grad(plain.TotalVariation("mean", (1, 2))(Y), Y)
    torch.testing.assert_close(g, h, rtol=1e-5, atol=1e-30)


def test_extremes_of_the_magnitude(monkeypatch):
    # huge, subnormal and zero pairs: the modulus neither overflows nor underflows,
    # and zero magnitudes get gradient 0
    big, tiny = 1e30, torch.finfo(torch.float32).tiny / 64
    X = torch.tensor([[[big, big], [0.0, 0.0], [tiny, 0.0], [3.0, 4.0], [0.0, 0.0]]] * 3)
    loss = TotalVariation("mean", 1)
    v, _ = spied_value(monkeypatch, loss, X)
    want = composed_value(X.double(), "mean", 1)
    assert math.isfinite(float(v))
    assert ulps(v, want.float()) <= 2
    Xg = X.clone().requires_grad_()
    (g,) = torch.autograd.grad(loss(Xg), Xg)
    assert torch.isfinite(g).all()
    assert torch.equal(g[:, 1], torch.zeros_like(g[:, 1]))
    assert torch.equal(g[:, 4], torch.zeros_like(g[:, 4]))
    Z = torch.complex(X[..., 0], X[..., 1]).requires_grad_()
    (h,) = torch.autograd.grad(loss(Z), Z)
    torch.testing.assert_close(torch.view_as_real(h), g)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("grad", [False, True])
def test_infinite_and_nan_parts_give_the_composed_values(dtype, grad):
    # hypot is infinite where either part is, even beside a NaN
    inf, nan = math.inf, math.nan
    X = torch.tensor([[nan, -inf], [-6.5, 1.7], [-3.25, inf], [nan, 1.0], [2.0, 0.5]], dtype=dtype)
    for x in (X, torch.complex(X[:, 0], X[:, 1])):
        for axis in (0, -1):
            y = x.reshape(1, -1) if axis == -1 else x
            got = TotalVariation("mean", axis)(y.clone().requires_grad_(grad))
            want = plain.TotalVariation("mean", axis)(y)
            torch.testing.assert_close(got, want, equal_nan=True)


# --- where nothing may be read from memory: the tracers record today's operations ----


def _image():
    return torch.randn(2, 3, 6, 7, generator=torch.Generator().manual_seed(0))


def test_make_fx_records_the_operations():
    loss = TotalVariation("mean", (2, 3))
    gm = make_fx(loss)(_image())
    ops = [str(n.target) for n in gm.graph.nodes if n.op == "call_function"]
    assert sum("aten.sub" in o for o in ops) == 2
    assert any("aten.log" in o for o in ops)
    X = _image() * 2
    torch.testing.assert_close(gm(X), loss(X))


def test_fake_tensors_pass_through():
    from torch._subclasses.fake_tensor import FakeTensorMode

    image = _image()  # made outside the mode: 2.1's fake randn refuses a generator
    with FakeTensorMode() as mode:
        out = TotalVariation("sum", (2, 3))(mode.from_tensor(image))
    assert out.shape == () and type(out).__name__ == "FakeTensor"


def test_a_dispatch_mode_sees_the_operations():
    ops = []

    class Count(TorchDispatchMode):
        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            ops.append(str(func))
            return func(*args, **(kwargs or {}))

    with Count():
        TotalVariation("mean", (2, 3))(_image())
    assert sum("aten.sub" in o for o in ops) == 2


@jit_trace
def test_jit_trace_records_the_operations():
    loss = TotalVariation("mean", (2, 3))
    traced = torch.jit.trace(loss, (_image(),), check_trace=False)
    assert "aten::sub" in str(traced.graph)
    X = _image() * 3
    torch.testing.assert_close(traced(X), loss(X))


@non_strict_export
def test_export_records_the_operations():
    class Model(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.tv = TotalVariation("mean", (2, 3))

        def forward(self, x):
            return self.tv(x * 2)

    ep = torch.export.export(Model(), (_image(),), strict=False)
    ops = [str(n.target) for n in ep.graph.nodes if n.op == "call_function"]
    assert sum("aten.sub" in o for o in ops) == 2
    X = _image() + 1
    torch.testing.assert_close(ep.module()(X), Model()(X))


def test_compile_of_a_model_calling_the_loss():
    class Model(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.tv = TotalVariation("sum", (2, 3))

        def forward(self, x):
            return self.tv(x.sin())

    model = Model()
    compiled = torch.compile(model, backend="eager")
    X = _image().requires_grad_()
    Y = X.detach().clone().requires_grad_()
    got, want = compiled(X), model(Y)
    torch.testing.assert_close(got, want)
    torch.testing.assert_close(torch.autograd.grad(got, X)[0], torch.autograd.grad(want, Y)[0])


class Mean(str):
    """A reduction equal to "mean" that the loops leave to the composed fast path."""

    __slots__ = ()


@pytest.mark.parametrize("axis", [(2, 3), (3, 2), (1, 3), 2, -1])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_gradient_bit_for_bit_with_the_composed_fast_path(dtype, axis):
    # Integer values and counts that are powers of two: both routes find the
    # same V exactly, and then the same gradient, bit for bit.
    gen = torch.Generator().manual_seed(3)
    X = torch.randint(-3, 4, (4, 2, 9, 17), generator=gen).to(dtype)
    grads = []
    for reduction in ("mean", Mean("mean")):
        x = X.clone().requires_grad_()
        out = TotalVariation(reduction, axis)(x)
        assert ("VariationBackward" in graph_of(out)) == (type(reduction) is str)
        grads.append(torch.autograd.grad(out, x)[0])
    assert torch.equal(grads[0], grads[1])

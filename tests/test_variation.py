"""The total-variation loss TotalVariation."""

import enum
import inspect
import math

import numpy as np
import pytest
import torch
import torch.autograd.forward_ad as fwAD
from torch import func

from quelmina.base.arrayops import sl
from quelmina.module.loss import variation
from quelmina.module.loss.variation import TotalVariation
from tests.support import plain
from tests.support.calls import (
    Recording,
    Watched,
    lazy,
    log_calls,
    logged,
    pinned_attributes,
    shown,
)
from tests.support.marks import (
    HALF_HYPOT,
    HALF_HYPOT_MISSING,
    half_hypot,
    jit_trace,
    non_strict_export,
)


def numpy_loss(x, reduction="mean", axis=0):
    """The loss computed independently in float64 NumPy."""
    x = np.asarray(x)
    axes = [axis] if type(axis) is int else list(axis)
    if np.iscomplexobj(x):
        x = np.abs(x)
    elif x.shape[-1] == 2:
        x = np.sqrt(np.sum(x.astype(np.float64) ** 2, axis=-1))
    x = x.astype(np.float64)
    for a in axes:
        x = np.abs(np.diff(x, axis=a))
    g = np.mean(x, axis=tuple(axes), keepdims=True) if axes else np.mean(x, keepdims=True)
    v = np.mean(g) if reduction == "mean" else np.sum(g)
    with np.errstate(divide="ignore"):
        return -np.log(v)


def randn(*shape, dtype=torch.float64, seed=0):
    return torch.randn(*shape, dtype=dtype, generator=torch.Generator().manual_seed(seed))


# --- construction ----------------------------------------------------------


def test_class_shape():
    assert issubclass(TotalVariation, torch.nn.Module)
    assert TotalVariation.__doc__ == "Total Variarion\n\n\n\n    "
    assert TotalVariation.__module__ == "quelmina.module.loss.variation"
    assert TotalVariation.__qualname__ == "TotalVariation"
    assert [k for k in vars(TotalVariation) if k in ("__init__", "forward")] == [
        "__init__",
        "forward",
    ]
    assert str(inspect.signature(TotalVariation)) == "(reduction='mean', axis=0)"
    assert list(inspect.signature(TotalVariation.forward).parameters) == ["self", "X"]
    for name in ("th", "quelmina", "EPS", "sl"):
        assert hasattr(variation, name)
    assert variation.th is torch and variation.sl is sl


def test_defaults_and_no_state():
    tv = TotalVariation()
    assert tv.reduction == "mean"
    assert tv.axis == [0]
    assert tv.state_dict() == {}
    assert list(tv.parameters()) == [] and list(tv.buffers()) == [] and list(tv.children()) == []


@pytest.mark.parametrize(
    ("axis", "expected"),
    [(1, [1]), (-2, [-2]), ((2, 3), [2, 3]), ([3, 1], [3, 1]), (range(2), [0, 1]), ((), [])],
)
def test_axis_becomes_a_list(axis, expected):
    tv = TotalVariation("sum", axis)
    assert tv.axis == expected and type(tv.axis) is list
    assert tv.axis is not axis
    assert TotalVariation(axis=axis, reduction="sum").axis == expected


@pytest.mark.parametrize(
    ("args", "shown_as"),
    [
        ((), "TotalVariation(reduction='mean', axis=[0])"),
        (("sum", (2, 3)), "TotalVariation(reduction='sum', axis=[2, 3])"),
        ((None, ()), "TotalVariation(reduction=None, axis=[])"),
    ],
)
def test_repr_shows_reduction_and_axis(args, shown_as):
    tv = TotalVariation(*args)
    assert repr(tv) == shown_as == repr(plain.TotalVariation(*args))
    tv.axis = (1,)
    assert repr(tv).endswith("axis=(1,))")  # read at every call
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        tv.extra_repr(1)


def test_axis_from_an_iterator_and_reduction_kept_as_given():
    marker = object()
    tv = TotalVariation(marker, iter([2, 0]))
    assert tv.reduction is marker and tv.axis == [2, 0]


class Axis(enum.IntEnum):
    ZERO = 0


@pytest.mark.parametrize(
    ("axis", "message"),
    [
        (True, "'bool' object is not iterable"),
        (1.5, "'float' object is not iterable"),
        (None, "'NoneType' object is not iterable"),
        (Axis.ZERO, "'Axis' object is not iterable"),
    ],
)
def test_axis_neither_int_nor_iterable(axis, message):
    with pytest.raises(TypeError, match=message):
        TotalVariation(axis=axis)
    # The base initialiser and the reduction come first.
    tv = TotalVariation.__new__(TotalVariation)
    with pytest.raises(TypeError):
        tv.__init__("sum", axis)
    assert tv.reduction == "sum" and tv._modules == {}


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        (("mean", 0, 1), {}, r"takes from 1 to 3 positional arguments but 4 were given"),
        ((), {"axes": 0}, r"got an unexpected keyword argument 'axes'"),
        (("sum",), {"reduction": "mean"}, r"got multiple values for argument 'reduction'"),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        TotalVariation(*args, **kwargs)


def test_forward_argument_errors():
    tv = TotalVariation()
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'X'"):
        tv.forward()
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        tv.forward(torch.ones(3), torch.ones(3))
    assert tv.forward(X=torch.tensor([0.0, 2.0, 4.0])) == -math.log(2.0)


# --- values ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("x", "reduction", "axis", "expected"),
    [
        ([0.0, 1.0, 3.0], "mean", 0, -math.log(1.5)),
        ([[0.0, 1.0], [2.0, 4.0]], "mean", 0, -math.log(math.sqrt(20) - 1)),
        ([1j, 2 + 4j], "mean", 0, -math.log(math.sqrt(20) - 1)),
        ([[0.0, 1.0, 3.0], [0.0, 2.0, 2.0]], "mean", 1, -math.log(1.25)),
        ([[0.0, 1.0, 3.0], [0.0, 2.0, 2.0]], "sum", 1, -math.log(2.5)),
        ([[0.0, 1.0, 3.0], [2.0, 5.0, 9.0]], "mean", (0, 1), -math.log(2.0)),
        ([[0.0, 1.0, 3.0], [2.0, 5.0, 9.0]], "sum", (0, 1), -math.log(2.0)),
        # Signed values: no absolute value before the differences.
        ([-1.0, 1.0, -2.0], "mean", 0, -math.log(2.5)),
    ],
)
def test_worked_examples(x, reduction, axis, expected):
    X = torch.tensor(x)
    out = TotalVariation(reduction, axis)(X)
    assert out.dim() == 0 and not out.is_complex()
    assert out.item() == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize(
    ("shape", "dtype", "reduction", "axis"),
    [
        ((5, 4, 3), torch.float64, "mean", 0),
        ((5, 4, 3), torch.float64, "sum", (0, 2)),
        ((5, 4, 3), torch.float64, "sum", (-1, -3)),
        ((5, 4, 3), torch.float32, "sum", (2, 1, 0)),
        ((3, 6, 2), torch.float64, "sum", (1,)),
        ((3, 6, 2), torch.float32, "mean", (0, -1)),
        ((4, 3, 5), torch.complex128, "sum", (2, 0)),
        ((4, 3, 5), torch.complex64, "mean", (-2,)),
        ((2, 3, 8, 8), torch.float64, "mean", (2, 3)),
    ],
)
def test_matches_numpy(shape, dtype, reduction, axis):
    X = randn(*shape, dtype=dtype)
    out = TotalVariation(reduction, axis)(X)
    want = numpy_loss(X.numpy(), reduction, axis)
    tol = 1e-5 if dtype in (torch.float32, torch.complex64) else 1e-12
    assert out.item() == pytest.approx(want, rel=tol, abs=tol)
    assert out.dtype == (torch.float32 if tol == 1e-5 else torch.float64)


def test_pairs_equal_complex():
    P = randn(1, 3, 4, 2)
    Z = torch.complex(P[..., 0], P[..., 1])
    tv = TotalVariation(axis=1)
    torch.testing.assert_close(tv(P), tv(Z))
    torch.testing.assert_close(tv(Z.conj()), tv(Z))


def test_integer_pairs_are_folded_too():
    X = torch.tensor([[[0, 1], [3, 4]], [[6, 8], [0, 0]]])
    out = TotalVariation(axis=1)(X)
    assert out.item() == pytest.approx(numpy_loss(X.numpy(), "mean", 1))


@pytest.mark.parametrize(
    ("x", "axis"),
    [
        (torch.full((3, 4), 2.5), 0),
        (torch.full((3, 4), 2.5), (0, 1)),
        # Constant along axis 0, varying along axis 1: the passes chain.
        (torch.tensor([[0.0, 5.0, -1.0], [0.0, 5.0, -1.0]]), (0, 1)),
    ],
)
@pytest.mark.parametrize("reduction", ["mean", "sum"])
def test_no_variation_gives_inf(x, axis, reduction):
    assert TotalVariation(reduction, axis)(x).item() == math.inf


def test_axis_of_length_one_gives_nan():
    assert math.isnan(TotalVariation()(torch.ones(1, 3)).item())


@pytest.mark.parametrize("reduction", ["mean", "sum"])
def test_empty_axis_list_averages_everything(reduction):
    X = torch.tensor([[1.0, 2.0, 4.0], [3.0, 5.0, 9.0]])
    out = TotalVariation(reduction, ())(X)
    assert out.item() == pytest.approx(-math.log(4.0))


def test_attributes_are_read_at_every_call():
    X = torch.tensor([[0.0, 1.0, 3.0], [0.0, 2.0, 2.0]])
    tv = TotalVariation(axis=1)
    assert tv(X).item() == pytest.approx(-math.log(1.25))
    tv.reduction = "sum"
    assert tv(X).item() == pytest.approx(-math.log(2.5))
    tv.axis = [0]
    assert tv(X).item() == pytest.approx(-math.log(2.0))
    tv.reduction = "max"
    with pytest.raises(
        UnboundLocalError, match=r"^local variable 'V' referenced before assignment$"
    ):
        tv(X)


class Recorder:
    """A reduction that logs what it is compared with and answers like `answer`."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def __eq__(self, other):
        self.seen.append(other)
        return self.answer == other

    __hash__ = None


@pytest.mark.parametrize(("answer", "value"), [("mean", -math.log(1.25)), ("sum", -math.log(2.5))])
def test_both_comparisons_run_every_call(answer, value):
    r = Recorder(answer)
    tv = TotalVariation(r, 1)
    X = torch.tensor([[0.0, 1.0, 3.0], [0.0, 2.0, 2.0]])
    assert tv(X).item() == pytest.approx(value)
    tv(X)
    assert r.seen == ["mean", "sum", "mean", "sum"]


def test_unknown_reduction():
    tv = TotalVariation("max")
    assert tv.reduction == "max"
    with pytest.raises(
        UnboundLocalError, match=r"^local variable 'V' referenced before assignment$"
    ):
        tv(torch.tensor([0.0, 1.0, 3.0]))


def test_sl_is_looked_up_at_every_call(monkeypatch):
    calls = []

    def spy(ndim, axis, positions):
        calls.append((ndim, axis, positions))
        return sl(ndim, axis, positions)

    monkeypatch.setattr(variation, "sl", spy)
    TotalVariation(axis=(-1, 0))(randn(3, 4, 2))  # folded to (3, 4)
    assert calls == [
        (2, -1, range(1, 4)),
        (2, -1, range(0, 3)),
        (2, 0, range(1, 3)),
        (2, 0, range(0, 2)),
    ]
    assert all(type(p) is range for _, _, p in calls)


def test_runs_through_module_call_with_hooks():
    tv = TotalVariation()
    seen = []
    tv.register_forward_hook(lambda mod, args, out: seen.append((args[0].shape, out.item())))
    tv(torch.tensor([0.0, 1.0, 3.0]))
    assert seen == [(torch.Size([3]), pytest.approx(-math.log(1.5)))]


@pytest.mark.parametrize(
    ("make", "axis"),
    [
        (lambda: randn(4, 5), (0, 1)),
        (lambda: randn(4, 5, 2), (1,)),
        (lambda: randn(4, 5, dtype=torch.complex128), (1, 0)),
        (lambda: randn(4, 5).exp(), ()),
    ],
)
@pytest.mark.parametrize("grad", [False, True])
def test_input_is_left_untouched(make, axis, grad):
    X = make().requires_grad_(grad)
    before = X.detach().clone()
    out = TotalVariation("sum", axis)(X)
    assert torch.equal(X.detach(), before)
    with torch.no_grad():
        assert torch.equal(out.detach(), TotalVariation("sum", axis)(X))


@pytest.mark.parametrize(
    ("X", "error", "message"),
    [
        ("abc", TypeError, "must be Tensor"),
        (torch.tensor(1.0), IndexError, "no dimensions"),
        (torch.tensor([1, 2, 4]), RuntimeError, "could not infer output dtype"),
    ],
)
def test_bad_input_passes_torch_errors_through(X, error, message):
    with pytest.raises(error, match=message):
        TotalVariation()(X)


def test_axis_out_of_range():
    with pytest.raises(IndexError, match="Dimension out of range"):
        TotalVariation(axis=5)(torch.ones(3, 4))


@pytest.mark.parametrize("axis", [(1, 1), (1, -2)])
def test_repeated_axis_differences_twice_then_the_mean_refuses(axis, monkeypatch):
    passes = []

    def spy(ndim, a, positions):
        passes.append(positions)
        return sl(ndim, a, positions)

    monkeypatch.setattr(variation, "sl", spy)
    with pytest.raises(RuntimeError, match="appears multiple times"):
        TotalVariation(axis=axis)(randn(3, 5, 4))
    assert passes == [range(1, 5), range(0, 4), range(1, 4), range(0, 3)]


# --- gradients ---------------------------------------------------------------


def closed_form_grad(x):
    """d/dx of -log(mean |x[i+1] - x[i]|) for a 1-D float64 array."""
    d = np.diff(x)
    v = np.mean(np.abs(d))
    s = np.sign(d) / (len(d) * v)
    g = np.zeros_like(x)
    g[1:] -= s
    g[:-1] += s
    return g


def test_gradient_matches_closed_form():
    x = np.array([0.3, -1.2, 2.0, 2.5, 0.1])
    X = torch.tensor(x, requires_grad=True)
    TotalVariation()(X).backward()
    np.testing.assert_allclose(X.grad.numpy(), closed_form_grad(x), rtol=1e-12)


def test_complex_gradient_matches_closed_form():
    z = np.array([1 + 2j, -0.5 + 0.1j, 3 - 1j, 0.2 + 0.2j])
    m = np.abs(z)
    Z = torch.tensor(z, requires_grad=True)
    TotalVariation()(Z).backward()
    # PyTorch's gradient of a real loss on complex z is dL/dRe + i dL/dIm.
    np.testing.assert_allclose(Z.grad.numpy(), closed_form_grad(m) * z / m, rtol=1e-12)


@pytest.mark.parametrize(
    ("make", "reduction", "axis"),
    [
        (lambda: randn(4, 5, 3), "mean", (0, 2)),
        (lambda: randn(4, 5, 3), "sum", (2, 1)),
        (lambda: randn(3, 4, 2), "sum", (1, 0)),
        (lambda: randn(3, 4, dtype=torch.complex128), "mean", (0, 1)),
        (lambda: randn(3, 4, dtype=torch.complex128), "sum", (1,)),
    ],
)
def test_gradcheck_and_gradgradcheck(make, reduction, axis):
    X = make().requires_grad_()
    tv = TotalVariation(reduction, axis)
    assert torch.autograd.gradcheck(tv, (X,))
    assert torch.autograd.gradgradcheck(tv, (X,))


@pytest.mark.parametrize(
    "X",
    [
        torch.tensor([0j, 0j, 1 + 1j, 2 - 1j], dtype=torch.complex64),
        torch.tensor([[0.0, 0.0], [0.0, 0.0], [3.0, 4.0], [1.0, 0.0]]),
    ],
    ids=["complex", "pairs"],
)
def test_zero_magnitudes_get_a_finite_gradient(X):
    # The modulus is not differentiable at 0; its gradient there is 0 as for
    # PyTorch's own abs, rather than the NaN of a written-out square root.
    X = X.clone().requires_grad_()
    loss = TotalVariation()(X)
    loss.backward()
    assert torch.isfinite(X.grad).all()
    assert torch.equal(X.grad[:2], torch.zeros_like(X.grad[:2]))
    with torch.no_grad():
        torch.testing.assert_close(TotalVariation()(X), loss)


# --- the magnitude: the modulus without squares ----------------------------------

FLOATING = (torch.float16, torch.bfloat16, torch.float32, torch.float64)
ROOT2 = math.sqrt(2.0)


@pytest.mark.parametrize("grad", [False, True], ids=["plain", "autograd"])
@pytest.mark.parametrize(
    ("X", "expected"),
    [
        # Squares overflow float32 from about 1e19 and underflow below about 1e-19.
        (torch.tensor([1e20 + 1e20j, 3e20 + 4e20j]), -math.log((5 - ROOT2) * 1e20)),
        (torch.tensor([[1e20, 1e20], [3e20, 4e20]]), -math.log((5 - ROOT2) * 1e20)),
        (torch.tensor([1e-30 + 1e-30j, 3e-30 + 4e-30j]), -math.log((5 - ROOT2) * 1e-30)),
        (torch.tensor([[1e-30, 1e-30], [3e-30, 4e-30]]), -math.log((5 - ROOT2) * 1e-30)),
        (torch.tensor([[-3e38, 0.0], [0.0, 1e38]]), -math.log(2e38)),
        # float16 squares overflow from 256, float64 ones from about 1e154.
        pytest.param(
            torch.tensor([[300.0, 400.0], [0.0, 600.0]], dtype=torch.float16),
            -math.log(100.0),
            marks=half_hypot,
        ),
        (
            torch.tensor([[1e200, 1e200], [3e200, 4e200]], dtype=torch.float64),
            -math.log(5e200 - ROOT2 * 1e200),
        ),
        (
            torch.tensor([1e200 + 1e200j, 3e200 + 4e200j], dtype=torch.complex128),
            -math.log(5e200 - ROOT2 * 1e200),
        ),
    ],
    ids=["c64-huge", "f32-huge", "c64-tiny", "f32-tiny", "f32-edge", "f16", "f64", "c128"],
)
def test_magnitude_neither_overflows_nor_underflows(X, expected, grad):
    X = X.clone().requires_grad_(grad)
    out = TotalVariation()(X)
    assert out.item() == pytest.approx(expected, rel=1e-3)
    if grad:
        out.backward()
        assert torch.isfinite(torch.view_as_real(X.grad) if X.is_complex() else X.grad).all()


def wide_range(shape, dtype, seed=0):
    """Values spread over most of the dtype's exponent range, with a zero row."""
    g = torch.Generator().manual_seed(seed)
    top = math.log10(torch.finfo(dtype).max)
    exponent = torch.empty(shape, dtype=torch.float64).uniform_(-0.9 * top, 0.9 * top, generator=g)
    x = torch.randn(shape, generator=g, dtype=torch.float64) * 10.0**exponent
    x[0] = 0
    return x.to(dtype)


def magnitude_input(kind, dtype, seed=0):
    if kind == "complex":
        parts = wide_range((5, 6, 2), dtype, seed)
        return torch.view_as_complex(parts.contiguous())
    return wide_range((5, 6, 2) if kind == "pairs" else (5, 6), dtype, seed)


@pytest.mark.parametrize("kind", ["real", "pairs", "complex"])
@pytest.mark.parametrize("dtype", FLOATING)
def test_same_values_with_and_without_autograd(kind, dtype):
    if kind == "complex" and dtype not in (torch.float32, torch.float64):
        pytest.skip("no complex dtype with these parts")
    if kind == "pairs" and dtype == torch.float16 and not HALF_HYPOT:
        pytest.skip(HALF_HYPOT_MISSING)
    X = magnitude_input(kind, dtype)
    tv = TotalVariation("sum", (1, 0))
    plain_value = tv(X)
    recorded = tv(X.clone().requires_grad_())
    assert torch.equal(plain_value, recorded.detach())
    with torch.no_grad():
        assert torch.equal(plain_value, tv(X.clone().requires_grad_()))
    torch.testing.assert_close(plain_value, plain.TotalVariation("sum", (1, 0))(X))


@pytest.mark.parametrize("observed", [False, True], ids=["fast", "observed"])
@pytest.mark.parametrize("dtype", FLOATING)
def test_zero_pairs_get_gradient_zero_in_every_dtype(dtype, observed):
    if dtype == torch.float16 and not HALF_HYPOT:
        pytest.skip(HALF_HYPOT_MISSING)
    X = torch.tensor([[0.0, 0.0], [3.0, 4.0], [0.0, -0.0], [1.0, 0.0], [2.0, 2.0]], dtype=dtype)
    X = X.as_subclass(Watched) if observed else X
    X.requires_grad_()
    TotalVariation()(X).backward()
    assert torch.isfinite(X.grad).all()
    assert torch.equal(X.grad[[0, 2]], torch.zeros(2, 2, dtype=dtype))
    assert X.grad[1].abs().sum() > 0


def test_mended_values_hold_for_parameters():
    P = torch.nn.Parameter(torch.tensor([[1e20, 1e20], [3e20, 4e20], [0.0, 0.0]]))
    out = TotalVariation("sum")(P)
    assert out.item() == pytest.approx(-math.log(((5 - ROOT2) * 1e20 + 5e20) / 2), rel=1e-5)
    out.backward()
    assert torch.isfinite(P.grad).all() and torch.equal(P.grad[2], torch.zeros(2))


# --- autograd, torch.func and tracing ----------------------------------------------


def complex_input(*shape, seed=0):
    return torch.complex(randn(*shape, seed=seed), randn(*shape, seed=seed + 1))


TRANSFORM_CASES = [
    pytest.param(lambda: randn(3, 4, 5), "mean", (0, 2), id="real"),
    pytest.param(lambda: randn(3, 4, 5), "sum", (-1, 1, 0), id="real-three-passes"),
    pytest.param(lambda: randn(3, 4, 2), "sum", (1, 0), id="pairs"),
    pytest.param(lambda: complex_input(3, 4), "mean", (1, 0), id="complex"),
    pytest.param(lambda: complex_input(3, 4).conj(), "sum", (1,), id="conjugated"),
    pytest.param(lambda: complex_input(4, 3).t(), "sum", (0, 1), id="transposed"),
]


# torch.func.jvp and hessian script a helper of PyTorch's with torch.jit.script.
JIT_SCRIPT = pytest.mark.filterwarnings(
    "ignore:`torch.jit.script` is deprecated:DeprecationWarning"
)


@JIT_SCRIPT
@pytest.mark.parametrize(("make", "reduction", "axis"), TRANSFORM_CASES)
def test_torch_func_matches_the_python(make, reduction, axis):
    X = make()
    native, python = TotalVariation(reduction, axis), plain.TotalVariation(reduction, axis)
    torch.testing.assert_close(func.grad(native)(X), func.grad(python)(X))
    batch = torch.stack([X, 2 * X, X + 1])
    torch.testing.assert_close(func.vmap(native)(batch), func.vmap(python)(batch))
    torch.testing.assert_close(
        func.vmap(func.grad(native))(batch), func.vmap(func.grad(python))(batch)
    )
    tangent = torch.randn_like(X)
    for got, want in zip(
        func.jvp(native, (X,), (tangent,)), func.jvp(python, (X,), (tangent,)), strict=True
    ):
        torch.testing.assert_close(got, want)
    if not X.is_complex():
        torch.testing.assert_close(func.hessian(native)(X), func.hessian(python)(X))


@JIT_SCRIPT
@pytest.mark.parametrize(("make", "reduction", "axis"), TRANSFORM_CASES)
def test_second_order_and_forward_mode_match_the_python(make, reduction, axis):
    X = make()
    weight = torch.randn_like(X)
    results = []
    for loss in (TotalVariation(reduction, axis), plain.TotalVariation(reduction, axis)):
        Xg = X.clone().requires_grad_()
        (g,) = torch.autograd.grad(loss(Xg), Xg, create_graph=True)
        (h,) = torch.autograd.grad((g * weight.conj()).real.sum(), Xg)
        with fwAD.dual_level():
            tangent = fwAD.unpack_dual(loss(fwAD.make_dual(Xg, weight))).tangent
        results.append((g.detach(), h, tangent.detach()))
    for got, want in zip(*results, strict=True):
        torch.testing.assert_close(got, want)


def test_backward_twice_and_a_list_changed_meanwhile():
    X = randn(4, 5, 3).requires_grad_()
    tv = TotalVariation("sum", [0, 2])
    out = tv(X)
    tv.axis.append(1)  # the call's passes are those of its own time
    (first,) = torch.autograd.grad(out, X, retain_graph=True)
    (second,) = torch.autograd.grad(out, X)
    (want,) = torch.autograd.grad(plain.TotalVariation("sum", [0, 2])(X), X)
    torch.testing.assert_close(first, want)
    assert torch.equal(first, second)


# The pair test, X.size(-1) == 2, makes the trace hold for this last length only,
# as the tracer warns.
@jit_trace
@pytest.mark.filterwarnings(
    "ignore:Converting a tensor to a Python boolean:torch.jit.TracerWarning"
)
@pytest.mark.parametrize("grad", [False, True], ids=["plain", "autograd"])
@pytest.mark.parametrize(
    "make", [lambda: randn(2, 5, 6), lambda: randn(2, 5, 6, 2), lambda: complex_input(2, 5, 6)]
)
def test_jit_trace_replays_values_and_gradients(make, grad):
    tv = TotalVariation("sum", (1, 2))
    traced = torch.jit.trace(tv, (make().requires_grad_(grad),))
    X = (make() * 3).requires_grad_(grad)
    got, want = traced(X), tv(X)
    torch.testing.assert_close(got, want)
    if grad:
        torch.testing.assert_close(torch.autograd.grad(got, X)[0], torch.autograd.grad(want, X)[0])


@pytest.mark.parametrize(
    ("shape", "axis"), [((1, 4), 0), ((0, 4), (0, 1)), ((3, 4), ()), ((3, 1, 4), (2, 1))]
)
def test_degenerate_axes_under_autograd(shape, axis):
    X = randn(*shape).requires_grad_()
    got = TotalVariation("sum", axis)(X)
    want = plain.TotalVariation("sum", axis)(X)
    torch.testing.assert_close(got, want, equal_nan=True)
    torch.testing.assert_close(
        torch.autograd.grad(got, X)[0], torch.autograd.grad(want, X)[0], equal_nan=True
    )


# --- under observation: the Python's steps, through the module's names -------------


OBSERVED_CASES = [
    pytest.param(lambda: randn(3, 4), "mean", id="real"),
    pytest.param(lambda: randn(3, 4, 2), "sum", id="pairs"),
    pytest.param(lambda: complex_input(3, 4), "mean", id="complex"),
    pytest.param(lambda: torch.arange(24).view(3, 4, 2), "sum", id="integer-pairs"),
]


@pytest.mark.parametrize(("make", "reduction"), OBSERVED_CASES)
def test_rebound_th_sees_the_calls_of_the_python(make, reduction, monkeypatch):
    X = make()
    logs = []
    for module, loss in ((variation, TotalVariation), (plain, plain.TotalVariation)):
        name = "th" if module is variation else "torch"
        log: list[tuple] = []
        monkeypatch.setattr(module, name, Recording(torch, into=log))
        value = loss(reduction, (1, 0))(X)
        monkeypatch.undo()
        logs.append((log, value))
    (got, got_value), (want, want_value) = logs
    assert got == want
    torch.testing.assert_close(got_value, want_value)


def test_rebound_th_log_in_full(monkeypatch):
    log: list[tuple] = []
    monkeypatch.setattr(variation, "th", Recording(torch, into=log))
    X = randn(3, 4, 2)
    TotalVariation("sum", [1])(X)
    x, m = shown(X), ("tensor", torch.float64, (3, 4))
    assert log == [
        ("get", "is_complex"),
        ("call", "is_complex", (x,), {}),
        ("get", "hypot"),
        ("call", "hypot", (m, m), {}),
        ("get", "mean"),
        ("call", "mean", (("tensor", torch.float64, (3, 3)), [1]), {"keepdim": True}),
        ("get", "sum"),
        ("call", "sum", (("tensor", torch.float64, (3, 1)),), {}),
        ("get", "log"),
        ("call", "log", (("tensor", torch.float64, ()),), {}),
    ]


@pytest.mark.parametrize(("make", "reduction"), OBSERVED_CASES)
@pytest.mark.parametrize("grad", [False, True], ids=["plain", "autograd"])
def test_observed_input_sees_the_operations_of_the_python(make, reduction, grad):
    X = make()
    if grad and not (X.is_floating_point() or X.is_complex()):
        pytest.skip("integers take no gradient")
    logs = []
    for loss in (TotalVariation(reduction, (1, 0)), plain.TotalVariation(reduction, (1, 0))):
        W = X.clone().as_subclass(Watched).requires_grad_(grad)
        Watched.log.clear()
        value = loss(W)
        logs.append((list(Watched.log), value))
        if grad:
            value.backward()
    (got, got_value), (want, want_value) = logs
    assert got == want
    torch.testing.assert_close(
        got_value.as_subclass(torch.Tensor), want_value.as_subclass(torch.Tensor)
    )


# A wrapper whose subtraction hands back its left operand (a lazy or caching tensor).
Lazy = lazy("__sub__", "sub")


@pytest.mark.parametrize(("make", "reduction"), OBSERVED_CASES)
def test_an_input_whose_difference_is_itself_stays_unchanged(make, reduction):
    X = make()
    before = X.clone()
    got = TotalVariation(reduction, (1, 0))(X.as_subclass(Lazy))
    want = plain.TotalVariation(reduction, (1, 0))(X.clone().as_subclass(Lazy))
    assert torch.equal(X, before)
    torch.testing.assert_close(got.as_subclass(torch.Tensor), want.as_subclass(torch.Tensor))


class ScaledLoss(torch.nn.Module):
    """A total-variation term on a parameter times the input."""

    def __init__(self):
        super().__init__()
        self.w = torch.nn.Parameter(torch.tensor(1.5, dtype=torch.float64))
        self.tv = TotalVariation("sum", (1, 2))

    def forward(self, x):
        return self.tv(x * self.w)


@non_strict_export
@pytest.mark.parametrize(
    "make", [lambda: randn(2, 4, 5, 2), lambda: complex_input(2, 4, 5)], ids=["pairs", "complex"]
)
def test_export_records_steps_that_differentiate_alike(make):
    # The tracer keeps the operations an autograd Function's forward makes and
    # drops its backward: they have to carry the gradients themselves.
    X = make()
    X[:, :2] = 0
    model = ScaledLoss()
    loaded = torch.export.export(model, (X,), strict=False).module()
    got_x, want_x = X.clone().requires_grad_(), X.clone().requires_grad_()
    got, want = loaded(got_x), model(want_x)
    torch.testing.assert_close(got, want)
    (g,) = torch.autograd.grad(got, got_x)
    (h,) = torch.autograd.grad(want, want_x)
    torch.testing.assert_close(g, h)
    assert torch.equal(g[:, :2], torch.zeros_like(g[:, :2]))


# --- derivatives at the branch points of the magnitude, against the plain rendering --


def _zero_pairs(dtype=torch.float64):
    return torch.tensor([[0.0, 0.0], [3.0, 4.0], [1.0, 2.0]], dtype=dtype)


def _zero_complex():
    return torch.complex(_zero_pairs()[:, 0], _zero_pairs()[:, 1])


def _subnormal_pairs(dtype=torch.float64):
    tiny = torch.finfo(dtype).tiny
    return torch.tensor([[tiny / 64, 0.0], [3.0, 4.0], [1.0, 2.0]], dtype=dtype)


def _grad(loss, X, upstream=None):
    X = X.clone().requires_grad_()
    return torch.autograd.grad(loss(X), X, upstream)[0]


def _create_graph_hessian_row(loss, X):
    X = X.clone().requires_grad_()
    (g,) = torch.autograd.grad(loss(X), X, create_graph=True)
    return torch.autograd.grad(g.real.flatten()[0], X)[0]


BRANCH_POINTS = {
    "hessian-zero-pair": lambda loss: func.hessian(loss)(_zero_pairs())[0, :, 0, :],
    "hessian-zero-pair-float32": lambda loss: func.hessian(loss)(_zero_pairs(torch.float32)),
    "create-graph-zero-pair": lambda loss: _create_graph_hessian_row(loss, _zero_pairs()),
    "create-graph-zero-complex": lambda loss: _create_graph_hessian_row(loss, _zero_complex()),
    "jvp-zero-pair": lambda loss: func.jvp(
        loss, (_zero_pairs(),), (torch.ones_like(_zero_pairs()),)
    )[1],
    "jacfwd-zero-pair": lambda loss: func.jacfwd(loss)(_zero_pairs()),
    "dual-zero-pair": lambda loss: tangent(loss, _zero_pairs()),
    "dual-zero-complex": lambda loss: tangent(loss, _zero_complex()),
    "subnormal-pair": lambda loss: _grad(loss, _subnormal_pairs()),
    "subnormal-pair-float32": lambda loss: _grad(loss, _subnormal_pairs(torch.float32)),
    "inf-upstream-pairs": lambda loss: _grad(loss, _zero_pairs(), torch.tensor(math.inf).double()),
    "nan-upstream-pairs": lambda loss: _grad(loss, _zero_pairs(), torch.tensor(math.nan).double()),
    "inf-upstream-complex": lambda loss: _grad(
        loss, _zero_complex(), torch.tensor(math.inf).double()
    ),
    "inf-upstream-float16-pairs": lambda loss: _grad(
        loss, _zero_pairs(torch.float16), torch.tensor(math.inf).half()
    ),
}


def tangent(loss, X):
    """The tangent of loss at X along ones, through a dual tensor that requires no grad."""
    with fwAD.dual_level():
        return fwAD.unpack_dual(loss(fwAD.make_dual(X, torch.ones_like(X)))).tangent


@JIT_SCRIPT
@pytest.mark.parametrize(
    "case",
    [pytest.param(c, marks=half_hypot) if "float16-pairs" in c else c for c in BRANCH_POINTS],
)
def test_derivatives_at_branch_points_are_those_of_the_plain_rendering(case):
    got = BRANCH_POINTS[case](TotalVariation())
    want = BRANCH_POINTS[case](plain.TotalVariation())
    assert got.dtype == want.dtype and got.shape == want.shape
    # In float32 the plain rendering's g * x / |P| rounds g * x in the subnormal range.
    rtol = 1e-6 if got.dtype in (torch.float64, torch.complex128) else 1e-4
    torch.testing.assert_close(got, want, rtol=rtol, atol=0, equal_nan=True)


def test_subnormal_complex_value_has_the_gradient_of_its_pair():
    # PyTorch's own abs gives NaN here (its sgn divides by an underflowed
    # modulus); the loss gives the gradient of the same pair.
    P = _subnormal_pairs()
    got = _grad(TotalVariation(), torch.complex(P[:, 0], P[:, 1]))
    torch.testing.assert_close(torch.view_as_real(got), _grad(plain.TotalVariation(), P))


# --- patched torch functions and names rebound in the middle of a call ----------------

# Every torch function the module pins (its table: those the Python reads up
# to the means and those the fast path calls), and those the Python reads after
# them.
TORCH_FUNCTIONS = [
    *pinned_attributes(variation),
    *((torch, n) for n in ("sum", "log", "clamp_min")),
]
PATCH_CASES = [
    pytest.param(lambda: randn(3, 4), "mean", (1, 0), id="real"),
    pytest.param(lambda: randn(3, 4, 2), "sum", (1,), id="pairs"),
    pytest.param(lambda: complex_input(3, 4), "mean", (0, 1), id="complex"),
]


@pytest.mark.parametrize("grad", [False, True], ids=["plain", "autograd"])
@pytest.mark.parametrize(("make", "reduction", "axis"), PATCH_CASES)
@pytest.mark.parametrize(("owner", "name"), TORCH_FUNCTIONS, ids=[n for _, n in TORCH_FUNCTIONS])
def test_patched_torch_function_sees_the_calls_of_the_python(
    owner, name, make, reduction, axis, grad, monkeypatch
):
    X = make()
    runs = []
    for loss in (TotalVariation(reduction, axis), plain.TotalVariation(reduction, axis)):
        log: list[tuple] = []
        log_calls(monkeypatch, owner, name, log)
        Xg = X.clone().requires_grad_(grad)
        value = loss(Xg)
        if grad:
            value.backward()
        monkeypatch.undo()
        runs.append((log, value.detach(), Xg.grad))
    (got, got_value, got_grad), (want, want_value, want_grad) = runs
    assert got == want
    torch.testing.assert_close(got_value, want_value)
    torch.testing.assert_close(got_grad, want_grad)


def _rebound_run(loss, X, module, name, at):
    """loss(X) with X watched and module.name rebound to a logging stand-in at X's at-th
    operation: the log of what the stand-in saw, the value, and X's operations."""
    log: list[tuple] = []
    original = getattr(module, name, None)  # None: the builtin range, shadowed meanwhile
    if name in ("th", "torch"):
        stand_in = Recording(original, into=log)
    else:
        stand_in = logged(sl if name == "sl" else range, name, log)
    X = X.clone().as_subclass(Watched)
    try:
        with Watched.watching(at, lambda: setattr(module, name, stand_in)) as operations:
            value = loss(X)
    finally:
        if original is None:
            vars(module).pop(name, None)
        else:
            setattr(module, name, original)
    return log, value.as_subclass(torch.Tensor), len(operations)


@pytest.mark.parametrize(
    "names", [("th", "torch"), ("sl", "sl"), ("range", "range")], ids=["th", "sl", "range"]
)
@pytest.mark.parametrize(("make", "reduction", "axis"), PATCH_CASES)
def test_a_name_rebound_mid_call_is_seen_at_its_next_read(make, reduction, axis, names):
    X = make()
    native, python = TotalVariation(reduction, axis), plain.TotalVariation(reduction, axis)
    operations = _rebound_run(python, X, plain, names[1], 0)[2]
    assert operations > 4
    for at in range(1, operations + 1):
        got = _rebound_run(native, X, variation, names[0], at)
        want = _rebound_run(python, X, plain, names[1], at)
        assert got[0] == want[0] and got[2] == want[2], at
        torch.testing.assert_close(got[1], want[1])


class RebindingReduction:
    """A reduction whose comparison with "mean" rebinds `th` first."""

    def __init__(self, answer, log):
        self.answer, self.log = answer, log

    def __eq__(self, other):
        if other == "mean":
            variation.th = Recording(torch, into=self.log)
        return self.answer == other

    __hash__ = None


@pytest.mark.parametrize("answer", ["mean", "sum"])
def test_th_rebound_by_the_reduction_is_seen_by_the_reduction(answer, monkeypatch):
    monkeypatch.setattr(variation, "th", torch)
    log: list[tuple] = []
    X = torch.tensor([[0.0, 1.0, 3.0], [0.0, 2.0, 2.0]])
    out = TotalVariation(RebindingReduction(answer, log), 1)(X)
    G = ("tensor", torch.float32, (2, 1))
    assert log == [
        ("get", answer),
        ("call", answer, (G,), {}),
        ("get", "log"),
        ("call", "log", (("tensor", torch.float32, ()),), {}),
    ]
    assert out.item() == pytest.approx(-math.log(1.25 if answer == "mean" else 2.5))


def train_denoiser(penalty, steps):
    """A tiny segmenter of noisy discs trained on cross-entropy plus a smoothness
    penalty from the first step. Its start is the noisy input itself, thresholded
    (a rough mask); the convolutions learn the correction. Returns the (cross-
    entropy, penalty) of every step, how many steps had non-finite gradients, and
    the Jaccard index of the final masks."""
    from quelmina.evaluation.similarity import jaccard_index

    g = torch.Generator().manual_seed(0)
    rows, cols = torch.meshgrid(torch.arange(16.0), torch.arange(16.0), indexing="ij")
    centre = torch.rand(32, 2, generator=g) * 8 + 4
    radius = torch.rand(32, 1, 1, generator=g) * 3 + 2
    inside = (rows - centre[:, :1, None]) ** 2 + (cols - centre[:, 1:, None]) ** 2 < radius**2
    mask = inside.float()[:, None]
    x = mask + 0.5 * torch.randn(mask.shape, generator=g)
    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(1, 8, 3, padding=1), torch.nn.Tanh(), torch.nn.Conv2d(8, 1, 3, padding=1)
    )
    opt = torch.optim.Adam(net.parameters(), lr=1e-2)
    history, non_finite = [], 0
    for _ in range(steps):
        logits = 6 * x - 3 + net(x)
        bce = torch.nn.functional.binary_cross_entropy_with_logits(logits, mask)
        smooth = penalty(torch.sigmoid(logits))
        opt.zero_grad()
        (bce + smooth).backward()
        non_finite += not all(p.grad.isfinite().all() for p in net.parameters())
        opt.step()
        history.append((bce.item(), smooth.item()))
    with torch.no_grad():
        score = jaccard_index(torch.sigmoid(6 * x - 3 + net(x)), mask)
    return history, non_finite, score


def test_the_smoothness_penalty_trains_from_the_first_step():
    rows, cols = TotalVariation(axis=2), TotalVariation(axis=3)

    # The recipe: exp(-loss) is the mean absolute difference along the axis.
    p = torch.rand(4, 1, 6, 6, dtype=torch.float64)
    torch.testing.assert_close(torch.exp(-rows(p)), p.diff(dim=2).abs().mean())

    def mean_abs(p):
        return torch.exp(-rows(p)) + torch.exp(-cols(p))

    history, non_finite, score = train_denoiser(mean_abs, 100)
    assert non_finite == 0
    (bce0, smooth0), (bce, smooth) = history[0], history[-1]
    assert smooth < smooth0 / 3 and bce < bce0 / 4
    assert score > 0.85

    # Its logarithm, -TotalVariation(...), pulls the masks flat: its gradient
    # grows like 1 / variation.
    def log_variation(p):
        return -rows(p) - cols(p)

    _, non_finite, score = train_denoiser(log_variation, 300)
    assert non_finite > 0 or score < 0.1

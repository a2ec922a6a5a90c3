"""Tests of quelmina.nn.activations."""

from __future__ import annotations

import inspect
import math
import types

import numpy as np
import pytest
import torch
import torch.autograd.forward_ad as fwAD
from torch.func import grad, jvp, vmap

import quelmina.nn.activations as act
from tests.support import plain
from tests.support.calls import (
    ACTIVATIONS,
    IDENTITIES,
    SLOPED,
    Recording,
    Watched,
    lazy,
    log_calls,
    pinned_attributes,
)
from tests.support.marks import jit_trace

# PyTorch loads its forward-mode decompositions through torch.jit.script at
# the first dual tensor of the process.
pytestmark = pytest.mark.filterwarnings("ignore:`torch.jit.script` is deprecated")

SCALE = 1.0507009873554805
SCALE_ALPHA = 1.7580993408473766
NAN = float("nan")
INF = float("inf")

PASS_THROUGH = list(IDENTITIES)
COMPUTING = [n for n in ACTIVATIONS if n not in PASS_THROUGH]
ONE_PARAM = [n for n in COMPUTING if n not in SLOPED]
# The activations that run as autograd Functions while autograd watches.
SELECTIONS = ["elu", "relu", "relu6", "selu", "leaky_relu"]
PLAIN = plain.ACTIVATIONS


# Closed forms in float64 NumPy: value and derivative.
def _np_sigmoid(x):
    return 0.5 * (1 + np.tanh(0.5 * x))


CLOSED = {
    "sigmoid": (_np_sigmoid, lambda x: _np_sigmoid(x) * _np_sigmoid(-x)),
    "tanh": (np.tanh, lambda x: 1 - np.tanh(x) ** 2),
    "softplus": (lambda x: np.logaddexp(x, 0.0), _np_sigmoid),
    "softsign": (lambda x: x / (np.abs(x) + 1), lambda x: 1 / (np.abs(x) + 1) ** 2),
    "elu": (
        lambda x: np.where(x < 0, np.expm1(np.minimum(x, 0)), x),
        lambda x: np.where(x < 0, np.exp(np.minimum(x, 0)), 1.0),
    ),
    "relu": (lambda x: np.maximum(x, 0), lambda x: (x > 0).astype(float)),
    "relu6": (lambda x: np.clip(x, 0, 6), lambda x: ((x > 0) & (x < 6)).astype(float)),
    "selu": (
        lambda x: np.where(x < 0, SCALE_ALPHA * np.expm1(np.minimum(x, 0)), SCALE * x),
        lambda x: np.where(x < 0, SCALE_ALPHA * np.exp(np.minimum(x, 0)), SCALE),
    ),
    "leaky_relu": (lambda x: np.where(x < 0, 0.2 * x, x), lambda x: np.where(x < 0, 0.2, 1.0)),
    "swish": (
        lambda x: x * _np_sigmoid(x),
        lambda x: _np_sigmoid(x) + x * _np_sigmoid(x) * _np_sigmoid(-x),
    ),
}


def t(values, dtype=torch.float32):
    return torch.tensor(values, dtype=dtype)


TOL = {torch.float32: 2e-6, torch.float64: 1e-13, torch.float16: 2e-3, torch.bfloat16: 2e-2}


def close(actual, expected, dtype):
    tol = TOL[dtype]
    np.testing.assert_allclose(
        actual.detach().double().numpy(), np.asarray(expected, float), rtol=tol, atol=tol
    )


def same(actual, expected, rtol=1e-6):
    """Equal values, NaN where NaN, up to rounding."""
    torch.testing.assert_close(actual, expected, rtol=rtol, atol=0.0, equal_nan=True)


# ---------------------------------------------------------------------------
# Values


E = math.e
EXAMPLES = [
    ("relu", [-1.0, 0.0, 2.0], {}, [0.0, 0.0, 2.0]),
    ("relu6", [-1.0, 3.0, 7.0], {}, [0.0, 3.0, 6.0]),
    ("leaky_relu", [-1.0, 2.0], {}, [-0.2, 2.0]),
    ("leaky_relu", [-1.0, 2.0], {"alpha": 0.1}, [-0.1, 2.0]),
    ("elu", [-1.0, 2.0, 0.0], {}, [math.exp(-1) - 1, 2.0, 0.0]),
    ("selu", [-1.0, 1.0, 0.0], {}, [SCALE_ALPHA * (math.exp(-1) - 1), SCALE, 0.0]),
    ("sigmoid", [0.0], {}, [0.5]),
    ("softplus", [0.0], {}, [math.log(2)]),
    ("softsign", [-3.0], {}, [-0.75]),
    ("swish", [1.0], {}, [E / (E + 1)]),
    ("swish", [2.0], {"beta": 0.5}, [2 * E / (E + 1)]),
    ("tanh", [0.5], {}, [math.tanh(0.5)]),
]


@pytest.mark.parametrize("tracked", [False, True], ids=["plain", "requires_grad"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize(("name", "x", "kwargs", "expected"), EXAMPLES)
def test_examples(name, x, kwargs, expected, dtype, tracked):
    y = getattr(act, name)(t(x, dtype).requires_grad_(tracked), **kwargs)
    assert y.dtype == dtype
    close(y, expected, dtype)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32, torch.float64])
@pytest.mark.parametrize("name", COMPUTING)
def test_normal_range_matches_closed_form(name, dtype):
    x = torch.linspace(-12, 12, 2001, dtype=torch.float64).to(dtype)
    y = getattr(act, name)(x)
    assert y.dtype == dtype and y.shape == x.shape
    close(y, CLOSED[name][0](x.double().numpy()), dtype)


@pytest.mark.skipif(
    torch.nn.functional.elu(torch.tensor([-1e-10])).item() == 0.0,
    reason="this PyTorch's elu kernel (2.1's) computes exp(x) - 1, not expm1(x)",
)
def test_elu_and_selu_are_exact_for_small_negative_input():
    # exp(x) - 1 loses the digits of x below the rounding of 1; expm1 keeps them.
    x = t([-1e-10, -3e-8], torch.float32)
    np.testing.assert_allclose(act.elu(x).numpy(), np.expm1(x.double().numpy()), rtol=1e-6)
    np.testing.assert_allclose(
        act.selu(x).numpy(), SCALE_ALPHA * np.expm1(x.double().numpy()), rtol=1e-6
    )
    assert PLAIN["elu"](x)[0].item() == 0.0  # where the formula keeps nothing of x


# ---------------------------------------------------------------------------
# NaN, infinities and overflow

EDGES = [
    # name, input, expected
    ("relu", [NAN, INF, -INF, -0.0], [0.0, INF, 0.0, 0.0]),
    ("relu6", [NAN, INF, -INF], [0.0, 6.0, 0.0]),
    ("elu", [NAN, INF, -INF], [NAN, INF, -1.0]),
    ("selu", [NAN, INF, -INF], [NAN, INF, -SCALE_ALPHA]),
    ("leaky_relu", [NAN, INF, -INF], [NAN, INF, -INF]),
    ("tanh", [NAN, INF, -INF], [NAN, 1.0, -1.0]),
    ("softsign", [NAN, INF, -INF], [NAN, NAN, NAN]),
    ("sigmoid", [NAN, -INF], [NAN, 0.0]),
    ("softplus", [NAN, INF, -INF], [NAN, INF, 0.0]),
    ("swish", [NAN], [NAN]),
]


@pytest.mark.parametrize("tracked", [False, True], ids=["plain", "requires_grad"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize(("name", "x", "expected"), EDGES)
def test_nan_and_infinity(name, x, expected, dtype, tracked):
    y = getattr(act, name)(t(x, dtype).requires_grad_(tracked)).detach()
    np.testing.assert_array_equal(y.numpy(), t(expected, dtype).numpy())
    if name == "relu":  # the selection's 0 is +0.0, also for -0.0
        assert not torch.signbit(y).any()


# Finite inputs past the point where exp overflows in that precision (about
# 88.7 in float32, 709.8 in float64, 11.1 in float16).
LARGE = {
    torch.float16: [12.0, 100.0, 60000.0],
    torch.bfloat16: [89.0, 1000.0, 1e30],
    torch.float32: [88.8, 100.0, 1e4, 3e38],
    torch.float64: [710.0, 1000.0, 1e300],
}
BEYOND = {
    "sigmoid": lambda x: np.ones_like(x),
    "softplus": lambda x: x,
    "swish": lambda x: x,
    "elu": lambda x: x,
    "selu": lambda x: SCALE * x,
}


@pytest.mark.parametrize("dtype", list(LARGE))
@pytest.mark.parametrize("name", list(BEYOND))
def test_no_overflow_for_large_finite_input(name, dtype):
    x = t(LARGE[dtype], dtype)
    y = getattr(act, name)(x)
    assert torch.isfinite(y).all()
    close(y, BEYOND[name](x.double().numpy()), dtype)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("name", ["sigmoid", "softplus", "swish"])
def test_underflow_gives_zero(name, dtype):
    x = t([-1000.0], dtype)
    assert getattr(act, name)(x).abs().item() == 0.0


def test_swish_large_with_beta():
    x = t([50.0, 100.0])
    close(act.swish(x, 2.0), [50.0, 100.0], torch.float32)
    close(act.swish(x, t([[0.5], [3.0]])), [[50.0, 100.0]] * 2, torch.float32)


# ---------------------------------------------------------------------------
# Gradients away from the branch points

GRAD_POINTS = [-30.0, -5.0, -1.3, -0.2, 0.3, 2.0, 5.5, 7.0, 30.0]
GRAD_BEYOND = {torch.float32: [88.8, 100.0, 1e4], torch.float64: [100.0, 710.0, 1e4]}


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("name", COMPUTING)
def test_gradient_is_true_derivative(name, dtype):
    pts = GRAD_POINTS + GRAD_BEYOND[dtype]
    x = t(pts, dtype).requires_grad_()
    getattr(act, name)(x).sum().backward()
    assert torch.isfinite(x.grad).all()
    close(x.grad, CLOSED[name][1](np.array(pts)), dtype)


@pytest.mark.parametrize("name", COMPUTING)
def test_gradcheck_and_gradgradcheck(name):
    x = torch.tensor([-3.0, -0.5, 0.7, 4.0, 8.0], dtype=torch.float64, requires_grad=True)
    fn = getattr(act, name)
    assert torch.autograd.gradcheck(fn, (x,), check_forward_ad=True, check_batched_grad=True)
    assert torch.autograd.gradgradcheck(fn, (x,), check_batched_grad=True)


def test_gradient_reaches_tensor_alpha_and_beta():
    x = torch.tensor([-2.0, 1.0, 3.0], dtype=torch.float64)
    alpha = torch.tensor(0.3, dtype=torch.float64, requires_grad=True)
    act.leaky_relu(x, alpha).sum().backward()
    assert alpha.grad.item() == pytest.approx(-2.0)
    beta = torch.tensor(1.5, dtype=torch.float64, requires_grad=True)
    act.swish(x, beta).sum().backward()
    xs = x.numpy()
    s = _np_sigmoid(1.5 * xs)
    assert beta.grad.item() == pytest.approx(float(np.sum(xs * xs * s * (1 - s))))


# ---------------------------------------------------------------------------
# Derivatives at the branch points: those of the selections
#
# Autograd through the formulas multiplies the derivative of the branch a
# selection does not take by the zero it hands that branch. Where that
# derivative overflows (exp(inf)) the product is NaN; the activations give the
# true derivative there instead. Forward mode has no such product.

BRANCH_POINTS = [0.0, -0.0, 6.0, INF, -INF, NAN]
TRUE_DERIVATIVE = {
    ("sigmoid", INF): 0.0,
    ("softplus", INF): 1.0,
    ("elu", INF): 1.0,
    ("selu", INF): SCALE,
}
TRUE_TANGENT = {("sigmoid", INF): 0.0, ("softplus", INF): 1.0}
# The derivatives the selections have at their branch points.
AT_BRANCH = [
    ("elu", 0.0, 1.0),
    ("elu", -0.0, 1.0),
    ("selu", 0.0, SCALE),
    ("selu", -0.0, SCALE),
    ("leaky_relu", 0.0, 1.0),
    ("leaky_relu", -0.0, 1.0),
    ("relu", 0.0, 0.0),
    ("relu", NAN, 0.0),
    ("relu6", 0.0, 0.0),
    ("relu6", 6.0, 0.0),
    ("relu6", NAN, 0.0),
]


def backward_of(fn, x, **kwargs):
    x = x.detach().clone().requires_grad_()
    (g,) = torch.autograd.grad(fn(x).sum(), x, **kwargs)
    return g.detach()


def tangent_of(fn, x):
    return jvp(fn, (x,), (torch.ones_like(x),))[1]


def expected(name, values, true, computed):
    out = computed.clone()
    for i, v in enumerate(values):
        key = (name, v)
        if not math.isnan(v) and key in true:
            out[i] = true[key]
    return out


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("name", list(ACTIVATIONS))
def test_derivatives_at_branch_points_are_the_selections(name, dtype):
    # Each point as a vector long enough for the kernels' vectorized loops,
    # and all points in one tensor, which leaves some to their scalar tails.
    fn, formula = getattr(act, name), PLAIN[name]
    x = t(BRANCH_POINTS * 11, dtype)
    want = expected(name, BRANCH_POINTS * 11, TRUE_DERIVATIVE, backward_of(formula, x))
    want_t = expected(name, BRANCH_POINTS * 11, TRUE_TANGENT, tangent_of(formula, x))
    # The formulas' own derivatives of the smooth functions round differently.
    rtol = {torch.float32: 1e-6, torch.float64: 1e-15}[dtype]
    if name not in SELECTIONS:
        rtol = {torch.float32: 1e-4, torch.float64: 1e-12}[dtype]
    same(backward_of(fn, x), want, rtol)
    same(backward_of(fn, x, create_graph=True), want, rtol)
    same(grad(lambda s: fn(s).sum())(x), want, rtol)
    same(tangent_of(fn, x), want_t, rtol)
    for n, v, d in AT_BRANCH:
        if n == name:
            point = t([v] * 40, dtype)
            assert backward_of(fn, point).tolist() == [t([d], dtype).item()] * 40
            assert tangent_of(fn, point).tolist() == [t([d], dtype).item()] * 40


def test_relu6_tangent_is_zero_at_both_caps():
    # Forward mode through a dual tensor, without torch.func.
    x = t([0.0, 3.0, 6.0])
    with fwAD.dual_level():
        for tracked in (False, True):
            dual = fwAD.make_dual(x.clone().requires_grad_(tracked), torch.ones(3))
            for fn in (act.relu6, act.relu):
                tangent = fwAD.unpack_dual(fn(dual)).tangent
                assert tangent.tolist() == [0.0, 1.0, 0.0 if fn is act.relu6 else 1.0]
            with torch.no_grad():
                assert fwAD.unpack_dual(act.relu6(dual)).tangent.tolist() == [0.0, 1.0, 0.0]


SECOND_POINTS = [-2.0, -0.0, 0.0, 0.5, 6.0, 7.0, 100.0, -INF]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("name", COMPUTING)
def test_second_derivatives_are_the_selections(name, dtype):
    fn, formula = getattr(act, name), PLAIN[name]
    x = t(SECOND_POINTS * 3, dtype)

    def second(f):
        # d/dx of the gradient, through create_graph and through torch.func.
        s = x.clone().requires_grad_()
        (g,) = torch.autograd.grad(f(s).sum(), s, create_graph=True)
        by_autograd = torch.autograd.grad(g.sum(), s)[0] if g.requires_grad else torch.zeros_like(x)
        by_func = vmap(grad(grad(lambda v: f(v))))(x)
        same(by_autograd, by_func)
        return by_func

    want = second(formula)
    # Where exp overflows the formulas' second derivative is 0 * inf as well.
    finite = torch.isfinite(want) | torch.isnan(x)
    got = second(fn)
    if name in SELECTIONS:
        same(got[finite], want[finite], 1e-6)
    else:  # the formulas' own second derivatives lose digits
        tol = {torch.float32: 1e-3, torch.float64: 1e-9}[dtype]
        torch.testing.assert_close(got[finite], want[finite], rtol=tol, atol=tol)


@pytest.mark.parametrize("name", COMPUTING)
def test_vmap_agrees_with_one_call_per_sample(name):
    fn = getattr(act, name)
    batch = torch.tensor([[-2.0, 0.0, 3.0], [6.0, -0.0, NAN], [7.0, 1.0, -1.0]])
    same(vmap(fn)(batch), fn(batch))
    per_sample = vmap(grad(lambda r: fn(r).sum()))(batch)
    for i in range(3):
        same(per_sample[i], backward_of(fn, batch[i]))
    # Batched gradients of one call, as torch.autograd.grad computes Jacobians.
    x = batch[0].clone().requires_grad_()
    jac = torch.autograd.grad(fn(x), x, torch.eye(3), is_grads_batched=True)[0]
    same(jac.diagonal(), backward_of(fn, batch[0]))


@jit_trace
@pytest.mark.parametrize("name", SELECTIONS)
def test_jit_trace_records_the_same_steps_with_and_without_grad(name):
    fn = getattr(act, name)
    x = torch.linspace(-3, 8, 12, requires_grad=True)
    traced = torch.jit.trace(fn, (x,))  # checks the trace by tracing again without grad
    fresh = torch.linspace(-5, 9, 12, requires_grad=True)
    same(traced(fresh), fn(fresh))
    same(backward_of(traced, fresh), backward_of(fn, fresh))


# ---------------------------------------------------------------------------
# dtypes, tensor parameters, identity and fresh results


@pytest.mark.parametrize(
    "dtype",
    [
        torch.int64,
        torch.int32,
        torch.uint8,
        torch.bool,
        torch.float16,
        torch.bfloat16,
        torch.float64,
        torch.complex64,
    ],
)
@pytest.mark.parametrize("name", COMPUTING)
def test_dtype_and_errors_follow_the_formulas(name, dtype):
    x = torch.tensor([0, 1, 3]).to(dtype)
    try:
        want = PLAIN[name](x)
    except Exception as exc:  # the formula fails: so must the function, alike
        with pytest.raises(type(exc)):
            getattr(act, name)(x)
        return
    y = getattr(act, name)(x)
    assert y.dtype == want.dtype
    loose = dtype in (torch.float16, torch.bfloat16)
    torch.testing.assert_close(y, want, rtol=1e-2 if loose else 1e-6, atol=0)


@pytest.fixture
def default_float64():
    old = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    yield
    torch.set_default_dtype(old)


@pytest.mark.parametrize("name", ["sigmoid", "softplus", "elu", "selu", "swish", "softsign"])
def test_integer_input_follows_default_dtype(name, default_float64):
    y = getattr(act, name)(torch.tensor([-2, 0, 1000]))
    assert y.dtype == torch.float64
    assert torch.isfinite(y).all()


def test_integer_input_no_overflow():
    x = torch.tensor([100, 1000])
    assert act.sigmoid(x).tolist() == [1.0, 1.0]
    assert act.softplus(x).tolist() == [100.0, 1000.0]
    assert act.swish(x).tolist() == [100.0, 1000.0]


def test_integer_alpha_keeps_integer_dtype():
    y = act.leaky_relu(torch.tensor([-3, 4]), 2)
    assert y.dtype == torch.int64 and y.tolist() == [-6, 4]
    assert act.relu(torch.tensor([-3, 4])).dtype == torch.int64


@pytest.mark.parametrize("alpha", [-1.0, 0.0, 2.5, NAN, INF, 3])
def test_leaky_relu_plain_alpha(alpha):
    x = t([-2.0, 0.0, 5.0], torch.float64)
    want = PLAIN["leaky_relu"](x, alpha)
    np.testing.assert_array_equal(act.leaky_relu(x, alpha).numpy(), want.numpy())


@pytest.mark.parametrize("alpha", [-1.0, 0.0, 2.5, 3])
def test_leaky_relu_gradient_for_any_slope(alpha):
    x = t([-2.0, -0.0, 0.0, 5.0, NAN, -INF] * 8, torch.float64)
    want = backward_of(lambda s: PLAIN["leaky_relu"](s, alpha), x)
    same(backward_of(lambda s: act.leaky_relu(s, alpha), x), want, 1e-15)
    same(tangent_of(lambda s: act.leaky_relu(s, alpha), x), want, 1e-15)


@pytest.mark.parametrize(
    ("name", "param"),
    [("leaky_relu", "alpha"), ("swish", "beta")],
)
def test_tensor_parameter_broadcasts(name, param):
    x = torch.linspace(-3, 3, 7, dtype=torch.float64)
    p = torch.tensor([[0.1], [1.0], [2.0]], dtype=torch.float64)
    y = getattr(act, name)(x, **{param: p})
    assert y.shape == (3, 7)
    np.testing.assert_allclose(y.numpy(), PLAIN[name](x, p).numpy(), rtol=1e-13)
    y_pos = getattr(act, name)(x, p)
    assert torch.equal(y, y_pos)


@pytest.mark.parametrize(
    "x", [torch.tensor(True), torch.tensor([-2.0, 0.0, 3.0]), torch.tensor([1, -1])]
)
def test_swish_complex_beta_gives_the_formulas_values(x):
    # beta * x is complex: the formula's exp quotient, infinities included.
    beta = torch.tensor([NAN, -INF, INF, 0.5], dtype=torch.complex64).reshape(-1, *[1] * x.dim())
    np.testing.assert_array_equal(act.swish(x, beta).numpy(), PLAIN["swish"](x, beta).numpy())


@pytest.mark.parametrize("name", PASS_THROUGH)
@pytest.mark.parametrize("obj", [torch.ones(3), [1.0, 2.0], None, "text"])
def test_pass_through_returns_argument_itself(name, obj):
    assert getattr(act, name)(obj) is obj


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.int64])
@pytest.mark.parametrize("tracked", [False, True], ids=["plain", "requires_grad"])
@pytest.mark.parametrize("name", COMPUTING)
def test_result_is_new_and_input_untouched(name, tracked, dtype):
    # The fast paths write in place only into tensors the call has made: the
    # input's values and version counter stay as they were, through backward.
    if tracked and not dtype.is_floating_point:
        return
    values = [-1.0, 0.5, 2.0, NAN, 7.0, -0.0] if dtype.is_floating_point else [-1, 0, 2, 7]
    x = t(values, dtype).requires_grad_(tracked)
    before = x.detach().clone()
    version = x._version
    y = getattr(act, name)(x)
    if tracked:
        y.sum().backward(retain_graph=True)
        (g,) = torch.autograd.grad(y.sum(), x, create_graph=True)
        if g.requires_grad:
            g.sum().backward()
    assert y is not x
    assert x._version == version
    torch.testing.assert_close(x.detach(), before, equal_nan=True)
    y.detach().fill_(123.0)
    torch.testing.assert_close(x.detach(), before, equal_nan=True)


@pytest.mark.skipif(
    not hasattr(torch._C, "_is_cow_tensor"), reason="no lazy copies in this release"
)
def test_sigmoid_under_autograd_hands_out_a_lazy_copy_of_what_backward_keeps():
    # The caller's result and backward's saved result share memory until one
    # is written; the write copies, and backward keeps th.sigmoid's values.
    # A plain tensor of the caller's is never made lazy.
    x = t([-1.0, 0.0, 2.0, 30.0]).requires_grad_()
    y = act.sigmoid(x)
    assert torch._C._is_cow_tensor(y) and not torch._C._is_cow_tensor(x)
    y.mul_(2.0)
    assert not torch._C._is_cow_tensor(y)
    (g,) = torch.autograd.grad(y.sum(), x)
    s = torch.sigmoid(x.detach())
    same(g, 2.0 * s * (1 - s))
    assert not torch._C._is_cow_tensor(act.sigmoid(x.detach()))


INPLACE_CALLS = {name: ((name, ()),) for name in COMPUTING} | {
    "leaky_relu": (("leaky_relu", ()), ("leaky_relu", (0.5,))),
    "swish": (("swish", ()), ("swish", (2.0,))),
}


def _after_inplace_edit(fn, leaf, edited, create_graph):
    """The gradient at leaf of fn's result, or the error, after an in-place
    edit of fn's input or result between the call and backward."""
    x = leaf * 1  # not a leaf, so that it may be written into
    y = fn(x)
    (x if edited == "input" else y).mul_(3.0)
    try:
        (g,) = torch.autograd.grad(y.sum(), leaf, create_graph=create_graph)
    except RuntimeError as exc:
        assert "modified by an inplace operation" in str(exc)
        return "modified by an inplace operation"
    return g.detach()


@pytest.mark.parametrize("create_graph", [False, True])
@pytest.mark.parametrize("edited", ["input", "result"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("name", COMPUTING)
def test_inplace_edit_after_the_call_as_the_formula(name, dtype, edited, create_graph):
    # What autograd keeps is what the formula's autograd keeps: writing into
    # x or the result after the call raises exactly where it raises for the
    # formula, and otherwise leaves the gradient the formula gives.
    leaf = t([-2.0, -0.0, 0.5, 3.0, 6.0, 7.0] * 3, dtype).requires_grad_()
    for fname, extra in INPLACE_CALLS[name]:
        fn = getattr(act, fname)
        formula = PLAIN[fname]
        got = _after_inplace_edit(lambda v, f=fn, e=extra: f(v, *e), leaf, edited, create_graph)
        want = _after_inplace_edit(
            lambda v, f=formula, e=extra: f(v, *e), leaf, edited, create_graph
        )
        if isinstance(want, str):
            assert got == want
        else:
            assert isinstance(got, torch.Tensor), got
            # The formulas' own derivatives of the smooth functions round differently.
            same(got, want, rtol={torch.float32: 2e-4, torch.float64: 1e-9}[dtype])


# ---------------------------------------------------------------------------
# Observed inputs and a rebound `th`


# A wrapper whose operations may hand back their input itself.
Lazy = lazy(
    *("nan_to_num", "__sub__", "sub", "clamp_max", "angle", "detach", "mul"),
    *("empty_like", "__mul__", "clone", "threshold"),
)


@pytest.mark.parametrize("tracked", [False, True], ids=["plain", "requires_grad"])
@pytest.mark.parametrize("name", COMPUTING)
def test_observed_input_is_never_written(name, tracked):
    values = [-1.0, 2.0, 9.0, NAN, 0.0]
    x = t(values).as_subclass(Lazy).requires_grad_(tracked)
    try:
        y = getattr(act, name)(x)
        if tracked and isinstance(y, torch.Tensor) and y.requires_grad:
            y.sum().backward()
    except (TypeError, RuntimeError):
        pass  # the formulas need not make sense of such a tensor, but write nothing
    np.testing.assert_array_equal(x.as_subclass(torch.Tensor).detach().numpy(), values)


def recording():
    """A stand-in for torch that logs every name read from it and every call, and its log.

    (It keeps no log attribute of its own, so that th.log is torch.log.)
    """
    log: list[tuple] = []
    return Recording(torch, into=log), log


def twin(name, th):
    """The plain rendering of `name` with its module-level torch bound to th."""
    fn = PLAIN[name]
    return types.FunctionType(fn.__code__, {"torch": th}, name, fn.__defaults__)


CALLS = [((), {}), ((), {"alpha": 0.5}), ((2.0,), {}), ((torch.tensor(0.3),), {})]


@pytest.mark.parametrize("name", list(ACTIVATIONS))
def test_rebound_th_gets_the_formula_and_nothing_else(monkeypatch, name):
    for x in (t([-1.0, 0.0, 2.0, NAN]), torch.tensor([-2, 3]), t([1.0]).requires_grad_()):
        for extra, kwargs in CALLS[:1] + (CALLS[2:] if name in SLOPED else []):
            (native_th, native_log), (plain_th, plain_log) = recording(), recording()
            monkeypatch.setattr(act, "th", native_th)
            got = getattr(act, name)(x, *extra, **kwargs)
            want = twin(name, plain_th)(x, *extra, **kwargs)
            assert native_log == plain_log
            same(torch.as_tensor(got).detach(), torch.as_tensor(want).detach())


# Every attribute of torch that the module pins (its table: what the formulas
# read and the fast paths call), and those the formulas without a fast path
# read, as (owner, name). Patched in turn by a logging wrapper, each is an
# observer or called as at load: the call then makes the formula's steps, or
# what it calls is unseen, and the wrapper logs what the plain rendering makes
# it log.
PATCHABLE = [*pinned_attributes(act), (torch, "abs"), (torch, "tanh")]
PATCH_CALLS = [(n, ()) for n in COMPUTING] + [("leaky_relu", (0.5,)), ("swish", (2.0,))]


def _logged_call(fn, x, extra, log):
    """fn(x, *extra) and, where it records, its backward; log starts empty."""
    log.clear()
    y = fn(x, *extra)
    if isinstance(y, torch.Tensor) and y.requires_grad:
        torch.autograd.grad(y.sum(), x)
    return list(log), y.detach()


@pytest.mark.parametrize(
    ("owner", "attr"), PATCHABLE, ids=[f"{o.__name__}.{a}" for o, a in PATCHABLE]
)
def test_patched_torch_attribute_gets_the_formula(monkeypatch, owner, attr):
    log: list[tuple] = []
    log_calls(monkeypatch, owner, attr, log)
    inputs = (t([-1.0, 0.0, 2.0, NAN, 7.0]), torch.tensor([-2, 3]), t([1.0, -3.0]))
    for name, extra in PATCH_CALLS:
        for i, x in enumerate(inputs):
            x = x.clone().requires_grad_(i == 2)
            got, got_y = _logged_call(getattr(act, name), x, extra, log)
            want, want_y = _logged_call(PLAIN[name], x, extra, log)
            assert got == want, (name, i)
            same(got_y, want_y)


def _rebound_midway(fn, x, extra, at, rebind):
    """fn(x, *extra) with rebind() run just before x's at-th operation: their count, and y."""
    with Watched.watching(at, rebind) as operations:
        y = fn(x, *extra)
    return len(operations), y


@pytest.mark.parametrize(("name", "extra"), PATCH_CALLS, ids=[n for n, _ in PATCH_CALLS])
def test_rebinding_during_the_call_is_seen_at_the_next_read(monkeypatch, name, extra):
    # th rebound to a recording stand-in at each operation of the call in
    # turn (from the tensor's __torch_function__, as a comparison or a hook
    # could): every later `th.` reads the stand-in, as in the Python.
    x = t([-1.0, 0.5, 3.0, 7.0]).as_subclass(Watched)
    count, _ = _rebound_midway(getattr(act, name), x, extra, 0, None)
    assert count > 0
    for at in range(1, count + 1):
        monkeypatch.setattr(act, "th", torch)
        native_th, native_log = recording()
        plain_th, plain_log = recording()
        body = twin(name, torch)
        namespace = body.__globals__

        def rebind_native(stand_in=native_th):
            act.th = stand_in

        def rebind_plain(stand_in=plain_th, namespace=namespace):
            namespace["torch"] = stand_in

        _, got = _rebound_midway(getattr(act, name), x, extra, at, rebind_native)
        _, want = _rebound_midway(body, x, extra, at, rebind_plain)
        assert native_log == plain_log, at
        same(got.as_subclass(torch.Tensor), want.as_subclass(torch.Tensor))


def test_rebound_th_overriding_exp_and_where_is_used():
    calls: list[str] = []

    def exp(x):
        calls.append("exp")
        return torch.exp(x) * 2

    def where(c, a, b):
        calls.append("where")
        return torch.where(c, b, a)

    proxy = types.SimpleNamespace(exp=exp, where=where, log=torch.log, abs=torch.abs)
    x = t([-1.0, 3.0])
    original = act.th
    try:
        act.th = proxy
        e = math.exp(-1)
        close(act.sigmoid(x), [2 * e / (2 * e + 1), 2 * E**3 / (2 * E**3 + 1)], torch.float32)
        close(act.relu(x), [-1.0, 0.0], torch.float32)
        close(act.leaky_relu(x), [-1.0, 0.6], torch.float32)
        close(act.elu(x), [-1.0, 2 * E**3 - 1], torch.float32)
    finally:
        act.th = original
    assert calls == ["exp", "where", "where", "exp", "where"]


@pytest.mark.parametrize("name", COMPUTING)
def test_observed_input_sees_the_formula(name):
    # A tensor whose type overrides __torch_function__ sees the formula's
    # operations, in order, as the plain rendering does them.
    x = t([-1.0, 0.5, 3.0]).as_subclass(Watched)
    Watched.log.clear()
    getattr(act, name)(x)
    native = list(Watched.log)
    Watched.log.clear()
    PLAIN[name](x)
    assert native == list(Watched.log) and native


def test_parameter_keeps_the_fast_path():
    p = torch.nn.Parameter(t([-1.0, 0.0, NAN, 7.0]))
    assert act.relu6(p).tolist() == [0.0, 0.0, 0.0, 6.0]
    assert backward_of(act.leaky_relu, p).tolist() == [
        pytest.approx(0.2),
        1.0,
        1.0,
        1.0,
    ]


# ---------------------------------------------------------------------------
# Binding and bad input


def _message(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("name", ONE_PARAM + PASS_THROUGH)
def test_one_parameter_binding(name):
    fn = getattr(act, name)
    ns: dict = {}
    exec(f"def {name}(x, /): pass", ns)
    model = ns[name]
    x = t([1.0])
    for args, kwargs in [((), {"x": x}), ((), {}), ((x, x), {}), ((x,), {"y": 1})]:
        assert _message(fn, *args, **kwargs) == _message(model, *args, **kwargs)
    assert str(inspect.signature(fn)) == "(x, /)"


@pytest.mark.parametrize(
    ("name", "param", "default"), [("leaky_relu", "alpha", 0.2), ("swish", "beta", 1.0)]
)
def test_two_parameter_binding(name, param, default):
    fn = getattr(act, name)
    ns: dict = {}
    exec(f"def {name}(x, {param}={default}): pass", ns)
    model = ns[name]
    x = t([-1.0, 2.0])
    assert torch.equal(fn(x=x, **{param: 0.5}), fn(x, 0.5))
    assert torch.equal(fn(x), fn(x, default))
    for args, kwargs in [((), {}), ((x, 1.0, 2.0), {}), ((x,), {"x": x}), ((x,), {"gamma": 1})]:
        assert _message(fn, *args, **kwargs) == _message(model, *args, **kwargs)
    assert str(inspect.signature(fn)) == f"(x, {param}={default})"


@pytest.mark.parametrize("bad", [[1.0, -2.0], 3.0, 2, np.array([1.0, -2.0])], ids=repr)
@pytest.mark.parametrize("name", COMPUTING)
def test_non_tensor_raises_formula_type_error(name, bad):
    with pytest.raises(TypeError) as want:
        PLAIN[name](bad)
    assert _message(getattr(act, name), bad) == str(want.value)


# ---------------------------------------------------------------------------
# Module globals and documentation


def test_th_read_at_each_call(monkeypatch):
    x = t([-1.0, 2.0])
    monkeypatch.delattr(act, "th")
    for name in COMPUTING:
        with pytest.raises(NameError, match="'th'"):
            getattr(act, name)(x)
    assert act.linear(x) is x and act.crelu(x) is x


def test_module_names():
    public = {n for n in vars(act) if not n.startswith("__")}
    assert public == {"th", "_pins", *ACTIVATIONS}  # _pins: what it pins
    assert act.th is torch


@pytest.mark.parametrize("name", list(ACTIVATIONS))
def test_docstring(name):
    doc = getattr(act, name).__doc__
    assert doc.strip() and "Parameters" in doc and "Returns" in doc and f"{name}(x)" in doc

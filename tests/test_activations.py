"""Tests of quelmina.nn.activations."""

from __future__ import annotations

import inspect
import math
import types

import numpy as np
import pytest
import torch

import quelmina.nn.activations as act

SCALE = 1.0507009873554805
SCALE_ALPHA = 1.7580993408473766
NAN = float("nan")
INF = float("inf")

ONE_PARAM = ["sigmoid", "tanh", "softplus", "softsign", "elu", "relu", "relu6", "selu"]
COMPUTING = [*ONE_PARAM, "leaky_relu", "swish"]
PASS_THROUGH = ["linear", "crelu"]


# Plain renderings of the written formulas, used for dtypes, complex values and
# the errors of non-tensor input.
def _sigmoid(x):
    ex = torch.exp(x)
    return ex / (ex + 1)


PLAIN = {
    "sigmoid": _sigmoid,
    "tanh": torch.tanh,
    "softplus": lambda x: torch.log(torch.exp(x) + 1),
    "softsign": lambda x: x / (torch.abs(x) + 1),
    "elu": lambda x: torch.where(x < 0, torch.exp(x) - 1, x),
    "relu": lambda x: torch.where(x > 0, x, 0),
    "relu6": lambda x: torch.where(torch.where(x > 0, x, 0) < 6, torch.where(x > 0, x, 0), 6),
    "selu": lambda x: torch.where(x < 0, SCALE_ALPHA * (torch.exp(x) - 1), SCALE * x),
    "leaky_relu": lambda x, alpha=0.2: torch.where(x < 0, alpha * x, x),
    "swish": lambda x, beta=1.0: _sigmoid(beta * x) * x,
}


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


def close(actual, expected, dtype):
    tol = {torch.float32: 2e-6, torch.float64: 1e-13, torch.float16: 2e-3, torch.bfloat16: 2e-2}[
        dtype
    ]
    np.testing.assert_allclose(
        actual.detach().double().numpy(), np.asarray(expected, float), rtol=tol, atol=tol
    )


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


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize(("name", "x", "kwargs", "expected"), EXAMPLES)
def test_examples(name, x, kwargs, expected, dtype):
    y = getattr(act, name)(t(x, dtype), **kwargs)
    assert y.dtype == dtype
    close(y, expected, dtype)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32, torch.float64])
@pytest.mark.parametrize("name", COMPUTING)
def test_normal_range_matches_closed_form(name, dtype):
    x = torch.linspace(-12, 12, 2001, dtype=torch.float64).to(dtype)
    y = getattr(act, name)(x)
    assert y.dtype == dtype and y.shape == x.shape
    close(y, CLOSED[name][0](x.double().numpy()), dtype)


# ---------------------------------------------------------------------------
# NaN, infinities and overflow

EDGES = [
    # name, input, expected
    ("relu", [NAN, INF, -INF], [0.0, INF, 0.0]),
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
# Gradients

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


@pytest.mark.parametrize("name", ["elu", "selu", "sigmoid", "softplus", "swish"])
def test_gradcheck(name):
    x = torch.tensor([-3.0, -0.5, 0.7, 4.0], dtype=torch.float64, requires_grad=True)
    assert torch.autograd.gradcheck(getattr(act, name), (x,))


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
        expected = PLAIN[name](x)
    except Exception as exc:  # the formula fails: so must the function, alike
        with pytest.raises(type(exc)):
            getattr(act, name)(x)
        return
    y = getattr(act, name)(x)
    assert y.dtype == expected.dtype
    loose = dtype in (torch.float16, torch.bfloat16)
    torch.testing.assert_close(y, expected, rtol=1e-2 if loose else 1e-6, atol=0)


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
    expected = PLAIN["leaky_relu"](x, alpha)
    np.testing.assert_array_equal(act.leaky_relu(x, alpha).numpy(), expected.numpy())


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


@pytest.mark.parametrize("name", PASS_THROUGH)
@pytest.mark.parametrize("obj", [torch.ones(3), [1.0, 2.0], None, "text"])
def test_pass_through_returns_argument_itself(name, obj):
    assert getattr(act, name)(obj) is obj


@pytest.mark.parametrize("name", COMPUTING)
def test_result_is_new_tensor(name):
    x = t([-1.0, 0.5, 2.0])
    before = x.clone()
    y = getattr(act, name)(x)
    assert y is not x
    y.fill_(123.0)
    assert torch.equal(x, before)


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
    with pytest.raises(TypeError) as expected:
        PLAIN[name](bad)
    assert _message(getattr(act, name), bad) == str(expected.value)


# ---------------------------------------------------------------------------
# Module globals and documentation


def test_th_read_at_each_call(monkeypatch):
    used: list[str] = []

    class Spy(types.ModuleType):
        def __getattr__(self, attr):
            used.append(attr)
            return getattr(torch, attr)

    monkeypatch.setattr(act, "th", Spy("th"))
    x = t([-1.0, 2.0])
    for name in COMPUTING:
        used.clear()
        getattr(act, name)(x)
        assert used, name
    monkeypatch.delattr(act, "th")
    with pytest.raises(NameError, match="'th'"):
        act.sigmoid(x)
    assert act.linear(x) is x


def test_module_names():
    public = {n for n in vars(act) if not n.startswith("__")}
    assert public == {"th", *COMPUTING, *PASS_THROUGH}
    assert act.th is torch


@pytest.mark.parametrize("name", COMPUTING + PASS_THROUGH)
def test_docstring(name):
    doc = getattr(act, name).__doc__
    assert doc.strip() and "Parameters" in doc and "Returns" in doc and f"{name}(x)" in doc

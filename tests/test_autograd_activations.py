"""The activations through every autograd API, against the plain renderings.

One table: each activation (and leaky_relu and swish with a parameter) on
float64 points that include the branch points 0, -0.0 and 6 and NaN, through
forward mode (jvp, dual tensors with and without requires_grad),
forward-over-reverse, create_graph, vmap over grad, jacrev and jacfwd,
torch.autograd.functional.jacobian and hessian with vectorize=True,
is_grads_batched and torch.func.hessian. Each case gives the plain
rendering's value, or raises as it does.
"""

from __future__ import annotations

import pytest
import torch
import torch.autograd.forward_ad as fwAD
from torch.func import grad, hessian, jacfwd, jacrev, jvp, vmap

import quelmina.nn.activations as act
from tests.support import plain

pytestmark = pytest.mark.filterwarnings("ignore:`torch.jit.script` is deprecated")

NAN = float("nan")
POINTS = [-3.0, -0.5, -0.0, 0.0, 0.5, 3.0, 6.0, 7.0, NAN]

# name: (quelmina, plain rendering)
FUNCTIONS = {name: (getattr(act, name), plain.ACTIVATIONS[name]) for name in plain.ACTIVATIONS} | {
    "leaky_relu(alpha=0.1)": (
        lambda x: act.leaky_relu(x, alpha=0.1),
        lambda x: plain.leaky_relu(x, alpha=0.1),
    ),
    "swish(beta=2.0)": (lambda x: act.swish(x, 2.0), lambda x: plain.swish(x, 2.0)),
}


def _sum(fn):
    return lambda v: fn(v).sum()


def _dual(fn, x, tracked):
    with fwAD.dual_level():
        dual = fwAD.make_dual(x.clone().requires_grad_(tracked), torch.ones_like(x))
        return fwAD.unpack_dual(fn(dual)).tangent


def _dual_then_backward(fn, x):
    # A dual tensor that requires grad: its tangent, and the gradient with
    # the gradient's own tangent (forward-over-reverse).
    with fwAD.dual_level():
        leaf = x.clone().requires_grad_()
        dual = fwAD.make_dual(leaf, torch.ones_like(x))
        y = fn(dual)
        (g,) = torch.autograd.grad(y.sum(), leaf)
        out = [fwAD.unpack_dual(y).tangent, g]
        g_tangent = fwAD.unpack_dual(g).tangent
        return out + ([] if g_tangent is None else [g_tangent])


def _create_graph(fn, x):
    leaf = x.clone().requires_grad_()
    (g,) = torch.autograd.grad(fn(leaf).sum(), leaf, create_graph=True)
    out = [g.detach(), torch.tensor(g.requires_grad)]
    if g.requires_grad:
        out.append(torch.autograd.grad(g.sum(), leaf)[0])
    return out


def _grads_batched(fn, x):
    leaf = x.clone().requires_grad_()
    eye = torch.eye(len(x), dtype=x.dtype)
    return torch.autograd.grad(fn(leaf), leaf, eye, is_grads_batched=True)[0]


APIS = {
    "jvp": lambda fn, x: jvp(fn, (x,), (torch.ones_like(x),))[1],
    "dual": lambda fn, x: _dual(fn, x, False),
    "dual requires_grad": lambda fn, x: _dual(fn, x, True),
    "dual requires_grad, backward": _dual_then_backward,
    "create_graph": _create_graph,
    "vmap(grad)": lambda fn, x: vmap(grad(_sum(fn)))(torch.stack([x, x.flip(0)])),
    "jacrev": lambda fn, x: jacrev(fn)(x),
    "jacfwd": lambda fn, x: jacfwd(fn)(x),
    "jacobian(vectorize)": lambda fn, x: torch.autograd.functional.jacobian(fn, x, vectorize=True),
    "hessian(vectorize)": lambda fn, x: torch.autograd.functional.hessian(
        _sum(fn), x, vectorize=True
    ),
    "jacobian(vectorize, forward)": lambda fn, x: torch.autograd.functional.jacobian(
        fn, x, vectorize=True, strategy="forward-mode"
    ),
    "is_grads_batched": _grads_batched,
    "torch.func.hessian": lambda fn, x: hessian(_sum(fn))(x),
    "jvp(grad)": lambda fn, x: jvp(grad(_sum(fn)), (x,), (torch.ones_like(x),))[1],
}


def outcome(api, fn, x):
    """The API's tensors, or the type of what it raised."""
    try:
        got = api(fn, x)
    except Exception as exc:  # compared with what the plain rendering raises
        return type(exc)
    return [got] if isinstance(got, torch.Tensor) else list(got)


@pytest.mark.parametrize("api", list(APIS))
@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_every_autograd_api_gives_the_plain_result(name, api):
    fn, formula = FUNCTIONS[name]
    x = torch.tensor(POINTS, dtype=torch.float64)
    want = outcome(APIS[api], formula, x)
    got = outcome(APIS[api], fn, x)
    if not isinstance(want, list):
        assert got is want
        return
    assert isinstance(got, list), got
    assert len(got) == len(want)
    for g, w in zip(got, want, strict=True):
        # The fused kernels round differently from the formulas' steps.
        torch.testing.assert_close(g, w, rtol=1e-9, atol=1e-12, equal_nan=True)


# ---------------------------------------------------------------------------
# The faults the table guards, one line each


def test_elu_forward_over_reverse_at_zero():
    x = torch.tensor([0.0, -0.0], dtype=torch.float64)
    for fn in (act.elu, act.selu):
        *_, tangent = _dual_then_backward(fn, x)
        assert tangent.tolist() == [0.0, 0.0]


def test_leaky_relu_keeps_an_infinite_upstream_gradient():
    x = torch.tensor([-1.0, 0.0, 2.0, NAN], requires_grad=True)
    inf = torch.full((4,), float("inf"))
    for alpha in (0.2, 0.0, -1.0):
        (got,) = torch.autograd.grad(act.leaky_relu(x, alpha), x, inf)
        (want,) = torch.autograd.grad(plain.leaky_relu(x, alpha), x, inf)
        torch.testing.assert_close(got, want, equal_nan=True)


@pytest.mark.parametrize("name", ["relu", "relu6", "leaky_relu"])
def test_first_order_gradient_requires_grad_as_the_plain_one(name):
    fn, formula = FUNCTIONS[name]
    x = torch.tensor([-1.0, 2.0, 7.0], requires_grad=True)
    for create_graph in (False, True):
        (got,) = torch.autograd.grad(fn(x).sum(), x, create_graph=create_graph)
        (want,) = torch.autograd.grad(formula(x).sum(), x, create_graph=create_graph)
        assert got.requires_grad == want.requires_grad

"""TotalVariation under every autograd API that batches, nests or runs forward mode.

Each input runs through each API both in the native loss and in its plain
rendering (tests/support/plain.py); the outcomes must agree: equal values, or
the same exception type. The inputs hold the branch points of the loss: zero
magnitudes (zero pairs, zero complex values) and equal neighbours, whose
differences are 0.
"""

from __future__ import annotations

import pytest
import torch
import torch.autograd.forward_ad as fwAD
from torch import func

from quelmina.module.loss.variation import TotalVariation
from tests.support import plain
from tests.support.objects import call


def _real():
    x = torch.tensor([[0.5, -1.0, 2.0], [0.5, 3.0, 2.0], [1.5, 3.0, -4.0], [0.0, 1.0, -4.0]])
    return x.double()


def _pairs():
    x = torch.tensor(
        [
            [[0.0, 0.0], [3.0, 4.0], [1.0, 2.0]],
            [[0.0, 0.0], [-1.0, 0.5], [0.0, -0.0]],
            [[2.0, 1.0], [3.0, 4.0], [0.5, 0.0]],
        ]
    )
    return x.double()


def _complex():
    p = _pairs()
    return torch.complex(p[..., 0], p[..., 1])


# (input, reduction, axis): real, pairs and complex, one axis and two.
CASES = {
    "real-one-axis": (_real, "mean", 0),
    "real-two-axes": (_real, "sum", (1, 0)),
    "pairs-one-axis": (_pairs, "mean", 0),
    "pairs-two-axes": (_pairs, "sum", (0, 1)),
    "complex-one-axis": (_complex, "sum", 1),
    "complex-two-axes": (_complex, "mean", (1, 0)),
}


def _dual(loss, x, t, requires_grad):
    with fwAD.dual_level():
        xg = x.clone().requires_grad_(requires_grad)
        out = loss(fwAD.make_dual(xg, t))
        return fwAD.unpack_dual(out).tangent.clone()


def _forward_over_reverse(loss, x, t):
    with fwAD.dual_level():
        xg = fwAD.make_dual(x.clone().requires_grad_(), t)
        (g,) = torch.autograd.grad(loss(xg), xg, create_graph=True)
        primal, tangent = fwAD.unpack_dual(g)
        return primal.detach(), tangent.detach()


def _double_backward(loss, x, t):
    xg = x.clone().requires_grad_()
    (g,) = torch.autograd.grad(loss(xg), xg, create_graph=True)
    (h,) = torch.autograd.grad((g * t.conj()).real.sum(), xg)
    return g.detach(), h


def _grads_batched(loss, x):
    xg = x.clone().requires_grad_()
    out = loss(xg)
    weights = torch.tensor([1.0, -2.0, 0.5], dtype=out.dtype)
    return torch.autograd.grad(out, xg, weights, is_grads_batched=True)[0]


APIS = {
    "jvp": lambda loss, x, t: func.jvp(loss, (x,), (t,)),
    "dual": lambda loss, x, t: _dual(loss, x, t, False),
    "dual-requires-grad": lambda loss, x, t: _dual(loss, x, t, True),
    "vmap-grad": lambda loss, x, t: func.vmap(func.grad(loss))(torch.stack([x, 2 * x, x + t])),
    "jacrev": lambda loss, x, t: func.jacrev(loss)(x),
    "jacfwd": lambda loss, x, t: func.jacfwd(loss)(x),
    "hessian": lambda loss, x, t: func.hessian(loss)(x),
    "jacobian-vectorized": lambda loss, x, t: torch.autograd.functional.jacobian(
        loss, x, vectorize=True
    ),
    "hessian-vectorized": lambda loss, x, t: torch.autograd.functional.hessian(
        loss, x, vectorize=True
    ),
    "hessian-vectorized-forward": lambda loss, x, t: torch.autograd.functional.hessian(
        loss, x, vectorize=True, outer_jacobian_strategy="forward-mode"
    ),
    "grads-batched": lambda loss, x, t: _grads_batched(loss, x),
    "forward-over-reverse": _forward_over_reverse,
    "double-backward": _double_backward,
}

# torch.func.jvp and hessian script a helper of PyTorch's with torch.jit.script.
pytestmark = pytest.mark.filterwarnings(
    "ignore:`torch.jit.script` is deprecated:DeprecationWarning"
)


@pytest.mark.parametrize("api", list(APIS))
@pytest.mark.parametrize("case", list(CASES))
def test_autograd_api_matches_the_plain_rendering(case, api):
    make, reduction, axis = CASES[case]
    x = make()
    t = torch.linspace(-1.0, 2.0, x.numel(), dtype=torch.float64).view(x.shape).to(x.dtype)
    got = call(APIS[api], TotalVariation(reduction, axis), x, t)
    want = call(APIS[api], plain.TotalVariation(reduction, axis), x, t)
    assert got[0] == want[0], (got, want)
    if got[0] == "raised":
        assert type(got[1]) is type(want[1])
        return
    torch.testing.assert_close(got[1], want[1], rtol=1e-10, atol=1e-12, equal_nan=True)

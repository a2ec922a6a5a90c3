"""The memory loops under a TorchFunctionMode.

A function mode sees every call on a tensor, and torch.device as a context
moves factory calls to its device: a loop that read pointers or made its
outputs under one would show the mode calls the Python never makes, or write
through the null pointer of a meta tensor. Under a mode the calls take
PyTorch's operations, with the same results.
"""

from __future__ import annotations

import pytest
import torch

import quelmina.nn.activations as act
from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.module.loss.variation import TotalVariation


class Names(torch.overrides.TorchFunctionMode):
    """Notes the name of every call it sees."""

    def __init__(self):
        super().__init__()
        self.names = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.names.append(getattr(func, "__name__", repr(func)))
        return func(*args, **(kwargs or {}))


def loss_and_gradient(x):
    x = x.detach().requires_grad_()
    value = TotalVariation(axis=(2, 3))(x)
    value.backward()
    return value.detach(), x.grad


torch.manual_seed(0)
real = torch.randn(2, 3, 40, 40)
CASES = {
    "relu": (act.relu, real),
    "relu6 under autograd": (lambda x: act.relu6(x.detach().requires_grad_()).detach(), real * 8),
    "leaky_relu": (lambda x: act.leaky_relu(x, -0.5), real),
    "jaccard_index": (lambda x: jaccard_index(x, x.flip(0), 0.25), real),
    "dice_coeff": (lambda x: dice_coeff(x, x > 0), real),
    "loss, real": (loss_and_gradient, real),
    "loss, complex": (loss_and_gradient, torch.randn(2, 3, 40, 40, dtype=torch.complex64)),
    "loss, pairs": (loss_and_gradient, torch.randn(2, 3, 40, 40, 2)),
}


def flat(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("mode", ["call log", "torch.device('meta')"])
def test_loops_step_aside_for_function_modes(case, mode):
    fn, x = CASES[case]
    want = flat(fn(x))
    watch = Names() if mode == "call log" else torch.device("meta")
    with watch:
        got = flat(fn(x))
    if mode == "call log":
        assert "data_ptr" not in watch.names
    for g, w in zip(got, want, strict=True):
        if isinstance(w, torch.Tensor):
            assert g.device == w.device
            torch.testing.assert_close(g, w, rtol=1e-6, atol=0)
        else:
            assert g == pytest.approx(w, rel=1e-12)

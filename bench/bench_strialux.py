"""Gabor layer: Strialux and gabor_fn against a plain-Python rendering, nn.Conv2d and the
convolution of the channel-summed input, with the PyTorch calls of one forward pass."""

from __future__ import annotations

import torch
import torch.nn.functional as F
from harness import print_calls, table
from torch import nn

from quelmina.module.layers.strialux import Strialux, gabor_fn
from tests.support.plain import Strialux as PlainStrialux
from tests.support.plain import gabor_fn as plain_gabor_fn


def fwd(module, x):
    return lambda: module(x)


def fwd_no_grad(module, x):
    def step():
        with torch.no_grad():
            module(x)

    return step


def fwd_bwd(module, x):
    def step():
        module.zero_grad(set_to_none=True)
        module(x).sum().backward()

    return step


def conv_alone(x, bank, mode):
    """The convolution the layer makes, with its bank given: conv2d of the channel sum."""

    def run():
        out = F.conv2d(x.sum(-3, keepdim=True), bank)
        if mode == "forward+backward":
            bank.grad = None
            out.sum().backward()

    if mode == "forward, no_grad":

        def no_grad():
            with torch.no_grad():
                run()

        return no_grad
    return run


def bank_args(co, requires_grad):
    g = torch.Generator().manual_seed(0)
    vectors = [torch.rand(co, generator=g) + 0.5 for _ in range(4)]
    return [v.requires_grad_(requires_grad) for v in vectors] + [1.0]


def bank_fwd(fn, k, ci, co):
    p = bank_args(co, False)
    return lambda: fn(k, ci, co, *p)


def bank_fwd_bwd(fn, k, ci, co):
    p = bank_args(co, True)

    def step():
        for t in p[:4]:
            t.grad = None
        fn(k, ci, co, *p).sum().backward()

    return step


def layers(quick: bool, rounds: int) -> None:
    for ci, co, k, shape in ((2, 4, 3, (1, 2, 8, 8)), (64, 64, 7, (4, 64, 56, 56))):
        torch.manual_seed(0)
        ours = Strialux(ci, co, k)
        plain = PlainStrialux(ci, co, k)
        plain.load_state_dict(ours.state_dict())
        free = nn.Conv2d(ci, co, k, bias=False)
        with torch.no_grad():
            bank = ours.sigma.new_empty(co, 1, 2 * (k // 2) + 1, 2 * (k // 2) + 1).normal_()
        bank.requires_grad_()
        x = torch.randn(*shape)
        cases = []
        for mode, make in (
            ("forward", fwd),
            ("forward, no_grad", fwd_no_grad),
            ("forward+backward", fwd_bwd),
        ):
            cases.append(
                (
                    mode,
                    {
                        "quelmina": make(ours, x),
                        "plain": make(plain, x),
                        "torch": make(free, x),
                        "limit": conv_alone(x, bank, mode),
                    },
                )
            )
        table(
            f"strialux: Strialux({ci}, {co}, {k}) on {tuple(shape)}"
            " (torch: nn.Conv2d with free weights; limit: conv2d of the channel-summed input)",
            cases,
            rounds=rounds,
        )
        print_calls("forward", {"quelmina": lambda: ours(x), "plain": lambda: plain(x)})  # noqa: B023


def banks(quick: bool, rounds: int) -> None:
    cases = []
    for ci, co, k in ((2, 4, 3), (64, 64, 7), (64, 64, 31)):
        for mode, make in (("forward", bank_fwd), ("forward+backward", bank_fwd_bwd)):
            cases.append(
                (
                    f"gabor_fn({k}, {ci}, {co}), {mode}",
                    {
                        "quelmina": make(gabor_fn, k, ci, co),
                        "plain": make(plain_gabor_fn, k, ci, co),
                    },
                )
            )
    table("strialux: gabor_fn(kernel_size, channel_in, channel_out)", cases, rounds=rounds)


def main(quick: bool = False) -> None:
    rounds = 5 if quick else 15
    layers(quick, rounds)
    banks(quick, rounds)


if __name__ == "__main__":
    from harness import standalone

    standalone(main)

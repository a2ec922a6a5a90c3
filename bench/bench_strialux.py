"""Gabor layer: Strialux against a plain-Python rendering, nn.Conv2d and the bare convolution."""

from __future__ import annotations

import sys
from pathlib import Path

import torch
import torch.nn.functional as F
from torch import nn

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import compare, fmt_time, standalone, table
from plain import PlainStrialux, plain_gabor_fn

from quelmina.module.layers.strialux import Strialux, gabor_fn


def fwd(module, x):
    return lambda: module(x)


def fwd_bwd(module, x):
    def step():
        module.zero_grad(set_to_none=True)
        module(x).sum().backward()

    return step


def conv_alone(x, bank, backward):
    """The layer's own convolution with its bank given: the channel sum and conv2d."""

    def run():
        out = F.conv2d(x.sum(-3, keepdim=True), bank)
        if backward:
            bank.grad = None
            out.sum().backward()

    return run


def main(quick: bool = False) -> None:
    torch.manual_seed(0)
    rounds = 5 if quick else 15
    for ci, co, k, shape in ((2, 4, 3, (1, 2, 8, 8)), (64, 64, 7, (4, 64, 56, 56))):
        ours = Strialux(ci, co, k)
        plain = PlainStrialux(ci, co, k)
        plain.load_state_dict(ours.state_dict())
        free = nn.Conv2d(ci, co, k, bias=False)
        with torch.no_grad():
            bank = ours.sigma.new_empty(co, 1, 2 * (k // 2) + 1, 2 * (k // 2) + 1).normal_()
        bank.requires_grad_()
        x = torch.randn(*shape)
        cases = []
        for mode, make in (("forward", fwd), ("forward+backward", fwd_bwd)):
            cases.append(
                (
                    mode,
                    {
                        "quelmina": make(ours, x),
                        "plain": make(plain, x),
                        "torch": make(free, x),
                        "limit": conv_alone(x, bank, mode != "forward"),
                    },
                )
            )
        with torch.no_grad():
            p = (ours.sigma, ours.theta, ours.Lambda, ours.psi, 1.0)
            cases.append(
                (
                    "gabor_fn bank",
                    {
                        "quelmina": lambda: gabor_fn(k, ci, co, *p),  # noqa: B023
                        "plain": lambda: plain_gabor_fn(k, ci, co, *p),  # noqa: B023
                    },
                )
            )
        table(
            f"strialux: Strialux({ci}, {co}, {k}) on {tuple(shape)}"
            " (torch: nn.Conv2d with free weights; limit: the layer's convolution alone)",
            cases,
            rounds=rounds,
        )
        with torch.no_grad():
            t = compare({"bank": lambda: gabor_fn(k, 1, co, *p), "fwd": lambda: ours(x)}, rounds)  # noqa: B023
        print(
            f"bank of one input channel: {fmt_time(t['bank']).strip()}, "
            f"{t['bank'] / t['fwd']:.0%} of a forward pass"
        )


if __name__ == "__main__":
    standalone(main)

"""Benchmark of ``GaborConv2d``, the Gabor layer with nn.Conv2d's interface.

Forward and forward+backward against nn.Conv2d with a free weight of the same shape
(the user column: what the layer replaces) and against the convolution alone with the
bank given (the limit: F.conv2d with a fixed weight tensor that requires grad), at
(16, 32, 64, 64) with 7 x 7 kernels, where the convolution dominates, and at
(1, 2, 8, 8) with 3 x 3 kernels, where the bank's own operations do; with the PyTorch
calls of one forward pass. Then the bank alone (``layer.weight``) for (64, 64, 31)
against the plain rendering of the Gabor formula on full-size rotated grids and
against one ``clone()`` of a tensor of the bank's size.

    .venv/bin/python bench/bench_gabor.py [--quick] [--threads N]
"""

from __future__ import annotations

import torch
import torch.nn.functional as F
from harness import print_calls, standalone, table
from torch import nn

from quelmina.module.layers.gabor import GaborConv2d
from tests.support.plain import gabor_bank


def step(module: nn.Module, x: torch.Tensor, mode: str):
    if mode == "forward":
        return lambda: module(x)

    def run() -> None:
        module.zero_grad(set_to_none=True)
        module(x).sum().backward()

    return run


def conv_alone(x: torch.Tensor, like: nn.Conv2d, mode: str):
    weight = like.weight.detach().clone().requires_grad_()
    bias = like.bias.detach().clone().requires_grad_()

    def run() -> None:
        out = F.conv2d(x, weight, bias, like.stride, like.padding)
        if mode != "forward":
            weight.grad = bias.grad = None
            out.sum().backward()

    return run


def layers(rounds: int) -> None:
    for ci, co, k, shape in ((32, 32, 7, (16, 32, 64, 64)), (2, 4, 3, (1, 2, 8, 8))):
        torch.manual_seed(0)
        ours = GaborConv2d(ci, co, k)
        free = nn.Conv2d(ci, co, k)
        x = torch.randn(*shape)
        cases = [
            (
                mode,
                {
                    "quelmina": step(ours, x, mode),
                    "torch": step(free, x, mode),
                    "limit": conv_alone(x, free, mode),
                },
            )
            for mode in ("forward", "forward+backward")
        ]
        table(
            f"gabor: GaborConv2d({ci}, {co}, {k}) on {shape}"
            " (torch: nn.Conv2d; limit: F.conv2d with the weight given)",
            cases,
            rounds=rounds,
        )
        print_calls("forward", {"GaborConv2d": lambda: ours(x), "nn.Conv2d": lambda: free(x)})  # noqa: B023


def banks(rounds: int) -> None:
    cases = []
    for ci, co, k in ((2, 4, 3), (64, 64, 7), (64, 64, 31)):
        layer = GaborConv2d(ci, co, k, init="random")
        size = layer.weight.detach()

        def no_grad(fn):
            def run():
                with torch.no_grad():
                    fn()

            return run

        cases.append(
            (
                f"weight of GaborConv2d({ci}, {co}, {k})",
                {
                    "quelmina": lambda layer=layer: layer.weight,
                    "plain": lambda layer=layer: gabor_bank(layer, torch.float32),
                    "limit": size.clone,
                },
            )
        )
        cases.append(
            (
                "  the same, no_grad",
                {
                    "quelmina": no_grad(lambda layer=layer: layer.weight),
                    "plain": no_grad(lambda layer=layer: gabor_bank(layer, torch.float32)),
                    "limit": size.clone,
                },
            )
        )
    table("gabor: building the bank (limit: one clone() of a tensor its size)", cases, rounds)
    small = GaborConv2d(2, 4, 3)
    print_calls("bank", {"": lambda: small.weight})


def main(quick: bool = False) -> None:
    rounds = 5 if quick else 15
    layers(rounds)
    banks(rounds)


if __name__ == "__main__":
    standalone(main)

"""Gabor layer: Strialux against a plain-Python rendering, nn.Conv2d and the bare convolution."""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

import torch
import torch.nn.functional as F
from torch import nn

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import compare, fmt_time, table

from quelmina.module.layers.strialux import Strialux, gabor_fn


def plain_gabor_fn(kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, gamma):
    sigma_x = sigma
    sigma_y = sigma.float() / gamma
    xmax = kernel_size // 2
    ymax = kernel_size // 2
    xmin = -xmax
    ymin = -ymax
    ksize = xmax - xmin + 1
    y_0 = torch.arange(ymin, ymax + 1)
    y = y_0.view(1, -1).repeat(channel_out, channel_in, ksize, 1).float()
    x_0 = torch.arange(xmin, xmax + 1)
    x = x_0.view(-1, 1).repeat(channel_out, channel_in, 1, ksize).float()
    y = y.to(theta.device)
    x = x.to(theta.device)
    x_theta = x * torch.cos(theta.view(-1, 1, 1, 1)) + y * torch.sin(theta.view(-1, 1, 1, 1))
    y_theta = -x * torch.sin(theta.view(-1, 1, 1, 1)) + y * torch.cos(theta.view(-1, 1, 1, 1))
    gb = torch.exp(
        -0.5
        * (
            x_theta**2 / sigma_x.view(-1, 1, 1, 1) ** 2
            + y_theta**2 / sigma_y.view(-1, 1, 1, 1) ** 2
        )
    ) * torch.cos(2 * math.pi / Lambda.view(-1, 1, 1, 1) * x_theta + psi.view(-1, 1, 1, 1))
    return gb


class PlainStrialux(nn.Module):
    def __init__(self, channel_in, channel_out, kernel_size, stride=1, padding=0):
        super().__init__()
        self.kernel_size = kernel_size
        self.channel_in = channel_in
        self.channel_out = channel_out
        self.stride = stride
        self.padding = padding
        self.Lambda = nn.Parameter(torch.rand(channel_out), requires_grad=True)
        self.theta = nn.Parameter(torch.randn(channel_out) * 1.0, requires_grad=True)
        self.psi = nn.Parameter(torch.randn(channel_out) * 0.02, requires_grad=True)
        self.sigma = nn.Parameter(torch.randn(channel_out) * 1.0, requires_grad=True)
        self.gamma = nn.Parameter(torch.randn(channel_out) * 0.0, requires_grad=True)
        self.sigmoid = nn.Sigmoid()

    def forward(self, x):
        theta = self.sigmoid(self.theta) * math.pi * 2.0
        gamma = 1.0 + self.gamma * 0.5
        sigma = 0.1 + self.sigmoid(self.sigma) * 0.4
        Lambda = 0.001 + self.sigmoid(self.Lambda) * 0.999
        psi = self.psi
        kernel = plain_gabor_fn(
            self.kernel_size, self.channel_in, self.channel_out, sigma, theta, Lambda, psi, gamma
        )
        kernel = kernel.float()
        return F.conv2d(x, kernel, stride=self.stride, padding=self.padding)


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
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    main(ap.parse_args().quick)

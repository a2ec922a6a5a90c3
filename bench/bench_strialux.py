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
from harness import compare, fmt_time, print_table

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


def main(quick: bool = False) -> None:
    torch.manual_seed(0)
    rounds = 5 if quick else 15
    cases = [("small", 2, 4, 3, (1, 2, 8, 8)), ("large", 64, 64, 7, (4, 64, 56, 56))]
    for label, ci, co, k, shape in cases:
        ours = Strialux(ci, co, k)
        plain = PlainStrialux(ci, co, k)
        plain.load_state_dict(ours.state_dict())
        free = nn.Conv2d(ci, co, k, bias=False)
        bank = plain_gabor_fn(
            k,
            ci,
            co,
            torch.rand(co) + 0.1,
            torch.rand(co),
            torch.rand(co) + 0.1,
            torch.zeros(co),
            1.0,
        ).requires_grad_()
        x = torch.randn(*shape)
        rows = []
        for mode, make in (("forward", fwd), ("forward+backward", fwd_bwd)):
            if mode == "forward":
                alone = lambda: F.conv2d(x, bank)  # noqa: E731
            else:

                def alone():
                    bank.grad = None
                    F.conv2d(x, bank).sum().backward()

            t = compare(
                {
                    "quelmina": make(ours, x),
                    "plain": make(plain, x),
                    "nn.Conv2d": make(free, x),
                    "conv alone": alone,
                },
                rounds=rounds,
            )
            q = t["quelmina"]
            rows.append(
                [
                    mode,
                    fmt_time(q),
                    f"{t['plain'] / q:6.2f}x",
                    f"{t['nn.Conv2d'] / q:6.2f}x",
                    f"{t['conv alone'] / q:6.2f}x",
                ]
            )
        with torch.no_grad():
            params = [ours.sigma, ours.theta, ours.Lambda, ours.psi, 1.0]
            t = compare(
                {
                    "bank": lambda: gabor_fn(k, 1, co, *params),  # noqa: B023
                    "forward": lambda: ours(x),  # noqa: B023
                },
                rounds=rounds,
            )
        rows.append(["bank share", fmt_time(t["bank"]), f"{t['bank'] / t['forward']:6.1%}", "", ""])
        print_table(
            f"strialux: Strialux({ci}, {co}, {k}) on {tuple(shape)}",
            rows,
            ["case", "quelmina", "plain/q", "nn.Conv2d/q", "conv alone/q"],
        )


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    main(ap.parse_args().quick)

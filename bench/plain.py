"""Plain-Python renderings of the native modules, step for step.

The benchmarks time the native modules against these: the same algorithm,
the same PyTorch operations, written as ordinary Python.
"""

from __future__ import annotations

import math

import torch
import torch as th
import torch.nn.functional as F
from torch import nn

import quelmina
from quelmina.base.arrayops import sl
from quelmina.utils.const import EPS

# --- Gabor layer ---------------------------------------------------------------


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


# --- activations --------------------------------------------------------------


def linear(x, /):
    return x


def sigmoid(x, /):
    ex = th.exp(x)
    return ex / (ex + 1)


def tanh(x, /):
    return th.tanh(x)


def softplus(x, /):
    return th.log(th.exp(x) + 1)


def softsign(x, /):
    return x / (th.abs(x) + 1)


def elu(x, /):
    return th.where(x < 0, th.exp(x) - 1, x)


def relu(x, /):
    return th.where(x > 0, x, 0)


def relu6(x, /):
    maxx = th.where(x > 0, x, 0)
    return th.where(maxx < 6, maxx, 6)


def selu(x, /):
    return th.where(x < 0, 1.7580993408473766 * (th.exp(x) - 1), 1.0507009873554805 * x)


def crelu(x, /):
    return x


def leaky_relu(x, alpha=0.2):
    return th.where(x < 0, alpha * x, x)


def swish(x, beta=1.0):
    ex = th.exp(beta * x)
    return ex / (ex + 1) * x


ACTIVATIONS = {
    f.__name__: f
    for f in (
        linear,
        sigmoid,
        tanh,
        softplus,
        softsign,
        elu,
        relu,
        relu6,
        selu,
        crelu,
        leaky_relu,
        swish,
    )
}

# --- similarity ---------------------------------------------------------------


def jaccard_index(X, Y, TH=None):
    if TH is not None:
        X = (X > TH).float()
    X = X > 0.5
    Y = Y > 0.5
    X = th.as_tensor(X, dtype=th.float32)
    Y = th.as_tensor(Y, dtype=th.float32)
    Inter = th.sum((X + Y) == 2)
    Union = th.sum((X + Y) >= 1)
    JS = float(Inter) / (float(Union) + EPS)
    return JS


def dice_coeff(X, Y, TH=0.5):
    if TH is not None:
        X = (X > TH).float()
    X = X > 0.5
    Y = Y > 0.5
    X = th.as_tensor(X, dtype=th.float32)
    Y = th.as_tensor(Y, dtype=th.float32)
    Inter = th.sum((X + Y) == 2)
    DC = float(2 * Inter) / (float(th.sum(X) + th.sum(Y)) + EPS)
    return DC


# --- total variation ----------------------------------------------------------


class TotalVariation(nn.Module):
    def __init__(self, reduction="mean", axis=0):
        super().__init__()
        self.reduction = reduction
        self.axis = [axis] if type(axis) is int else list(axis)

    def forward(self, X):
        if th.is_complex(X):
            X = (X.real * X.real + X.imag * X.imag).sqrt()
        elif X.size(-1) == 2:
            X = X.pow(2).sum(axis=-1).sqrt()
        D = X.dim()
        for a in self.axis:
            d = X.size(a)
            X = (X[sl(D, a, range(1, d))] - X[sl(D, a, range(0, d - 1))]).abs()
        G = th.mean(X, self.axis, keepdim=True)
        if self.reduction == "mean":
            V = th.mean(G)
        if self.reduction == "sum":
            V = th.sum(G)
        return -th.log(V)


# --- episodic loader ------------------------------------------------------------


class Episampler:
    def __init__(
        self, x, y, bstask, nway=1, kshot=1, kquery=1, sfltask=False, sflpoint=False, dsname="train"
    ):
        self.x = x
        self.y = y
        self.bstask = bstask
        self.nway = nway
        self.kshot = kshot
        self.kquery = kquery
        self.sfltask = sfltask
        self.sflpoint = sflpoint
        self.dsname = dsname
        self.ntask = x.shape[0]
        self.kpoint = x.shape[2]
        self.idxtask = 0
        self.indextask = th.arange(0, self.ntask)
        self.indexpoint = th.arange(0, self.kpoint)

    def next(self):
        if self.idxtask >= self.ntask:
            self.idxtask = 0
            if self.sfltask:
                self.indextask = quelmina.randperm(0, self.ntask, self.ntask)
            else:
                self.indextask = th.arange(0, self.ntask)
            if self.sflpoint:
                self.indexpoint = quelmina.randperm(0, self.kpoint, self.kpoint)
            else:
                self.indexpoint = th.arange(0, self.kpoint)
        tasks = self.indextask[self.idxtask : self.idxtask + self.bstask]
        spt = self.indexpoint[: self.kshot]
        qry = self.indexpoint[self.kshot : self.kshot + self.kquery]
        xspt = self.x[tasks][:, :, spt]
        yspt = self.y[tasks][:, :, spt]
        xqry = self.x[tasks][:, :, qry]
        yqry = self.y[tasks][:, :, qry]
        self.idxtask += self.bstask
        return xspt, yspt, xqry, yqry

    def __len__(self):
        if self.ntask % self.bstask == 0:
            return self.ntask // self.bstask
        return self.ntask // self.bstask + 1

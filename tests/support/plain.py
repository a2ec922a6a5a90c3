"""Plain-Python renderings of the native modules, for comparing results.

Each follows the documented steps one by one with the same PyTorch calls and
operators, so values, dtypes, shapes and raised exception types can be set
against those of the native code. Their builtins are this module's, so a test
shadows one by setting a module-level name here, as on a native module.
"""

from __future__ import annotations

import math

import torch
from torch import nn

import quelmina
import quelmina.compiler
from quelmina.base.arrayops import sl
from quelmina.utils import const

# --- strialux -------------------------------------------------------------------


def gabor_fn(kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, gamma):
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
    per = (-1, 1, 1, 1)
    x_theta = x * torch.cos(theta.view(*per)) + y * torch.sin(theta.view(*per))
    y_theta = -x * torch.sin(theta.view(*per)) + y * torch.cos(theta.view(*per))
    envelope = torch.exp(
        -0.5 * (x_theta**2 / sigma_x.view(*per) ** 2 + y_theta**2 / sigma_y.view(*per) ** 2)
    )
    carrier = torch.cos(2 * math.pi / Lambda.view(*per) * x_theta + psi.view(*per))
    return envelope * carrier


def strialux_bank(layer):
    """The kernel bank of a Strialux layer, from its effective parameters."""
    theta = layer.sigmoid(layer.theta) * math.pi * 2.0
    gamma = 1.0 + layer.gamma * 0.5
    sigma = 0.1 + layer.sigmoid(layer.sigma) * 0.4
    Lambda = 0.001 + layer.sigmoid(layer.Lambda) * 0.999
    psi = layer.psi
    return gabor_fn(
        layer.kernel_size, layer.channel_in, layer.channel_out, sigma, theta, Lambda, psi, gamma
    )


def strialux_forward(layer, x):
    """The forward pass of a Strialux layer, from the layer's current attributes."""
    kernel = strialux_bank(layer)
    # The bank takes a floating input's dtype (float32 input: .float()), else float32.
    dtype = x.dtype if isinstance(x, torch.Tensor) else None
    if dtype is not None and dtype.is_floating_point and dtype != torch.float32:
        kernel = kernel.to(dtype)
    else:
        kernel = kernel.float()
    return torch.nn.functional.conv2d(x, kernel, stride=layer.stride, padding=layer.padding)


class Strialux(nn.Module):
    def __init__(self, channel_in, channel_out, kernel_size, stride=1, padding=0):
        super(Strialux, self).__init__()  # noqa: UP008 (a shadowing super gets both)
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

    forward = strialux_forward


def instance_state(obj):
    """What an instance holds: its public attributes, and a module's parameters and submodules."""
    state = {k: v for k, v in vars(obj).items() if not k.startswith("_")}
    if isinstance(obj, nn.Module):
        state["parameters"] = {k: v.detach() for k, v in obj._parameters.items()}
        state["modules"] = [type(m).__name__ for m in obj._modules.values()]
    return state


# --- episampler -----------------------------------------------------------------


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
        self.indextask = torch.arange(0, self.ntask)
        self.indexpoint = torch.arange(0, self.kpoint)

    def next(self):
        if self.idxtask >= self.ntask:
            self.idxtask = 0
            if self.sfltask:
                self.indextask = quelmina.randperm(0, self.ntask, self.ntask)
            else:
                self.indextask = torch.arange(0, self.ntask)
            if self.sflpoint:
                self.indexpoint = quelmina.randperm(0, self.kpoint, self.kpoint)
            else:
                self.indexpoint = torch.arange(0, self.kpoint)
        tasks = self.indextask[self.idxtask : self.idxtask + self.bstask]
        support = self.indexpoint[: self.kshot]
        query = self.indexpoint[self.kshot : self.kshot + self.kquery]
        xspt = self.x[tasks][:, :, support]
        yspt = self.y[tasks][:, :, support]
        xqry = self.x[tasks][:, :, query]
        yqry = self.y[tasks][:, :, query]
        self.idxtask += self.bstask
        return xspt, yspt, xqry, yqry

    def __len__(self):
        if self.ntask % self.bstask == 0:
            return self.ntask // self.bstask
        return self.ntask // self.bstask + 1

    def __iter__(self):
        return (self.next() for _ in range(len(self)))

    def __repr__(self):
        def shape(data):
            return repr(tuple(data.shape)) if hasattr(data, "shape") else repr(data)

        return (
            f"{type(self).__name__}(x={shape(self.x)}, y={shape(self.y)}, bstask={self.bstask!r}, "
            f"kshot={self.kshot!r}, kquery={self.kquery!r}, sfltask={self.sfltask!r}, "
            f"sflpoint={self.sflpoint!r}, dsname={self.dsname!r}, idxtask={self.idxtask!r})"
        )


EPISAMPLER_STATE = ("idxtask", "indextask", "indexpoint", "ntask", "kpoint")

# --- activations ----------------------------------------------------------------


def linear(x, /):
    return x


def sigmoid(x, /):
    ex = torch.exp(x)
    return ex / (ex + 1)


def tanh(x, /):
    return torch.tanh(x)


def softplus(x, /):
    return torch.log(torch.exp(x) + 1)


def softsign(x, /):
    return x / (torch.abs(x) + 1)


def elu(x, /):
    return torch.where(x < 0, torch.exp(x) - 1, x)


def relu(x, /):
    return torch.where(x > 0, x, 0)


def relu6(x, /):
    maxx = torch.where(x > 0, x, 0)
    return torch.where(maxx < 6, maxx, 6)


def selu(x, /):
    return torch.where(x < 0, 1.7580993408473766 * (torch.exp(x) - 1), 1.0507009873554805 * x)


def crelu(x, /):
    return x


def leaky_relu(x, alpha=0.2):
    return torch.where(x < 0, alpha * x, x)


def swish(x, beta=1.0):
    ex = torch.exp(beta * x)
    return ex / (ex + 1) * x


# Every activation of the native module, by name; one without its rendering
# here is a KeyError.
ACTIVATIONS = {name: globals()[name] for name in quelmina.compiler.ACTIVATIONS}

# --- similarity -----------------------------------------------------------------


def _masks(X, Y, TH):
    if TH is not None:
        X = (X > TH).float()
    X = X > 0.5
    Y = Y > 0.5
    return torch.as_tensor(X, dtype=torch.float32), torch.as_tensor(Y, dtype=torch.float32)


def jaccard_index(X, Y, TH=None, *, eps=None):
    eps = const.EPS if eps is None else eps
    X, Y = _masks(X, Y, TH)
    Inter = torch.sum((X + Y) == 2)
    Union = torch.sum((X + Y) >= 1)
    return float(Inter) / (float(Union) + eps)


def dice_coeff(X, Y, TH=0.5, *, eps=None):
    eps = const.EPS if eps is None else eps
    X, Y = _masks(X, Y, TH)
    Inter = torch.sum((X + Y) == 2)
    if X.shape != Y.shape:  # masks that only broadcast: both sizes over the broadcast shape
        X, Y = torch.broadcast_tensors(X, Y)
    return float(2 * Inter) / (float(torch.sum(X) + torch.sum(Y)) + eps)


# --- variation ------------------------------------------------------------------


class TotalVariation(nn.Module):
    def __init__(self, reduction="mean", axis=0):
        super(TotalVariation, self).__init__()  # noqa: UP008 (a shadowing super gets both)
        self.reduction = reduction
        self.axis = [axis] if type(axis) is int else list(axis)

    def forward(self, X):
        # The magnitude without squares, whose gradient is 0 at a zero magnitude.
        if torch.is_complex(X):
            X = torch.abs(X)
        elif X.size(-1) == 2:
            if X.is_floating_point():
                zero = X.eq(0).all(-1)
                X = torch.hypot(X[..., 0] + zero, X[..., 1]).masked_fill(zero, 0)
            else:
                X = X.pow(2).sum(axis=-1).sqrt()
        D = X.dim()
        for a in self.axis:
            d = X.size(a)
            X = (X[sl(D, a, range(1, d))] - X[sl(D, a, range(0, d - 1))]).abs()
        G = torch.mean(X, self.axis, keepdim=True)
        if self.reduction == "mean":
            V = torch.mean(G)
        if self.reduction == "sum":
            V = torch.sum(G)
        return -torch.log(V)

    def extra_repr(self):
        return f"reduction={self.reduction!r}, axis={self.axis!r}"


# --- gabor ----------------------------------------------------------------------


def gabor_bank(layer, dtype=torch.float64, envelope=False):
    """GaborConv2d's bank from the Gabor formula on full-size rotated grids, computed
    in dtype from the layer's parameters and ranges (its envelope alone, times the
    amplitude, with envelope=True)."""
    p = {}
    for name, raw, (lo, hi) in (
        ("sigma", layer.sigma_logit, layer.sigma_range),
        ("wavelength", layer.wavelength_logit, layer.wavelength_range),
        ("gamma", layer.aspect_logit, layer.aspect_range),
    ):
        p[name] = lo * (hi / lo) ** torch.sigmoid(raw.to(dtype))
    theta, psi = layer.orientation.to(dtype), layer.phase.to(dtype)
    log_amplitude = layer.log2_amplitude.to(dtype) * math.log(2)
    kh, kw = layer.kernel_size
    x = (torch.arange(kh, dtype=dtype) - (kh - 1) / 2).view(-1, 1)
    y = (torch.arange(kw, dtype=dtype) - (kw - 1) / 2).view(1, -1)
    c, s = torch.cos(theta), torch.sin(theta)
    xr, yr = x * c + y * s, -x * s + y * c
    # the amplitude inside the exponential: A times an envelope that underflows
    env = torch.exp(log_amplitude - (xr**2 + p["gamma"] ** 2 * yr**2) / (2 * p["sigma"] ** 2))
    if envelope:
        return env
    return env * torch.cos(2 * math.pi * xr / p["wavelength"] + psi)

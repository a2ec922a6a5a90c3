"""Registration of quelmina's native functions and layers with ``torch.compile``.

The extension modules are C code, which the compiler's front end (Dynamo)
cannot read. ``enable()`` tells it what each callable stands for:

- ``gabor_fn`` and the ten activations that compute go into the graph as one
  call each; the graph's compiler then runs them on its tracing tensors and
  records the PyTorch operations they make (their fast paths included);
- ``linear`` and ``crelu``, which return their argument, are traced as
  ``lambda x: x``;
- ``Strialux.forward`` and ``TotalVariation.forward`` are traced as the two
  Python renderings below. They read the layer's attributes and the native
  module's names (``gabor_fn``, ``F``, ``math``; ``th``, ``sl``) while Dynamo
  traces, so the compiled code guards on them: a reassigned ``stride`` or a
  rebound ``gabor_fn`` makes it recompile.

Names that the native functions read inside the graph (``th`` of the
activations, ``torch`` of ``gabor_fn``) are read when the graph is traced:
a rebinding takes effect at the next recompilation.

Importing this module registers nothing; ``enable()`` is the one place where
quelmina registers with the compiler.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Callable
from types import ModuleType
from typing import Any

import torch

from quelmina.module.layers import strialux
from quelmina.module.loss import variation
from quelmina.nn import activations

__all__ = ["enable"]


def _native(module: ModuleType, names: tuple[str, ...]) -> list[Any]:
    """The module's own native functions of these names (not rebound replacements)."""
    found = (getattr(module, name) for name in names)
    return [fn for fn in found if getattr(fn, "__self__", None) is module]


# What the layer's module binds at load, and the attributes its fast path
# calls, for identity comparison only: only while all of them hold does the
# native forward convolve the channel sum.
_own_gabor_fn = next(iter(_native(strialux, ("gabor_fn",))), None)
_own_conv2d = torch.nn.functional.conv2d
_own_torch_functions = (torch.arange, torch.cos, torch.sin, torch.exp)
_own_pi = math.pi

# Functions that go into the graph as one call each.
_IN_GRAPH = [
    *_native(strialux, ("gabor_fn",)),
    *_native(
        activations,
        (
            *("sigmoid", "tanh", "softplus", "softsign", "elu"),
            *("relu", "relu6", "selu", "leaky_relu", "swish"),
        ),
    ),
]
_IDENTITIES = _native(activations, ("linear", "crelu"))

_lock = threading.Lock()
_registered: set[int] = set()  # ids of the callables registered so far


def _identity(x: Any, /) -> Any:
    """What ``linear`` and ``crelu`` stand for: the argument itself."""
    return x


def _names_hold() -> bool:
    """Whether the layer's module-level names and the attributes its fast path
    calls are those of load time."""
    torch_, math_, F = strialux.torch, strialux.math, strialux.F  # type: ignore[attr-defined]
    return (
        torch_ is torch
        and math_ is math
        and F is torch.nn.functional
        and strialux.gabor_fn is _own_gabor_fn
        and F.conv2d is _own_conv2d
        and (torch.arange, torch.cos, torch.sin, torch.exp) == _own_torch_functions
        and math.pi is _own_pi
    )


def _channels_last(x: torch.Tensor) -> bool:
    """Whether conv2d gives x a channels_last result: x is 4-D, laid out
    channels_last and not contiguous."""
    return (
        not x.is_contiguous()
        and x.dim() == 4
        and x.is_contiguous(memory_format=torch.channels_last)
    )


def _sums_input_channels(x: Any, channel_in: Any, theta: torch.Tensor) -> bool:
    """Whether x can be convolved as its channel sum with one kernel per output channel."""
    return (
        type(channel_in) is int
        and channel_in >= 2
        and type(x) in (torch.Tensor, torch.nn.Parameter)
        and x.dtype in (torch.float32, torch.float64)
        and x.dim() in (3, 4)
        and x.size(-3) == channel_in
        and x.device == theta.device
    )


def _strialux_forward(self: strialux.Strialux, /, x: torch.Tensor) -> torch.Tensor:
    """``Strialux.forward`` as Dynamo traces it.

    Stands for::

        theta = self.sigmoid(self.theta) * math.pi * 2.0
        gamma = 1.0 + self.gamma * 0.5
        sigma = 0.1 + self.sigmoid(self.sigma) * 0.4
        Lambda = 0.001 + self.sigmoid(self.Lambda) * 0.999
        kernel = gabor_fn(self.kernel_size, self.channel_in, self.channel_out,
                          sigma, theta, Lambda, self.psi, gamma)
        kernel = kernel.to(x.dtype) if x is a floating tensor else kernel.float()
        return F.conv2d(x, kernel, stride=self.stride, padding=self.padding)

    While the module's names and the attributes its fast path calls are
    those of load time, a plain float32 or float64 input is summed over its
    channels and convolved with a bank of one input channel, in the memory
    format conv2d gives the input, as the native forward does: every input
    channel of an output channel has the same kernel.
    """
    theta = self.sigmoid(self.theta) * strialux.math.pi * 2.0
    gamma = 1.0 + self.gamma * 0.5
    sigma = 0.1 + self.sigmoid(self.sigma) * 0.4
    Lambda = 0.001 + self.sigmoid(self.Lambda) * 0.999
    gabor_fn = strialux.gabor_fn
    F = strialux.F  # type: ignore[attr-defined]
    channel_in = self.channel_in
    summed = _names_hold() and _sums_input_channels(x, channel_in, theta)
    kernel = gabor_fn(
        self.kernel_size, 1 if summed else channel_in, self.channel_out,
        sigma, theta, Lambda, self.psi, gamma,
    )  # fmt: skip
    if isinstance(x, torch.Tensor) and x.is_floating_point():
        kernel = kernel.to(x.dtype)
    else:
        kernel = kernel.float()
    if summed:
        out: torch.Tensor = F.conv2d(
            x.sum(-3, keepdim=True), kernel, stride=self.stride, padding=self.padding
        )
        return out.contiguous(memory_format=torch.channels_last) if _channels_last(x) else out
    out = F.conv2d(x, kernel, stride=self.stride, padding=self.padding)
    return out


def _total_variation_forward(self: variation.TotalVariation, /, X: torch.Tensor) -> torch.Tensor:
    """``TotalVariation.forward`` as Dynamo traces it: the Python the native
    forward stands for, with the module's ``th`` and ``sl`` read at trace time.

    The magnitude is taken without squares, so it overflows only where it
    lies beyond the dtype's range, and its gradient is 0 where it is 0: for a
    zero pair hypot sees (1, 0) and masked_fill gives the 0.
    """
    th = variation.th  # type: ignore[attr-defined]
    sl = variation.sl
    if th.is_complex(X):
        X = th.abs(X)
    elif X.size(-1) == 2:
        if X.is_floating_point():
            zero = X.eq(0).all(-1)
            X = th.hypot(X[..., 0] + zero, X[..., 1]).masked_fill(zero, 0)
        else:
            X = X.pow(2).sum(-1).sqrt()
    D = X.dim()
    for a in self.axis:
        d = X.size(a)
        X = (X[sl(D, a, range(1, d))] - X[sl(D, a, range(0, d - 1))]).abs()
    G = th.mean(X, self.axis, keepdim=True)
    if self.reduction == "mean":
        V = th.mean(G)
    if self.reduction == "sum":
        V = th.sum(G)
    out: torch.Tensor = -th.log(V)
    return out


def enable() -> None:
    """Let ``torch.compile`` trace quelmina's functions, layers and losses.

    Call it once before compiling; later calls do nothing. Afterwards a model
    that uses ``gabor_fn``, ``Strialux``, the activations or
    ``TotalVariation`` compiles into one graph, and ``fullgraph=True`` and
    ``torch.export.export(..., strict=True)`` work. Eager calls do not change.

    On PyTorch releases before 2.5, which lack the compiler's
    ``torch.compiler.substitute_in_graph``, it registers nothing: a model
    still compiles and gives the eager results, but every native call breaks
    the graph and runs eagerly, and ``fullgraph=True`` raises.
    """
    with _lock:
        # Releases before 2.5 have no substitute_in_graph, and their compiler
        # stops with an internal error on a function that allow_in_graph let
        # in unless it belongs to torch (2.1: "__self__ set to ..."). There
        # nothing is registered: every native call breaks the graph and runs
        # eagerly, with the eager results.
        substitute: Callable[[Any], Callable[[Any], Any]] | None = getattr(
            torch.compiler, "substitute_in_graph", None
        )
        if substitute is None:
            return
        allow: Callable[[Any], Any] = torch.compiler.allow_in_graph
        for fn in _IN_GRAPH:
            if id(fn) not in _registered:
                allow(fn)
                _registered.add(id(fn))
        polyfills: list[tuple[Any, Any]] = [
            *((fn, _identity) for fn in _IDENTITIES),
            (strialux.Strialux.forward, _strialux_forward),
            (variation.TotalVariation.forward, _total_variation_forward),
        ]
        for fn, traced in polyfills:
            if id(fn) not in _registered:
                substitute(fn)(traced)
                _registered.add(id(fn))

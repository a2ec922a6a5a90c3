"""Registration of quelmina's native functions and layers with ``torch.compile``.

The extension modules are C code, which the compiler's front end (Dynamo)
cannot read. ``enable()`` tells it what each callable stands for:

- ``gabor_fn`` and the activations that compute go into the graph as one
  call each; the graph's compiler then runs them on its tracing tensors and
  records the PyTorch operations they make (their fast paths included);
- the activations that return their argument (``IDENTITIES``) are traced as
  ``lambda x: x``;
- ``Strialux.forward`` and ``TotalVariation.forward`` are traced as the two
  Python renderings below. They read the layer's attributes and the native
  module's names (``gabor_fn``, ``F``, ``math``; ``th``, ``sl``) while Dynamo
  traces, so the compiled code guards on them: a reassigned ``stride`` or a
  rebound ``gabor_fn`` makes it recompile.

Names that the native functions read inside the graph (``th`` of the
activations, ``torch`` of ``gabor_fn``) are read when the graph is traced:
a rebinding takes effect at the next recompilation.

``ACTIVATIONS`` names the activations, read from the native module's own
function table; the tests read it too.

Importing this module registers nothing; ``enable()`` is the one place where
quelmina registers with the compiler.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Callable
from types import BuiltinFunctionType, ModuleType
from typing import Any

import torch

from quelmina.module.layers import strialux
from quelmina.module.loss import variation
from quelmina.nn import activations

__all__ = ["enable"]


def _own_functions(module: ModuleType) -> list[Any]:
    """The module's own native functions (not rebound replacements), in the
    order of its function table."""
    found = vars(module).values()
    return [f for f in found if isinstance(f, BuiltinFunctionType) and f.__self__ is module]


_activation_functions = _own_functions(activations)
# The layer's module's own gabor_fn, as bound at load (for identity, and for
# the graph).
_own_gabor_fn = next((f for f in _own_functions(strialux) if f.__name__ == "gabor_fn"), None)

# The activations, in the order of the native module's function table, and
# those of them that return their argument itself; the others compute.
ACTIVATIONS: tuple[str, ...] = tuple(f.__name__ for f in _activation_functions)
IDENTITIES: tuple[str, ...] = ("linear", "crelu")

# Functions that go into the graph as one call each, and the identities.
_IN_GRAPH = [
    *([_own_gabor_fn] if _own_gabor_fn is not None else []),
    *(f for f in _activation_functions if f.__name__ not in IDENTITIES),
]
_PASSED_THROUGH = [f for f in _activation_functions if f.__name__ in IDENTITIES]

_lock = threading.Lock()
_registered: set[int] = set()  # ids of the callables registered so far


def _identity(x: Any, /) -> Any:
    """What ``linear`` and ``crelu`` stand for: the argument itself."""
    return x


# --- Strialux.forward -------------------------------------------------------------

# The attributes the layer's fast path calls, as bound at load, for identity
# comparison only.
_own_conv2d = torch.nn.functional.conv2d
_own_torch_functions = (torch.arange, torch.cos, torch.sin, torch.exp)
_own_pi = math.pi
# torch.Tensor's own __torch_function__, and the one that disables it
# (nn.Parameter's), where this release has it.
_default_override = torch.Tensor.__torch_function__.__func__  # type: ignore[attr-defined]
_disabled_override = getattr(torch._C, "_disabled_torch_function_impl", None)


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


def _unobserved(x: Any) -> bool:
    """Whether x is a tensor whose type keeps torch.Tensor's __torch_function__
    or disables it (nn.Parameter, the tensors of tracing)."""
    kind = type(x)
    if kind is torch.Tensor:
        return True
    if not issubclass(kind, torch.Tensor):
        return False
    handler: Any = kind.__torch_function__
    if _disabled_override is not None and handler is _disabled_override:
        return True
    try:
        return handler.__func__ is _default_override
    except AttributeError:  # a handler that is no method overrides
        return False


def _is_count(size: Any) -> bool:
    """Whether size is exactly an int from 0 up to 2**31 - 1."""
    return type(size) is int and 0 <= size < 2**31


def _forward_gate(x: Any, sizes: tuple[Any, ...], values: tuple[Any, ...], gamma: Any) -> bool:
    """Whether the native forward takes its fast path: the names hold, x is a
    tensor nobody observes, the sizes are counts, the per-channel values are
    unobserved tensors and gamma is one too or a plain number."""
    return (
        _names_hold()
        and _unobserved(x)
        and all(_is_count(size) for size in sizes)
        and all(_unobserved(value) for value in values)
        and (type(gamma) in (float, int, bool) or _unobserved(gamma))
    )


def _converted(kernel: torch.Tensor, x: Any) -> torch.Tensor:
    """The bank in the dtype the convolution takes: kernel.to(x.dtype) when x
    is a tensor of a floating dtype other than float32, else kernel.float()."""
    if isinstance(x, torch.Tensor):
        dtype = x.dtype
        if dtype is not torch.float32 and dtype.is_floating_point:
            return kernel.to(dtype)
    return kernel.float()


def _sums_input_channels(x: torch.Tensor, channel_in: Any) -> bool:
    """Whether x, unobserved, is convolved as its channel sum: a float32 or
    float64 tensor shaped (N, channel_in, H, W) or (channel_in, H, W), of an
    int channel_in >= 2 (a size that is no int gets the full bank)."""
    if x.dtype not in (torch.float32, torch.float64):
        return False
    if type(channel_in) is not int or channel_in < 2:
        return False
    shape = x.shape
    if len(shape) not in (3, 4):
        return False
    return type(shape[-3]) is int and shape[-3] == channel_in


def _channels_last(x: torch.Tensor) -> bool:
    """Whether conv2d gives x a channels_last result: x is 4-D, laid out
    channels_last and not contiguous."""
    return (
        not x.is_contiguous()
        and x.dim() == 4
        and x.is_contiguous(memory_format=torch.channels_last)
    )


def _conv2d(F: Any, x: Any, kernel: torch.Tensor, stride: Any, padding: Any) -> torch.Tensor:
    """F.conv2d(x, kernel, stride=stride, padding=padding)."""
    out: torch.Tensor = F.conv2d(x, kernel, stride=stride, padding=padding)
    return out


def _strialux_forward(self: strialux.Strialux, /, x: torch.Tensor) -> torch.Tensor:
    """``Strialux.forward`` as Dynamo traces it: the native forward's gate and
    its two paths, through the module's names.

    The native method itself cannot be handed to the compiler: allow_in_graph
    refuses a method descriptor, and a graph call cannot take the layer (an
    nn.Module) as an argument. tests/test_compile_parity.py runs this and the
    native forward on one table.

    The fast path builds the bank of one input channel (every input channel
    of an output channel has the same kernel) and convolves the channel sum
    of a float32 or float64 input with it, in the memory format conv2d gives
    the input; any other input gets that bank repeated over the channels.
    """
    g: Any = strialux  # the module's globals, each read where the native forward reads it
    theta = self.sigmoid(self.theta) * g.math.pi * 2.0
    gamma = 1.0 + self.gamma * 0.5
    sigma = 0.1 + self.sigmoid(self.sigma) * 0.4
    Lambda = 0.001 + self.sigmoid(self.Lambda) * 0.999
    psi = self.psi
    gabor_fn = g.gabor_fn
    sizes = (self.kernel_size, self.channel_in, self.channel_out)
    kernel_size, channel_in, channel_out = sizes
    if _forward_gate(x, sizes, (sigma, theta, Lambda, psi), gamma):
        one = gabor_fn(kernel_size, 1, channel_out, sigma, theta, Lambda, psi, gamma)
        kernel = _converted(one, x)
        stride, padding = self.stride, self.padding
        if _sums_input_channels(x, channel_in):
            out = _conv2d(g.F, x.sum(-3, keepdim=True), kernel, stride, padding)
            return out.contiguous(memory_format=torch.channels_last) if _channels_last(x) else out
        if channel_in != 1:
            kernel = kernel.expand(-1, channel_in, -1, -1).contiguous()
        return _conv2d(g.F, x, kernel, stride, padding)
    kernel = gabor_fn(kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, gamma)
    kernel = _converted(kernel, x)
    return _conv2d(g.F, x, kernel, self.stride, self.padding)


# --- TotalVariation.forward -------------------------------------------------------


def _total_variation_forward(self: variation.TotalVariation, /, X: torch.Tensor) -> torch.Tensor:
    """``TotalVariation.forward`` as Dynamo traces it: the Python the native
    forward stands for, with the module's ``th``, ``sl`` and ``range`` read
    where that Python reads them.

    The native method itself cannot be handed to the compiler: allow_in_graph
    refuses a method descriptor, and a graph call cannot take the loss (an
    nn.Module) as an argument. tests/test_compile_parity.py runs this and the
    native forward on one table.

    The magnitude is taken without squares, so it overflows only where it
    lies beyond the dtype's range, and its gradient is 0 where it is 0: for a
    zero pair hypot sees (1, 0) and masked_fill gives the 0.
    """
    g: Any = variation  # the module's globals, each read where the Python reads it
    if g.th.is_complex(X):
        X = g.th.abs(X)
    elif X.size(-1) == 2:
        if X.is_floating_point():
            zero = X.eq(0).all(-1)
            X = g.th.hypot(X[..., 0] + zero, X[..., 1]).masked_fill(zero, 0)
        else:
            X = X.pow(2).sum(-1).sqrt()
    D = X.dim()
    for a in self.axis:
        d = X.size(a)
        # range as the module's globals, then the builtins, give it
        upper = g.sl(D, a, g.__dict__.get("range", range)(1, d))
        lower = g.sl(D, a, g.__dict__.get("range", range)(0, d - 1))
        X = (X[upper] - X[lower]).abs()
    G = g.th.mean(X, self.axis, keepdim=True)
    if self.reduction == "mean":
        V = g.th.mean(G)
    if self.reduction == "sum":
        V = g.th.sum(G)
    out: torch.Tensor = -g.th.log(V)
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
            *((fn, _identity) for fn in _PASSED_THROUGH),
            (strialux.Strialux.forward, _strialux_forward),
            (variation.TotalVariation.forward, _total_variation_forward),
        ]
        for fn, traced in polyfills:
            if id(fn) not in _registered:
                substitute(fn)(traced)
                _registered.add(id(fn))

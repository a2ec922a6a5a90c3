"""The activations of ``quelmina.nn.activations`` as ``nn.Module`` layers.

One class per function, named as ``torch.nn`` names its own where it has one:
``Sigmoid``, ``Tanh``, ``Softplus``, ``Softsign``, ``ELU``, ``ReLU``,
``ReLU6``, ``SELU``, ``LeakyReLU`` and ``Swish`` (``torch.nn.SiLU`` is
``Swish(beta=1.0)``); ``CReLU`` and ``LinearActivation`` stand for ``crelu``
and ``linear``, which return their argument itself (``torch.nn.Linear`` is an
affine layer, no activation). They go into ``nn.Sequential``, pickle and
deep-copy, and take the ``inplace`` argument of ``torch.nn``'s activations,
so a model factory that builds its activations as ``act_layer(inplace=True)``
takes them.

Every call looks the function up in ``quelmina.nn.activations`` (the
module-level name ``activations``) and calls it, so a rebound or patched
function is the one that runs. After ``quelmina.compiler.enable()``,
``torch.compile`` traces the layers without a graph break.

``inplace=True`` writes the result into the input and returns the input
itself, as ``torch.nn``'s in-place activations do. The result is computed
first (the native functions have no in-place form), so it saves no memory;
what it changes is which tensor holds the result. Under autograd it behaves
as ``torch.nn.ReLU(inplace=True)``: a leaf that requires grad raises, an
input that an earlier operation saved for backward makes that backward raise
("modified by an inplace operation"), and otherwise the gradients are those
of the out-of-place call (``Softsign`` and ``Swish``, whose functions keep
their input for backward, then work on a copy of it). A result of a dtype the input cannot hold (an
integer tensor through ``Sigmoid``) raises, as ``torch.sigmoid_`` does.
"""

from __future__ import annotations

from typing import ClassVar, TypeVar

import torch
from torch import nn

from quelmina.nn import activations

__all__ = [
    "ELU",
    "SELU",
    "CReLU",
    "LeakyReLU",
    "LinearActivation",
    "ReLU",
    "ReLU6",
    "Sigmoid",
    "Softplus",
    "Softsign",
    "Swish",
    "Tanh",
]

_T = TypeVar("_T")


def _casts(source: torch.dtype, target: torch.dtype) -> bool:
    """torch.can_cast(source, target), in terms the compiler traces: no floating
    into integral, no complex into real, nothing but bool into bool."""
    if source.is_complex:
        return target.is_complex
    if source.is_floating_point:
        return target.is_floating_point or target.is_complex
    return source == torch.bool or target != torch.bool


class _Activation(nn.Module):
    """An activation of quelmina.nn.activations, by the name of its function."""

    _function: ClassVar[str]
    # Whether the function keeps its input for backward: written into, the
    # input would break that backward, so an in-place call under autograd
    # gives the function a copy.
    _keeps_input: ClassVar[bool] = False
    # The constructor's arguments that repr shows, before inplace.
    _shown: ClassVar[tuple[str, ...]] = ()

    def __init__(self, inplace: bool = False) -> None:
        super().__init__()
        self.inplace = inplace

    def _compute(self, x: torch.Tensor) -> torch.Tensor:
        """The function's result, the function read from the module at this call."""
        out: torch.Tensor = getattr(activations, self._function)(x)
        return out

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if not self.inplace:
            return self._compute(x)
        if not isinstance(x, torch.Tensor):
            raise TypeError(f"inplace=True needs a tensor, not {type(x).__name__}")
        recorded = x.requires_grad and torch.is_grad_enabled()
        out = self._compute(x.clone() if self._keeps_input and recorded else x)
        if not _casts(out.dtype, x.dtype):
            raise RuntimeError(
                f"result type {out.dtype} can't be cast to the desired output type {x.dtype}"
            )
        return x.copy_(out)

    def extra_repr(self) -> str:
        shown = [f"{name}={getattr(self, name)}" for name in self._shown]
        return ", ".join(shown + (["inplace=True"] if self.inplace else []))


class Sigmoid(_Activation):
    """``activations.sigmoid``: 1 / (1 + exp(-x)), 1 where exp(-x) overflows.

    ``inplace=True`` writes the result into x and returns x (see the module's
    docstring); x must then be of a floating dtype.
    """

    _function = "sigmoid"


class Tanh(_Activation):
    """``activations.tanh``: the hyperbolic tangent.

    ``inplace=True`` writes the result into x and returns x (see the module's
    docstring); x must then be of a floating dtype.
    """

    _function = "tanh"


class Softplus(_Activation):
    """``activations.softplus``: log(1 + exp(x)), x where exp(x) overflows.

    ``inplace=True`` writes the result into x and returns x (see the module's
    docstring); x must then be of a floating dtype.
    """

    _function = "softplus"


class Softsign(_Activation):
    """``activations.softsign``: x / (1 + |x|).

    ``inplace=True`` writes the result into x and returns x (see the module's
    docstring); x must then be of a floating dtype.
    """

    _function = "softsign"
    _keeps_input = True


class ReLU(_Activation):
    """``activations.relu``: x where x > 0, else 0 (NaN too).

    ``inplace=True`` writes the result into x and returns x (see the module's
    docstring), as ``torch.nn.ReLU(inplace=True)`` does.
    """

    _function = "relu"


class ReLU6(_Activation):
    """``activations.relu6``: relu clamped at 6.

    ``inplace=True`` writes the result into x and returns x (see the module's
    docstring), as ``torch.nn.ReLU6(inplace=True)`` does.
    """

    _function = "relu6"


class SELU(_Activation):
    """``activations.selu``: 1.0507009873554805 * x for x >= 0, else
    1.7580993408473766 * (exp(x) - 1).

    ``inplace=True`` writes the result into x and returns x (see the module's
    docstring), as ``torch.nn.SELU(inplace=True)`` does.
    """

    _function = "selu"


class ELU(_Activation):
    """``activations.elu``: x for x >= 0, else alpha * (exp(x) - 1).

    ``activations.elu`` is the case alpha = 1; another alpha scales its
    negative branch (``torch.where(x < 0, alpha * elu(x), elu(x))``).
    ``inplace=True`` writes the result into x and returns x (see the module's
    docstring), as ``torch.nn.ELU(inplace=True)`` does.
    """

    _function = "elu"
    _shown = ("alpha",)

    def __init__(self, alpha: float = 1.0, inplace: bool = False) -> None:
        super().__init__(inplace)
        self.alpha = alpha

    def _compute(self, x: torch.Tensor) -> torch.Tensor:
        out: torch.Tensor = activations.elu(x)
        if self.alpha == 1.0:
            return out
        return torch.where(x < 0, self.alpha * out, out)


class LeakyReLU(_Activation):
    """``activations.leaky_relu``: x for x >= 0, else alpha * x.

    ``inplace=True`` writes the result into x and returns x (see the module's
    docstring), as ``torch.nn.LeakyReLU(inplace=True)`` does.
    """

    _function = "leaky_relu"
    _shown = ("alpha",)

    def __init__(self, alpha: float = 0.2, inplace: bool = False) -> None:
        super().__init__(inplace)
        self.alpha = alpha

    def _compute(self, x: torch.Tensor) -> torch.Tensor:
        out: torch.Tensor = activations.leaky_relu(x, self.alpha)
        return out


class Swish(_Activation):
    """``activations.swish``: x * sigmoid(beta * x); beta = 1 is ``torch.nn.SiLU``.

    ``inplace=True`` writes the result into x and returns x (see the module's
    docstring), as ``torch.nn.SiLU(inplace=True)`` does.
    """

    _function = "swish"
    _shown = ("beta",)
    _keeps_input = True

    def __init__(self, beta: float = 1.0, inplace: bool = False) -> None:
        super().__init__(inplace)
        self.beta = beta

    def _compute(self, x: torch.Tensor) -> torch.Tensor:
        out: torch.Tensor = activations.swish(x, self.beta)
        return out


class _Identity(_Activation):
    """An activation that returns its argument itself, in place or not."""

    def forward(self, x: _T) -> _T:
        out: _T = getattr(activations, self._function)(x)
        return out


class CReLU(_Identity):
    """``activations.crelu``, which returns its argument itself.

    ``inplace`` is taken for a factory's sake and changes nothing: the result
    is x either way.
    """

    _function = "crelu"


class LinearActivation(_Identity):
    """``activations.linear``, which returns its argument itself (the identity;
    ``torch.nn.Linear`` is the affine layer).

    ``inplace`` is taken for a factory's sake and changes nothing: the result
    is x either way.
    """

    _function = "linear"

"""Plain-Python renderings of the native modules, for the benchmarks.

The renderings live with the tests (tests/_plain.py), which check the native
modules against them; this module adds the forms the benchmarks time: the
Gabor layer as a module with its forward, and the metrics reading EPS as the
native module does.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import _plain
from _plain import (  # noqa: F401  (re-exported for the benchmarks)
    ACTIVATIONS,
    Episampler,
    TotalVariation,
    crelu,
    elu,
    leaky_relu,
    linear,
    relu,
    relu6,
    selu,
    sigmoid,
    softplus,
    softsign,
    swish,
    tanh,
)
from _plain import gabor_fn as plain_gabor_fn  # noqa: F401

from quelmina.utils import const


class PlainStrialux(_plain.Strialux):
    def forward(self, x):
        return _plain.strialux_forward(self, x)


def jaccard_index(X, Y, TH=None):
    return _plain.jaccard_index(X, Y, TH, eps=const.EPS)


def dice_coeff(X, Y, TH=0.5):
    return _plain.dice_coeff(X, Y, TH, eps=const.EPS)

"""Typed use of every native module, checked by mypy in scripts/dev.py lint.

The assert_type calls pin the types the stubs promise; the lines under
TYPE_CHECKING are calls the stubs must reject (mypy reports a `type: ignore`
that is not needed). tests/test_public_api.py also runs this file.
"""

from typing import TYPE_CHECKING, Literal, assert_type

import numpy as np
import torch

from quelmina.dataloaders.episampler import Episampler
from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.module.layers.gabor import GaborConv2d
from quelmina.module.layers.strialux import Strialux, gabor_fn
from quelmina.module.loss.variation import TotalVariation
from quelmina.nn import activations as act
from quelmina.nn import modules as layers

x = torch.rand(2, 3, 8, 8)

layer = Strialux(3, 4, 5, stride=(1, 2), padding=2)
same = Strialux(3, 4, 5, padding="same")
assert_type(layer.forward(x), torch.Tensor)
assert_type(layer.theta, torch.nn.Parameter)
assert list(layer.state_dict()) == ["Lambda", "theta", "psi", "sigma", "gamma"]
module: torch.nn.Module = layer
p = torch.zeros(4)
assert_type(gabor_fn(5, 3, 4, p + 0.3, p, p + 0.5, p, 1.0), torch.Tensor)

gabor = GaborConv2d(3, 4, (5, 3), padding="same", groups=1, sigma=(0.8, 1.5), init="random")
assert_type(gabor.forward(x), torch.Tensor)
assert_type(gabor.weight, torch.Tensor)
assert_type(gabor.kernel_size, tuple[int, int])
assert_type(gabor.gabor_parameters()["wavelength"], torch.Tensor)
conv_like: torch.nn.Module = gabor
fitted, fit_report = GaborConv2d.from_conv(torch.nn.Conv2d(3, 4, 5), steps=2)
assert_type(fitted, GaborConv2d)

tasks = torch.rand(6, 5, 4, 1, 8, 8)
targets = torch.arange(5).view(1, 5, 1).expand(6, 5, 4)
loader = Episampler(tasks, targets, 2, nway=5, kshot=1, kquery=3, sfltask=True)
xspt, yspt, xqry, yqry = loader.next()
assert_type(xqry, torch.Tensor)
assert_type(len(loader), int)
assert_type(loader.idxtask, int)
assert_type(loader.sfltask, bool)
assert_type(loader.indextask, torch.Tensor)
assert repr(loader).startswith("Episampler(x=(6, 5, 4, 1, 8, 8), y=(6, 5, 4), bstask=2,")
for batch in loader:  # one pass
    assert_type(batch[3], torch.Tensor)
flat = Episampler.from_labels(
    torch.rand(40, 1, 8, 8), torch.arange(40) % 8, 2, nway=5, kshot=1, kquery=3, ntask=6
)
assert_type(flat, Episampler)
saved = flat.state_dict()
flat.next()
flat.load_state_dict(saved)
assert flat.idxtask == 0

assert_type(act.relu(x), torch.Tensor)
assert_type(act.leaky_relu(x, alpha=0.1), torch.Tensor)
assert_type(act.swish(x, beta=torch.tensor(2.0)), torch.Tensor)
assert_type(act.linear([1, 2]), list[int])  # returns its argument itself
assert_type(act.crelu(x), torch.Tensor)

stack = torch.nn.Sequential(layers.LeakyReLU(alpha=0.1, inplace=True), layers.Swish(beta=2.0))
assert_type(layers.ELU(alpha=0.5).forward(x), torch.Tensor)
assert_type(layers.LinearActivation().forward([1, 2]), list[int])  # returns its argument itself
act_layer: type[torch.nn.Module] = layers.ReLU

assert_type(jaccard_index(x, x > 0.5), float)
assert_type(jaccard_index(np.ones(3), np.zeros(3)), float)
assert_type(dice_coeff(x, x, TH=0.2), float)

tv = TotalVariation("sum", axis=(2, 3))
assert_type(tv.forward(x), torch.Tensor)
assert_type(tv.axis, list[int])
assert_type(TotalVariation(axis=1).reduction, Literal["mean", "sum"])

if TYPE_CHECKING:
    act.sigmoid(x=x)  # type: ignore[call-arg]
    act.relu(x, x)  # type: ignore[call-arg]
    gabor_fn(5, 3, 4)  # type: ignore[call-arg]
    Strialux(3, 4)  # type: ignore[call-arg]
    GaborConv2d(3, 4, 5, 1, 0, 1, 1, True, "zeros", None, None, (0.5, 1.0))  # type: ignore[call-arg]
    gabor.weight = x  # type: ignore[misc]
    Episampler(tasks, targets)  # type: ignore[call-arg]
    loader.next(1)  # type: ignore[call-arg]
    jaccard_index(x)  # type: ignore[call-arg]
    TotalVariation(mode="sum")  # type: ignore[call-arg]
    TotalVariation("max")  # type: ignore[arg-type]
    Strialux(3, 4, 5, padding="full")  # type: ignore[arg-type]
    tv.forward()  # type: ignore[call-arg]

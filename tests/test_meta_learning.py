"""MAML-style meta-learning through the package, against the plain Python renderings.

The inner loop adapts every weight with gradients taken with create_graph=True,
so the meta-gradient differentiates through those gradients: second-order
autograd through Strialux, the activations and TotalVariation, on batches that
an Episampler serves.
"""

import pytest
import torch
import torch.nn.functional as F
from torch.func import functional_call

from quelmina.dataloaders.episampler import Episampler
from quelmina.module.layers.strialux import Strialux
from quelmina.module.loss.variation import TotalVariation
from quelmina.nn import activations as act
from tests.support import plain

NWAY, KSHOT, KQUERY = 3, 2, 2


def episodes(seed=0):
    """Tasks x ways x points of 1 x 8 x 8 images; a way's images share a stripe pattern."""
    g = torch.Generator().manual_seed(seed)
    tasks, points = 4, KSHOT + KQUERY
    rows = torch.arange(8, dtype=torch.float64).view(8, 1)
    cols = torch.arange(8, dtype=torch.float64).view(1, 8)
    angle = torch.rand(tasks, NWAY, 1, 1, 1, 1, generator=g, dtype=torch.float64) * 3.0
    pattern = torch.cos(1.3 * (rows * torch.cos(angle) + cols * torch.sin(angle)))
    noise = 0.3 * torch.randn(tasks, NWAY, points, 1, 8, 8, generator=g, dtype=torch.float64)
    x = pattern.expand(tasks, NWAY, points, 1, 8, 8) + noise
    y = torch.arange(NWAY).view(1, NWAY, 1).expand(tasks, NWAY, points).contiguous()
    return x, y


class Learner:
    """A Gabor front end, an activation, a linear head; weights passed in, MAML style."""

    def __init__(self, layer, activations, tv):
        self.layer, self.activations, self.tv = layer, activations, tv

    def loss(self, weights, x, y):
        gabor = {k: weights[k] for k in ("Lambda", "theta", "psi", "sigma", "gamma")}
        h = functional_call(self.layer, gabor, (x.flatten(0, 1),))
        h = self.activations["swish"](self.activations["elu"](h), 1.5)
        smooth = self.tv(h)
        logits = F.linear(h.mean(dim=(2, 3)), weights["head"])
        return F.cross_entropy(logits, y.flatten()) + 0.01 * smooth

    def meta_gradient(self, weights, loader, *, inner_steps=2, inner_lr=0.4):
        names = list(weights)
        meta = 0.0
        for _ in range(len(loader)):
            xs, ys, xq, yq = loader.next()
            for xs_t, ys_t, xq_t, yq_t in zip(xs, ys, xq, yq, strict=True):
                fast = dict(weights)
                for _ in range(inner_steps):
                    grads = torch.autograd.grad(
                        self.loss(fast, xs_t, ys_t), list(fast.values()), create_graph=True
                    )
                    fast = {
                        k: w - inner_lr * g for (k, w), g in zip(fast.items(), grads, strict=True)
                    }
                meta = meta + self.loss(fast, xq_t, yq_t)
        return meta, torch.autograd.grad(meta, [weights[k] for k in names])


def make_weights(layer, seed=1):
    g = torch.Generator().manual_seed(seed)
    weights = {k: v.detach().clone().requires_grad_(True) for k, v in layer.named_parameters()}
    head = 0.3 * torch.randn(NWAY, 3, generator=g, dtype=torch.float64)
    weights["head"] = head.requires_grad_()
    return weights


@pytest.mark.parametrize("reduction", ["mean", "sum"])
def test_meta_gradient_matches_the_plain_rendering_in_float64(reduction):
    x, y = episodes()
    torch.manual_seed(0)
    layer = Strialux(1, 3, 3, padding=1).double()
    with torch.no_grad():  # off the initial values, so every parameter has a generic gradient
        for p in layer.parameters():
            p.add_(0.2 * torch.randn_like(p))
    plain_layer = plain.Strialux(1, 3, 3, padding=1).double()
    plain_layer.load_state_dict(layer.state_dict())

    native = Learner(layer, vars(act), TotalVariation(reduction, axis=(2, 3)))
    reference = Learner(
        plain_layer, plain.ACTIVATIONS, plain.TotalVariation(reduction, axis=(2, 3))
    )
    runs = []
    for learner in (native, reference):
        loader = Episampler(x, y, 2, nway=NWAY, kshot=KSHOT, kquery=KQUERY, sfltask=True)
        torch.manual_seed(7)  # the task order of the second pass
        learner.meta_gradient(make_weights(layer), loader)  # first pass: natural order
        runs.append(learner.meta_gradient(make_weights(layer), loader))

    (loss, grads), (plain_loss, plain_grads) = runs
    assert loss.dtype == torch.float64
    torch.testing.assert_close(loss, plain_loss, rtol=1e-10, atol=1e-12)
    for g, pg in zip(grads, plain_grads, strict=True):
        assert g.abs().sum() > 0
        torch.testing.assert_close(g, pg, rtol=1e-8, atol=1e-10)

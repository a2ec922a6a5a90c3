"""Per-call overhead: every public callable on tiny inputs, native against plain Python.

On inputs this small the PyTorch operations cost next to nothing, so the
figures show what the call path itself costs. A ratio of about 1 or above
means the native module costs no more than the same function written in
Python.
"""

from __future__ import annotations

import torch
from harness import standalone, table

import quelmina.nn.activations as act
from quelmina.dataloaders.episampler import Episampler
from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.module.layers.strialux import Strialux, gabor_fn
from quelmina.module.loss.variation import TotalVariation
from tests.support import plain


def main(quick: bool = False) -> None:
    torch.manual_seed(0)
    rounds = 5 if quick else 15
    t16 = torch.randn(16)
    one = torch.ones(2)
    img = torch.randn(1, 1, 6, 6)
    layer, plain_layer = Strialux(1, 2, 3), plain.Strialux(1, 2, 3)
    plain_layer.load_state_dict(layer.state_dict())
    x, y = torch.randn(4, 2, 4, 3), torch.arange(4 * 2 * 4).view(4, 2, 4)
    loader, plain_loader = Episampler(x, y, 2, 2, 1, 1), plain.Episampler(x, y, 2, 2, 1, 1)
    a, b = torch.rand(16), torch.rand(16)
    tv, plain_tv = TotalVariation(axis=(0, 1)), plain.TotalVariation(axis=(0, 1))
    m = torch.randn(4, 5)

    cases = [
        ("gabor_fn", gabor_fn, plain.gabor_fn, (3, 1, 2, one, one, one, one, 1.0)),
        ("Strialux()", Strialux, plain.Strialux, (1, 2, 3)),
        ("Strialux forward", layer, plain_layer, (img,)),
        ("Episampler()", Episampler, plain.Episampler, (x, y, 2)),
        ("Episampler.next", loader.next, plain_loader.next, ()),
        ("len(Episampler)", loader.__len__, plain_loader.__len__, ()),
        ("jaccard_index", jaccard_index, plain.jaccard_index, (a, b)),
        ("dice_coeff", dice_coeff, plain.dice_coeff, (a, b)),
        ("TotalVariation()", TotalVariation, plain.TotalVariation, ()),
        ("TotalVariation fwd", tv, plain_tv, (m,)),
    ]
    for name, ref in plain.ACTIVATIONS.items():
        cases.append((name, getattr(act, name), ref, (t16,)))
    table(
        "overhead: tiny inputs, per call (plain: the same steps in Python)",
        [
            (
                name,
                {
                    "quelmina": lambda f=f, args=args: f(*args),
                    "plain": lambda g=g, args=args: g(*args),
                },
            )
            for name, f, g, args in cases
        ],
        rounds=rounds,
        budget=0.01,
    )


if __name__ == "__main__":
    standalone(main)

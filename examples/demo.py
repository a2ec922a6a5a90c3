"""Demo: a learnable Gabor layer on a small image batch.

Builds a Strialux layer, runs it on a batch of synthetic striped images,
takes a few gradient steps towards a target response and shows how the
effective Gabor parameters moved.
"""

import argparse
import math

import torch

from quelmina.module.layers.strialux import Strialux


def effective(layer: Strialux) -> dict[str, torch.Tensor]:
    s = torch.sigmoid
    return {
        "theta": s(layer.theta) * math.pi * 2.0,
        "gamma": 1.0 + layer.gamma * 0.5,
        "sigma": 0.1 + s(layer.sigma) * 0.4,
        "Lambda": 0.001 + s(layer.Lambda) * 0.999,
        "psi": layer.psi,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--steps", type=int, default=20)
    args = parser.parse_args()
    torch.manual_seed(args.seed)

    # Images with stripes along rows: a target the layer can learn to respond to.
    rows = torch.arange(16.0)
    images = torch.cos(rows * 1.3)[None, None, :, None].expand(8, 3, 16, 16)
    images = images + 0.1 * torch.randn(8, 3, 16, 16)

    layer = Strialux(3, 4, 5, padding=2)
    before = {k: v.detach().clone() for k, v in effective(layer).items()}
    out = layer(images)
    print(f"input {tuple(images.shape)} -> output {tuple(out.shape)}")

    opt = torch.optim.Adam(layer.parameters(), lr=0.05)
    for step in range(args.steps):
        opt.zero_grad()
        loss = -layer(images).square().mean()  # maximise the response energy
        loss.backward()
        opt.step()
        if step in (0, args.steps - 1):
            print(f"step {step + 1:3d}: loss {loss.item():.4f}")

    after = effective(layer)
    print("effective parameters, per output channel (before -> after):")
    for name, old in before.items():
        new = after[name].detach()
        pairs = ", ".join(
            f"{a:.3f}->{b:.3f}" for a, b in zip(old.tolist(), new.tolist(), strict=True)
        )
        print(f"  {name:6s} {pairs}")


if __name__ == "__main__":
    main()

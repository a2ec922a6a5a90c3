"""quelmina demo: few-shot digit recognition and stroke segmentation.

Part 1, few-shot learning. The 8 x 8 handwritten digits that ship with
scikit-learn are split by class: digits 0-4 train (each of their eight
rotations and reflections counting as a class), digits 5-9 are held out.
Episodes are 5-way, 1-shot and 5-shot, served by Episampler from tasks
arranged as tasks x ways x points and shuffled at every pass. A small network
(a two-scale Gabor front end of Strialux layers, then two convolutions, with
activations from quelmina.nn.activations) embeds the images, and a prototype
classifier (nearest class mean of the support embeddings) labels the queries.
Accuracy on episodes of the held-out classes is compared with the same
classifier on raw pixels and on the untrained network.

Part 2, segmentation. Noisy, upsampled digits go through a Strialux front end
and a small convolutional head that predicts a stroke mask. The objective is
binary cross-entropy plus a smoothness term built from TotalVariation; the
held-out masks are scored with jaccard_index and dice_coeff.

The run ends with a results table and a PNG (Gabor filters before and after
training, a few segmentations) whose path it prints.

    python3 scripts/dev.py demo [--seed 3] [--quick] [--out PATH]
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from dataclasses import dataclass, field, replace
from pathlib import Path

import torch
import torch.nn.functional as F
from torch import nn

from quelmina.dataloaders.episampler import Episampler
from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.module.layers.strialux import Strialux, gabor_fn
from quelmina.module.loss.variation import TotalVariation
from quelmina.nn import activations as act

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "build" / "demo" / "quelmina_demo.png"
TRAIN_CLASSES = (0, 1, 2, 3, 4)
TEST_CLASSES = (5, 6, 7, 8, 9)
NWAY = 5
KQUERY = 15


@dataclass
class Budget:
    """How much work each part does; --quick and the test use small ones."""

    fewshot_steps: int = 500  # batches of training episodes, per shot setting
    tasks_per_step: int = 4
    train_tasks: int = 400
    eval_tasks: int = 300
    seg_steps: int = 500
    seg_batch: int = 64


QUICK = Budget(fewshot_steps=60, train_tasks=40, eval_tasks=100, seg_steps=40, seg_batch=32)


@dataclass
class Results:
    fewshot: dict[int, dict[str, tuple[float, float]]] = field(default_factory=dict)
    segmentation: dict[str, tuple[float, float]] = field(default_factory=dict)
    filters_before: torch.Tensor | None = None
    filters_after: torch.Tensor | None = None
    examples: dict[str, torch.Tensor] = field(default_factory=dict)
    png: Path | None = None


# ---------------------------------------------------------------------------
# Data


def load_digits() -> tuple[torch.Tensor, torch.Tensor]:
    """The 1797 digits as float images in [0, 1], shape (n, 1, 8, 8), and labels."""
    from sklearn.datasets import load_digits as sk_load_digits

    d = sk_load_digits()
    images = torch.tensor(d.images, dtype=torch.float32).unsqueeze(1) / 16.0
    return images, torch.tensor(d.target, dtype=torch.int64)


def dihedral(images: torch.Tensor) -> list[torch.Tensor]:
    """The eight rotations and reflections of a batch of square images."""
    out = []
    for flipped in (images, images.flip(-1)):
        out += [torch.rot90(flipped, k, dims=(-2, -1)) for k in range(4)]
    return out


def class_pools(
    images: torch.Tensor, labels: torch.Tensor, classes: tuple[int, ...], augment: bool
) -> list[torch.Tensor]:
    """The images of every class. With augment, every rotation or reflection of
    a digit counts as a class of its own: 5 digits make 40 classes, so the
    network meets many more kinds of stroke than five digits offer."""
    pools = [images[labels == c] for c in classes]
    if augment:
        pools = [view for pool in pools for view in dihedral(pool)]
    return pools


def arrange_tasks(
    pools: list[torch.Tensor], ntask: int, npoint: int, gen: torch.Generator
) -> tuple[torch.Tensor, torch.Tensor]:
    """Tasks x ways x points: every task draws NWAY of the classes in random
    order and npoint distinct images of each. The target of a point is its way."""
    xs = torch.empty(ntask, NWAY, npoint, *pools[0].shape[1:])
    for t in range(ntask):
        ways = torch.randperm(len(pools), generator=gen)[:NWAY]
        for w, c in enumerate(ways.tolist()):
            pool = pools[c]
            xs[t, w] = pool[torch.randperm(len(pool), generator=gen)[:npoint]]
    ys = torch.arange(NWAY).view(1, NWAY, 1).expand(ntask, NWAY, npoint).contiguous()
    return xs, ys


# ---------------------------------------------------------------------------
# Part 1: few-shot learning with prototypes


class Embedder(nn.Module):
    """Gabor filters at two scales, then two convolutions; 256 numbers per image."""

    def __init__(self, width: int = 64) -> None:
        super().__init__()
        # The same 8 x 8 image seen at its own scale and upsampled twofold with
        # stride 2: both Gabor banks answer on the 8 x 8 grid, the second one to
        # finer detail.
        self.gabor = Strialux(1, 16, 5, padding=2)
        self.gabor_fine = Strialux(1, 16, 5, stride=2, padding=2)
        self.conv1 = nn.Conv2d(32, width, 3, padding=1)
        self.norm1 = nn.BatchNorm2d(width)
        self.conv2 = nn.Conv2d(width, width, 3, padding=1)
        self.norm2 = nn.BatchNorm2d(width)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        fine = F.interpolate(x, scale_factor=2.0, mode="bilinear", align_corners=False)
        h = act.swish(torch.cat([self.gabor(x), self.gabor_fine(fine)], dim=1))
        h = F.max_pool2d(act.relu(self.norm1(self.conv1(h))), 2)  # 4 x 4
        h = F.max_pool2d(act.relu(self.norm2(self.conv2(h))), 2)  # 2 x 2
        return h.flatten(1)


def prototype_logits(
    embed, xspt: torch.Tensor, yspt: torch.Tensor, xqry: torch.Tensor
) -> torch.Tensor:
    """Negative squared distances of every query to the mean support embedding of
    every way. Inputs are batches of tasks: (b, ways, points, 1, 8, 8)."""
    b, w, s = xspt.shape[:3]
    q = xqry.shape[2]
    z = embed(torch.cat([xspt.flatten(0, 2), xqry.flatten(0, 2)]))
    zs, zq = z[: b * w * s], z[b * w * s :]
    zs = zs.view(b, w, s, -1)
    # Support targets name the way of every point; average each way's points.
    onehot = F.one_hot(yspt, w).to(zs.dtype)  # (b, w, s, w)
    protos = torch.einsum("bisk,bisd->bkd", onehot, zs) / onehot.sum(dim=(1, 2)).unsqueeze(-1)
    zq = zq.view(b, w * q, -1)
    return -torch.cdist(zq, protos).square()  # (b, w*q, ways)


def episode_accuracy(logits: torch.Tensor, yqry: torch.Tensor) -> torch.Tensor:
    """Accuracy of every task of the batch."""
    pred = logits.argmax(-1)
    return (pred == yqry.flatten(1)).float().mean(1)


def evaluate(embed, loader: Episampler) -> tuple[float, float]:
    """Mean accuracy over one pass of the loader, with a 95% confidence interval."""
    accs = []
    with torch.no_grad():
        for _ in range(len(loader)):
            xspt, yspt, xqry, yqry = loader.next()
            accs.append(episode_accuracy(prototype_logits(embed, xspt, yspt, xqry), yqry))
    a = torch.cat(accs)
    return a.mean().item(), 1.96 * a.std().item() / math.sqrt(len(a))


def pixels(x: torch.Tensor) -> torch.Tensor:
    return x.flatten(1)


def gabor_bank(layer: Strialux) -> torch.Tensor:
    """The layer's current kernels, one per output channel: (channel_out, k, k).

    The layer keeps raw parameters; these are the effective values it hands to
    gabor_fn on every forward pass."""
    with torch.no_grad():
        s = torch.sigmoid
        bank = gabor_fn(
            layer.kernel_size,
            1,
            layer.channel_out,
            0.1 + s(layer.sigma) * 0.4,
            s(layer.theta) * math.pi * 2.0,
            0.001 + s(layer.Lambda) * 0.999,
            layer.psi,
            1.0 + layer.gamma * 0.5,
        )
    return bank[:, 0].clone()


def log(msg: str) -> None:
    print(msg, flush=True)


def fewshot(
    images: torch.Tensor, labels: torch.Tensor, budget: Budget, res: Results, seed: int
) -> None:
    gen = torch.Generator().manual_seed(seed)
    npoint = 5 + KQUERY + 5  # more points than an episode uses: every pass draws anew
    train_pools = class_pools(images, labels, TRAIN_CLASSES, augment=True)
    test_pools = class_pools(images, labels, TEST_CLASSES, augment=False)
    xtr, ytr = arrange_tasks(train_pools, budget.train_tasks, npoint, gen)
    xte, yte = arrange_tasks(test_pools, budget.eval_tasks, 5 + KQUERY, gen)
    log(
        f"few-shot: {len(TRAIN_CLASSES)} training classes, {len(TEST_CLASSES)} held out; "
        f"{budget.train_tasks} training tasks of shape {tuple(xtr.shape[1:3])} (ways x points), "
        f"{budget.eval_tasks} test tasks"
    )
    for kshot in (1, 5):
        test = Episampler(xte, yte, 100, nway=NWAY, kshot=kshot, kquery=KQUERY, dsname="test")
        row = {"pixels": evaluate(pixels, test)}
        embed = Embedder()
        if kshot == 5:
            res.filters_before = gabor_bank(embed.gabor)
        embed.eval()
        row["untrained"] = evaluate(embed, test)

        train = Episampler(
            xtr,
            ytr,
            budget.tasks_per_step,
            nway=NWAY,
            kshot=kshot,
            kquery=KQUERY,
            sfltask=True,
            sflpoint=True,
        )
        # Five numbers shape each Gabor filter: they get a larger step than the
        # convolutions' weights, or the filters would hardly move.
        gabor = [p for m in (embed.gabor, embed.gabor_fine) for p in m.parameters()]
        rest = [p for n, p in embed.named_parameters() if not n.startswith("gabor")]
        opt = torch.optim.Adam([{"params": gabor, "lr": 2e-2}, {"params": rest}], lr=2e-3)
        sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, budget.fewshot_steps)
        embed.train()
        start = time.perf_counter()
        every = max(1, budget.fewshot_steps // 5)
        run_loss = run_acc = 0.0
        for step in range(1, budget.fewshot_steps + 1):
            xspt, yspt, xqry, yqry = train.next()
            logits = prototype_logits(embed, xspt, yspt, xqry)
            loss = F.cross_entropy(logits.flatten(0, 1), yqry.flatten())
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            run_loss += loss.item()
            run_acc += episode_accuracy(logits.detach(), yqry).mean().item()
            if step % every == 0 or step == budget.fewshot_steps:
                n = every if step % every == 0 else step % every
                log(
                    f"  {kshot}-shot step {step:4d}/{budget.fewshot_steps}  "
                    f"loss {run_loss / n:.3f}  train acc {run_acc / n:.3f}  "
                    f"({time.perf_counter() - start:.1f} s)"
                )
                run_loss = run_acc = 0.0
        embed.eval()
        row["trained"] = evaluate(embed, test)
        res.fewshot[kshot] = row
        if kshot == 5:
            res.filters_after = gabor_bank(embed.gabor)


# ---------------------------------------------------------------------------
# Part 2: stroke segmentation with a smoothness term


class Segmenter(nn.Module):
    def __init__(self) -> None:
        super().__init__()
        self.gabor = Strialux(1, 12, 5, padding=2)
        self.conv1 = nn.Conv2d(12, 16, 3, padding=1)
        self.conv2 = nn.Conv2d(16, 1, 3, padding=1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        h = act.swish(self.gabor(x))
        return self.conv2(act.elu(self.conv1(h)))  # logits of the stroke mask


def noisy_strokes(
    images: torch.Tensor, gen: torch.Generator, noise: float = 0.45
) -> tuple[torch.Tensor, torch.Tensor]:
    """Digits upsampled to 24 x 24: the stroke mask, and the image under noise."""
    up = F.interpolate(images, scale_factor=3.0, mode="bilinear", align_corners=False)
    mask = (up > 0.5).float()
    return up + noise * torch.randn(up.shape, generator=gen), mask


def segmentation(
    images: torch.Tensor, labels: torch.Tensor, budget: Budget, res: Results, seed: int
) -> None:
    gen = torch.Generator().manual_seed(seed + 1)
    train_sel = torch.isin(labels, torch.tensor(TRAIN_CLASSES))
    xtr, mtr = noisy_strokes(images[train_sel], gen)
    xte, mte = noisy_strokes(images[~train_sel], gen)
    log(f"segmentation: {len(xtr)} noisy training images, {len(xte)} held out (digits 5-9)")

    model = Segmenter()
    # TotalVariation(axis=a)(p) is -log(mean |p[i+1] - p[i]|) along axis a: it
    # falls as the mask varies more, so minimising it would roughen the mask.
    # Its negation, log(mean |difference|), is the term that penalises
    # variation and favours smooth masks. Its gradient grows like 1 / variation:
    # on the nearly constant masks of a fresh network it would pull them flat
    # for good, so it joins the objective only once the cross-entropy has
    # shaped the strokes, and with a small weight.
    tv_rows, tv_cols = TotalVariation(axis=2), TotalVariation(axis=3)
    smooth, smooth_from = 0.02, budget.seg_steps // 4
    opt = torch.optim.Adam(model.parameters(), lr=1e-2)
    start = time.perf_counter()
    every = max(1, budget.seg_steps // 3)
    for step in range(1, budget.seg_steps + 1):
        idx = torch.randint(len(xtr), (budget.seg_batch,), generator=gen)
        logits = model(xtr[idx])
        probs = torch.sigmoid(logits)
        bce = F.binary_cross_entropy_with_logits(logits, mtr[idx])
        variation = -tv_rows(probs) - tv_cols(probs)
        loss = bce + smooth * variation if step > smooth_from else bce
        opt.zero_grad()
        loss.backward()
        opt.step()
        if step % every == 0 or step == budget.seg_steps:
            log(
                f"  segmentation step {step:4d}/{budget.seg_steps}  bce {bce.item():.3f}  "
                f"log variation {variation.item():.3f}  ({time.perf_counter() - start:.1f} s)"
            )
    with torch.no_grad():
        probs = torch.sigmoid(model(xte))
    # Baseline without training: threshold the noisy image itself.
    res.segmentation = {
        "threshold noisy image": (jaccard_index(xte, mte, TH=0.5), dice_coeff(xte, mte)),
        "Strialux segmenter": (jaccard_index(probs, mte, TH=0.5), dice_coeff(probs, mte)),
    }
    res.examples = {"noisy": xte[:5, 0], "target": mte[:5, 0], "predicted": probs[:5, 0]}


# ---------------------------------------------------------------------------
# Report


def table(res: Results) -> str:
    lines = ["", "few-shot accuracy on held-out digits 5-9 (5-way, 15 queries per way, 95% CI)"]
    head = f"  {'':8s}" + "".join(f"{c:>20s}" for c in ("raw pixels", "untrained net", "trained"))
    lines.append(head)
    for kshot, row in res.fewshot.items():
        cells = "".join(
            f"{m:>13.3f} ± {h:.3f}" for m, h in (row[k] for k in ("pixels", "untrained", "trained"))
        )
        lines.append(f"  {kshot}-shot  {cells}")
    lines += ["", "stroke segmentation of held-out noisy digits (threshold 0.5)"]
    lines.append(f"  {'':24s}{'Jaccard':>10s}{'Dice':>10s}")
    for name, (j, d) in res.segmentation.items():
        lines.append(f"  {name:24s}{j:10.3f}{d:10.3f}")
    return "\n".join(lines)


def figure(res: Results, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(10, 9.5), layout="constrained")
    top, bottom = fig.subfigures(2, 1, height_ratios=[1.25, 1.0])
    top.suptitle(
        "Gabor filters of the few-shot network's first layer (red +, blue -). Each filter's\n"
        "colour scale stops at its largest off-centre weight, before or after, so centres saturate",
        fontsize="medium",
    )
    # Sigma stays below half a grid step, so the centre weight dominates every
    # kernel; scaling each filter to its surround makes the learned structure
    # visible, with one scale for a filter before and after training.
    banks = [b for b in (res.filters_before, res.filters_after) if b is not None]
    lims = torch.ones(16)
    if banks:
        off = torch.stack(banks).clone()
        c = off.shape[-1] // 2
        off[..., c, c] = 0.0
        lims = off.abs().amax(dim=(0, 2, 3)).clamp_min(1e-6)
    for sub, title, bank in zip(
        top.subfigures(1, 2),
        ("before training", "after training (5-shot)"),
        (res.filters_before, res.filters_after),
        strict=True,
    ):
        sub.suptitle(title, fontsize="medium")
        axes = sub.subplots(4, 4)
        for i, ax in enumerate(axes.flat):
            if bank is not None and i < len(bank):
                lim = float(lims[i])
                ax.imshow(bank[i], cmap="RdBu_r", vmin=-lim, vmax=lim, interpolation="nearest")
            ax.set_axis_off()
    bottom.suptitle("Held-out stroke segmentation: noisy input, target mask, predicted mask")
    ex = res.examples
    axes = bottom.subplots(3, 5)
    for r, key in enumerate(("noisy", "target", "predicted")):
        for c, ax in enumerate(axes[r]):
            if key in ex and c < len(ex[key]):
                ax.imshow(ex[key][c], cmap="gray", vmin=0.0, vmax=1.0, interpolation="nearest")
            ax.set_xticks([])
            ax.set_yticks([])
            if c == 0:
                ax.set_ylabel(key)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def parse(argv: list[str] | None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawTextHelpFormatter
    )
    ap.add_argument("--seed", type=int, default=0, help="seed of every random draw (default 0)")
    ap.add_argument("--quick", action="store_true", help="a small budget: seconds, not minutes")
    ap.add_argument("--steps", type=int, help="few-shot training steps per shot setting")
    ap.add_argument("--seg-steps", type=int, help="segmentation training steps")
    ap.add_argument("--eval-tasks", type=int, help="held-out episodes per shot setting")
    ap.add_argument("--threads", type=int, help="torch intra-op threads (default: torch's)")
    ap.add_argument(
        "--out", type=Path, default=DEFAULT_OUT, help=f"PNG path (default {DEFAULT_OUT})"
    )
    return ap.parse_args(argv)


def main(argv: list[str] | None = None) -> Results:
    args = parse(argv)
    budget = QUICK if args.quick else Budget()
    overrides = {
        "fewshot_steps": args.steps,
        "seg_steps": args.seg_steps,
        "eval_tasks": args.eval_tasks,
    }
    budget = replace(budget, **{k: v for k, v in overrides.items() if v is not None})
    if args.threads:
        torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)  # network initialisation and Episampler's shuffles
    start = time.perf_counter()
    images, labels = load_digits()
    res = Results()
    fewshot(images, labels, budget, res, args.seed)
    segmentation(images, labels, budget, res, args.seed)
    log(table(res))
    figure(res, args.out)
    res.png = args.out
    log(f"\nfigure written to {args.out}")
    log(f"total {time.perf_counter() - start:.1f} s with {torch.get_num_threads()} torch threads")
    return res


if __name__ == "__main__":
    main(sys.argv[1:])

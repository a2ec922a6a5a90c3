"""quelmina demo: few-shot digit recognition and stroke segmentation.

Few-shot. The 8 x 8 handwritten digits that ship with scikit-learn are split
by class: digits 0-4 train (each of their eight rotations and reflections
counting as a class), digits 5-9 are held out. Episodes are 5-way, 1-shot and
5-shot, served by Episampler from tasks arranged as tasks x ways x points and
shuffled at every pass. A small network (a two-scale front end, then two
convolutions, with activations from quelmina.nn.activations) embeds the
images, and a prototype classifier (nearest class mean of the support
embeddings) labels the queries. The network is trained with three front ends
of one kernel shape: Strialux layers, GaborConv2d layers and nn.Conv2d layers,
on the same episodes with the same optimiser, steps and seed, and scored on the
same held-out episodes next to the same classifier on raw pixels.

Segmentation. Noisy, upsampled digits go through a front end (Strialux,
GaborConv2d or nn.Conv2d of one shape) and a small convolutional head that
predicts a stroke mask. The objective is binary cross-entropy plus a smoothness
term, the mean absolute difference along rows and columns, which is
exp(-TotalVariation(axis=a)(p)). The baseline is a Gaussian blur followed by
Otsu's threshold, each image thresholded on its own, with the blur's width
chosen on the training images. The held-out masks are scored with
jaccard_index and dice_coeff.

The whole comparison runs once per seed (three by default, one with --quick).
The run ends with a results table, per seed, and a statement for every pair
compared: "beats" where every seed's interval lies above zero, "no clear
difference" where every one straddles zero, "does not beat" where none lies
above zero and some below, "mixed" otherwise; both printed and drawn into a
PNG (with the first-layer kernels at their own size and the scored masks of a
few segmentations) whose path it prints.

    python3 scripts/dev.py demo [--seed 3] [--seeds 3] [--quick] [--threads N] [--out PATH]

It runs on one torch thread unless --threads says otherwise: the figures
depend on the thread count, and one thread is a count every machine has.
"""

# torch and quelmina are imported inside the functions that use them, so that
# --help answers at once.
from __future__ import annotations

import argparse
import functools
import math
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import torch
    from torch import nn

    from quelmina.dataloaders.episampler import Episampler

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "build" / "demo" / "quelmina_demo.png"
TRAIN_CLASSES = (0, 1, 2, 3, 4)
TEST_CLASSES = (5, 6, 7, 8, 9)
NWAY = 5
KQUERY = 15
# The front ends every network is built with, in the order they are trained.
FRONT_NAMES = {"strialux": "Strialux", "gabor": "GaborConv2d", "conv": "Conv2d"}
FRONTS = tuple(FRONT_NAMES)
# The few-shot rows and segmentation rows of the results table, by key.
FEWSHOT_ROWS = {
    "pixels": "raw pixels",
    "strialux": "Strialux front end",
    "gabor": "GaborConv2d front end",
    "conv": "Conv2d front end",
}
SEGMENTATION_ROWS = {
    "blur+otsu": "blur + Otsu threshold",
    "strialux": "Strialux segmenter",
    "gabor": "GaborConv2d segmenter",
    "conv": "Conv2d segmenter",
}
# The pairs the summary judges, (model, baseline), by row key.
FEWSHOT_PAIRS = (
    ("gabor", "conv"),
    ("gabor", "strialux"),
    ("gabor", "pixels"),
    ("strialux", "conv"),
)
SEGMENTATION_PAIRS = (
    ("gabor", "blur+otsu"),
    ("gabor", "strialux"),
    ("gabor", "conv"),
    ("strialux", "conv"),
)
BLUR_SIGMAS = (0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 2.5, 3.0)  # the widths the baseline chooses from


@dataclass
class Budget:
    """How much work each part does; --quick and the test use small ones."""

    fewshot_steps: int = 120  # batches of training episodes, per shot setting and front end
    tasks_per_step: int = 4
    train_tasks: int = 400
    eval_tasks: int = 200
    seg_steps: int = 200
    seg_batch: int = 64
    seeds: int = 3


QUICK = Budget(fewshot_steps=25, train_tasks=40, eval_tasks=60, seg_steps=30, seg_batch=32, seeds=1)

Interval = tuple[float, float]  # a mean and the half-width of its 95% interval


@dataclass
class Results:
    seeds: list[int] = field(default_factory=list)
    # kshot -> row -> per seed (mean accuracy, half-width of its 95% interval)
    fewshot: dict[int, dict[str, list[Interval]]] = field(default_factory=dict)
    # kshot -> (model, baseline) -> per seed the model's accuracy minus the
    # baseline's on the same episodes: (mean, half-width of its 95% interval)
    fewshot_gain: dict[int, dict[tuple[str, str], list[Interval]]] = field(default_factory=dict)
    # row -> per seed (Jaccard, Dice) of all held-out masks scored as one set
    segmentation: dict[str, list[tuple[float, float]]] = field(default_factory=dict)
    # (model, baseline) -> per seed the model's per-image Jaccard minus the baseline's
    segmentation_gain: dict[tuple[str, str], list[Interval]] = field(default_factory=dict)
    blur_sigma: list[float] = field(default_factory=list)
    # First-layer kernels of the first seed: title -> (channels, k, k)
    banks: dict[str, torch.Tensor] = field(default_factory=dict)
    examples: dict[str, torch.Tensor] = field(default_factory=dict)  # the first seed's masks
    summary: list[str] = field(default_factory=list)
    table: str = ""
    threads: int = 0
    png: Path | None = None


def log(msg: str) -> None:
    print(msg, flush=True)


# The figures depend on torch's thread count: the split of a convolution or a
# reduction over threads sets the order of its floating-point sums, and a few
# hundred steps of training carry those last-bit differences into the third
# decimal. One thread is a count every machine has, so by default every
# machine prints the same figures (on CPUs of another instruction set,
# PyTorch's kernels may still round otherwise).
DEFAULT_THREADS = 1


def interval(values: torch.Tensor) -> tuple[float, float]:
    """Mean and the half-width of its 95% confidence interval (normal approximation)."""
    n = len(values)
    half = 1.96 * values.std().item() / math.sqrt(n) if n > 1 else 0.0
    return values.mean().item(), half


# ---------------------------------------------------------------------------
# Data


def load_digits() -> tuple[torch.Tensor, torch.Tensor]:
    """The 1797 digits as float images in [0, 1], shape (n, 1, 8, 8), and labels."""
    import torch
    from sklearn.datasets import load_digits as sk_load_digits

    d = sk_load_digits()
    images = torch.tensor(d.images, dtype=torch.float32).unsqueeze(1) / 16.0
    return images, torch.tensor(d.target, dtype=torch.int64)


def dihedral(images: torch.Tensor) -> list[torch.Tensor]:
    """The eight rotations and reflections of a batch of square images."""
    import torch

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
    import torch

    xs = torch.empty(ntask, NWAY, npoint, *pools[0].shape[1:])
    for t in range(ntask):
        ways = torch.randperm(len(pools), generator=gen)[:NWAY]
        for w, c in enumerate(ways.tolist()):
            pool = pools[c]
            xs[t, w] = pool[torch.randperm(len(pool), generator=gen)[:npoint]]
    ys = torch.arange(NWAY).view(1, NWAY, 1).expand(ntask, NWAY, npoint).contiguous()
    return xs, ys


# ---------------------------------------------------------------------------
# Front ends
#
# Strialux keeps sigma in (0.1, 0.5) pixels and the wavelength in (0.001, 1)
# pixels, so across its stripes a Strialux kernel falls below exp(-2) of its
# centre one pixel away, and its one kernel per output channel is applied to
# the sum of the input channels. GaborConv2d keeps sigma, wavelength and gamma
# in ranges that fit its kernel (by default sigma from a quarter to half of
# half the kernel side, wavelengths from 2 pixels), with one filter per
# (output, input) channel.


def front_layer(kind: str, channels: int, kernel_size: int, stride: int = 1) -> nn.Module:
    """A first layer of 1 -> channels maps: Strialux, GaborConv2d or nn.Conv2d ("conv"),
    of one kernel shape, stride and padding; none has a bias."""
    from torch import nn

    from quelmina.module.layers.gabor import GaborConv2d
    from quelmina.module.layers.strialux import Strialux

    padding = kernel_size // 2
    if kind == "strialux":
        return Strialux(1, channels, kernel_size, stride=stride, padding=padding)
    if kind == "gabor":
        return GaborConv2d(1, channels, kernel_size, stride=stride, padding=padding, bias=False)
    if kind == "conv":
        return nn.Conv2d(1, channels, kernel_size, stride=stride, padding=padding, bias=False)
    raise ValueError(f"unknown front end {kind!r}; expected one of {FRONTS}")


def front_kind(net: nn.ModuleDict) -> str:
    from torch import nn

    from quelmina.module.layers.gabor import GaborConv2d

    front = net["front"]
    if isinstance(front, GaborConv2d):
        return "gabor"
    return "conv" if isinstance(front, nn.Conv2d) else "strialux"


def front_bank(layer: nn.Module) -> torch.Tensor:
    """The kernels a front layer applies, one per output channel: (channel_out, k, k).

    A Strialux layer keeps raw parameters; these are the effective values it
    hands to gabor_fn on every forward pass."""
    import torch
    from torch import nn

    from quelmina.module.layers.gabor import GaborConv2d
    from quelmina.module.layers.strialux import Strialux, gabor_fn

    if isinstance(layer, nn.Conv2d | GaborConv2d):
        return layer.weight.detach()[:, 0].clone()
    if not isinstance(layer, Strialux):
        raise TypeError(f"not a front layer: {type(layer).__name__}")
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


# ---------------------------------------------------------------------------
# Few-shot learning with prototypes


def embedder(front: str, width: int = 64) -> nn.ModuleDict:
    """Two front layers at two scales, then two convolutions; 256 numbers per image.

    The back end is built first, so under one seed both front ends get the same one."""
    from torch import nn

    net = nn.ModuleDict()
    net["conv1"] = nn.Conv2d(32, width, 3, padding=1)
    net["norm1"] = nn.BatchNorm2d(width)
    net["conv2"] = nn.Conv2d(width, width, 3, padding=1)
    net["norm2"] = nn.BatchNorm2d(width)
    # The 8 x 8 image at its own scale, and upsampled twofold under a layer of
    # stride 2: both banks answer on the 8 x 8 grid, the second to finer detail.
    net["front"] = front_layer(front, 16, 3)
    net["front_fine"] = front_layer(front, 16, 3, stride=2)
    return net


def embed(net: nn.ModuleDict, x: torch.Tensor) -> torch.Tensor:
    import torch
    import torch.nn.functional as F

    from quelmina.nn import activations as act

    fine = F.interpolate(x, scale_factor=2.0, mode="bilinear", align_corners=False)
    h = act.swish(torch.cat([net["front"](x), net["front_fine"](fine)], dim=1))
    h = F.max_pool2d(act.relu(net["norm1"](net["conv1"](h))), 2)  # 4 x 4
    h = F.max_pool2d(act.relu(net["norm2"](net["conv2"](h))), 2)  # 2 x 2
    return h.flatten(1)


def prototype_logits(
    embed: Callable[[torch.Tensor], torch.Tensor],
    xspt: torch.Tensor,
    yspt: torch.Tensor,
    xqry: torch.Tensor,
) -> torch.Tensor:
    """Negative squared distances of every query to the mean support embedding of
    every way. Inputs are batches of tasks: (b, ways, points, 1, 8, 8)."""
    import torch
    import torch.nn.functional as F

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


def evaluate(embed: Callable[[torch.Tensor], torch.Tensor], loader: Episampler) -> torch.Tensor:
    """Accuracy of every episode of one pass of the loader. A loader that does not
    shuffle serves the same episodes to every caller, so scores pair up."""
    import torch

    accs = []
    with torch.no_grad():
        for _ in range(len(loader)):
            xspt, yspt, xqry, yqry = loader.next()
            accs.append(episode_accuracy(prototype_logits(embed, xspt, yspt, xqry), yqry))
    return torch.cat(accs)


def pixels(x: torch.Tensor) -> torch.Tensor:
    return x.flatten(1)


def train_fewshot(
    net: nn.ModuleDict, xtr: torch.Tensor, ytr: torch.Tensor, kshot: int, budget: Budget, seed: int
) -> None:
    import torch
    import torch.nn.functional as F

    from quelmina.dataloaders.episampler import Episampler

    # Episampler shuffles with torch's default generator: one seed, one episode order.
    torch.manual_seed(seed + kshot)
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
    # The front layers get a larger step than the rest: a few numbers shape each
    # Gabor filter, and at the step of the other weights they would hardly move.
    # Every front end is trained the same way.
    front = [p for n, p in net.named_parameters() if n.startswith("front")]
    rest = [p for n, p in net.named_parameters() if not n.startswith("front")]
    groups: list[dict[str, Any]] = [{"params": front, "lr": 2e-2}, {"params": rest}]
    opt = torch.optim.Adam(groups, lr=2e-3)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, budget.fewshot_steps)
    name = FRONT_NAMES[front_kind(net)]
    net.train()
    start = time.perf_counter()
    every = max(1, budget.fewshot_steps // 4)
    run_loss = run_acc = 0.0
    for step in range(1, budget.fewshot_steps + 1):
        xspt, yspt, xqry, yqry = train.next()
        logits = prototype_logits(functools.partial(embed, net), xspt, yspt, xqry)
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
                f"  {kshot}-shot {name:11s} step {step:4d}/{budget.fewshot_steps}  "
                f"loss {run_loss / n:.3f}  train acc {run_acc / n:.3f}  "
                f"({time.perf_counter() - start:.1f} s)"
            )
            run_loss = run_acc = 0.0
    net.eval()


def fewshot(
    images: torch.Tensor, labels: torch.Tensor, budget: Budget, res: Results, seed: int
) -> None:
    """One seed of the few-shot comparison; appends its figures to res."""
    import torch

    from quelmina.dataloaders.episampler import Episampler

    gen = torch.Generator().manual_seed(seed)
    npoint = 5 + KQUERY + 5  # more points than an episode uses: every pass draws anew
    train_pools = class_pools(images, labels, TRAIN_CLASSES, augment=True)
    test_pools = class_pools(images, labels, TEST_CLASSES, augment=False)
    xtr, ytr = arrange_tasks(train_pools, budget.train_tasks, npoint, gen)
    xte, yte = arrange_tasks(test_pools, budget.eval_tasks, 5 + KQUERY, gen)
    log(
        f"few-shot, seed {seed}: {len(TRAIN_CLASSES)} training classes, {len(TEST_CLASSES)} "
        f"held out; {budget.train_tasks} training tasks of shape {tuple(xtr.shape[1:3])} "
        f"(ways x points), {budget.eval_tasks} test tasks"
    )
    first = not res.seeds
    for kshot in (1, 5):
        test = Episampler(xte, yte, 100, nway=NWAY, kshot=kshot, kquery=KQUERY, dsname="test")
        accs = {"pixels": evaluate(pixels, test)}
        for front in FRONTS:
            torch.manual_seed(seed)
            net = embedder(front)
            if first and kshot == 5 and front == "gabor":
                res.banks["GaborConv2d, before training"] = front_bank(net["front"])
            train_fewshot(net, xtr, ytr, kshot, budget, seed)
            accs[front] = evaluate(functools.partial(embed, net), test)
            if first and kshot == 5:
                res.banks[f"{FRONT_NAMES[front]}, trained (5-shot)"] = front_bank(net["front"])
        rows = res.fewshot.setdefault(kshot, {k: [] for k in FEWSHOT_ROWS})
        for k in FEWSHOT_ROWS:
            rows[k].append(interval(accs[k]))
        gains = res.fewshot_gain.setdefault(kshot, {pair: [] for pair in FEWSHOT_PAIRS})
        for a, b in FEWSHOT_PAIRS:
            gains[a, b].append(interval(accs[a] - accs[b]))


# ---------------------------------------------------------------------------
# Stroke segmentation with a smoothness term


def segmenter(front: str) -> nn.ModuleDict:
    from torch import nn

    net = nn.ModuleDict()
    net["conv1"] = nn.Conv2d(12, 16, 3, padding=1)
    net["conv2"] = nn.Conv2d(16, 1, 3, padding=1)
    net["front"] = front_layer(front, 12, 5)
    return net


def segment(net: nn.ModuleDict, x: torch.Tensor) -> torch.Tensor:
    """Logits of the stroke mask."""
    from quelmina.nn import activations as act

    h = act.swish(net["front"](x))
    return net["conv2"](act.elu(net["conv1"](h)))


def noisy_strokes(
    images: torch.Tensor, gen: torch.Generator, noise: float = 0.45
) -> tuple[torch.Tensor, torch.Tensor]:
    """Digits upsampled to 24 x 24: the image under noise, and the stroke mask."""
    import torch
    import torch.nn.functional as F

    up = F.interpolate(images, scale_factor=3.0, mode="bilinear", align_corners=False)
    mask = (up > 0.5).float()
    return up + noise * torch.randn(up.shape, generator=gen), mask


def gaussian_blur(images: torch.Tensor, sigma: float) -> torch.Tensor:
    """Images (n, 1, h, w) blurred by a normalised Gaussian of sigma pixels, reaching
    3 sigma; the borders are mirrored, so a constant image stays constant."""
    import torch
    import torch.nn.functional as F

    radius = max(1, math.ceil(3.0 * sigma))
    t = torch.arange(-radius, radius + 1, dtype=images.dtype)
    g = torch.exp(-0.5 * (t / sigma) ** 2)
    g = g / g.sum()
    padded = F.pad(images, (radius, radius, radius, radius), mode="reflect")
    rows = F.conv2d(padded, g.view(1, 1, -1, 1))
    return F.conv2d(rows, g.view(1, 1, 1, -1))


def otsu_thresholds(images: torch.Tensor, bins: int = 256) -> torch.Tensor:
    """Otsu's threshold of every image of a batch (n, ...): the split of the image's
    histogram into two classes that maximises the variance between them. Pixels
    above the threshold are foreground. Returns shape (n,)."""
    import torch

    flat = images.flatten(1)
    lo = flat.min(1, keepdim=True).values
    width = (flat.max(1, keepdim=True).values - lo).clamp_min(1e-12)
    idx = ((flat - lo) / width * bins).long().clamp(0, bins - 1)
    hist = torch.zeros(len(flat), bins, dtype=torch.float64)
    hist.scatter_add_(1, idx, torch.ones_like(idx, dtype=torch.float64))
    p = hist / hist.sum(1, keepdim=True)
    centres = (torch.arange(bins, dtype=torch.float64) + 0.5) / bins
    w0 = p.cumsum(1)[:, :-1]  # weight of bins 0..k, for the splits after bin k
    m0 = (p * centres).cumsum(1)[:, :-1]
    mean = (p * centres).sum(1, keepdim=True)
    # The between-class variance w0 w1 (mu0 - mu1)^2, written without dividing by w1.
    between = (mean * w0 - m0) ** 2 / (w0 * (1.0 - w0)).clamp_min(1e-12)
    k = between.argmax(1)
    return (lo.squeeze(1) + (k + 1).to(flat.dtype) / bins * width.squeeze(1)).to(images.dtype)


def blur_otsu(images: torch.Tensor, sigma: float) -> torch.Tensor:
    """The usual unlearned segmentation: blur, then threshold each image at Otsu's value."""
    blurred = gaussian_blur(images, sigma)
    ths = otsu_thresholds(blurred).view(-1, *[1] * (images.dim() - 1))
    return (blurred > ths).float()


def per_image_jaccard(masks: torch.Tensor, targets: torch.Tensor) -> torch.Tensor:
    import torch

    from quelmina.evaluation.similarity import jaccard_index

    return torch.tensor([jaccard_index(m, t, TH=0.5) for m, t in zip(masks, targets, strict=True)])


def train_segmenter(
    net: nn.ModuleDict, xtr: torch.Tensor, mtr: torch.Tensor, budget: Budget, seed: int
) -> None:
    import torch
    import torch.nn.functional as F

    from quelmina.module.loss.variation import TotalVariation

    # TotalVariation(axis=a)(p) is -log(mean |p[i+1] - p[i]|) along axis a, so
    # exp(-TotalVariation(axis=a)(p)) is the mean absolute difference itself:
    # the smoothness penalty; each difference moves it by at most
    # 1 / (number of differences), so it takes part from the first step. (Its logarithm,
    # -TotalVariation(...), has a gradient that grows like 1 / variation and
    # pulls the nearly constant masks of a fresh network flat for good.)
    tv_rows, tv_cols = TotalVariation(axis=2), TotalVariation(axis=3)
    smooth = 0.3
    opt = torch.optim.Adam(net.parameters(), lr=1e-2)
    name = FRONT_NAMES[front_kind(net)]
    batches = torch.Generator().manual_seed(seed + 2)  # one batch order for every front end
    start = time.perf_counter()
    every = max(1, budget.seg_steps // 2)
    for step in range(1, budget.seg_steps + 1):
        idx = torch.randint(len(xtr), (budget.seg_batch,), generator=batches)
        logits = segment(net, xtr[idx])
        probs = torch.sigmoid(logits)
        bce = F.binary_cross_entropy_with_logits(logits, mtr[idx])
        variation = torch.exp(-tv_rows(probs)) + torch.exp(-tv_cols(probs))
        loss = bce + smooth * variation
        opt.zero_grad()
        loss.backward()
        opt.step()
        if step % every == 0 or step == budget.seg_steps:
            log(
                f"  segmentation {name:11s} step {step:4d}/{budget.seg_steps}  "
                f"bce {bce.item():.3f}  variation {variation.item():.3f}  "
                f"({time.perf_counter() - start:.1f} s)"
            )


def segmentation(
    images: torch.Tensor, labels: torch.Tensor, budget: Budget, res: Results, seed: int
) -> None:
    """One seed of the segmentation comparison; appends its figures to res."""
    import torch

    from quelmina.evaluation.similarity import dice_coeff, jaccard_index

    gen = torch.Generator().manual_seed(seed + 1)
    train_sel = torch.isin(labels, torch.tensor(TRAIN_CLASSES))
    xtr, mtr = noisy_strokes(images[train_sel], gen)
    xte, mte = noisy_strokes(images[~train_sel], gen)
    log(
        f"segmentation, seed {seed}: {len(xtr)} noisy training images, {len(xte)} held out "
        "(digits 5-9)"
    )

    # The baseline's one free choice, the blur's width, is made on the training images.
    fits = {s: jaccard_index(blur_otsu(xtr, s), mtr, TH=0.5) for s in BLUR_SIGMAS}
    blur_sigma = max(fits, key=fits.__getitem__)
    res.blur_sigma.append(blur_sigma)
    log(f"  blur + Otsu: sigma {blur_sigma} fits the training masks best")
    masks = {"blur+otsu": blur_otsu(xte, blur_sigma)}
    first = not res.examples
    for front in FRONTS:
        torch.manual_seed(seed)
        net = segmenter(front)
        train_segmenter(net, xtr, mtr, budget, seed)
        with torch.no_grad():
            masks[front] = (torch.sigmoid(segment(net, xte)) > 0.5).float()  # what is scored
        if first and front != "conv":
            res.banks[f"{FRONT_NAMES[front]} segmenter, trained"] = front_bank(net["front"])
    for k in SEGMENTATION_ROWS:
        score = (jaccard_index(masks[k], mte, TH=0.5), dice_coeff(masks[k], mte))
        res.segmentation.setdefault(k, []).append(score)
    per_image = {k: per_image_jaccard(masks[k], mte) for k in SEGMENTATION_ROWS}
    for a, b in SEGMENTATION_PAIRS:
        res.segmentation_gain.setdefault((a, b), []).append(interval(per_image[a] - per_image[b]))
    if first:
        res.examples = {"noisy": xte[:7, 0], "target": mte[:7, 0]}
        res.examples.update({SEGMENTATION_ROWS[k]: masks[k][:7, 0] for k in SEGMENTATION_ROWS})


# ---------------------------------------------------------------------------
# Report


def table(res: Results) -> str:
    seeds = " ".join(str(s) for s in res.seeds)
    width = 7 * len(res.seeds)
    lines = [f"few-shot accuracy on held-out digits 5-9 (5-way, 15 queries per way), seeds {seeds}"]
    lines.append(f"  {'':24s}" + "".join(f"{k}-shot".ljust(width + 3) for k in res.fewshot))
    for key, label in FEWSHOT_ROWS.items():
        cells = "   ".join(
            "".join(f"{m:7.3f}" for m, _ in row[key]) for row in res.fewshot.values()
        )
        lines.append(f"  {label:24s}{cells}")
    lines += ["", f"stroke segmentation of held-out noisy digits (masks above 0.5), seeds {seeds}"]
    lines.append(f"  {'':24s}{'Jaccard'.ljust(width + 3)}Dice")
    for key, label in SEGMENTATION_ROWS.items():
        if key in res.segmentation:
            if key == "blur+otsu":
                label = "blur sigma " + "/".join(f"{s:g}" for s in res.blur_sigma) + " + Otsu"
            scores = res.segmentation[key]
            cells = "".join(f"{j:7.3f}" for j, _ in scores) + "   "
            cells += "".join(f"{d:7.3f}" for _, d in scores)
            lines.append(f"  {label:24s}{cells}")
    return "\n".join(lines)


def verdict(what: str, other: str, gains: list[Interval], unit: str) -> str:
    """One plain sentence on the paired differences, what minus other, of every seed:
    "beats" where every seed's 95% interval lies above zero, "no clear difference"
    where every one straddles zero, "does not beat" where none lies above zero
    and some lie below, "mixed" otherwise."""
    above = [mean - half > 0 for mean, half in gains]
    below = [mean + half < 0 for mean, half in gains]
    figures = ", ".join(f"{m:+.3f} ± {h:.3f}" for m, h in gains)
    every = "the seed" if len(gains) == 1 else f"{len(gains)} seeds"
    if all(above):
        return f"{what} beats {other} ({unit}, {every}: {figures})."
    if not any(above) and not any(below):
        return f"{what} against {other}: no clear difference ({unit}, {every}: {figures})."
    if not any(above):
        return f"{what} does not beat {other} ({unit}, {every}: {figures})."
    return f"{what} against {other}: mixed, the seeds disagree ({unit}, {every}: {figures})."


def summary(res: Results) -> list[str]:
    """Where each model wins or loses, from the paired differences of every seed."""
    lines = []
    for kshot, gains in res.fewshot_gain.items():
        for (a, b), g in gains.items():
            what = f"{kshot}-shot: the {FEWSHOT_ROWS[a]}"
            other = FEWSHOT_ROWS[b] if b == "pixels" else f"the {FEWSHOT_ROWS[b]}"
            lines.append(verdict(what, other, g, "accuracy"))
    for (a, b), g in res.segmentation_gain.items():
        what = f"Segmentation: the {SEGMENTATION_ROWS[a]}"
        other = "blur + Otsu" if b == "blur+otsu" else f"the {SEGMENTATION_ROWS[b]}"
        lines.append(verdict(what, other, g, "Jaccard per image"))
    return lines


SUMMARY_HEAD = (
    "Paired differences on the same held-out episodes and images, with 95% intervals, one\n"
    "per seed: 'beats' where the interval lies above zero on every seed, 'no clear\n"
    "difference' where it straddles zero on every seed, 'does not beat' where it lies\n"
    "above zero on none and below on some, 'mixed' otherwise. The seeds vary the data\n"
    "and the training."
)


def report(res: Results) -> str:
    return "\n\n".join([res.table, SUMMARY_HEAD, "\n".join(res.summary)])


def figure(res: Results, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(16, 16), layout="constrained")
    top, middle, bottom = fig.subfigures(3, 1, height_ratios=[0.9, 0.9, 1.1])

    top.suptitle(
        "First-layer kernels of the first seed, one per map, at their own size; each kernel "
        "on its own linear scale\n(red +, blue -, white 0, the kernel's largest magnitude at "
        "full colour)",
        fontsize="medium",
    )
    banks = res.banks or {"kernels": None}
    for sub, (title, bank) in zip(top.subfigures(1, len(banks)), banks.items(), strict=True):
        size = f", {bank.shape[-1]} x {bank.shape[-1]}" if bank is not None else ""
        sub.suptitle(title + size, fontsize="small")
        for i, ax in enumerate(sub.subplots(4, 4).flat):
            if bank is not None and i < len(bank):
                top_value = float(bank[i].abs().max()) or 1.0
                ax.imshow(
                    bank[i].numpy(),
                    cmap="RdBu_r",
                    vmin=-top_value,
                    vmax=top_value,
                    interpolation="nearest",
                )
                ax.set_xticks([])
                ax.set_yticks([])
            else:
                ax.set_axis_off()

    middle.suptitle(
        "Held-out stroke segmentation, the first seven held-out digits: the masks that are "
        "scored (above 0.5)"
    )
    ex = res.examples
    keys = list(ex) or ["noisy", "target"]
    ncol = max([len(v) for v in ex.values()] + [1])
    axes = middle.subplots(len(keys), ncol, squeeze=False)
    for r, key in enumerate(keys):
        for c, ax in enumerate(axes[r]):
            if key in ex and c < len(ex[key]):
                ax.imshow(
                    ex[key][c].numpy(), cmap="gray", vmin=0.0, vmax=1.0, interpolation="nearest"
                )
            ax.set_xticks([])
            ax.set_yticks([])
            if c == 0:
                ax.set_ylabel(key.replace(" threshold", "").replace(" ", "\n", 1), fontsize=9)

    ax = bottom.subplots()
    ax.set_axis_off()
    ax.text(0.0, 1.0, report(res), family="monospace", fontsize=8.5, va="top", ha="left")
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=80)
    plt.close(fig)


def parse(argv: list[str] | None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawTextHelpFormatter
    )
    ap.add_argument("--seed", type=int, default=0, help="seed of every random draw (default 0)")
    ap.add_argument("--quick", action="store_true", help="a small budget: seconds, not minutes")
    ap.add_argument(
        "--steps", type=int, help="few-shot training steps per shot setting and front end"
    )
    ap.add_argument("--seg-steps", type=int, help="segmentation training steps per front end")
    ap.add_argument(
        "--seeds", type=int, help="how many seeds, from --seed on (default 3; 1 with --quick)"
    )
    ap.add_argument("--eval-tasks", type=int, help="held-out episodes per shot setting")
    ap.add_argument(
        "--threads",
        type=int,
        help=f"torch intra-op threads (default {DEFAULT_THREADS}: the figures depend on it)",
    )
    ap.add_argument(
        "--out", type=Path, default=DEFAULT_OUT, help=f"PNG path (default {DEFAULT_OUT})"
    )
    args = ap.parse_args(argv)
    if args.threads is not None and args.threads < 1:
        ap.error("--threads must be at least 1")
    if args.seeds is not None and args.seeds < 1:
        ap.error("--seeds must be at least 1")
    return args


def main(argv: list[str] | None = None) -> Results:
    args = parse(argv)
    import torch

    budget = QUICK if args.quick else Budget()
    overrides = {
        "fewshot_steps": args.steps,
        "seg_steps": args.seg_steps,
        "eval_tasks": args.eval_tasks,
        "seeds": args.seeds,
    }
    budget = replace(budget, **{k: v for k, v in overrides.items() if v is not None})
    torch.set_num_threads(args.threads or DEFAULT_THREADS)
    torch.manual_seed(args.seed)
    start = time.perf_counter()
    images, labels = load_digits()
    res = Results(threads=torch.get_num_threads())
    for seed in range(args.seed, args.seed + budget.seeds):
        fewshot(images, labels, budget, res, seed)
        segmentation(images, labels, budget, res, seed)
        res.seeds.append(seed)
    res.table = table(res)
    res.summary = summary(res)
    log("\n" + report(res))
    figure(res, args.out)
    res.png = args.out
    log(f"\nfigure written to {args.out}")
    log(f"total {time.perf_counter() - start:.1f} s with {res.threads} torch threads")
    return res


if __name__ == "__main__":
    main(sys.argv[1:])

"""The package under ``torch.compile`` (Inductor), after ``quelmina.compiler.enable()``.

Three tables, every case forward plus backward:

- a small Gabor CNN (two ``Strialux`` layers, activations, a
  ``TotalVariation`` term in the loss) in three sizes, compiled against the
  same model run eagerly;
- each activation on 4M float32 elements, compiled, against PyTorch's own
  activation of that kind, compiled the same way;
- ``TotalVariation`` on (8, 3, 256, 256), compiled, against the floor of any
  loss that reads the whole input: one ``clone()`` of it (one read of the
  input, one write of an input-sized result: what the gradient costs), and
  against the simplest such loss compiled, ``X.abs().mean()`` (one reduction
  forward, one element-wise pass backward, as Inductor compiles them).

Ratios are reference time over compiled quelmina time (above 1: compiled
quelmina is faster). "compile" is the wall time of the first call, forward
and backward, in a fresh Inductor cache (so it includes building the C++
kernels); "graphs" counts the graphs Dynamo compiled for the case (1: no
graph break) and "kernels" the kernels Inductor generated for them.

    .venv/bin/python bench/bench_compile.py [--quick] [--threads N]
"""

from __future__ import annotations

import contextlib
import os
import tempfile
import time
from collections.abc import Callable, Iterator

import torch
import torch.nn.functional as F
from bench_activations import FUNCTIONS
from bench_variation import configs as variation_configs
from harness import compare, fmt_time, print_table, standalone
from torch import nn

import quelmina.compiler
import quelmina.nn.activations as act
from quelmina.module.layers.strialux import Strialux
from quelmina.module.loss.variation import TotalVariation

Step = Callable[[], object]


class GaborCNN(nn.Module):
    """A stroke segmenter as in the demo: two Gabor layers, activations, a 1x1 head.

    The loss is the cross-entropy of the mask plus a penalty on the roughness
    of the predicted mask: the negated total-variation loss.
    """

    def __init__(self, channels: int, front: int, back: int) -> None:
        super().__init__()
        self.front = Strialux(channels, front, 5, padding=2)
        self.back = Strialux(front, back, 3, padding=1)
        self.head = nn.Conv2d(back, 1, 1)
        self.tv = TotalVariation(axis=(2, 3))

    def forward(self, x: torch.Tensor, mask: torch.Tensor) -> torch.Tensor:
        h = act.elu(self.back(act.swish(self.front(x))))
        logits = self.head(h)
        roughness = -self.tv(act.sigmoid(logits))  # log of the mean |difference|
        return F.binary_cross_entropy_with_logits(logits, mask) + 0.01 * roughness


@contextlib.contextmanager
def fresh_inductor_cache() -> Iterator[None]:
    """Compile into an empty cache directory, so compile times include every kernel build."""
    before = os.environ.get("TORCHINDUCTOR_CACHE_DIR")
    with tempfile.TemporaryDirectory(prefix="qlm-bench-inductor-") as d:
        os.environ["TORCHINDUCTOR_CACHE_DIR"] = d
        try:
            yield
        finally:
            if before is None:
                os.environ.pop("TORCHINDUCTOR_CACHE_DIR", None)
            else:
                os.environ["TORCHINDUCTOR_CACHE_DIR"] = before


def first_call(step: Step) -> tuple[float, int, int]:
    """Seconds of the first call of a compiled step, the graphs and kernels it made."""
    from torch._dynamo.utils import counters
    from torch._inductor import metrics

    graphs = counters["stats"]["unique_graphs"]
    kernels = metrics.generated_kernel_count
    t0 = time.perf_counter()
    step()
    seconds = time.perf_counter() - t0
    return (
        seconds,
        counters["stats"]["unique_graphs"] - graphs,
        metrics.generated_kernel_count - kernels,
    )


def compared_apart(
    steps: dict[str, Step], slow: dict[str, Step], rounds: int, budget: float = 0.02
) -> dict[str, float]:
    """Median seconds per call: `steps` timed interleaved, then `slow` on its own.

    The eager runs of a large input leave the caches and the allocator in a
    state that slows whatever runs next; timed apart, they cannot tilt the
    ratio between the compiled candidates.
    """
    together = compare(steps, rounds=rounds, budget=budget)
    return together | compare(slow, rounds=rounds, budget=budget)


def loss_step(loss: Callable[..., torch.Tensor], params: list[torch.Tensor], *args) -> Step:
    def run() -> None:
        for p in params:
            p.grad = None
        loss(*args).backward()

    return run


def activation_step(fn: Callable[[torch.Tensor], torch.Tensor], x, grad) -> Step:
    def run() -> None:
        y = fn(x)
        y.backward(grad)
        x.grad = None

    return run


def gabor_cnn(rounds: int, quick: bool) -> None:
    # (input shape, channels of the two Gabor layers): a net as small as the
    # layer's own overhead case, the demo's segmenter, and that with its batch.
    configs = [((8, 2, 16, 16), 4, 4), ((16, 1, 24, 24), 12, 8), ((64, 1, 24, 24), 12, 8)]
    gen = torch.Generator().manual_seed(0)
    rows = []
    for shape, front, back in configs[1:2] if quick else configs:
        torch.manual_seed(0)
        model = GaborCNN(shape[1], front, back)
        params = list(model.parameters())
        x = torch.rand(shape, generator=gen)
        mask = (torch.rand(shape[0], 1, *shape[2:], generator=gen) > 0.5).float()
        torch._dynamo.reset()
        compiled = torch.compile(model)
        eager_step = loss_step(model, params, x, mask)
        compiled_step = loss_step(compiled, params, x, mask)
        seconds, graphs, kernels = first_call(compiled_step)
        t = compare({"compiled": compiled_step, "eager": eager_step}, rounds=rounds)
        rows.append(
            [
                f"{shape}, Strialux({shape[1]}, {front}, 5), Strialux({front}, {back}, 3)",
                fmt_time(t["compiled"]),
                fmt_time(t["eager"]),
                f"{t['eager'] / t['compiled']:6.2f}x",
                f"{seconds:5.1f} s",
                str(graphs),
                str(kernels),
            ]
        )
    print_table(
        "compile: Gabor CNN (two Strialux layers, swish, elu, a 1x1 convolution; loss:"
        f" cross-entropy + TotalVariation), forward+backward, {torch.get_num_threads()} threads",
        rows,
        ["input, layers", "compiled", "eager", "eager / c", "compile", "graphs", "kernels"],
    )


def activations(rounds: int, quick: bool) -> None:
    n = 4 << 20
    gen = torch.Generator().manual_seed(0)
    x = (torch.randn(n, generator=gen) * 4).requires_grad_()
    grad = torch.ones(n)
    names = ("sigmoid", "relu") if quick else tuple(FUNCTIONS)
    rows = []
    for name in names:
        ours, _, builtin = FUNCTIONS[name]
        torch._dynamo.reset()
        steps = {
            "compiled": activation_step(torch.compile(ours), x, grad),
            "torch": activation_step(torch.compile(builtin), x, grad),
        }
        seconds, graphs, kernels = first_call(steps["compiled"])
        first_call(steps["torch"])
        t = compared_apart(steps, {"eager": activation_step(ours, x, grad)}, rounds)
        rows.append(
            [
                name,
                fmt_time(t["compiled"]),
                f"{t['torch'] / t['compiled']:6.2f}x",
                f"{t['eager'] / t['compiled']:6.2f}x",
                f"{seconds:5.1f} s",
                str(graphs),
                str(kernels),
            ]
        )
    print_table(
        f"compile: activations, float32, {n} elements, forward+backward"
        " (torch: PyTorch's own activation, compiled)",
        rows,
        ["function", "compiled", "torch / c", "eager / c", "compile", "graphs", "kernels"],
    )


def total_variation(rounds: int, quick: bool) -> None:
    cases = variation_configs()
    rows = []
    for label, X, reduction, axis in cases[:2] if quick else cases:
        tv = TotalVariation(reduction, axis)
        Xg = X.detach().clone().requires_grad_()
        torch._dynamo.reset()
        # Through a Python frame: the compiler has none to enter in a native layer.
        compiled = torch.compile(lambda X, tv=tv: tv(X))
        one_pass = torch.compile(lambda X: X.abs().mean())
        steps = {
            "compiled": loss_step(compiled, [Xg], Xg),
            "limit": X.clone,
            "one pass": loss_step(one_pass, [Xg], Xg),
        }
        seconds, graphs, kernels = first_call(steps["compiled"])
        first_call(steps["one pass"])
        t = compared_apart(steps, {"eager": loss_step(tv, [Xg], Xg)}, rounds, budget=0.05)
        rows.append(
            [
                label,
                fmt_time(t["compiled"]),
                f"{t['limit'] / t['compiled']:6.2f}x",
                f"{t['one pass'] / t['compiled']:6.2f}x",
                f"{t['eager'] / t['compiled']:6.2f}x",
                f"{seconds:5.1f} s",
                str(graphs),
                str(kernels),
            ]
        )
    print_table(
        f"compile: TotalVariation on {tuple(cases[0][1].shape)}, forward+backward"
        " (limit: one clone() of the input; one pass: X.abs().mean() compiled, forward+backward)",
        rows,
        [
            "case",
            "compiled",
            "limit / c",
            "one pass / c",
            "eager / c",
            "compile",
            "graphs",
            "kernels",
        ],
    )


def main(quick: bool = False) -> None:
    quelmina.compiler.enable()
    rounds = 5 if quick else 15
    with fresh_inductor_cache():
        gabor_cnn(rounds, quick)
        activations(rounds, quick)
        total_variation(rounds, quick)
    torch._dynamo.reset()


if __name__ == "__main__":
    standalone(main)

"""A/B timing of two builds of the same native module in one process.

Loads a module of this checkout and the same module built elsewhere (another
checkout's in-place build, say of the main branch), each under the module's
own dotted name, and times their cases interleaved with the harness, so that
the machine's noise hits both alike. Only figures where nothing observes the
calls are timed: plain tensors, the names as bound at load.

    .venv/bin/python bench/ab.py OTHER_CHECKOUT [--quick] [--threads N]
        [--only activations,strialux,variation,similarity] [--steady-allocator]

OTHER_CHECKOUT is the root of a checkout whose modules are built in place
(``python3 scripts/dev.py build`` there, or a CMake build with
QUELMINA_INPLACE=ON).
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
from collections.abc import Callable
from functools import partial
from pathlib import Path
from types import ModuleType

import torch
from bench_activations import forward, forward_backward
from harness import compare, fmt_time, print_table, steady_allocator

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

MODULES = {
    "activations": "quelmina.nn.activations",
    "strialux": "quelmina.module.layers.strialux",
    "variation": "quelmina.module.loss.variation",
    "gabor": "quelmina.module.layers.gabor",
    "episampler": "quelmina.dataloaders.episampler",
    "similarity": "quelmina.evaluation.similarity",
}


def load_from(root: Path, dotted: str) -> ModuleType:
    """The extension module `dotted` built under `root`, loaded under its own name."""
    folder = root.joinpath(*dotted.split(".")[:-1])
    leaf = dotted.rsplit(".", 1)[1]
    (path,) = (
        sorted(folder.glob(leaf + ".*.so"))
        or sorted(folder.glob(leaf + ".*.pyd"))
        or sorted(folder.glob(leaf + ".py"))  # a plain-Python module
    )
    saved = sys.modules.pop(dotted, None)
    try:
        found = importlib.util.spec_from_file_location(dotted, path)
        assert found is not None and found.loader is not None
        module = importlib.util.module_from_spec(found)
        sys.modules[dotted] = module
        found.loader.exec_module(module)
        return module
    finally:
        if saved is not None:
            sys.modules[dotted] = saved
        else:  # the next import finds this checkout's module, not the other's
            del sys.modules[dotted]


def activations_cases(mod: ModuleType) -> dict[str, Callable[[], object]]:
    """Each computing activation on float32 of 16 and 4M elements, forward alone
    (nothing observes) and forward plus backward (autograd records)."""
    cases: dict[str, Callable[[], object]] = {}
    gen = torch.Generator().manual_seed(0)
    names = [n for n, f in vars(mod).items() if callable(f) and not n.startswith("_")]
    for n in (16, 4 << 20):
        x = torch.randn(n, generator=gen) * 4
        xg = x.clone().requires_grad_()
        ones = torch.ones_like(x)
        for name in names:
            if name in ("linear", "crelu", "th"):
                continue
            fn = getattr(mod, name)
            cases[f"{name}, {n} elements, forward"] = forward(fn, x)
            cases[f"{name}, {n} elements, forward+backward"] = forward_backward(fn, xg, ones)
    return cases


def strialux_cases(mod: ModuleType) -> dict[str, Callable[[], object]]:
    cases: dict[str, Callable[[], object]] = {}
    for ci, co, k, shape in ((2, 4, 3, (1, 2, 8, 8)), (64, 64, 7, (4, 64, 56, 56))):
        torch.manual_seed(0)
        layer = mod.Strialux(ci, co, k)
        x = torch.randn(*shape)

        def fwd_bwd(layer=layer, x=x):
            layer.zero_grad(set_to_none=True)
            layer(x).sum().backward()

        cases[f"Strialux({ci}, {co}, {k}) {shape}, forward"] = lambda layer=layer, x=x: layer(x)
        cases[f"Strialux({ci}, {co}, {k}) {shape}, forward+backward"] = fwd_bwd
    p = [torch.rand(4, generator=torch.Generator().manual_seed(0)) + 0.5 for _ in range(4)]
    cases["gabor_fn(3, 2, 4)"] = lambda: mod.gabor_fn(3, 2, 4, *p, 1.0)
    return cases


def variation_cases(mod: ModuleType) -> dict[str, Callable[[], object]]:
    gen = torch.Generator().manual_seed(0)
    inputs = {
        "float32 (8, 3, 256, 256), axis=(2, 3)": (
            torch.randn(8, 3, 256, 256, generator=gen),
            (2, 3),
        ),
        "pairs (8, 3, 256, 128, 2), axis=(2, 3)": (
            torch.randn(8, 3, 256, 128, 2, generator=gen),
            (2, 3),
        ),
        "complex64 (8, 3, 256, 256), axis=(2, 3)": (
            torch.randn(8, 3, 256, 256, dtype=torch.complex64, generator=gen),
            (2, 3),
        ),
        "float32 (8, 3, 256, 256), axis=0": (torch.randn(8, 3, 256, 256, generator=gen), 0),
        "float32 (16,), axis=0": (torch.randn(16, generator=gen), 0),
    }
    cases: dict[str, Callable[[], object]] = {}
    for label, (X, axis) in inputs.items():
        loss = mod.TotalVariation("sum", axis)
        Xg = X.clone().requires_grad_()

        def fwd_bwd(loss=loss, Xg=Xg):
            Xg.grad = None
            loss(Xg).backward()

        cases[f"{label}, forward"] = lambda loss=loss, X=X: loss(X)
        cases[f"{label}, forward+backward"] = fwd_bwd
    return cases


def gabor_cases(mod: ModuleType) -> dict[str, Callable[[], object]]:
    """GaborConv2d forward+backward where the convolution dominates and where the
    bank does, and the bank alone of a large layer."""
    cases: dict[str, Callable[[], object]] = {}
    for ci, co, k, shape in ((32, 32, 7, (16, 32, 64, 64)), (2, 4, 3, (1, 2, 8, 8))):
        torch.manual_seed(0)
        layer = mod.GaborConv2d(ci, co, k)
        x = torch.randn(*shape)

        def fwd_bwd(layer=layer, x=x):
            layer.zero_grad(set_to_none=True)
            layer(x).sum().backward()

        cases[f"GaborConv2d({ci}, {co}, {k}) {shape}, forward+backward"] = fwd_bwd
    big = mod.GaborConv2d(64, 64, 31, init="random")
    cases["GaborConv2d(64, 64, 31).weight"] = lambda: big.weight
    return cases


EPISAMPLER_DATA: dict[int, tuple[torch.Tensor, torch.Tensor]] = {}


def episampler_data(points: int) -> tuple[torch.Tensor, torch.Tensor]:
    """x and y of P points per way, the same tensors for both builds: rows picked at random
    from 200 MB take a time that depends on where the memory lies."""
    if points not in EPISAMPLER_DATA:
        gen = torch.Generator().manual_seed(points)
        x = torch.randn(64, 5, points, 1, 28, 28, generator=gen)
        y = torch.arange(5).view(1, 5, 1).expand(64, 5, points).contiguous()
        EPISAMPLER_DATA[points] = x, y
    return EPISAMPLER_DATA[points]


def episampler_cases(mod: ModuleType) -> dict[str, Callable[[], object]]:
    """One call of next() on the data of bench_episampler (64 tasks x 5 ways x P points of
    1x28x28 float32, bstask 8, kshot 5, kquery 15), both orders natural or shuffled, and on a
    tiny (4, 5, 6, 1, 2, 2) source, where the call's own overhead shows."""
    gen = torch.Generator().manual_seed(0)
    cases: dict[str, Callable[[], object]] = {}
    for points, shuffle in ((20, True), (200, False), (200, True)):
        x, y = episampler_data(points)
        loader = mod.Episampler(x, y, 8, 5, 5, 15, shuffle, shuffle)
        label = "shuffled" if shuffle else "ordered"
        cases[f"P={points}, {label}"] = loader.next
    tiny = torch.randn(4, 5, 6, 1, 2, 2, generator=gen)
    cases["tiny (4, 5, 6, 1, 2, 2)"] = mod.Episampler(tiny, tiny, 2, 5, 1, 1).next
    return cases


def similarity_cases(mod: ModuleType) -> dict[str, Callable[[], object]]:
    """The scores of float32 X in [0, 1) against a 0/1 Y, at 4M and 32M elements,
    and at 4M: a bool Y, float16 inputs, transposed inputs and a threshold."""
    from bench_similarity import SIZES, inputs

    cases: dict[str, Callable[[], object]] = {}
    for label, n in SIZES.items():
        X, Y = inputs(n)
        for name in ("jaccard_index", "dice_coeff"):
            fn = getattr(mod, name)
            cases[f"{name}, {label} float32"] = lambda fn=fn, X=X, Y=Y: fn(X, Y)
        if n == SIZES["4M"]:
            more = {
                "bool Y": (X, Y > 0.5),
                "float16": (X.half(), Y.half()),
                "transposed": (X.view(2048, 2048).t(), Y.view(2048, 2048).t()),
                "TH=0.3": (X, Y, 0.3),
            }
            for what, args in more.items():
                cases[f"jaccard_index, {label}, {what}"] = partial(mod.jaccard_index, *args)
    return cases


CASES = {
    "activations": activations_cases,
    "strialux": strialux_cases,
    "variation": variation_cases,
    "gabor": gabor_cases,
    "episampler": episampler_cases,
    "similarity": similarity_cases,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("other", type=Path, help="root of the other checkout (A)")
    parser.add_argument("--only", default=",".join(MODULES))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--threads", type=int, default=1, help="PyTorch intra-op threads")
    parser.add_argument(
        "--steady-allocator",
        action="store_true",
        help="keep freed memory in the C heap (harness.steady_allocator)",
    )
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    if args.steady_allocator and not steady_allocator():
        print("(the C library keeps its own allocation thresholds)")
    rounds, budget = (5, 0.01) if args.quick else (21, 0.05)
    for name in args.only.split(","):
        dotted = MODULES[name]
        mine = importlib.import_module(dotted)  # before the other one takes the name
        a = CASES[name](load_from(args.other.resolve(), dotted))
        b = CASES[name](mine)
        rows = []
        for label in a:
            t = compare({"A": a[label], "B": b[label]}, rounds=rounds, budget=budget)
            rows.append([label, fmt_time(t["A"]), fmt_time(t["B"]), f"{t['B'] / t['A']:.3f}"])
        print_table(
            f"{name}: A = {args.other}, B = this checkout, {torch.get_num_threads()} threads",
            rows,
            ["case", "A", "B", "B/A"],
        )


if __name__ == "__main__":
    main()

"""Calls of every public callable, succeeding and failing, and a leak check over them.

`cases()` gives, for each public callable, the objects its calls take (whose
reference counts must not change) and a list of calls: valid ones and ones that
fail in binding, in the interpreter's arithmetic or in PyTorch. `measure`
repeats them and reports how reference counts, memory traced by the
interpreter's allocator and the process's resident memory moved.
Used by tests/test_leaks.py and bench/leaks.py.
"""

from __future__ import annotations

import gc
import os
import sys
import tracemalloc
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np
import torch

import quelmina
from quelmina.base.arrayops import sl
from quelmina.dataloaders.episampler import Episampler
from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.module.layers.strialux import Strialux, gabor_fn
from quelmina.module.loss.variation import TotalVariation
from quelmina.nn import activations

ACTIVATIONS = (
    "linear",
    "sigmoid",
    "tanh",
    "softplus",
    "softsign",
    "elu",
    "relu",
    "relu6",
    "selu",
    "crelu",
    "leaky_relu",
    "swish",
)


@dataclass
class Case:
    inputs: list[object] = field(default_factory=list)
    calls: list[Callable[[], object]] = field(default_factory=list)


def cases() -> dict[str, Case]:
    """Fresh inputs and calls for every public callable, by name."""
    g = torch.Generator().manual_seed(0)
    vec = torch.rand(3, generator=g) + 0.5
    one = torch.ones(1)
    ints = torch.arange(-4, 5)
    half = torch.randn(5, generator=g).half()
    img = torch.randn(1, 3, 7, 7, generator=g)
    grad_img = img.clone().requires_grad_()
    masks = (torch.rand(4, 16, generator=g), torch.rand(4, 16, generator=g))
    bools = (masks[0] > 0.3, masks[1] > 0.6)
    array = np.linspace(0, 1, 12)
    tasks = torch.randn(7, 2, 6, 3, generator=g)
    targets = torch.arange(7 * 2 * 6).reshape(7, 2, 6)
    short = targets[:2]
    listed = [1.0, 2.0]
    c: dict[str, Case] = {}

    c["gabor_fn"] = Case(
        [vec, one],
        [
            lambda: gabor_fn(5, 2, 3, vec, vec, vec, vec, 1.0),
            lambda: gabor_fn(4, 1, 3, vec, vec, vec, one, vec),
            lambda: gabor_fn(3, 1, 3, 1.0, vec, vec, vec, vec),  # sigma has no .float()
            lambda: gabor_fn(3, 1, 4, vec, vec, vec, vec, vec),  # sizes do not broadcast
            lambda: gabor_fn(3.0, 1, 3, vec, vec, vec, vec, vec),  # repeat refuses a float
            lambda: gabor_fn(3, 1, 3, vec, vec, vec, vec),  # missing gamma
            lambda: gabor_fn(3, 1, 3, vec, vec, vec, vec, vec, bogus=1),
        ],
    )

    layer = Strialux(3, 4, 3, padding=1)
    single = Strialux(1, 2, 5)
    c["Strialux"] = Case(
        [layer, single, img, grad_img],
        [
            lambda: Strialux(3, 4, 3),
            lambda: Strialux(3, "four", 3),  # torch.rand refuses the size
            lambda: Strialux(3),
            lambda: layer(img),  # the channel-sum path
            lambda: layer(grad_img).sum().backward(),
            lambda: single(img[:, :1]),  # one input channel: the full bank
            lambda: layer(img[:, :2]),  # wrong channel count
            lambda: layer(img.double()),  # the bank is float32
            lambda: layer.forward(),
            lambda: layer.forward(img, img),
        ],
    )

    def loader(**kw):
        return Episampler(tasks, targets, 3, kshot=2, kquery=3, **kw)

    shuffled = loader(sfltask=True, sflpoint=True)
    plain = loader()
    broken = Episampler(tasks, short, 3)  # y has too few tasks
    zero = Episampler(tasks, targets, 0)
    c["Episampler"] = Case(
        [tasks, targets, short, shuffled, plain, broken, zero],
        [
            lambda: loader(),
            lambda: Episampler(listed, targets, 1),  # x has no shape
            lambda: Episampler(tasks[0, 0], targets, 1),  # too few dimensions
            lambda: Episampler(tasks, targets),
            shuffled.next,  # passes over and redraws the orders
            plain.next,
            broken.next,
            lambda: shuffled.next(1),
            lambda: len(shuffled),
            lambda: len(zero),  # division by zero
        ],
    )

    for name in ACTIVATIONS:
        fn = getattr(activations, name)
        calls = [
            lambda fn=fn: fn(img),
            lambda fn=fn: fn(ints),
            lambda fn=fn: fn(half),
            lambda fn=fn: fn(grad_img).sum().backward(),
            lambda fn=fn: fn(listed),  # fails except in linear and crelu
            lambda fn=fn: fn(),
            lambda fn=fn: fn(img, img, img),
        ]
        if name in ("leaky_relu", "swish"):
            calls += [
                lambda fn=fn: fn(img, vec[:1]),
                lambda fn=fn: fn(img, 2.5),
                lambda fn=fn: fn(img, "a"),
            ]
        else:
            calls += [lambda fn=fn: fn(x=img)]
        c[name] = Case([img, ints, half, grad_img, listed, vec], calls)

    X, Y = masks
    for name, fn in (("jaccard_index", jaccard_index), ("dice_coeff", dice_coeff)):
        c[name] = Case(
            [X, Y, *bools, array, listed],
            [
                lambda fn=fn: fn(X, Y),
                lambda fn=fn: fn(X, Y, 0.8),
                lambda fn=fn: fn(bools[0], bools[1], None),
                lambda fn=fn: fn(X[:, :1], Y),  # broadcast shapes
                lambda fn=fn: fn(array, array, None),
                lambda fn=fn: fn(array, array, 0.5),  # no .float() on an array comparison
                lambda fn=fn: fn(listed, Y),
                lambda fn=fn: fn(X[:3], Y),  # shapes do not broadcast
                lambda fn=fn: fn(X),
            ],
        )

    tv, tv_pairs, tv_bad = TotalVariation(), TotalVariation("sum", (0, 1)), TotalVariation("max")
    cplx = torch.complex(img, img.flip(0))
    c["TotalVariation"] = Case(
        [tv, tv_pairs, tv_bad, img, cplx, grad_img],
        [
            lambda: TotalVariation("sum", [1, 2]),
            lambda: TotalVariation(axis=True),  # not iterable
            lambda: tv(img),
            lambda: tv_pairs(img[..., :2]),  # trailing pairs folded
            lambda: tv(cplx),
            lambda: tv(grad_img).backward(),
            lambda: tv_bad(img),  # UnboundLocalError
            lambda: tv(torch.tensor(1.0)),  # 0-d
            lambda: tv(listed),
            lambda: tv.forward(),
        ],
    )

    c["randperm"] = Case(
        [],
        [
            lambda: quelmina.randperm(0, 10, 10),
            lambda: quelmina.randperm(2, 9, 3),
            lambda: quelmina.randperm(0, 3, 5),  # too many
        ],
    )
    c["sl"] = Case(
        [img],
        [
            lambda: img[sl(4, 2, range(1, 7))],
            lambda: img[sl(4, -1, [0, 2])],
            lambda: sl(4, 7, range(2)),  # axis out of range
        ],
    )
    return c


def run(calls: list[Callable[[], object]], n: int) -> None:
    """n calls, taking the list round robin; ordinary exceptions are expected."""
    k = len(calls)
    for i in range(n):
        try:
            calls[i % k]()
        except SystemError:
            raise
        except Exception:
            pass


def resident_bytes() -> int | None:
    """The process's resident memory, where the platform tells it (Linux)."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def sanitized() -> bool:
    """Whether AddressSanitizer runs in this process (its quarantine holds freed memory)."""
    try:
        with open("/proc/self/maps") as f:
            return any("asan" in line for line in f)
    except OSError:
        return False


@dataclass
class Growth:
    calls: int
    refcounts: dict[int, int]  # index into the inputs -> change of its reference count
    blocks: int  # memory blocks of the interpreter's small-object allocator left behind
    traced: int | None  # bytes of the interpreter's allocations left behind (tracemalloc)
    resident: int | None  # bytes of resident memory gained


def measure(calls, inputs, n: int, trace: bool = False) -> Growth:
    """Repeat the calls n times after as many to warm up, and report what grew meanwhile.

    The warm-up fills the caches that PyTorch and the interpreter keep, so a
    steady growth in the measured window means a leak. Every leaked object
    holds at least one block of the small-object allocator (tensors included:
    their storage lies elsewhere, their Python object there), so `blocks` grows
    by about one per leaked object.
    """
    if trace:
        tracemalloc.start()
    run(calls, n)
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in inputs]
    rss = resident_bytes()
    traced = tracemalloc.get_traced_memory()[0] if trace else 0
    blocks = sys.getallocatedblocks()
    run(calls, n)
    gc.collect()
    blocks = sys.getallocatedblocks() - blocks
    if trace:
        traced = tracemalloc.get_traced_memory()[0] - traced
        tracemalloc.stop()
    after = resident_bytes()
    now = [sys.getrefcount(obj) for obj in inputs]
    changed = {i: now[i] - counts[i] for i in range(len(now)) if now[i] != counts[i]}
    resident = None if rss is None or after is None else after - rss
    return Growth(n, changed, blocks, traced if trace else None, resident)

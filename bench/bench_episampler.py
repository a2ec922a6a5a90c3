"""Benchmark of the episodic loader ``Episampler``.

Times one call of ``next()`` (one batch) of the native loader against the
plain-Python rendering in ``tests/support/plain.py``, which selects with the
expression ``x[tasks][:, :, points]`` and so copies the batch's tasks whole
before keeping their support or query points. Data: 64 tasks of 5 ways with
P = 20 or P = 200 points per way, samples of 1 x 28 x 28 float32, int64
labels of shape (64, 5, P); batches of 8 tasks, 5 support and 15 query points
per way, both orders shuffled at every pass ("shuffled") or both in natural
order ("ordered").

The torch column is what a PyTorch user might write instead,
``x.index_select(0, tasks).index_select(2, points)``. The limit column is one
``clone()`` of as many bytes as the four results of a batch hold, taken from
successive places in ``x`` as the loader walks it, so that the source is as
cold in the caches as the loader's. Freed memory stays in the C heap
(harness.steady_allocator), so that no candidate's batches land on pages the
kernel must map afresh while another's do not.

    .venv/bin/python bench/bench_episampler.py [--quick] [--threads N]
"""

from __future__ import annotations

from collections.abc import Callable

import torch as th
from harness import standalone, steady_allocator, table

from quelmina.dataloaders.episampler import Episampler
from tests.support.plain import Episampler as PlainEpisampler

TASKS, WAYS, SAMPLE = 64, 5, (1, 28, 28)
BSTASK, KSHOT, KQUERY = 8, 5, 15


def torch_user(x, y) -> Callable[[], object]:
    """A loader written with two index_select calls per result, same walk and orders."""
    state = {"idx": TASKS, "tasks": None, "points": None}

    def next_batch():
        if state["idx"] >= TASKS:
            state["idx"] = 0
            state["tasks"] = th.randperm(TASKS)
            state["points"] = th.randperm(x.shape[2])
        t = state["tasks"][state["idx"] : state["idx"] + BSTASK]
        spt, qry = state["points"][:KSHOT], state["points"][KSHOT : KSHOT + KQUERY]
        state["idx"] += BSTASK
        return tuple(d.index_select(0, t).index_select(2, p) for p in (spt, qry) for d in (x, y))

    return next_batch


def clone_proxy(x, nbytes: int) -> Callable[[], object]:
    """One clone() of nbytes of x, from the next place in x at every call."""
    flat = x.view(-1)
    count = nbytes // x.element_size()
    state = {"offset": 0}

    def run():
        start = state["offset"]
        state["offset"] = (start + count) % (flat.numel() - count)
        return flat[start : start + count].clone()

    return run


def check(native: Episampler, plain: PlainEpisampler) -> None:
    """Both loaders give the same batches for the same orders."""
    for _ in range(2 * TASKS // BSTASK):
        start = native.idxtask if native.idxtask < native.ntask else 0
        got = native.next()
        plain.indextask, plain.indexpoint = native.indextask, native.indexpoint
        plain.idxtask = start
        want = plain.next()
        for a, b in zip(got, want, strict=True):
            if not th.equal(a, b):
                raise AssertionError("native and plain batches differ")


def main(quick: bool = False) -> None:
    if not steady_allocator():
        print("(the C library keeps its own allocation thresholds: timings may vary more)")
    gen = th.Generator().manual_seed(0)
    rounds, budget = (5, 0.01) if quick else (15, 0.05)
    cases = []
    for points, shuffle in ((20, True), (200, False), (200, True)):
        x = th.randn(TASKS, WAYS, points, *SAMPLE, generator=gen)
        y = th.arange(WAYS).view(1, WAYS, 1).expand(TASKS, WAYS, points).contiguous()
        args = (x, y, BSTASK, WAYS, KSHOT, KQUERY, shuffle, shuffle)
        native, plain = Episampler(*args), PlainEpisampler(*args)
        check(native, plain)
        nbytes = sum(t.numel() * t.element_size() for t in native.next())
        cases.append(
            (
                f"P={points}, {'shuffled' if shuffle else 'ordered'}"
                f" ({nbytes / 2**20:.2f} MiB per batch)",
                {
                    "quelmina": native.next,
                    "plain": plain.next,
                    "torch": torch_user(x, y),
                    "limit": clone_proxy(x, nbytes),
                },
            )
        )
    table(
        f"episampler: Episampler.next() on {TASKS} tasks x {WAYS} ways x P points of"
        f" {'x'.join(map(str, SAMPLE))}, bstask {BSTASK}, kshot {KSHOT}, kquery {KQUERY},"
        f" {th.get_num_threads()} threads (plain: x[tasks][:, :, points];"
        " torch: two index_select calls; limit: one clone() of the batch's bytes)",
        cases,
        rounds=rounds,
        budget=budget,
    )


if __name__ == "__main__":
    standalone(main)

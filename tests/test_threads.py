"""The modules called from several threads at once.

Shared stateless functions and one object per thread (layer, loader, loss)
are driven concurrently; every result must equal the one computed on one
thread beforehand, and failing calls must fail the same way. PyTorch releases
the interpreter's lock inside its operations, so the threads' calls interleave
in the modules' own code.
"""

from __future__ import annotations

import random
import threading
from collections.abc import Callable

import pytest
import torch

import quelmina
from quelmina.base.arrayops import sl
from quelmina.dataloaders.episampler import Episampler
from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.module.layers.strialux import Strialux, gabor_fn
from quelmina.module.loss.variation import TotalVariation
from quelmina.nn import activations
from tests.support.calls import ACTIVATIONS, IDENTITIES, SLOPED

THREADS = 8
ROUNDS = 6

g = torch.Generator().manual_seed(0)
VEC = torch.rand(4, generator=g) + 0.5
IMG = torch.randn(2, 3, 24, 24, generator=g)
X = torch.randn(64, 256, generator=g) * 4
MASKS = (torch.rand(1 << 20, generator=g), torch.rand(1 << 20, generator=g))  # several chunks
SMALL = (torch.rand(3, 50, generator=g) > 0.4, torch.rand(50, generator=g))  # broadcast
TASKS = torch.randn(10, 3, 8, 5, generator=g)
TARGETS = torch.arange(10 * 3 * 8).reshape(10, 3, 8)
STATE = {
    "Lambda": torch.rand(4, generator=g),
    "theta": torch.randn(4, generator=g),
    "psi": torch.randn(4, generator=g) * 0.1,
    "sigma": torch.randn(4, generator=g),
    "gamma": torch.randn(4, generator=g) * 0.1,
}


def raised(fn: Callable[[], object]) -> Callable[[], object]:
    """A step whose result is the type and message of the exception fn raises."""

    def step():
        try:
            fn()
        except Exception as err:
            return type(err), str(err)
        raise AssertionError("expected an exception")

    return step


def shared(fn):
    """A work item whose every thread calls the same stateless function."""
    return lambda: fn


def layer_work():
    layer = Strialux(3, 4, 5, padding=2)
    layer.load_state_dict(STATE)
    x = IMG.clone().requires_grad_()

    def step():
        layer.zero_grad()
        x.grad = None
        out = layer(x)
        (out * out).mean().backward()
        return out.detach(), x.grad.clone(), [p.grad.clone() for p in layer.parameters()]

    return step


def loader_work():
    loader = Episampler(TASKS, TARGETS, 3, kshot=3, kquery=4)
    return lambda: [t for batch in loader for t in batch]  # one pass


def shuffled_loader_work():
    loader = Episampler(TASKS, TARGETS, 4, kshot=2, kquery=2, sfltask=True, sflpoint=True)

    def step():
        # The orders come from the shared default generator, so only their
        # structure is fixed: every pass serves each task once.
        served = []
        for _ in range(len(loader)):
            yspt = loader.next()[1]
            served += yspt[:, 0, 0].div(24, rounding_mode="floor").tolist()
        return sorted(served)

    return step


def loss_work():
    losses = [TotalVariation(), TotalVariation("sum", (1, 2)), TotalVariation("mean", [-1])]
    z = torch.complex(IMG, IMG.flip(-1))
    return lambda: [(tv(IMG), tv(z), tv(IMG[..., :2])) for tv in losses]


WORK = {
    "gabor_fn": shared(lambda: gabor_fn(7, 3, 4, VEC, VEC * 2, VEC, VEC / 3, VEC)),
    "gabor_fn error": shared(raised(lambda: gabor_fn(7, 3, 5, VEC, VEC, VEC, VEC, VEC))),
    "Strialux": layer_work,
    "Strialux error": shared(raised(lambda: Strialux(2, 3, 3)(IMG))),
    "Episampler": loader_work,
    "Episampler shuffled": shuffled_loader_work,
    "TotalVariation": loss_work,
    "TotalVariation error": shared(raised(lambda: TotalVariation("max")(IMG))),
    "jaccard_index": shared(lambda: (jaccard_index(*MASKS), jaccard_index(*SMALL, 0.2))),
    "dice_coeff": shared(lambda: (dice_coeff(*MASKS), dice_coeff(*SMALL, None))),
    "similarity error": shared(raised(lambda: dice_coeff(MASKS[0][:5], MASKS[1]))),
    "randperm": shared(lambda: sorted(quelmina.randperm(0, 50, 50).tolist())),
    "sl": shared(lambda: IMG[sl(4, -2, range(3, 20))]),
}
# The activations of one parameter that compute; the others follow.
for _name in (n for n in ACTIVATIONS if n not in (*IDENTITIES, *SLOPED)):
    _fn = getattr(activations, _name)
    WORK[_name] = shared(lambda fn=_fn: fn(X))
WORK["linear, crelu"] = shared(lambda: (activations.linear(X) is X, activations.crelu(X) is X))
WORK["leaky_relu"] = shared(lambda: (activations.leaky_relu(X, 0.1), activations.leaky_relu(X)))
WORK["swish"] = shared(lambda: (activations.swish(X, 2.0), activations.swish(X, VEC[:1])))
WORK["activation error"] = shared(raised(lambda: activations.relu([1.0])))


def same(got, want):
    if isinstance(want, torch.Tensor):
        torch.testing.assert_close(got, want, rtol=1e-6, atol=1e-7)
    elif isinstance(want, list | tuple):
        assert type(got) is type(want) and len(got) == len(want)
        for a, b in zip(got, want, strict=True):
            same(a, b)
    else:
        assert got == want


def test_concurrent_calls_match_single_threaded_results():
    expected = {name: make()() for name, make in WORK.items()}
    failures: list[tuple[str, BaseException]] = []
    start = threading.Barrier(THREADS)

    def worker(seed: int) -> None:
        try:
            steps = {name: make() for name, make in WORK.items()}  # this thread's objects
            order = list(steps) * ROUNDS
            random.Random(seed).shuffle(order)
            start.wait()
            for name in order:
                same(steps[name](), expected[name])
        except BaseException as err:  # reported by the main thread
            failures.append((name if "name" in locals() else "setup", err))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        name, err = failures[0]
        pytest.fail(f"{len(failures)} threads failed; first in {name!r}: {err!r}")


def test_one_loader_shared_by_threads_stays_sound():
    """A loader serves one caller at a time; shared by threads, it must still not break.

    The calls race on the cursor as Python code would (a batch may come out
    short or empty when another thread moved the cursor in between), but every
    batch is a well-formed selection of at most bstask tasks, and the cursor
    stays an integer.
    """
    loader = Episampler(TASKS, TARGETS, 2, kshot=1, kquery=1)
    start = threading.Barrier(THREADS)
    failures = []

    def worker():
        try:
            start.wait()
            for _ in range(40):
                xspt, yspt, xqry, yqry = loader.next()
                b = xspt.shape[0]
                assert b <= 2 and xspt.shape == xqry.shape == (b, 3, 1, 5)
                assert yspt.shape == yqry.shape == (b, 3, 1)
                assert torch.equal(yspt, TARGETS[yspt[:, 0, 0] // 24][:, :, :1])
        except BaseException as err:
            failures.append(err)

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[0]
    assert type(loader.idxtask) is int
    assert torch.equal(loader.indextask, torch.arange(10))

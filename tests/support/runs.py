"""Runs of a model compared with another rendering of it, and runs over processes.

`assert_same_run` compares outputs and parameter gradients of two callables of
one network; `spawned` runs a worker in a process group of `world` processes
(each joining with `process_group`) and gives back what each rank saved. The
ranks meet through a file, not a port: a free port picked by one run can be
taken by another process before the ranks bind it.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

import torch
import torch.distributed as dist
import torch.multiprocessing as mp
from torch import nn


def outputs_and_grads(fn, params, x):
    """fn(x) and the gradients of its squares' sum on params, each gradient cleared first."""
    for p in params:
        p.grad = None
    out = fn(x)
    out.square().sum().backward()
    return out.detach(), [p.grad.clone() for p in params]


def assert_same_run(fn, net: nn.Module, x, *, atol: float = 1e-5) -> None:
    """fn(x) gives the output and the parameter gradients of net(x)."""
    params = list(net.parameters())
    want, want_grads = outputs_and_grads(net, params, x)
    got, got_grads = outputs_and_grads(fn, params, x)
    torch.testing.assert_close(got, want, atol=atol, rtol=1e-5)
    for g, w in zip(got_grads, want_grads, strict=True):
        torch.testing.assert_close(g, w, atol=atol, rtol=1e-4)


@contextmanager
def process_group(rank: int, world: int, rendezvous: str) -> Iterator[None]:
    """This process joins a gloo group as `rank`, one thread, for the block; the
    ranks meet through the file `rendezvous`."""
    torch.set_num_threads(1)
    store = Path(rendezvous).as_uri()
    dist.init_process_group("gloo", init_method=store, rank=rank, world_size=world)
    try:
        yield
    finally:
        dist.destroy_process_group()


def spawned(worker: Callable[[int, int, int, str], None], world: int, out_dir) -> list:
    """worker(rank, world, rendezvous, out_dir) in `world` processes; what each saved
    as {rank}.pt. The rendezvous file lies in out_dir and must not exist yet."""
    rendezvous = Path(out_dir) / "rendezvous"
    mp.spawn(worker, args=(world, str(rendezvous), str(out_dir)), nprocs=world, join=True)
    return [torch.load(Path(out_dir) / f"{r}.pt", weights_only=True) for r in range(world)]

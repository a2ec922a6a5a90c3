"""Episampler under DistributedDataParallel: the README's recipe over gloo with two processes.

Every rank serves its own contiguous shard of the tasks and seeds PyTorch's
default generator with the same seed, which quelmina.randperm draws from. In
every pass the ranks' tasks must be disjoint and together cover all tasks, and
each rank's orders must be reproducible from the seed.
"""

import os

import torch
from torch import nn

from quelmina.dataloaders.episampler import Episampler
from tests.support.runs import process_group, spawned

TASKS, WAYS, POINTS, SAMPLE = 12, 3, 5, 4
BSTASK, PASSES, SEED = 4, 3, 1234


def dataset() -> tuple[torch.Tensor, torch.Tensor]:
    """The same data on every rank; y holds the task index of every point."""
    gen = torch.Generator().manual_seed(0)
    x = torch.randn(TASKS, WAYS, POINTS, SAMPLE, generator=gen)
    y = torch.arange(TASKS).view(-1, 1, 1).expand(TASKS, WAYS, POINTS).contiguous()
    return x, y


def shard_loader(rank: int, world: int) -> Episampler:
    """The recipe: this rank's shard of the tasks, orders from the shared seed."""
    x, y = dataset()
    torch.manual_seed(SEED)
    return Episampler(
        x.tensor_split(world)[rank],
        y.tensor_split(world)[rank],
        BSTASK,
        nway=WAYS,
        kshot=2,
        kquery=3,
        sfltask=True,
        sflpoint=True,
    )


def served(loader: Episampler, step=None) -> list[list[int]]:
    """The tasks of every batch of PASSES passes, as `for batch in loader` serves them."""
    passes = []
    for _ in range(PASSES):
        tasks = []
        for xspt, yspt, xqry, yqry in loader:
            tasks.append(yspt[:, 0, 0].tolist())
            if step is not None:
                step(xspt, yspt, xqry, yqry)
        passes.append(tasks)
    return passes


def worker(rank: int, world: int, rendezvous: str, out_dir: str) -> None:
    with process_group(rank, world, rendezvous):
        model = nn.parallel.DistributedDataParallel(nn.Linear(SAMPLE, WAYS))
        opt = torch.optim.SGD(model.parameters(), lr=0.1)
        loader = shard_loader(rank, world)
        ways = torch.arange(WAYS).view(1, WAYS, 1)

        def step(xspt, yspt, xqry, yqry):
            # A toy step: classify the query points by their way.
            logits = model(xqry)  # (b, W, q, W)
            target = ways.expand(logits.shape[:3])
            loss = nn.functional.cross_entropy(logits.flatten(0, 2), target.flatten())
            opt.zero_grad()
            loss.backward()
            opt.step()

        result = {"served": served(loader, step), "length": len(loader)}
        result["weights"] = [p.detach().clone() for p in model.parameters()]
        torch.save(result, os.path.join(out_dir, f"{rank}.pt"))


def test_ranks_serve_disjoint_shards_that_cover_every_task(tmp_path):
    world = 2
    results = spawned(worker, world, tmp_path)
    # The same number of steps on every rank, as DDP needs.
    assert [r["length"] for r in results] == [2, 2]  # 6 tasks a rank, in batches of 4 and 2
    for p in range(PASSES):
        per_rank = [sorted(t for batch in r["served"][p] for t in batch) for r in results]
        every = [t for tasks in per_rank for t in tasks]
        assert sorted(every) == list(range(TASKS)), p  # disjoint, and together all tasks
    # Each rank's orders come from the seed alone: this process replays them.
    with torch.random.fork_rng():
        for rank, result in enumerate(results):
            assert result["served"] == served(shard_loader(rank, world)), rank
    # Passes after the first are shuffled.
    assert results[0]["served"][1] != results[0]["served"][0]
    # DDP kept the replicas equal.
    for a, b in zip(results[0]["weights"], results[1]["weights"], strict=True):
        assert torch.equal(a, b)

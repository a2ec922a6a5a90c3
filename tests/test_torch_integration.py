"""The Gabor layer inside PyTorch's own machinery: tracing, torch.func, compiling, DDP.

Saving and loading (state dict with ``weights_only=True``, whole layers) is
covered in test_strialux.py.
"""

import os

import pytest
import torch
import torch.distributed as dist
from torch import nn

from quelmina.module.layers.strialux import Strialux
from tests.support.marks import jit_trace
from tests.support.runs import assert_same_run, process_group, spawned

PARAMS = ("Lambda", "theta", "psi", "sigma", "gamma")


class Net(nn.Module):
    """Plain PyTorch work on both sides of the Gabor layer."""

    def __init__(self) -> None:
        super().__init__()
        self.gabor = Strialux(3, 4, 5, padding=2)
        self.head = nn.Conv2d(4, 2, 1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        h = self.gabor(x * 2.0 - 1.0)
        return self.head(torch.relu(h)).mean(dim=(2, 3))


def make_net(seed: int = 0) -> Net:
    torch.manual_seed(seed)
    net = Net()
    # Off the initial values so every parameter, gamma included, has a generic gradient.
    with torch.no_grad():
        for p in net.gabor.parameters():
            p.add_(0.3 * torch.randn_like(p))
    return net


@jit_trace
def test_jit_trace_reproduces_eager_results_and_gradients():
    net = make_net()
    x = torch.rand(2, 3, 12, 12)
    traced = torch.jit.trace(net, x)
    # A fresh input (also of another batch size) goes through the recorded graph.
    for fresh in (torch.rand(2, 3, 12, 12), torch.rand(5, 3, 12, 12)):
        assert_same_run(traced, net, fresh)
    # The trace reads the layer's parameters, not a snapshot of its kernels.
    with torch.no_grad():
        net.gabor.theta.add_(1.0)
    assert_same_run(traced, net, x)


@pytest.mark.parametrize("backend", ["inductor", "aot_eager"])
def test_torch_compile_reproduces_eager_results_and_gradients(backend):
    # Without quelmina.compiler.enable() Dynamo cannot look inside the native
    # forward: it breaks the graph there and runs the layer eagerly, compiling
    # the code around it (tests/test_compile.py covers the registered case).
    torch._dynamo.reset()
    net = make_net()
    compiled = torch.compile(net, backend=backend)
    x = torch.rand(3, 3, 12, 12)
    assert_same_run(compiled, net, x)
    # Parameters changed in place after compilation are picked up.
    with torch.no_grad():
        net.gabor.sigma.sub_(0.5)
    assert_same_run(compiled, net, x)


def test_torch_func_grad_and_vmap_agree_with_autograd():
    torch.manual_seed(1)
    layer = Strialux(3, 4, 5, padding=2)
    x = torch.rand(2, 3, 9, 9)
    params = {k: v.detach() for k, v in layer.named_parameters()}

    def loss(p: dict[str, torch.Tensor]) -> torch.Tensor:
        return torch.func.functional_call(layer, p, (x,)).square().sum()

    grads = torch.func.grad(loss)(params)
    layer(x).square().sum().backward()
    for name, p in layer.named_parameters():
        torch.testing.assert_close(grads[name], p.grad, rtol=1e-5, atol=1e-6, msg=name)
    # A batch of parameter sets under vmap, against one call per set.
    stacked = {k: torch.stack([v, v + 0.1, v - 0.2]) for k, v in params.items()}
    outs = torch.func.vmap(lambda p: torch.func.functional_call(layer, p, (x,)))(stacked)
    for i in range(3):
        one = torch.func.functional_call(layer, {k: v[i] for k, v in stacked.items()}, (x,))
        torch.testing.assert_close(outs[i], one, rtol=1e-5, atol=1e-6)


def test_second_order_gradients_agree_with_the_plain_layer():
    from tests.support.plain import strialux_forward

    torch.manual_seed(2)
    layer = Strialux(2, 3, 3, padding=1)
    x = torch.rand(1, 2, 6, 6)

    def second(forward):
        params = list(layer.parameters())
        first = torch.autograd.grad(forward(x).square().sum(), params, create_graph=True)
        return torch.autograd.grad(sum(g.square().sum() for g in first), params)

    for got, want in zip(second(layer), second(lambda t: strialux_forward(layer, t)), strict=True):
        torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-5)


def ddp_worker(rank: int, world: int, rendezvous: str, out_dir: str) -> None:
    with process_group(rank, world, rendezvous):
        net = make_net(seed=0)
        model = nn.parallel.DistributedDataParallel(net)
        x = torch.rand(world * 2, 3, 12, 12, generator=torch.Generator().manual_seed(7))
        model(x[rank * 2 : rank * 2 + 2]).square().mean().backward()
        grads = [getattr(net.gabor, name).grad for name in PARAMS]
        gathered = [[torch.empty_like(g) for _ in range(world)] for g in grads]
        for g, slots in zip(grads, gathered, strict=True):
            dist.all_gather(slots, g)
        torch.save({"grads": grads, "gathered": gathered}, os.path.join(out_dir, f"{rank}.pt"))


def test_distributed_data_parallel_averages_gabor_gradients(tmp_path):
    world = 2
    results = spawned(ddp_worker, world, tmp_path)
    # One process over the whole batch: the loss is the mean of the ranks' means.
    net = make_net(seed=0)
    x = torch.rand(world * 2, 3, 12, 12, generator=torch.Generator().manual_seed(7))
    net(x).square().mean().backward()
    expected = [getattr(net.gabor, name).grad for name in PARAMS]
    for result in results:
        for name, g, slots, e in zip(
            PARAMS, result["grads"], result["gathered"], expected, strict=True
        ):
            assert g.shape == (4,), name
            for other in slots:
                assert torch.equal(other, g), name  # every rank holds the same gradient
            torch.testing.assert_close(g, e, atol=1e-6, rtol=1e-4, msg=name)

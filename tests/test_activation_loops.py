"""The loops of relu, relu6 and leaky_relu over tensor memory (and selu's backward).

Their values are those of the formulas bit for bit (the sign of zero and NaN
included), on contiguous and strided tensors, on one thread and split over
several; what autograd keeps is the formulas' boolean mask; and wherever a
tracer, mode or transform watches, the calls stay composed operations.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.fx.experimental.proxy_tensor import make_fx

import quelmina.nn.activations as act
from tests.support import plain
from tests.support.marks import registers_with_compiler

LOOPED = {
    "relu": (act.relu, plain.relu, ()),
    "relu6": (act.relu6, plain.relu6, ()),
    "leaky_relu": (act.leaky_relu, plain.leaky_relu, (0.2,)),
    "leaky_relu(-1.5)": (act.leaky_relu, plain.leaky_relu, (-1.5,)),
    "leaky_relu(0)": (act.leaky_relu, plain.leaky_relu, (0.0,)),
    "leaky_relu(3)": (act.leaky_relu, plain.leaky_relu, (3,)),
}


def edges(dtype: torch.dtype) -> list[float]:
    info = torch.finfo(dtype)
    tiny = info.smallest_normal
    six_below = float(np.nextafter(np.array(6.0, dtype=str(dtype)[6:]), 0))
    six_above = float(np.nextafter(np.array(6.0, dtype=str(dtype)[6:]), 7))
    return [
        0.0,
        -0.0,
        math.nan,
        -math.nan,
        math.inf,
        -math.inf,
        tiny / 4,  # subnormal
        -tiny / 4,
        tiny * 2**-22 if dtype == torch.float32 else tiny * 2**-51,  # the least subnormal
        6.0,
        -6.0,
        six_below,
        six_above,
        info.max,
        -info.max,
        1.0,
        -1.0,
        0.5,
        -0.5,
    ]


def bits(t: torch.Tensor) -> torch.Tensor:
    t = t.detach().contiguous()
    return t.view(torch.int64 if t.dtype == torch.float64 else torch.int32)


def layouts(dtype: torch.dtype, n: int) -> dict[str, torch.Tensor]:
    """Edge values repeated to n elements (and shuffled), in several layouts."""
    base = torch.tensor(edges(dtype), dtype=dtype)
    g = torch.Generator().manual_seed(0)
    flat = base.repeat(n // len(base) + 1)[:n]
    flat = flat[torch.randperm(n, generator=g)]
    cube = flat[: (n // 24) * 24].reshape(2, 3, 4, -1)
    return {
        "contiguous": flat,
        "0-dim": flat[2].clone(),
        "empty": flat[:0],
        "transposed": flat[: (n // 8) * 8].reshape(8, -1).t(),
        "sliced": flat[::3],
        "sliced_transposed": flat[: (n // 8) * 8].reshape(8, -1).t()[:, 1::2],
        "channels_last": cube.contiguous(memory_format=torch.channels_last),
        "expanded": flat[:5].reshape(5, 1).expand(5, 7),
    }


@pytest.fixture(params=[1, 3], ids=["1-thread", "3-threads"])
def threads(request):
    before = torch.get_num_threads()
    torch.set_num_threads(request.param)
    yield request.param
    torch.set_num_threads(before)


# Above two grains of 32768 elements the loops split over the threads.
@pytest.mark.parametrize("n", [97, 150_001], ids=["small", "split"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("name", list(LOOPED))
def test_values_are_the_formulas_bit_for_bit(name, dtype, n, threads):
    fn, formula, extra = LOOPED[name]
    for layout, x in layouts(dtype, n).items():
        got, want = fn(x, *extra), formula(x, *extra)
        assert got.shape == want.shape and got.dtype == want.dtype, layout
        assert got.stride() == want.stride(), layout
        assert torch.equal(bits(got), bits(want)), layout


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("name", list(LOOPED))
def test_gradients_are_the_formulas(name, dtype, threads):
    fn, formula, extra = LOOPED[name]
    gen = torch.Generator().manual_seed(1)
    for layout, x in layouts(dtype, 70_001).items():
        grads = []
        for f in (fn, formula):
            leaf = x.clone().requires_grad_()
            y = f(leaf, *extra)
            g = torch.randn(y.shape, generator=gen, dtype=dtype).sign() * 3
            grads.append((torch.autograd.grad(y, leaf, g)[0], g))
            gen.manual_seed(1)
        (ours, g), (theirs, _) = grads
        # The formulas' autograd adds the gradients of two branches, where a
        # selection passes g: equal values, zeros of either sign.
        assert torch.equal(ours, theirs), layout
        if not name.startswith("leaky"):
            assert torch.equal(bits(ours), bits(theirs)), layout
        # Strided and expanded incoming gradients take the loop too.
        leaf = x.clone().requires_grad_()
        y = fn(leaf, *extra)
        wide = torch.stack([g, g], -1)[..., 0]
        (strided,) = torch.autograd.grad(y, leaf, wide)
        assert torch.equal(strided, ours), layout


@pytest.mark.parametrize("n", [97, 150_001], ids=["small", "split"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_selu_backward_loop_gives_the_composed_gradient(dtype, n, threads):
    # selu's backward scales g in a loop where nothing differentiates it; with
    # create_graph it is made of PyTorch's operations: the same bits (NaN
    # where either is NaN).
    gen = torch.Generator().manual_seed(2)
    for layout, x in layouts(dtype, n).items():
        g = torch.randn(x.shape, generator=gen, dtype=dtype) * 3
        grads = []
        for create_graph in (False, True):
            leaf = x.clone().requires_grad_()
            (grad,) = torch.autograd.grad(act.selu(leaf), leaf, g, create_graph=create_graph)
            grads.append(grad.detach())
        loop, composed = grads
        assert torch.equal(loop.isnan(), composed.isnan()), layout
        kept = ~loop.isnan()
        assert torch.equal(bits(loop[kept]), bits(composed[kept])), layout


def saved_storages(fn, x, *extra):
    saved: dict[int, tuple[torch.dtype, int]] = {}

    def pack(t):
        saved[t.untyped_storage().data_ptr()] = (t.dtype, t.untyped_storage().nbytes())
        return t

    with torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t):
        fn(x, *extra)
    return list(saved.values())


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("name", list(LOOPED))
def test_backward_keeps_a_mask_and_no_more_than_the_formula(name, dtype):
    fn, formula, extra = LOOPED[name]
    x = torch.randn(1000, dtype=dtype, requires_grad=True)
    ours = saved_storages(fn, x, *extra)
    assert [d for d, _ in ours] == [torch.bool]
    assert sum(b for _, b in ours) <= sum(b for _, b in saved_storages(formula, x, *extra))


@pytest.mark.parametrize("name", list(LOOPED))
@pytest.mark.parametrize("tracked", [False, True], ids=["forward", "forward+backward"])
def test_make_fx_records_composed_operations(name, tracked):
    # A loop over memory is invisible to the tracer: had it run, the graph
    # would hold only the empty tensors it fills.
    fn, _, extra = LOOPED[name]

    def step(x):
        if not tracked:
            return fn(x, *extra)
        leaf = x.detach().requires_grad_()
        y = fn(leaf, *extra)
        return torch.autograd.grad(y, leaf, torch.ones_like(y))[0]

    x = torch.tensor(edges(torch.float32))
    graph = make_fx(step)(x)
    ops = [str(node.target) for node in graph.graph.nodes if node.op == "call_function"]
    assert not any("empty" in op for op in ops), ops
    fresh = torch.tensor(edges(torch.float32)[::-1])
    torch.testing.assert_close(graph(fresh), step(fresh), rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("name", list(LOOPED))
def test_fake_tensors_are_not_read(name):
    fn, _, extra = LOOPED[name]
    with FakeTensorMode() as mode:
        x = mode.from_tensor(torch.randn(4, 5)).requires_grad_()
        y = fn(x, *extra)
        (g,) = torch.autograd.grad(y, x, torch.ones_like(y))
    assert y.shape == g.shape == (4, 5)


@registers_with_compiler
@pytest.mark.parametrize("name", list(LOOPED))
def test_export_records_the_call(name):
    fn, formula, extra = LOOPED[name]

    class Net(torch.nn.Module):
        def forward(self, x):
            return fn(x, *extra) * 2

    x = torch.tensor(edges(torch.float32))
    program = torch.export.export(Net(), (x,))
    fresh = torch.tensor(edges(torch.float32)[::-1])
    # PyTorch's kernels there: the formula's values, zeros of either sign.
    want = formula(fresh, *extra) * 2
    torch.testing.assert_close(program.module()(fresh), want, rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("name", list(LOOPED))
def test_neg_views_are_not_read_as_memory(name):
    # x.imag of a conjugated complex tensor is a float view with the negative
    # bit: its memory holds -x.
    fn, formula, extra = LOOPED[name]
    z = torch.complex(torch.zeros(9), torch.tensor(edges(torch.float32)[:9]))
    x = z.conj().imag
    assert x.is_neg()
    want = formula(x, *extra)
    torch.testing.assert_close(fn(x, *extra), want, rtol=0, atol=0, equal_nan=True)

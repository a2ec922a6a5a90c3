"""GaborConv2d: nn.Conv2d's interface, Gabor filters per (output, input) channel, and
PyTorch's machinery (compile, export, tracing, torch.func, DDP, second order)."""

import io
import math
import os
import warnings

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from quelmina.module.layers.gabor import GaborConv2d
from tests.support.marks import jit_trace
from tests.support.plain import gabor_bank as closed_form
from tests.support.runs import assert_same_run, process_group, spawned

PARAMS = (
    "orientation",
    "sigma_logit",
    "wavelength_logit",
    "phase",
    "aspect_logit",
    "log2_amplitude",
    "bias",
)


def shaken(layer, seed=0, scale=0.5):
    """The layer with every parameter moved off its initial value."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in layer.parameters():
            p.add_(scale * torch.randn(p.shape, generator=g, dtype=p.dtype))
    return layer


def as_conv(layer):
    """nn.Conv2d of the same configuration holding the layer's current bank and bias."""
    conv = nn.Conv2d(
        layer.in_channels,
        layer.out_channels,
        layer.kernel_size,
        layer.stride,
        layer.padding,
        layer.dilation,
        layer.groups,
        layer.bias is not None,
        layer.padding_mode,
        dtype=layer.orientation.dtype,
    )
    with torch.no_grad():
        conv.weight.copy_(layer.weight)
        if layer.bias is not None:
            conv.bias.copy_(layer.bias)
    return conv


CONFIGS = [
    ((3, 8, 5), {}),
    ((2, 4, (4, 7)), {"init": "random"}),  # even and rectangular
    ((4, 6, 3), {"groups": 2, "stride": 2, "padding": 1}),
    ((2, 2, 6), {"padding": "same", "dilation": 2, "bias": False}),
    ((3, 4, (3, 5)), {"padding": (1, 2), "padding_mode": "reflect"}),
    ((2, 3, 4), {"padding": "same", "padding_mode": "circular"}),
    ((2, 3, 3), {"padding": "valid", "padding_mode": "replicate", "stride": (2, 1)}),
    ((1, 2, 1), {}),
]


@pytest.mark.parametrize(("args", "kwargs"), CONFIGS)
def test_bank_is_the_gabor_formula_and_forward_is_conv2d_with_it(args, kwargs):
    torch.manual_seed(0)
    layer = shaken(GaborConv2d(*args, **kwargs))
    bank = layer.weight
    kh, kw = layer.kernel_size
    assert bank.shape == (layer.out_channels, layer.in_channels // layer.groups, kh, kw)
    torch.testing.assert_close(bank.double(), closed_form(layer), atol=2e-6, rtol=1e-5)
    x = torch.randn(2, layer.in_channels, 11, 10)
    torch.testing.assert_close(layer(x), as_conv(layer)(x), atol=1e-5, rtol=1e-5)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((4, 6, 3), {"groups": 0}),
        ((3, 6, 3), {"groups": 2}),
        ((4, 5, 3), {"groups": 2}),
        ((2, 2, 3), {"padding": "full"}),
        ((2, 2, 3), {"padding": "same", "stride": 2}),
        ((2, 2, 3), {"padding_mode": "mirror"}),
        ((2, -1, 3), {}),
        ((2, 2, -3), {}),
    ],
)
def test_bad_conv_arguments_fail_as_in_conv2d(args, kwargs):
    with pytest.raises(Exception) as want:
        nn.Conv2d(*args, **kwargs)
    with pytest.raises(type(want.value)) as got:
        GaborConv2d(*args, **kwargs)
    assert str(got.value) == str(want.value)


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"sigma": (0.0, 1.0)}, ValueError),
        ({"wavelength": (3.0, 2.0)}, ValueError),
        ({"aspect": (1.0, math.inf)}, ValueError),
        ({"sigma": 1.0}, TypeError),
        ({"init": "kaiming"}, ValueError),
    ],
)
def test_bad_gabor_arguments(kwargs, error):
    with pytest.raises(error):
        GaborConv2d(2, 2, 3, **kwargs)


def test_ranges_hold_for_any_logits_and_default_to_the_grid():
    layer = GaborConv2d(3, 4, (5, 9), sigma=(0.7, 1.5), wavelength=(2.5, 6.0))
    assert layer.sigma_range == (0.7, 1.5) and layer.wavelength_range == (2.5, 6.0)
    default = GaborConv2d(3, 4, (5, 9))
    assert default.sigma_range == (5 / 8, 5 / 4)
    assert default.wavelength_range == (2.0, 18.0) and default.aspect_range == (0.5, 2.0)
    with torch.no_grad():
        for p in layer.parameters():
            p.copy_(60.0 * torch.randn_like(p))
    values = layer.gabor_parameters()
    for name, (lo, hi) in (
        ("sigma", layer.sigma_range),
        ("wavelength", layer.wavelength_range),
        ("gamma", layer.aspect_range),
    ):
        assert ((values[name] >= lo * (1 - 1e-6)) & (values[name] <= hi * (1 + 1e-6))).all()
    assert torch.isfinite(layer.weight).all()


def test_filter_bank_initialisation_is_deterministic_and_spread():
    state = torch.get_rng_state()
    a, b = GaborConv2d(1, 16, 7), GaborConv2d(1, 16, 7)
    assert torch.equal(torch.get_rng_state(), state)  # draws nothing
    for p, q in zip(a.parameters(), b.parameters(), strict=True):
        assert torch.equal(p, q)
    values = a.gabor_parameters()
    theta = values["theta"].flatten()
    torch.testing.assert_close(theta[::2], torch.arange(8) * math.pi / 8)
    torch.testing.assert_close(values["psi"].flatten(), torch.tensor([0.0, math.pi / 2] * 8))
    assert torch.equal(a.bias, torch.zeros(16))
    # More filters than orientations: the scales grow, log-spaced, from one group of
    # orientations to the next.
    many = GaborConv2d(4, 8, 7).gabor_parameters()
    scales = many["wavelength"].flatten()[::16]
    ratios = scales[1:] / scales[:-1]
    torch.testing.assert_close(ratios, ratios[:1].expand_as(ratios))
    assert (ratios > 1).all()


@pytest.mark.parametrize("init", ["bank", "random"])
def test_filters_have_the_energy_of_conv2d_initial_filters(init):
    layer = GaborConv2d(6, 8, 5, init=init)
    energy = layer.weight.square().sum((-2, -1))
    torch.testing.assert_close(energy, torch.full_like(energy, 25 / (3 * 6 * 25)))


def test_random_initialisation_draws_from_the_default_or_a_given_generator():
    torch.manual_seed(3)
    a = GaborConv2d(2, 4, 3, init="random")
    torch.manual_seed(3)
    b = GaborConv2d(2, 4, 3, init="random")
    c = GaborConv2d(2, 4, 3, init="random", generator=torch.Generator().manual_seed(4))
    state = torch.get_rng_state()
    d = GaborConv2d(2, 4, 3, init="random", generator=torch.Generator().manual_seed(4))
    assert torch.equal(torch.get_rng_state(), state)
    for name in PARAMS:
        assert torch.equal(getattr(a, name), getattr(b, name)), name
        assert torch.equal(getattr(c, name), getattr(d, name)), name
    assert not torch.equal(a.orientation, c.orientation)
    bound = 1 / math.sqrt(2 * 9)
    assert (a.bias.abs() <= bound).all() and a.bias.abs().max() > 0


def test_interface_state_dict_weight_and_repr(tmp_path):
    layer = GaborConv2d(4, 6, (3, 5), stride=2, padding=1, groups=2, bias=False)
    state = layer.state_dict()
    assert list(state) == [p for p in PARAMS if p != "bias"] + ["_extra_state"]
    assert all(state[p].shape == (6, 2, 1, 1) for p in PARAMS if p != "bias")
    assert state["_extra_state"] == {
        "sigma": (0.375, 0.75),
        "wavelength": (2.0, 10.0),
        "aspect": (0.5, 2.0),
    }
    with pytest.raises(AttributeError):
        layer.weight = torch.zeros(6, 2, 3, 5)
    assert "weight" not in dict(layer.named_parameters())
    conv = nn.Conv2d(4, 6, (3, 5), stride=2, padding=1, groups=2, bias=False)
    assert repr(layer).startswith(f"GaborConv2d({conv.extra_repr()}, sigma=(0.375, 0.75)")
    for attr in ("in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation"):
        assert getattr(layer, attr) == getattr(conv, attr), attr
    buf = io.BytesIO()
    torch.save(shaken(layer).state_dict(), buf)
    buf.seek(0)
    fresh = GaborConv2d(4, 6, (3, 5), stride=2, padding=1, groups=2, bias=False)
    fresh.load_state_dict(torch.load(buf, weights_only=True))
    assert torch.equal(fresh.weight, layer.weight)


@pytest.mark.parametrize("dtype", [torch.float64, torch.bfloat16])
def test_dtypes(dtype):
    torch.manual_seed(1)
    layer = shaken(GaborConv2d(3, 4, 5, padding=2))
    other = GaborConv2d(3, 4, 5, padding=2, dtype=dtype)
    other.load_state_dict(layer.state_dict())
    x = torch.randn(2, 3, 9, 9)
    out = other(x.to(dtype))
    assert out.dtype == dtype and other.weight.dtype == dtype
    tol = {torch.float64: 1e-5, torch.bfloat16: 0.1}[dtype]
    torch.testing.assert_close(out.float(), layer(x), atol=tol, rtol=tol)
    if dtype == torch.float64:
        torch.testing.assert_close(other.weight, closed_form(other), atol=1e-12, rtol=1e-10)


def test_autocast_builds_the_bank_in_float32_and_convolves_in_bfloat16():
    torch.manual_seed(2)
    layer = shaken(GaborConv2d(3, 4, 15, padding=7))
    x = torch.randn(1, 3, 16, 16)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        bank = layer.weight
        out = layer(x)
    assert bank.dtype == torch.float32 and out.dtype == torch.bfloat16
    torch.testing.assert_close(bank.double(), closed_form(layer), atol=2e-6, rtol=1e-5)
    torch.testing.assert_close(out.float(), layer(x), atol=0.05, rtol=0.05)


def test_channels_last_and_meta_device_with_to_empty():
    torch.manual_seed(3)
    layer = shaken(GaborConv2d(3, 4, 3, padding=1))
    x = torch.randn(2, 3, 8, 8)
    last = layer(x.to(memory_format=torch.channels_last))
    assert last.is_contiguous(memory_format=torch.channels_last)
    torch.testing.assert_close(last, layer(x))
    cl = GaborConv2d(3, 4, 3, padding=1).to(memory_format=torch.channels_last)
    cl.load_state_dict(layer.state_dict())
    torch.testing.assert_close(cl(x), layer(x))

    meta = GaborConv2d(3, 4, 3, padding=1, device="meta")
    assert meta.weight.device.type == "meta" and meta(x.to("meta")).shape == (2, 4, 8, 8)
    meta.to_empty(device="cpu")
    meta.load_state_dict(layer.state_dict())
    torch.testing.assert_close(meta(x), layer(x))
    meta.reset_parameters()
    assert torch.equal(meta.orientation, GaborConv2d(3, 4, 3).orientation)


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.gabor = GaborConv2d(2, 4, 5, padding=2)
        self.head = nn.Conv2d(4, 3, 1)

    def forward(self, x):
        return self.head(torch.relu(self.gabor(x))).mean(dim=(2, 3))


def make_net(seed=0):
    torch.manual_seed(seed)
    net = Net()
    shaken(net.gabor, seed)
    return net


def test_compiles_in_one_graph_without_registration():
    torch._dynamo.reset()
    net = make_net()
    x = torch.randn(3, 2, 10, 10)
    explained = torch._dynamo.explain(net)(x)
    assert explained.graph_break_count == 0 and explained.graph_count == 1
    assert_same_run(torch.compile(net, fullgraph=True, backend="aot_eager"), net, x)


@jit_trace
def test_export_and_jit_trace():
    net = make_net(1)
    x = torch.randn(2, 2, 9, 9)
    program = torch.export.export(net, (x,))
    torch.testing.assert_close(program.module()(x), net(x))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", torch.jit.TracerWarning)  # the bank's constants
        traced = torch.jit.trace(net, x)
    assert_same_run(traced, net, torch.randn(4, 2, 9, 9))
    with torch.no_grad():
        net.gabor.orientation.add_(0.5)  # the trace reads the parameters, not a bank
    assert_same_run(traced, net, x)


def test_per_sample_gradients_with_torch_func():
    net = make_net(2)
    x = torch.randn(4, 2, 8, 8)
    params = {k: v.detach() for k, v in net.named_parameters()}

    def loss(p, xi):
        return torch.func.functional_call(net, p, (xi.unsqueeze(0),)).square().sum()

    per_sample = torch.func.vmap(torch.func.grad(loss), in_dims=(None, 0))(params, x)
    for i in range(len(x)):
        net.zero_grad()
        loss(dict(net.named_parameters()), x[i]).backward()
        for name, p in net.named_parameters():
            torch.testing.assert_close(per_sample[name][i], p.grad, atol=1e-6, rtol=1e-4)


def test_second_order_gradients_match_the_closed_form_bank():
    torch.manual_seed(4)
    layer = shaken(GaborConv2d(2, 3, (3, 4), padding=1, dtype=torch.float64))
    x = torch.randn(2, 2, 6, 6, dtype=torch.float64)
    params = [p for n, p in layer.named_parameters() if n != "bias"]

    def second(bank_of):
        out = F.conv2d(x, bank_of(layer), layer.bias, padding=1)
        first = torch.autograd.grad(out.square().sum(), params, create_graph=True)
        return torch.autograd.grad(sum(g.square().sum() for g in first), params)

    for got, want in zip(second(lambda m: m.weight), second(closed_form), strict=True):
        torch.testing.assert_close(got, want, rtol=1e-7, atol=1e-9)


def ddp_worker(rank, world, rendezvous, out_dir):
    with process_group(rank, world, rendezvous):
        net = make_net()
        model = nn.parallel.DistributedDataParallel(net)
        x = torch.randn(world * 2, 2, 10, 10, generator=torch.Generator().manual_seed(7))
        model(x[rank * 2 : rank * 2 + 2]).square().mean().backward()
        grads = {n: p.grad for n, p in net.gabor.named_parameters()}
        torch.save(grads, os.path.join(out_dir, f"{rank}.pt"))


def test_distributed_data_parallel_averages_the_gradients(tmp_path):
    world = 2
    ranks = spawned(ddp_worker, world, tmp_path)
    net = make_net()
    x = torch.randn(world * 2, 2, 10, 10, generator=torch.Generator().manual_seed(7))
    net(x).square().mean().backward()
    for name, p in net.gabor.named_parameters():
        assert torch.equal(ranks[0][name], ranks[1][name]), name
        torch.testing.assert_close(ranks[0][name], p.grad, atol=1e-6, rtol=1e-4, msg=name)

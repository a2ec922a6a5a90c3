"""The Gabor kernel bank and the learnable Gabor convolution layer."""

import copy
import inspect
import io
import math
import pickle
import pydoc
import subprocess
import sys
import types

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from quelmina.module.layers import strialux
from quelmina.module.layers.strialux import Strialux, gabor_fn
from tests.support import plain
from tests.support.calls import (
    Recording,
    Watched,
    WatchedParameter,
    log_calls,
    pinned_attributes,
    reads,
)
from tests.support.marks import half_conv2d
from tests.support.objects import call


def closed_form(kernel_size, channel_in, sigma, theta, Lambda, psi, gamma):
    """The bank from the Gabor formula, in float64 NumPy, one kernel per output channel."""
    r = kernel_size // 2
    u, v = np.meshgrid(np.arange(-r, r + 1), np.arange(-r, r + 1), indexing="ij")
    kernels = []
    for s, t, lam, p, g in zip(sigma, theta, Lambda, psi, gamma, strict=True):
        xr = u * math.cos(t) + v * math.sin(t)
        yr = -u * math.sin(t) + v * math.cos(t)
        env = np.exp(-0.5 * (xr**2 / s**2 + yr**2 / (s / g) ** 2))
        kernels.append(env * np.cos(2 * math.pi / lam * xr + p))
    bank = np.stack(kernels)[:, None]
    return np.repeat(bank, channel_in, axis=1)


def params(n, seed=0):
    g = torch.Generator().manual_seed(seed)
    return dict(
        sigma=0.3 + torch.rand(n, generator=g) * 2,
        theta=torch.rand(n, generator=g) * 6.28,
        Lambda=0.5 + torch.rand(n, generator=g) * 3,
        psi=torch.randn(n, generator=g),
        gamma=0.5 + torch.rand(n, generator=g),
    )


# --- gabor_fn -------------------------------------------------------------


@pytest.mark.parametrize(("kernel_size", "side"), [(0, 1), (1, 1), (2, 3), (4, 5), (5, 5), (7, 7)])
def test_bank_matches_closed_form(kernel_size, side):
    p = params(3)
    gb = gabor_fn(kernel_size, 2, 3, p["sigma"], p["theta"], p["Lambda"], p["psi"], p["gamma"])
    assert gb.shape == (3, 2, side, side)
    assert gb.dtype == torch.float32
    want = closed_form(kernel_size, 2, *(p[k].double().numpy() for k in p))
    np.testing.assert_allclose(gb.numpy(), want, rtol=1e-4, atol=1e-5)


def test_centre_is_cos_psi_and_psi0_kernels_are_point_symmetric():
    p = params(4, seed=1)
    gb = gabor_fn(6, 1, 4, p["sigma"], p["theta"], p["Lambda"], p["psi"], p["gamma"])
    torch.testing.assert_close(gb[:, 0, 3, 3], torch.cos(p["psi"]))
    p["psi"] = torch.zeros(4)
    gb = gabor_fn(6, 1, 4, p["sigma"], p["theta"], p["Lambda"], p["psi"], p["gamma"])
    torch.testing.assert_close(gb, gb.flip(-1, -2))


def test_orientation_sets_stripe_direction():
    # A very wide envelope leaves the carrier alone: at theta 0 it varies with
    # the row only, at pi/2 with the column only.
    one = torch.ones(1)
    wide = one * 1e4
    for theta, axis in ((0.0, 3), (math.pi / 2, 2)):
        gb = gabor_fn(5, 1, 1, wide, one * theta, one * 3.0, one * 0.3, 1.0)[0, 0]
        spread = gb.max(dim=axis - 2).values - gb.min(dim=axis - 2).values
        assert spread.abs().max() < 1e-5
        assert gb.std() > 0.1


def test_one_element_parameters_share_one_kernel():
    one = torch.ones(1)
    gb = gabor_fn(3, 2, 4, one * 0.7, one * 0.4, one * 2.0, one * 0.1, 1.0)
    assert gb.shape == (4, 2, 3, 3)
    assert torch.equal(gb, gb[:1, :1].expand_as(gb))


def test_gamma_one_gives_isotropic_envelope():
    # With psi 0 and a huge wavelength the carrier is 1: the kernel is the envelope.
    sigma = torch.tensor([0.8, 0.8])
    theta = torch.tensor([0.0, 1.1])
    gb = gabor_fn(5, 1, 2, sigma, theta, torch.full((2,), 1e6), torch.zeros(2), 1.0)
    r = torch.arange(-2, 3, dtype=torch.float32)
    want = torch.exp(-(r[:, None] ** 2 + r[None, :] ** 2) / (2 * 0.8**2))
    torch.testing.assert_close(gb[0, 0], want)
    torch.testing.assert_close(gb[1, 0], want)


def test_single_output_channel_widens_to_parameter_count():
    p = params(3)
    gb = gabor_fn(3, 2, 1, p["sigma"], p["theta"], p["Lambda"], p["psi"], p["gamma"])
    assert gb.shape == (3, 2, 3, 3)


def test_result_follows_theta_device_and_promotes_dtype():
    p = {k: v.to("meta") for k, v in params(2).items()}
    gb = gabor_fn(3, 1, 2, p["sigma"], p["theta"], p["Lambda"], p["psi"], p["gamma"])
    assert gb.device.type == "meta"
    assert gb.shape == (2, 1, 3, 3)
    p = {k: v.double() for k, v in params(2).items()}
    gb = gabor_fn(3, 1, 2, p["sigma"], p["theta"], p["Lambda"], p["psi"], p["gamma"])
    assert gb.dtype == torch.float64


def test_gradients_reach_every_argument():
    p = {k: v.requires_grad_() for k, v in params(2).items()}
    gabor_fn(
        5, 3, 2, p["sigma"], p["theta"], p["Lambda"], p["psi"], p["gamma"]
    ).square().sum().backward()
    for name, t in p.items():
        assert t.grad is not None and torch.isfinite(t.grad).all() and t.grad.abs().sum() > 0, name


@pytest.mark.parametrize(
    ("change", "error"),
    [
        ({"kernel_size": 3.0}, TypeError),
        ({"sigma": 0.5}, AttributeError),
        ({"theta": [0.1, 0.2]}, AttributeError),
        ({"Lambda": None}, AttributeError),
        ({"psi": torch.zeros(3)}, RuntimeError),
        ({"channel_out": "2"}, TypeError),
        ({"theta": torch.zeros(2, device="meta")}, RuntimeError),
    ],
)
def test_bad_arguments_raise_torch_or_python_errors(change, error):
    p = dict(kernel_size=3, channel_in=1, channel_out=2, **params(2))
    p.update(change)
    with pytest.raises(error):
        gabor_fn(**p)


def test_zero_wavelength_and_zero_gamma_are_not_guarded():
    one = torch.ones(1)
    gb = gabor_fn(3, 1, 1, one, one * 0.3, one * 0.0, one * 0.0, 1.0)
    assert not torch.isfinite(gb).all()
    gb = gabor_fn(3, 1, 1, one, one * 0.0, one * 2.0, one * 0.0, 0.0)
    # sigma_y is infinite: the envelope no longer depends on the column.
    torch.testing.assert_close(gb[0, 0, :, 0], gb[0, 0, :, 2])


# --- signatures, module --------------------------------------------------


def test_signatures_and_help():
    assert str(inspect.signature(gabor_fn)) == (
        "(kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, gamma)"
    )
    assert str(inspect.signature(Strialux)) == (
        "(channel_in, channel_out, kernel_size, stride=1, padding=0)"
    )
    assert str(inspect.signature(Strialux(1, 1, 1).forward)) == "(x)"
    # help() shows the parameters with their defaults, and the documentation.
    bank_help = pydoc.render_doc(gabor_fn, renderer=pydoc.plaintext)
    assert "gabor_fn(kernel_size, channel_in, channel_out, sigma" in bank_help
    assert "convolution weight" in bank_help
    layer_help = pydoc.render_doc(Strialux, renderer=pydoc.plaintext)
    assert (
        "__init__(self, /, channel_in, channel_out, kernel_size, stride=1, padding=0)" in layer_help
    )
    assert "forward(self, /, x)" in layer_help


def test_module_globals_and_class_identity():
    names = [n for n in vars(strialux) if not n.startswith("__") and n != "_pins"]
    assert names == ["math", "torch", "nn", "F", "gabor_fn", "Strialux"]  # _pins: what it pins
    assert strialux.math is math and strialux.torch is torch
    assert strialux.nn is torch.nn and strialux.F is F
    assert issubclass(Strialux, torch.nn.Module) and Strialux.__bases__ == (torch.nn.Module,)
    assert Strialux.__doc__ is None
    assert (Strialux.__module__, Strialux.__qualname__) == (
        "quelmina.module.layers.strialux",
        "Strialux",
    )
    assert {"__init__", "forward"} <= set(vars(Strialux))


def test_importing_prints_nothing():
    code = "import quelmina.module.layers.strialux"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "" and out.stderr == ""


# --- Strialux ---------------------------------------------------------------


def effective(layer):
    """The layer's Gabor parameters from their documented ranges, computed here in float64."""
    sig = lambda t: 1 / (1 + np.exp(-t.detach().double().numpy()))  # noqa: E731
    return dict(
        sigma=0.1 + 0.4 * sig(layer.sigma),
        theta=2 * math.pi * sig(layer.theta),
        Lambda=0.001 + 0.999 * sig(layer.Lambda),
        psi=layer.psi.detach().double().numpy(),
        gamma=1.0 + 0.5 * layer.gamma.detach().double().numpy(),
    )


def effective_tensors(layer):
    """sigma, theta, Lambda, psi and gamma as the forward pass hands them to gabor_fn."""
    with torch.no_grad():
        return (
            0.1 + layer.sigmoid(layer.sigma) * 0.4,
            layer.sigmoid(layer.theta) * math.pi * 2.0,
            0.001 + layer.sigmoid(layer.Lambda) * 0.999,
            layer.psi.detach(),
            1.0 + layer.gamma * 0.5,
        )


def test_layer_state_and_parameters():
    layer = Strialux(3, 4, 5, stride=2, padding=(1, 0))
    assert (layer.channel_in, layer.channel_out, layer.kernel_size) == (3, 4, 5)
    assert (layer.stride, layer.padding) == (2, (1, 0))
    assert [n for n, _ in layer.named_parameters()] == ["Lambda", "theta", "psi", "sigma", "gamma"]
    assert list(layer.state_dict()) == ["Lambda", "theta", "psi", "sigma", "gamma"]
    for p in layer.parameters():
        assert p.shape == (4,) and p.requires_grad and p.dtype == torch.float32
    assert isinstance(layer.sigmoid, torch.nn.Sigmoid)
    assert torch.equal(layer.gamma, torch.zeros(4))
    assert ((layer.Lambda >= 0) & (layer.Lambda < 1)).all()
    assert layer.psi.abs().max() < 0.2


def test_seeded_construction_consumes_draws_in_order():
    torch.manual_seed(7)
    layer = Strialux(2, 6, 3)
    after = torch.rand(1)
    torch.manual_seed(7)
    want = [torch.rand(6)] + [torch.randn(6) * s for s in (1.0, 0.02, 1.0, 0.0)]
    assert torch.equal(torch.rand(1), after)
    for p, w in zip(layer.parameters(), want, strict=True):
        assert torch.equal(p.detach(), w)


def test_forward_equals_convolution_with_closed_form_bank():
    torch.manual_seed(3)
    layer = Strialux(3, 5, 4, stride=2, padding=1)
    with torch.no_grad():
        layer.gamma.normal_()
    x = torch.randn(2, 3, 11, 9)
    bank = torch.from_numpy(closed_form(4, 3, **effective(layer))).float()
    want = F.conv2d(x, bank, stride=2, padding=1)
    got = layer(x)
    assert got.shape == want.shape == (2, 5, 5, 4)
    torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4)


def test_output_size_and_reassigned_configuration():
    layer = Strialux(1, 2, 4)
    x = torch.randn(1, 1, 10, 10)
    assert layer(x).shape == (1, 2, 6, 6)
    layer.padding = 2
    assert layer(x).shape == (1, 2, 10, 10)
    layer.stride = (2, 1)
    assert layer(x).shape == (1, 2, 5, 10)
    assert layer(torch.randn(1, 10, 10)).shape == (2, 5, 10)  # unbatched input


def test_input_channel_order_does_not_matter():
    layer = Strialux(4, 3, 3)
    x = torch.randn(2, 4, 8, 8)
    torch.testing.assert_close(layer(x), layer(x[:, [2, 0, 3, 1]]), rtol=1e-5, atol=1e-5)


def test_gradients_reach_all_five_parameters():
    torch.manual_seed(0)
    layer = Strialux(2, 3, 5)
    layer(torch.randn(2, 2, 9, 9)).square().mean().backward()
    for name, p in layer.named_parameters():
        assert p.grad is not None and torch.isfinite(p.grad).all() and p.grad.abs().sum() > 0, name


@pytest.mark.parametrize(
    ("x", "error"),
    [
        (torch.randn(1, 3, 8, 8), RuntimeError),
        (torch.randn(1, 2, 8, 8).int(), RuntimeError),
        (torch.randn(1, 2, 8, 8, dtype=torch.complex64), RuntimeError),
        (torch.randn(1, 2, 2, 2), RuntimeError),
        (torch.randn(1, 1, 8, 8), RuntimeError),
        (None, TypeError),
        ([1.0], TypeError),
    ],
    ids=["channels", "int", "complex", "too-small", "one-channel", "none", "list"],
)
def test_bad_input_raises_from_conv2d(x, error):
    layer = Strialux(2, 2, 5)
    with pytest.raises(error) as raised:
        layer(x)
    # The same error as conv2d given the whole bank, converted as the layer converts it.
    bank = plain.gabor_fn(5, 2, 2, *effective_tensors(layer)).float()
    with pytest.raises(error) as direct:
        F.conv2d(x, bank, stride=1, padding=0)
    assert str(raised.value) == str(direct.value)


def test_gabor_fn_is_looked_up_at_each_call(monkeypatch):
    calls = []

    def spy(*args):
        calls.append(args)
        return gabor_fn(*args)

    layer = Strialux(2, 3, 3)
    monkeypatch.setattr(strialux, "gabor_fn", spy)
    layer(torch.randn(1, 2, 5, 5))
    (args,) = calls
    assert args[:3] == (3, 2, 3) and len(args) == 8
    monkeypatch.setattr(strialux, "gabor_fn", lambda *a: torch.zeros(3, 2, 3, 3))
    assert torch.equal(layer(torch.randn(1, 2, 5, 5)), torch.zeros(1, 3, 3, 3))


def test_copies_and_serialisation_round_trip(tmp_path):
    torch.manual_seed(1)
    layer = Strialux(2, 3, 3, padding=1)
    x = torch.randn(1, 2, 6, 6)
    y = layer(x)
    assert torch.equal(copy.deepcopy(layer)(x), y)
    assert torch.equal(pickle.loads(pickle.dumps(layer))(x), y)

    buf = io.BytesIO()
    torch.save(layer.state_dict(), buf)
    buf.seek(0)
    fresh = Strialux(2, 3, 3, padding=1)
    fresh.load_state_dict(torch.load(buf, weights_only=True))
    assert torch.equal(fresh(x), y)

    path = tmp_path / "layer.pt"
    torch.save(layer, path)
    code = (
        "import sys, torch; layer = torch.load(sys.argv[1], weights_only=False); "
        "print(type(layer).__module__, type(layer).__qualname__, layer.padding)"
    )
    out = subprocess.run(
        [sys.executable, "-c", code, str(path)], capture_output=True, text=True, check=True
    )
    assert out.stdout.split() == ["quelmina.module.layers.strialux", "Strialux", "1"]


@pytest.mark.parametrize(
    ("shape", "stride", "padding"),
    [
        ((2, 6, 12, 10), 1, 0),
        ((6, 9, 9), 1, "same"),
        ((6, 9, 9), 2, 2),
        ((1, 6, 8, 8), (2, 1), (1, 2)),
    ],
)
def test_channel_sum_path_equals_full_bank_convolution(monkeypatch, shape, stride, padding):
    torch.manual_seed(5)
    layer = Strialux(6, 4, 5, stride=stride, padding=padding)
    x = torch.randn(*shape, requires_grad=True)

    def run():
        layer.zero_grad()
        x.grad = None
        out = layer(x)
        (out * torch.linspace(-1, 1, out.numel()).view(out.shape)).sum().backward()
        return out.detach(), x.grad.clone(), [p.grad.clone() for p in layer.parameters()]

    fast = run()
    # A rebound gabor_fn is called exactly as documented, with the full bank.
    monkeypatch.setattr(strialux, "gabor_fn", lambda *a: gabor_fn(*a))
    full = run()
    torch.testing.assert_close(fast[0], full[0], rtol=1e-4, atol=1e-5)
    torch.testing.assert_close(fast[1], full[1], rtol=1e-4, atol=1e-5)
    for a, b in zip(fast[2], full[2], strict=True):
        torch.testing.assert_close(a, b, rtol=1e-3, atol=1e-4)


# --- the bank built once per output channel ----------------------------------------


def bank_cases():
    """gabor_fn arguments of every shape the bank takes, by name."""
    g = torch.Generator().manual_seed(11)

    def vec(n, dtype=torch.float32):
        return (0.3 + torch.rand(n, generator=g) * 2).to(dtype)

    def five(n, dtype=torch.float32):
        return [vec(n, dtype) for _ in range(5)]

    ints = [torch.tensor([1, 2]), torch.tensor([0, 3]), torch.tensor([1, 2]), torch.tensor([0, 1])]
    return {
        "per-channel": (5, 3, 4, *five(4)),
        "shared one-element values": (3, 2, 4, *five(1)[:4], 1.0),
        "mixed sizes": (4, 2, 3, vec(3), vec(1), vec(3), vec(1), vec(1)),
        "gamma widens sigma_y": (3, 2, 3, vec(1), vec(3), vec(3), vec(3), vec(3)),
        "number gamma": (7, 1, 2, *five(2)[:4], 0.7),
        "zero gamma": (3, 2, 2, *five(2)[:4], 0.0),
        "int gamma": (3, 2, 2, *five(2)[:4], 2),
        "float64": (5, 2, 3, *five(3, torch.float64)),
        "float64 gamma": (5, 2, 3, *five(3)[:4], vec(3, torch.float64)),
        "float16": (5, 2, 3, *five(3, torch.float16)),
        "bfloat16": (4, 3, 2, *five(2, torch.bfloat16)),
        "integer": (3, 1, 2, *ints, 2),
        "complex theta": (3, 1, 2, vec(2), vec(2, torch.complex64), *five(2)[:3]),
        "one output channel widens": (3, 2, 1, *five(3)),
        "2-d values": (3, 2, 6, vec(6).view(2, 3), vec(6).view(3, 2), vec(6), vec(6)[:, None], 1.0),
        "0-d values": (3, 2, 4, *(v[0] for v in five(1))),
        "kernel 0": (0, 3, 2, *five(2)),
        "kernel 1": (1, 1, 2, *five(2)),
        "even kernel": (4, 2, 2, *five(2)),
        "wide kernel": (31, 2, 3, *five(3)),
        "no output channels": (3, 2, 0, *five(0)),
        "no input channels": (3, 0, 2, *five(2)),
        "meta": (5, 2, 3, *(v.to("meta") for v in five(3))),
        "non-contiguous": (3, 2, 3, *(torch.stack([v, v], 1)[:, 0] for v in five(3))),
    }


BANKS = bank_cases()


@pytest.mark.parametrize("name", list(BANKS))
def test_bank_is_bit_identical_to_the_tiled_grids(name):
    args = BANKS[name]
    got, want = gabor_fn(*args), plain.gabor_fn(*args)
    assert (got.dtype, got.shape, got.device) == (want.dtype, want.shape, want.device)
    if got.device.type == "meta":
        return
    if got.numel():
        assert got.is_contiguous()
    torch.testing.assert_close(got, want, rtol=0, atol=0, equal_nan=True)  # bit for bit


@pytest.mark.parametrize(
    "name", ["per-channel", "shared one-element values", "gamma widens sigma_y", "float64 gamma"]
)
def test_bank_gradients_reach_every_argument_as_on_the_tiled_grids(name):
    def grads(fn):
        args = [
            a.detach().clone().requires_grad_() if torch.is_tensor(a) else a for a in BANKS[name]
        ]
        bank = fn(*args)
        weight = torch.linspace(-1, 1, bank.numel(), dtype=bank.dtype).view(bank.shape)
        (bank * weight).sum().backward()
        return [a.grad for a in args[3:] if torch.is_tensor(a)]

    for got, want in zip(grads(gabor_fn), grads(plain.gabor_fn), strict=True):
        assert got is not None and got.shape == want.shape
        torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-5)


def bank_error_cases():
    def base(n=2):
        return [torch.full((n,), 0.5) for _ in range(5)]

    args = lambda ks=3, ci=2, co=2, vals=None: (ks, ci, co, *(vals or base()))  # noqa: E731
    theta3 = base()
    theta3[1] = torch.full((3,), 0.5)
    sigma3 = base()
    sigma3[0] = torch.full((3,), 0.5)
    lambda3 = base()
    lambda3[2] = torch.full((3,), 0.5)
    psi3 = base()
    psi3[3] = torch.full((3,), 0.5)
    gamma3 = base()
    gamma3[4] = torch.full((3,), 0.5)
    strided = base()
    strided[1] = torch.full((2, 2), 0.5).t()[:, :1].expand(2, 3)
    return {
        "float kernel_size": args(ks=3.0),
        "negative kernel_size": args(ks=-1),
        "negative channel_out": args(co=-2),
        "negative channel_in": args(ci=-1),
        "bool channel_out": args(co=True),
        "str channel_in": args(ci="2"),
        "theta size": args(vals=theta3),
        "sigma size": args(vals=sigma3),
        "Lambda size": args(vals=lambda3),
        "psi size": args(vals=psi3),
        "gamma size": args(vals=gamma3),
        "theta not viewable": args(vals=strided),
        "sigma number": args(vals=[0.5, *base()[1:]]),
        "theta list": args(vals=[base()[0], [0.5, 0.5], *base()[2:]]),
        "psi None": args(vals=[*base()[:3], None, base()[4]]),
        "gamma text": args(vals=[*base()[:4], "x"]),
    }


ERRORS = bank_error_cases()


@pytest.mark.parametrize("name", list(ERRORS))
def test_bank_errors_are_those_of_the_tiled_grids(name):
    outcome = []
    for fn in (gabor_fn, plain.gabor_fn):
        try:
            fn(*ERRORS[name])
        except Exception as err:  # compared below
            outcome.append((type(err), str(err)))
        else:
            outcome.append(None)
    assert outcome[0] == outcome[1]


# --- the forward pass: dtypes, repr, the channel sum -------------------------------


def test_double_layer_on_double_input_equals_the_float64_rendering():
    torch.manual_seed(2)
    layer = Strialux(3, 4, 5, padding=2).double()
    x = torch.randn(2, 3, 9, 9, dtype=torch.float64)
    got = layer(x)
    assert got.dtype == torch.float64
    torch.testing.assert_close(got, plain.strialux_forward(layer, x), rtol=1e-12, atol=1e-12)
    # sigma_y is made from sigma.float(), so it holds float32's precision.
    bank = torch.from_numpy(closed_form(5, 3, **effective(layer)))
    torch.testing.assert_close(got, F.conv2d(x, bank, padding=2), rtol=1e-6, atol=1e-7)


def test_float32_layer_on_double_input_convolves_in_float64():
    torch.manual_seed(3)
    layer = Strialux(2, 3, 3)
    x = torch.randn(1, 2, 7, 7, dtype=torch.float64)
    got = layer(x)
    assert got.dtype == torch.float64
    bank = plain.gabor_fn(3, 2, 3, *effective_tensors(layer)).double()
    torch.testing.assert_close(got, F.conv2d(x, bank), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_half_precision_input_follows_conv2d(dtype):
    torch.manual_seed(4)
    layer = Strialux(2, 3, 3, padding=1)
    x = torch.randn(2, 2, 6, 6).to(dtype)
    bank = plain.gabor_fn(3, 2, 3, *effective_tensors(layer)).to(dtype)
    want = call(F.conv2d, x, bank, padding=1)
    got = call(layer, x)
    assert got[0] == want[0]
    if want[0] == "ok":
        assert got[1].dtype == dtype and torch.equal(got[1], want[1])
    else:
        assert type(got[1]) is type(want[1]) and str(got[1]) == str(want[1])


def test_repr_shows_the_configuration_as_conv2d_does():
    layer = Strialux(3, 8, 5, padding=2)
    assert repr(layer) == (
        "Strialux(\n  3, 8, kernel_size=5, stride=1, padding=2\n  (sigmoid): Sigmoid()\n)"
    )
    layer.stride, layer.padding = (2, 1), "same"
    assert layer.extra_repr() == "3, 8, kernel_size=5, stride=(2, 1), padding=same"
    assert "padding=same" in torch.nn.Conv2d(3, 8, 5, padding="same").extra_repr()
    assert str(inspect.signature(layer.extra_repr)) == "()"


def test_each_forward_builds_the_bank_from_the_current_parameters():
    torch.manual_seed(6)
    layer = Strialux(2, 3, 3)
    x = torch.randn(1, 2, 6, 6)
    first = layer(x)
    layer.theta.data.add_(1.0)  # no version counter sees this
    second = layer(x)
    assert not torch.equal(first, second)
    torch.testing.assert_close(second, plain.strialux_forward(layer, x), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("how", ["F", "F.conv2d"])
def test_rebound_conv2d_receives_the_input_and_the_whole_bank(monkeypatch, how):
    torch.manual_seed(7)
    layer = Strialux(3, 4, 5, stride=2, padding=1)
    x = torch.randn(2, 3, 9, 9)
    calls = []
    own = F.conv2d

    def conv2d(*args, **kwargs):
        calls.append((args, kwargs))
        return own(*args, **kwargs)

    if how == "F":
        monkeypatch.setattr(strialux, "F", types.SimpleNamespace(conv2d=conv2d))
    else:
        monkeypatch.setattr(torch.nn.functional, "conv2d", conv2d)
    out = layer(x)
    ((args, kwargs),) = calls
    assert len(args) == 2 and args[0] is x and kwargs == {"stride": 2, "padding": 1}
    bank = args[1]
    assert bank.shape == (4, 3, 5, 5) and bank.dtype == torch.float32 and bank.is_contiguous()
    assert torch.equal(bank, plain.gabor_fn(5, 3, 4, *effective_tensors(layer)).float())
    assert torch.equal(out, own(x, bank, stride=2, padding=1))


@pytest.mark.parametrize("scale", [1e-30, 1.0, 1e30])
def test_channel_sum_is_the_per_channel_convolution_at_ordinary_magnitudes(scale):
    # The channel sum reorders the sum over channels: it agrees with the
    # per-channel convolution up to rounding, away from the ends of float range.
    torch.manual_seed(8)
    layer = Strialux(8, 3, 3, padding=1)
    x = torch.randn(2, 8, 7, 7) * scale
    bank = plain.gabor_fn(3, 8, 3, *effective_tensors(layer)).float()
    want = F.conv2d(x, bank, padding=1)
    got = layer(x)
    assert torch.isfinite(got).all()
    torch.testing.assert_close(got / scale, want / scale, rtol=1e-5, atol=1e-5)


# --- observed: rebound names and tensor subclasses see every call -----------------


GABOR_TORCH_READS = ["arange", "arange", "cos", "sin", "sin", "cos", "exp", "cos"]


def test_rebound_torch_sees_every_call_of_gabor_fn(monkeypatch):
    log = []
    monkeypatch.setattr(strialux, "torch", Recording(torch, into=log))
    args = BANKS["per-channel"]
    got = gabor_fn(*args)
    assert reads(log) == GABOR_TORCH_READS  # three cos and two sin, in the Python's order
    assert torch.equal(got, plain.gabor_fn(*args))


def test_forward_reads_math_gabor_fn_and_F_in_order(monkeypatch):
    torch.manual_seed(9)
    layer = Strialux(3, 2, 3)
    x = torch.randn(1, 3, 6, 6)
    log = []
    monkeypatch.setattr(strialux, "torch", Recording(torch, into=log))
    monkeypatch.setattr(strialux, "math", Recording(math, into=log))
    monkeypatch.setattr(strialux, "F", Recording(F, into=log))
    got = layer(x)
    # forward's pi, gabor_fn's torch calls and its own pi (read after torch.cos, the
    # function it is an argument of), then conv2d.
    assert reads(log) == ["pi", *GABOR_TORCH_READS, "pi", "conv2d"]
    torch.testing.assert_close(got, plain.strialux_forward(layer, x), rtol=1e-5, atol=1e-6)


def test_forward_with_a_replaced_gabor_fn_reads_no_torch(monkeypatch):
    torch.manual_seed(10)
    layer = Strialux(2, 3, 3)
    x = torch.randn(1, 2, 5, 5)
    monkeypatch.setattr(strialux, "gabor_fn", plain.gabor_fn)
    monkeypatch.delattr(strialux, "torch")
    torch.testing.assert_close(layer(x), plain.strialux_forward(layer, x))


def watched_run(fn, *args):
    with Watched.watching() as log:
        out = fn(*args)
    return list(log), out


@pytest.mark.parametrize("position", [3, 4, 5, 6, 7, "all"])
def test_tensor_subclasses_see_every_call_of_gabor_fn(position):
    args = list(BANKS["per-channel"])
    for i in range(3, 8) if position == "all" else (position,):
        args[i] = args[i].as_subclass(Watched)
    got_log, got = watched_run(gabor_fn, *args)
    want_log, want = watched_run(plain.gabor_fn, *args)
    assert got_log == want_log
    if position in (4, "all"):  # theta's cosines and sines
        assert got_log.count("torch.cos") == 3 and got_log.count("torch.sin") == 2
    assert type(got) is type(want) and torch.equal(got, want)


def test_a_watched_input_sees_the_dtype_read_and_conv2d_only():
    torch.manual_seed(12)
    layer = Strialux(3, 2, 3)
    x = torch.randn(1, 3, 6, 6).as_subclass(Watched)
    got_log, got = watched_run(layer, x)
    want_log, want = watched_run(lambda t: plain.strialux_forward(layer, t), x)
    read_dtype, conv2d = "torch.Tensor.dtype.__get__", "torch.nn.functional.conv2d"
    assert got_log == want_log == [read_dtype, conv2d]
    assert type(got) is Watched and torch.equal(got, want)


@pytest.mark.parametrize("name", ["theta", "sigma", "psi", "gamma"])
def test_watched_parameters_see_every_call_of_forward(name):
    torch.manual_seed(13)
    layer = Strialux(3, 2, 3)
    setattr(layer, name, WatchedParameter(getattr(layer, name).detach().clone()))
    x = torch.randn(1, 3, 6, 6)
    got_log, got = watched_run(layer, x)
    want_log, want = watched_run(lambda t: plain.strialux_forward(layer, t), x)
    assert got_log == want_log
    if name == "theta":
        assert got_log.count("torch.cos") == 3 and got_log.count("torch.sin") == 2
    torch.testing.assert_close(got, want)


class ConvWeights(torch.overrides.TorchFunctionMode):
    """Logs the input channels of every conv2d weight, and each channel sum."""

    def __init__(self):
        super().__init__()
        self.log = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        if func is F.conv2d:
            self.log.append(args[1].shape[1])
        elif getattr(func, "__name__", "") == "sum":
            self.log.append("sum")
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize(
    ("channels", "x", "taken"),
    [
        (3, torch.randn(2, 3, 6, 6), ["sum", 1]),
        (3, torch.randn(3, 6, 6), ["sum", 1]),
        (3, torch.randn(2, 3, 6, 6, dtype=torch.float64), ["sum", 1]),
        (3, torch.nn.Parameter(torch.randn(2, 3, 6, 6)), ["sum", 1]),
        pytest.param(3, torch.randn(2, 3, 6, 6).half(), [3], marks=half_conv2d),
        (3, torch.randn(2, 3, 6, 6).as_subclass(Watched), [3]),
        (1, torch.randn(2, 1, 6, 6), [1]),
    ],
    ids=["float32", "unbatched", "float64", "parameter", "float16", "watched", "one-channel"],
)
def test_channel_sum_only_for_plain_floating_input(channels, x, taken):
    layer = Strialux(channels, 2, 3)
    with ConvWeights() as mode:
        layer(x)
    assert mode.log == taken


# --- layout, patched torch functions, names rebound in the middle of a call ----------


def _layouts():
    g = torch.Generator().manual_seed(14)
    base = torch.randn(2, 4, 9, 9, generator=g)
    return {
        "contiguous": base,
        "channels_last": base.contiguous(memory_format=torch.channels_last),
        "channels_last-sliced": base.contiguous(memory_format=torch.channels_last)[..., ::2],
        "transposed": base.transpose(2, 3),
        "unbatched-permuted": torch.randn(9, 9, 4, generator=g).permute(2, 0, 1),
        "one-pixel-channels_last": base[..., :3, :3].contiguous(memory_format=torch.channels_last),
        "float64-channels_last": base.double().contiguous(memory_format=torch.channels_last),
    }


LAYOUTS = _layouts()


@pytest.mark.parametrize("grad", [False, True], ids=["plain", "autograd"])
@pytest.mark.parametrize("name", list(LAYOUTS))
def test_output_and_gradient_keep_the_layout_of_the_plain_convolution(name, grad):
    torch.manual_seed(15)
    layer = Strialux(4, 3, 3, padding=1)
    if LAYOUTS[name].dtype == torch.float64:
        layer = layer.double()
    outs = []
    for forward in (layer, lambda t: plain.strialux_forward(layer, t)):
        x = LAYOUTS[name].clone(memory_format=torch.preserve_format).requires_grad_(grad)
        out = forward(x)
        if grad:
            out.backward(torch.ones_like(out))
        outs.append((out.detach(), x.grad))
    (got, got_grad), (want, want_grad) = outs
    assert got.stride() == want.stride()
    torch.testing.assert_close(got, want, rtol=1e-5, atol=1e-5)
    if grad:
        assert got_grad.stride() == want_grad.stride()
        torch.testing.assert_close(got_grad, want_grad, rtol=1e-5, atol=1e-5)


# The attributes the module pins (its table: the broadcast bank and the channel
# sum stand for them), as owner and name; those that are not functions are
# replaced by these values.
PATCHED = pinned_attributes(strialux)
REPLACED = {"pi": 3.0}


def _patched_log(monkeypatch, owner, name, run):
    log: list[tuple] = []
    if callable(getattr(owner, name)):
        log_calls(monkeypatch, owner, name, log)
    else:
        monkeypatch.setattr(owner, name, REPLACED[name])
    try:
        out = run()
    finally:
        monkeypatch.undo()
    return log, out


@pytest.mark.parametrize(("owner", "name"), PATCHED, ids=[n for _, n in PATCHED])
def test_patched_attribute_sees_the_calls_of_the_python(owner, name, monkeypatch):
    args = BANKS["per-channel"]
    got = _patched_log(monkeypatch, owner, name, lambda: gabor_fn(*args))
    want = _patched_log(monkeypatch, owner, name, lambda: plain.gabor_fn(*args))
    assert got[0] == want[0]
    assert torch.equal(got[1], want[1])
    torch.manual_seed(16)
    layer = Strialux(3, 4, 3)
    x = torch.randn(2, 3, 7, 7)
    got = _patched_log(monkeypatch, owner, name, lambda: layer(x))
    want = _patched_log(monkeypatch, owner, name, lambda: plain.strialux_forward(layer, x))
    assert got[0] == want[0]
    assert len(got[0]) > 0 or name in ("conv2d", *REPLACED)
    torch.testing.assert_close(got[1], want[1], rtol=1e-5, atol=1e-6)


def test_patched_pi_is_read_by_both_bank_and_forward(monkeypatch):
    torch.manual_seed(17)
    layer = Strialux(2, 3, 3)
    x = torch.randn(1, 2, 6, 6)
    monkeypatch.setattr(math, "pi", 3.0)
    args = BANKS["per-channel"]
    assert torch.equal(gabor_fn(*args), plain.gabor_fn(*args))
    torch.testing.assert_close(layer(x), plain.strialux_forward(layer, x), rtol=1e-5, atol=1e-6)


def _rebound_gabor(fn, module, name, at):
    """fn on the per-channel bank's arguments with theta watched, module.name
    rebound to a logging stand-in at theta's at-th operation: the stand-in's log,
    the bank and theta's operations."""
    log: list[tuple] = []
    original = getattr(module, name)
    args = list(BANKS["per-channel"])
    args[4] = args[4].as_subclass(Watched)
    rebind = lambda: setattr(module, name, Recording(original, into=log))  # noqa: E731
    try:
        with Watched.watching(at, rebind) as operations:
            out = fn(*args)
    finally:
        setattr(module, name, original)
    return log, out.as_subclass(torch.Tensor), len(operations)


@pytest.mark.parametrize("name", ["torch", "math"])
def test_a_name_rebound_mid_call_of_gabor_fn_is_seen_at_its_next_read(name):
    operations = _rebound_gabor(plain.gabor_fn, plain, name, 0)[2]
    assert operations >= 9
    for at in range(1, operations + 1):
        got = _rebound_gabor(gabor_fn, strialux, name, at)
        want = _rebound_gabor(plain.gabor_fn, plain, name, at)
        assert got[0] == want[0] and got[2] == want[2], at
        assert torch.equal(got[1], want[1])


@pytest.mark.parametrize("name", ["math", "gabor_fn", "torch"])
@pytest.mark.parametrize("at", [1, 2, 3, 4])
def test_a_name_rebound_by_a_hook_in_forward_is_seen_at_its_next_read(name, at, monkeypatch):
    # The layer's sigmoid runs four times; its hook rebinds the name at the
    # at-th run, the plain rendering's at the same moment.
    torch.manual_seed(18)
    layer = Strialux(3, 2, 3)
    x = torch.randn(1, 3, 6, 6)
    replacement = {
        "math": types.SimpleNamespace(pi=3.0),
        "gabor_fn": lambda *a, bank=plain.gabor_fn: bank(*a) * 2.0,
        "torch": types.SimpleNamespace(**{k: getattr(torch, k) for k in dir(torch)}),
    }[name]
    replacement_cos = lambda t: torch.cos(t) * 0.5  # noqa: E731
    if name == "torch":
        replacement.cos = replacement_cos
    outs = []
    for module, forward in ((strialux, layer), (plain, lambda t: plain.strialux_forward(layer, t))):
        runs = [0]

        def hook(mod, args, out, module=module, runs=runs):
            runs[0] += 1
            if runs[0] == at:
                monkeypatch.setattr(module, name, replacement)

        handle = layer.sigmoid.register_forward_hook(hook)
        try:
            outs.append(forward(x))
        finally:
            handle.remove()
            monkeypatch.undo()
    torch.testing.assert_close(outs[0], outs[1], rtol=1e-5, atol=1e-6)


def test_F_rebound_while_the_bank_is_built_is_seen(monkeypatch):
    torch.manual_seed(19)
    layer = Strialux(3, 2, 3)
    x = torch.randn(1, 3, 6, 6)
    calls = []

    def conv2d(*args, **kwargs):
        calls.append(args[1].shape)
        return F.conv2d(*args, **kwargs)

    def rebind(mod, args, out):
        monkeypatch.setattr(strialux, "F", types.SimpleNamespace(conv2d=conv2d))

    layer.sigmoid.register_forward_hook(rebind)
    out = layer(x)
    assert calls == [(2, 3, 3, 3)]
    torch.testing.assert_close(out, plain.strialux_forward(layer, x), rtol=1e-5, atol=1e-6)

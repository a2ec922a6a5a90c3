"""The Gabor kernel bank and the learnable Gabor convolution layer."""

import copy
import inspect
import io
import math
import pickle
import pydoc
import subprocess
import sys

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from quelmina.module.layers import strialux
from quelmina.module.layers.strialux import Strialux, gabor_fn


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


# --- binding, signatures, module ------------------------------------------


def py_gabor(kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, gamma):
    pass


class PyStrialux:
    def __init__(self, channel_in, channel_out, kernel_size, stride=1, padding=0):
        pass

    def forward(self, x):
        pass


def binding_error(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((), {}),
        ((1, 2, 3), {}),
        (tuple(range(9)), {}),
        (tuple(range(8)), {"sigma": 1}),
        (tuple(range(7)), {"bogus": 1}),
        ((1,), {"channel_in": 1, "kernel_size": 2}),
    ],
)
def test_gabor_fn_binds_like_a_python_function(args, kwargs):
    assert binding_error(gabor_fn, *args, **kwargs) == binding_error(
        py_gabor, *args, **kwargs
    ).replace("py_gabor", "gabor_fn")


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((), {}),
        ((1,), {}),
        ((1, 2, 3, 4, 5, 6), {}),
        ((1, 2, 3), {"stride": 1, "pad": 0}),
        ((1, 2, 3, 4), {"stride": 2}),
    ],
)
def test_constructor_binds_like_a_python_method(args, kwargs):
    want = binding_error(PyStrialux, *args, **kwargs).replace("PyStrialux", "Strialux")
    assert binding_error(Strialux, *args, **kwargs) == want


def test_forward_binds_like_a_python_method():
    layer, ref = Strialux(1, 1, 3), PyStrialux(1, 1, 3)
    for args, kwargs in (((), {}), ((1, 2), {}), ((), {"y": 1})):
        want = binding_error(ref.forward, *args, **kwargs).replace("PyStrialux", "Strialux")
        assert binding_error(layer.forward, *args, **kwargs) == want
    assert layer.forward(x=torch.zeros(1, 1, 3, 3)).shape == (1, 1, 1, 1)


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
    names = [n for n in vars(strialux) if not n.startswith("__")]
    assert names == ["math", "torch", "nn", "F", "gabor_fn", "Strialux"]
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
    "x",
    [
        torch.randn(1, 3, 8, 8),
        torch.randn(1, 2, 8, 8).double(),
        torch.randn(1, 2, 2, 2),
        None,
        [1.0],
    ],
    ids=["channels", "dtype", "too-small", "none", "list"],
)
def test_bad_input_raises_from_conv2d(x):
    with pytest.raises((RuntimeError, TypeError)):
        Strialux(2, 2, 5)(x)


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
    [((2, 6, 12, 10), 1, 0), ((6, 9, 9), 2, "same"), ((1, 6, 8, 8), (2, 1), (1, 2))],
)
def test_channel_sum_path_equals_full_bank_convolution(monkeypatch, shape, stride, padding):
    if padding == "same":
        stride = 1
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

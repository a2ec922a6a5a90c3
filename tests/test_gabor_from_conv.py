"""GaborConv2d.from_conv: a Gabor layer fitted to a trained convolution."""

import math

import pytest
import torch
from torch import nn

from quelmina.module.layers.gabor import GaborConv2d


def gabor_conv(seed=0, **kwargs):
    """An nn.Conv2d whose filters are Gabor functions of random parameters."""
    torch.manual_seed(seed)
    args = {"in_channels": 3, "out_channels": 12, "kernel_size": 7, "padding": 3, **kwargs}
    source = GaborConv2d(
        **args, sigma=(0.8, 2.0), wavelength=(2.5, 12.0), aspect=(0.5, 2.0), init="random"
    )
    conv = nn.Conv2d(**args)
    with torch.no_grad():
        conv.weight.copy_(source.weight)
    return conv, source


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"kernel_size": (5, 7), "padding": (2, 3), "stride": 2, "bias": False}, {"groups": 3}],
)
def test_a_conv_of_gabor_filters_is_explained(kwargs):
    conv, _ = gabor_conv(**kwargs)
    layer, report = GaborConv2d.from_conv(conv)
    for attr in ("in_channels", "out_channels", "kernel_size", "stride", "padding", "groups"):
        assert getattr(layer, attr) == getattr(conv, attr), attr
    assert (layer.bias is None) == (conv.bias is None)
    if conv.bias is not None:
        assert torch.equal(layer.bias, conv.bias)
    assert report["energy_explained"] >= 0.9
    assert report["energy_explained"] >= report["energy_explained_start"]
    residual = (layer.weight - conv.weight).square().sum() / conv.weight.square().sum()
    assert 1 - residual.item() == pytest.approx(report["energy_explained"], abs=1e-5)
    shape = conv.weight.shape[:2]
    for name in ("theta", "wavelength", "sigma", "gamma"):
        assert report[name].shape == shape, name
    assert set(report["at_bound"]) == {"sigma", "wavelength", "gamma"}
    assert report["output_explained"] is None and report["seconds"] > 0
    # the ranges chosen hold what was found
    lo, hi = layer.sigma_range
    assert lo <= report["sigma"].min() and report["sigma"].max() <= hi


def test_the_spectral_start_finds_orientation_and_wavelength():
    conv, source = gabor_conv(1)
    _, report = GaborConv2d.from_conv(conv, steps=0)
    truth = source.gabor_parameters()
    # orientations agree modulo pi (a turn by pi is a phase change), wavelengths to
    # the padded transform's resolution, for most filters: where a long wave lies
    # under a narrow envelope, the spectrum's peak moves towards zero frequency
    turn = torch.remainder(report["theta"] - truth["theta"][..., 0, 0], math.pi)
    close = (turn < 0.3) | (turn > math.pi - 0.3)
    assert close.float().mean() >= 0.8
    ratio = report["wavelength"] / truth["wavelength"][..., 0, 0]
    assert ((ratio > 0.7) & (ratio < 1.4)).float().mean() >= 0.7


def test_fitting_the_output_after_a_following_module():
    conv, _ = gabor_conv(2)
    after = nn.Sequential(nn.BatchNorm2d(12), nn.ReLU())
    with torch.no_grad():
        after[0].weight.copy_(torch.linspace(0.5, 20.0, 12))  # channels amplified unevenly
    after.train()
    images = torch.randn(12, 3, 16, 16, generator=torch.Generator().manual_seed(0))
    state = {k: v.clone() for k, v in after.state_dict().items()}
    layer, report = GaborConv2d.from_conv(
        conv, images, after=after, image_steps=50, generator=torch.Generator().manual_seed(1)
    )
    assert report["output_explained"] >= 0.9
    assert after.training  # left as it was, its statistics untouched
    for k, v in after.state_dict().items():
        assert torch.equal(v, state[k]), k
    with torch.no_grad():
        after.eval()
        want, got = after(conv(images)), after(layer(images))
    explained = 1 - (got - want).square().sum() / (want - want.mean((0, 2, 3), True)).square().sum()
    assert explained.item() == pytest.approx(report["output_explained"], abs=1e-4)


def test_given_ranges_are_kept_and_a_non_conv_is_refused():
    conv, _ = gabor_conv(3)
    layer, _ = GaborConv2d.from_conv(conv, sigma=(0.5, 3.0), wavelength=(2.0, 20.0))
    assert layer.sigma_range == (0.5, 3.0) and layer.wavelength_range == (2.0, 20.0)
    assert layer.aspect_range == (0.25, 4.0)
    with pytest.raises(TypeError, match=r"nn\.Conv2d"):
        GaborConv2d.from_conv(nn.Linear(3, 4))

"""GaborConv2d against its closed form in float64 at every dtype, kernel, aspect ratio,
orientation and range edge; the ranges it refuses; the ranges in its state dict."""

import io
import math
import re

import pytest
import torch

from quelmina.module.layers.gabor import GaborConv2d, check_ranges
from tests.support.plain import gabor_bank as closed_form

DTYPES = [torch.float16, torch.bfloat16, torch.float32, torch.float64]
# The bank is rounded to the parameters' dtype once it is built: half a unit in the
# last place of its largest tap on top of the float32 error.
ROUNDING = {torch.float16: 2.0**-11, torch.bfloat16: 2.0**-8, torch.float32: 0.0}


def tolerance(dtype, float32_tol):
    return 1e-9 if dtype == torch.float64 else float32_tol + ROUNDING[dtype]


def relative_error(layer):
    """The largest error of any filter of the bank against the float64 closed form of
    the layer's own parameters, relative to that filter's largest tap; errors below
    the smallest normal number of the dtypes the bank is computed and stored in (where
    it underflows) count as none. Where the grid samples the carrier near its zeros
    only (a wavelength of 2 taps in odd phase along a grid axis), every tap is nearly
    zero and the rounding of the phase, relative to the envelope, would be compared
    with them: there the scale is a hundredth of the envelope's peak."""
    want = closed_form(layer)
    got = layer.weight.detach().double()
    assert torch.isfinite(got).all()
    dtype = layer.orientation.dtype
    floor = max(torch.finfo(dtype).tiny, torch.finfo(torch.float32).tiny)
    if dtype == torch.float64:
        floor = torch.finfo(dtype).tiny
    error = ((got - want).abs() - floor).clamp_min(0).amax((-2, -1))
    peak = closed_form(layer, envelope=True).abs().amax((-2, -1))
    scale = torch.maximum(want.abs().amax((-2, -1)), peak / 100)
    return (error / scale.clamp_min(1e-300)).max().item()


def angles(base, n):
    """n orientations at and just beside base: where sin or cos vanishes, and where a
    rotated coordinate is the small difference of its two terms."""
    offsets = torch.tensor([0.0, 1e-6, -1e-5, 1e-4, -1e-3, 1e-2, -0.1, 0.3], dtype=torch.float64)
    return (base + offsets.repeat(-(-n // len(offsets)))[:n]).view(n, 1, 1, 1)


def widest_aspect(kernel, dtype, sigma):
    """The largest high end of aspect the layer accepts with this sigma range; for
    float64 that of float32, where the float64 closed form is still exact enough to
    judge (it rounds its rotated coordinates as the layer does)."""
    if dtype == torch.float64:
        dtype = torch.float32
    lo, hi = 1.0, 1e30
    for _ in range(80):
        mid = math.sqrt(lo * hi)
        ranges = {"sigma": sigma, "wavelength": (2.0, 4.0), "aspect": (1.0, mid)}
        try:
            check_ranges(ranges, kernel, dtype)
            lo = mid
        except ValueError:
            hi = mid
    return lo


def placed(layer, place, bases, generator):
    """The layer with its range logits at the low or high end of their ranges, or at
    random places, and its orientations beside each of bases."""
    n = layer.out_channels
    with torch.no_grad():
        for p in (layer.sigma_logit, layer.wavelength_logit, layer.aspect_logit):
            if place == "random":
                p.copy_(2 * torch.randn(p.shape, generator=generator))
            else:
                p.fill_(-30.0 if place == "low" else 30.0)
        # sigma narrowest and gamma widest: the envelope most elongated
        if place == "edge":
            layer.sigma_logit.fill_(-30.0)
            layer.aspect_logit.fill_(30.0)
        theta = torch.cat([angles(b, n) for b in bases], dim=1)[:, : layer.orientation.shape[1]]
        layer.orientation.copy_(theta)
        layer.phase.uniform_(-math.pi, math.pi, generator=generator)
        # amplitudes that make the largest tap of every envelope 1, as training would
        # keep them: the dtype's range is not what is tested here
        layer.log2_amplitude.zero_()
        peak = closed_form(layer, envelope=True).amax((-2, -1), keepdim=True)
        layer.log2_amplitude.copy_((-torch.log2(peak.clamp_min(1e-300))).clamp_max(60.0))
    return layer


KERNELS = [1, 3, (1, 5), (4, 7), 7, (9, 4), 15, 31]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("kernel", KERNELS, ids=str)
@pytest.mark.parametrize(
    ("aspect", "bases", "tol32"),
    [
        ((0.5, 2.0), (0.0, math.pi / 2, math.pi / 4, -100.0), 1e-4),
        ((1.0, 100.0), (0.0, math.pi / 2, 100.0, -math.pi / 3), 1e-4),
        ("widest", (0.0, math.pi / 2, 1e4, -1e3), 1e-3),
    ],
    ids=["default aspect", "aspect to 100", "aspect to the widest accepted, 1e4 rad"],
)
@pytest.mark.parametrize("place", ["low", "high", "edge", "random"])
def test_bank_against_the_float64_closed_form(dtype, kernel, aspect, bases, tol32, place):
    kh, kw = (kernel, kernel) if isinstance(kernel, int) else kernel
    sigma = (min(kh, kw) / 8, min(kh, kw) / 4)
    if aspect == "widest":
        aspect = (1.0, widest_aspect((kh, kw), dtype, sigma))
    layer = GaborConv2d(2, 16, kernel, aspect=aspect, dtype=dtype)
    placed(layer, place, bases, torch.Generator().manual_seed(kh * 100 + kw))
    assert relative_error(layer) <= tolerance(dtype, tol32)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("kernel", [3, (4, 7), 15])
def test_ranges_at_the_edges_the_layer_accepts(dtype, kernel):
    """The narrowest sigma and the finest wavelength accepted, and the broadest ends
    whose squares the dtype carries."""
    kh, kw = (kernel, kernel) if isinstance(kernel, int) else kernel
    lo, hi = 1e-8, 1.0
    for _ in range(60):  # the narrowest sigma accepted at aspect 1
        mid = math.sqrt(lo * hi)
        ranges = {"sigma": (mid, 1.0), "wavelength": (1.0, 2.0), "aspect": (0.5, 1.0)}
        try:
            check_ranges(ranges, (kh, kw), dtype)
            hi = mid
        except ValueError:
            lo = mid
    big = math.sqrt(torch.finfo(torch.float64 if dtype == torch.float64 else torch.float32).max)
    for sigma, wavelength in (((hi, 2 * hi), (1.0, 1.5)), ((1.0, big), (1.0, big))):
        layer = GaborConv2d(
            2, 16, kernel, sigma=sigma, wavelength=wavelength, aspect=(0.5, 1.0), dtype=dtype
        )
        gen = torch.Generator().manual_seed(0)
        for place in ("low", "high", "random"):
            placed(layer, place, (0.0, math.pi / 2, 0.7, 3.0), gen)
            assert relative_error(layer) <= tolerance(dtype, 1e-4), (sigma, place)
            assert all(torch.isfinite(v).all() for v in layer.gabor_parameters().values())


# --- what used to fail ---------------------------------------------------------------


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16], ids=str)
@pytest.mark.parametrize(
    ("args", "init"),
    [((3, 8, 1), "bank"), ((3, 8, (1, 5)), "bank"), ((64, 64, 3), "bank"), ((4, 8, 5), "random")],
)
def test_half_precision_initialisation_is_finite(dtype, args, init):
    layer = GaborConv2d(*args, dtype=dtype, init=init)
    for name, p in layer.named_parameters():
        assert torch.isfinite(p).all(), name
    x = torch.randn(2, args[0], 6, 6, dtype=dtype)
    try:
        torch.nn.functional.conv2d(x, layer.weight)
    except RuntimeError:  # no CPU convolution in this dtype in this PyTorch (2.1)
        pass
    else:
        assert torch.isfinite(layer(x)).all()
    # nn.Conv2d's expected energy per filter, to the dtype's rounding
    energy = layer.weight.float().square().sum((-2, -1))
    target = torch.full_like(energy, 1 / (3 * args[0]))
    torch.testing.assert_close(energy, target, rtol=0.05, atol=0)


@pytest.mark.parametrize(
    ("aspect", "theta"),
    [(1000.0, 0.0), (1000.0, math.pi / 2), (100.0, 100.0), (2.0, 1e4)],
)
def test_elongated_and_far_turned_filters_keep_their_closed_form(aspect, theta):
    layer = GaborConv2d(1, 4, 7, aspect=(aspect, aspect))
    with torch.no_grad():
        layer.orientation.fill_(theta)
        layer.sigma_logit.fill_(-30.0)
    tol = 1e-4 if aspect <= 100 and abs(theta) <= 100 else 1e-3
    assert relative_error(layer) <= tol


@pytest.mark.parametrize(
    ("kwargs", "name", "bound", "dtype"),
    [
        ({"sigma": (1e-20, 1e-19)}, "sigma", "1.0842e-19", "float32"),
        ({"sigma": (1e-320, 1.0)}, "sigma", "1.0842e-19", "float32"),
        ({"sigma": (1e-320, 1.0), "dtype": torch.float64}, "sigma", "1.49167e-154", "float64"),
        ({"aspect": (1e19, 1e20)}, "aspect", "1.84467e+19", "float32"),
        ({"wavelength": (1e-30, 1e-29)}, "wavelength", "1.0842e-19", "float32"),
        ({"wavelength": (0.5, 4.0)}, "wavelength", "1 tap", "float32"),
        ({"sigma": (1e-30, 1e30)}, "sigma", "1.0842e-19", "float32"),
        ({"sigma": (1e-4, 1.0), "aspect": (1.0, 1.0)}, "sigma", "0.00", "float32"),
        ({"aspect": (1.0, 1e4)}, "aspect", "1.22e+03", "float32"),
        ({"aspect": (1.0, 1e4), "dtype": torch.float16}, "aspect", "1.22e+03", "float16"),
        ({"aspect": (1.0, 1e170), "dtype": torch.float64}, "aspect", "1.34078e+154", "float64"),
        ({"aspect": (1.0, 1e150), "dtype": torch.float64}, "aspect", "e+15", "float64"),
    ],
)
def test_ranges_the_dtype_cannot_carry_are_refused(kwargs, name, bound, dtype):
    with pytest.raises(ValueError, match=rf"^{name}: .*{re.escape(bound)}.*{dtype}"):
        GaborConv2d(2, 2, 7, **kwargs)


def test_a_new_dtype_must_carry_the_ranges():
    layer = GaborConv2d(2, 2, 7, aspect=(1.0, 1e5), dtype=torch.float64)
    with pytest.raises(ValueError, match=r"aspect: .*float32"):
        layer.float()
    assert GaborConv2d(2, 2, 7, aspect=(1.0, 1e3)).half().bfloat16().double()


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32], ids=str)
def test_effective_parameters_are_finite_where_the_bank_is(dtype):
    # the ratio of the ends overflows float16, and squared would overflow float32
    layer = GaborConv2d(2, 4, 5, sigma=(0.01, 1000.0), wavelength=(1.0, 1e18), dtype=dtype)
    with torch.no_grad():
        for p in (layer.sigma_logit, layer.wavelength_logit):
            p.copy_(torch.linspace(-30, 30, 8).view_as(p))
    values = layer.gabor_parameters()
    for name, v in values.items():
        assert torch.isfinite(v).all(), name
    torch.testing.assert_close(values["sigma"].amax(), torch.tensor(1000.0), rtol=1e-5, atol=0)
    torch.testing.assert_close(values["sigma"].amin(), torch.tensor(0.01), rtol=1e-5, atol=0)
    assert torch.isfinite(layer.weight).all()


# --- the ranges in the state dict ----------------------------------------------------


def shaken(layer, seed=0):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in layer.parameters():
            p.add_(0.5 * torch.randn(p.shape, generator=g, dtype=p.dtype))
    return layer


def round_trip(state):
    buf = io.BytesIO()
    torch.save(state, buf)
    buf.seek(0)
    return torch.load(buf, weights_only=True)


def test_loading_restores_the_saved_ranges_and_bank():
    a = shaken(GaborConv2d(3, 4, 5, sigma=(0.4, 3.0), wavelength=(2.5, 9.0), aspect=(0.3, 4.0)))
    b = GaborConv2d(3, 4, 5)
    b.load_state_dict(round_trip(a.state_dict()))
    assert (b.sigma_range, b.wavelength_range, b.aspect_range) == (
        (0.4, 3.0),
        (2.5, 9.0),
        (0.3, 4.0),
    )
    assert torch.equal(b.weight, a.weight)
    assert "sigma=(0.4, 3)" in repr(b)


def test_ranges_this_layer_cannot_carry_are_refused_before_anything_loads():
    a = shaken(GaborConv2d(2, 2, 7, aspect=(1.0, 1e5), dtype=torch.float64))
    b = GaborConv2d(2, 2, 7)
    before = {k: v.clone() for k, v in b.state_dict().items() if k != "_extra_state"}
    with pytest.raises(RuntimeError, match=r"_extra_state: .*aspect: .*float32"):
        b.load_state_dict(a.state_dict())
    for k, v in before.items():
        assert torch.equal(getattr(b, k), v), k
    assert b.aspect_range == (0.5, 2.0)
    state = a.state_dict()
    state["_extra_state"] = {"sigma": (1.0, 2.0)}
    with pytest.raises(RuntimeError, match="ranges must be a dict"):
        GaborConv2d(2, 2, 7, dtype=torch.float64).load_state_dict(state)


def test_loading_keeps_the_ranges_in_a_model_and_across_dtypes():
    a = torch.nn.Sequential(shaken(GaborConv2d(2, 3, 3, sigma=(0.3, 0.9))), torch.nn.ReLU())
    b = torch.nn.Sequential(GaborConv2d(2, 3, 3), torch.nn.ReLU()).double()
    b.load_state_dict(round_trip(a.state_dict()))
    assert b[0].sigma_range == (0.3, 0.9)
    torch.testing.assert_close(b[0].weight, a[0].weight.double(), atol=1e-6, rtol=1e-5)


# A state dict saved before the ranges were saved with it, by GaborConv2d(1, 2, 3,
# sigma=(0.5, 1.0), wavelength=(2.5, 5.0), aspect=(0.8, 1.5), init="random") moved off
# its initial values, and the bank that layer built from it.
OLD_STATE = {
    "orientation": [2.80671906, 0.47626635],
    "sigma_logit": [2.25293684, -1.69717443],
    "wavelength_logit": [-3.04002118, 3.59008789],
    "phase": [2.1033771, 2.12466621],
    "aspect_logit": [-1.8394984, 0.8176173],
    "log2_amplitude": [-1.36183, 0.2661466],
    "bias": [0.0122995, -0.24664328],
}
OLD_BANK = [
    *(-0.1389398, -0.0679386, 0.0617361, 0.0657152, -0.1975629, -0.2414552),
    *(0.0711183, 0.2189205, 0.1277117, 0.0374919, 0.110277, -3.07e-05),
    *(0.0040262, -0.632542, -0.1106607, -0.0089999, -0.1985776, -0.0309269),
]


def test_a_state_saved_without_ranges_loads_into_a_layer_built_with_them():
    layer = GaborConv2d(1, 2, 3, sigma=(0.5, 1.0), wavelength=(2.5, 5.0), aspect=(0.8, 1.5))
    state = {
        k: torch.tensor(v).view(-1 if k == "bias" else (2, 1, 1, 1)) for k, v in OLD_STATE.items()
    }
    layer.load_state_dict(round_trip(state))  # strict: nothing missing
    torch.testing.assert_close(
        layer.weight.detach().flatten(), torch.tensor(OLD_BANK), atol=2e-7, rtol=1e-6
    )
    assert layer.sigma_range == (0.5, 1.0)

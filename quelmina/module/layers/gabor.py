"""GaborConv2d: a drop-in for nn.Conv2d whose filters are Gabor functions.

Every filter, one per (output channel, input channel of its group), is

    w(x, y) = A * exp(-(x'^2 + gamma^2 * y'^2) / (2 * sigma^2)) * cos(2 * pi * x' / lambda + psi)

with x' = x cos(theta) + y sin(theta) and y' = -x sin(theta) + y cos(theta), where x
counts kernel rows and y kernel columns from the kernel's centre, in taps (one tap is
`dilation` pixels of the input). Each filter has its own orientation theta, envelope
width sigma, wavelength lambda, phase psi, aspect ratio gamma and amplitude A. sigma,
lambda and gamma stay within ranges given in taps; the layer stores them as logits
of their place in the range on a log scale, so that training moves them by factors.

The bank is built anew from the parameters on every forward pass, in float32 for
float16 and bfloat16 parameters (then rounded to their dtype) and in the
parameters' dtype otherwise. The envelope's base-2 exponent is log2(A) - u^2 - v^2
with u and v the rotated coordinates x' and y' scaled per filter, each summed from
a row and a column term: no large terms cancel, however elongated the envelope.
The phase is linear in (x, y), and cos(alpha + beta) = cos(alpha) cos(beta) -
sin(alpha) sin(beta) makes the carrier a product of rank 2 of row and column terms.
"""

from __future__ import annotations

import contextlib
import math
import time
from typing import Any

import torch
import torch.nn.functional as F
from torch import nn

INITS = ("bank", "random")
LOG2E = 1.0 / math.log(2.0)
RANGES = ("sigma", "wavelength", "aspect")
# The bank's error against its closed form, relative to its largest tap, grows as
# u * sqrt(K) with u the unit roundoff of the dtype it is built in and K the largest
# base-2 exponent coefficient (gamma / sigma)^2 * log2(e) / 2 times the squared
# distance of the kernel's corner from its centre: a rounding of the rotated
# coordinate across the stripes, of order u * distance, is scaled by gamma / sigma.
# PRECISION / u bounds sqrt(K), which keeps the error below 1e-3.
PRECISION = 3e-4


def _range(name: str, value: Any, default: tuple[float, float]) -> tuple[float, float]:
    if value is None:
        return default
    try:
        lo, hi = (float(v) for v in value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a pair (low, high) of numbers, got {value!r}") from None
    if not (0.0 < lo <= hi < math.inf):
        raise ValueError(f"{name} must satisfy 0 < low <= high < inf, got ({lo}, {hi})")
    return lo, hi


def _work_dtype(dtype: torch.dtype) -> torch.dtype:
    """The dtype the bank is computed in: float64 for float64 parameters, else float32."""
    return torch.float64 if dtype == torch.float64 else torch.float32


def _dtype_name(dtype: torch.dtype) -> str:
    name = str(dtype).removeprefix("torch.")
    work = _work_dtype(dtype)
    if work == dtype:
        return name
    return f"{name} (its bank is computed in {str(work).removeprefix('torch.')})"


def check_ranges(
    ranges: dict[str, tuple[float, float]], kernel_size: tuple[int, int], dtype: torch.dtype
) -> None:
    """Raises ValueError where the ranges cannot give a bank within 1e-3 of its closed
    form (relative to the largest tap) when the parameters are of ``dtype``: an end
    whose square is not a normal number of the dtype the bank is computed in, a
    wavelength below one tap, or an envelope so narrow across the stripes for the
    kernel that its exponent overflows or its rounding shows."""
    work = _work_dtype(dtype)
    info = torch.finfo(work)
    floor, ceiling = math.sqrt(info.tiny), math.sqrt(info.max)
    where = _dtype_name(dtype)
    for name in RANGES:
        lo, hi = ranges[name]
        if lo < floor:
            raise ValueError(
                f"{name}: the low end {lo:g} is below {floor:g}, the smallest whose square"
                f" is a normal number for {where} parameters"
            )
        if hi > ceiling:
            raise ValueError(
                f"{name}: the high end {hi:g} is above {ceiling:g}, the largest whose square"
                f" is finite for {where} parameters"
            )
    if ranges["wavelength"][0] < 1.0:
        raise ValueError(
            f"wavelength: the low end {ranges['wavelength'][0]:g} is below 1 tap, finer than"
            f" the kernel's grid can carry ({where} parameters)"
        )
    kh, kw = kernel_size
    reach = ((kh - 1) / 2) ** 2 + ((kw - 1) / 2) ** 2  # the corner's squared distance
    sigma, gamma = ranges["sigma"][0], ranges["aspect"][1]
    limit = min(info.max / (reach + 1.0), (PRECISION / (info.eps / 2)) ** 2 / max(reach, 1.0))

    def widest(g: float) -> float:
        # The larger exponent coefficient, across (gamma^2) or along (1) the stripes,
        # (max(gamma, 1) / sigma)^2 * log2(e) / 2.
        return (max(g, 1.0) / sigma) ** 2 * LOG2E / 2

    if widest(gamma) > limit:
        if widest(1.0) > limit:
            bound = math.sqrt(LOG2E / 2 / limit)
            raise ValueError(
                f"sigma: the low end {sigma:g} is below {bound:.3g}, the narrowest envelope a"
                f" {kh}x{kw} kernel keeps within 1e-3 of its formula for {where} parameters"
            )
        bound = sigma * math.sqrt(limit * 2 / LOG2E)
        raise ValueError(
            f"aspect: the high end {gamma:g} is above {bound:.3g}, the largest a {kh}x{kw}"
            f" kernel with sigma from {sigma:g} keeps within 1e-3 of its formula for"
            f" {where} parameters"
        )


def _no_autocast(device: torch.device) -> contextlib.AbstractContextManager[object]:
    """The bank is built in the parameters' dtype, as nn.Conv2d keeps its weight:
    under autocast its phases would otherwise be rounded to bfloat16 in the products."""
    if device.type == "meta":
        return contextlib.nullcontext()
    return torch.autocast(device.type, enabled=False)


def _spectral_peaks(
    weight: torch.Tensor,
) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]:
    """Per filter of ``weight`` (..., kh, kw): the orientation, wavelength (taps) and
    phase of the largest magnitude of its Fourier transform (zero-padded to 4x the
    kernel), and the root mean square distance of its energy from the centre."""
    kh, kw = weight.shape[-2:]
    ph, pw = 4 * kh, 4 * kw
    spectrum = torch.fft.rfft2(weight, s=(ph, pw)).abs()
    flat = spectrum.flatten(-2).argmax(-1, keepdim=True)
    half = spectrum.shape[-1]
    fx = torch.div(flat, half, rounding_mode="floor").to(weight.dtype)
    fy = torch.remainder(flat, half).to(weight.dtype) / pw
    fx = torch.where(fx > ph // 2, fx - ph, fx) / ph  # cycles per tap, signed
    freq = torch.sqrt(fx * fx + fy * fy)
    theta = torch.atan2(fy, fx)
    lam = 1.0 / freq.clamp_min(1e-6)
    x = (torch.arange(kh, dtype=weight.dtype, device=weight.device) - (kh - 1) / 2).view(-1, 1)
    y = torch.arange(kw, dtype=weight.dtype, device=weight.device) - (kw - 1) / 2
    # the phase at the peak, about the kernel's centre: w ~ cos(2 pi f.r + psi)
    angle = 2 * math.pi * (fx.unsqueeze(-1) * x + fy.unsqueeze(-1) * y)
    re = (weight * torch.cos(angle)).sum((-2, -1))
    im = (weight * torch.sin(angle)).sum((-2, -1))
    psi = torch.atan2(im, re)
    energy = weight.square()
    r2 = (x * x + y * y) * energy
    spread = torch.sqrt(r2.sum((-2, -1)) / energy.sum((-2, -1)).clamp_min(1e-30))
    shape = (*weight.shape[:-2], 1, 1)
    return (
        theta.view(shape),
        lam.view(shape),
        psi.view(shape),
        spread.clamp_min(0.25).view(shape),
    )


def _fit_output(
    layer: GaborConv2d,
    conv: nn.Conv2d,
    images: torch.Tensor,
    after: nn.Module | None,
    steps: int,
    batch_size: int,
    lr: float,
    generator: torch.Generator | None,
) -> float:
    """Fits the layer's output (after ``after``) on ``images`` to the conv's; returns
    the share of the target's energy about its mean the fit explains on all images."""
    follow = after if after is not None else nn.Identity()
    training = follow.training
    follow.eval()
    try:
        with torch.no_grad():
            targets = follow(conv(images))
        optimiser = torch.optim.Adam(layer.parameters(), lr=lr)
        n = images.shape[0]
        for _ in range(steps):
            pick = torch.randperm(n, generator=generator)[: min(batch_size, n)]
            optimiser.zero_grad(set_to_none=True)
            F.mse_loss(follow(layer(images[pick])), targets[pick]).backward()
            optimiser.step()
        with torch.no_grad():
            residual = torch.zeros((), dtype=torch.float64)
            total = torch.zeros((), dtype=torch.float64)
            mean = targets.double().mean((0, 2, 3), keepdim=True)
            for i in range(0, n, max(batch_size, 1)):
                out = follow(layer(images[i : i + batch_size])).double()
                want = targets[i : i + batch_size].double()
                residual += (out - want).square().sum()
                total += (want - mean).square().sum()
        return 1.0 - float(residual / total.clamp_min(1e-300))
    finally:
        follow.train(training)


class GaborConv2d(nn.Module):
    """A 2-D convolution, as nn.Conv2d, whose filters are learnable Gabor functions.

    The arguments up to ``dtype`` are nn.Conv2d's, with its defaults, checks and
    messages. Keyword-only:

    - ``sigma``: (low, high) range of the envelope's width across the stripes, in
      taps; by default (s / 8, s / 4) with s the smaller kernel side, so that two
      standard deviations fit in half the kernel.
    - ``wavelength``: (low, high) range of the carrier's wavelength in taps; by
      default (2, 2 * the larger side): 2 taps is the finest the grid carries.
    - ``aspect``: (low, high) range of gamma, the envelope's width along the stripes
      being sigma / gamma; by default (0.5, 2).
    - ``init``: ``"bank"`` (default), a deterministic filter bank: orientations
      spread evenly over [0, pi), scales (sigma and wavelength together) log-spaced
      over their ranges, even and odd phases in turn, and a zero bias; or
      ``"random"``: every parameter drawn uniformly within its range and the bias as
      nn.Conv2d draws it. Both scale the filters so that their energy is the
      expected energy of nn.Conv2d's initial filters of the same shape.
    - ``generator``: the torch.Generator of the random initialisation (by default
      torch's default generator, as nn.Conv2d draws from).

    ``weight`` is the current bank, of nn.Conv2d's weight shape, built from the
    parameters at every read; it cannot be assigned.

    Supported ranges: the bank stays within 1e-3 of the Gabor formula in float64,
    relative to each filter's largest tap (within 1e-4 up to aspect 100 at the
    default sigma), and its effective parameters are finite, for every value of
    the parameters, where the ranges satisfy, with u the unit roundoff of the
    dtype the bank is built in (float32 for float16, bfloat16 and float32
    parameters: 2^-24; float64: 2^-53):

    - every end between sqrt(tiny) and sqrt(max) of that dtype (1.08e-19 and
      1.84e19 in float32), so that squares are normal numbers;
    - the wavelength from 1 tap up (a finer one is not carried by the grid);
    - (max(gamma_high, 1) / sigma_low)^2 * log2(e) / 2 * max(R^2, 1) at most
      (3e-4 / u)^2, with R^2 the squared distance of the kernel's corner from its
      centre: the envelope's base-2 exponent there, across the narrowest stripes,
      whose rounding the bank's error follows. At the default sigma (s / 8) this
      allows gamma up to 1000 to 1600 in float32, whatever the kernel size.

    Other ranges raise ValueError naming the argument, the bound and the dtype, at
    construction, on a change of dtype (``.half()``, ``.to()``) and on loading.
    The ranges are saved in the state dict (its ``_extra_state``), and
    ``load_state_dict`` restores them with the parameters, so the bank is the one
    saved; a state dict without them (saved before they were saved) is read with
    the layer's own ranges.
    """

    def __init__(
        self,
        in_channels: int,
        out_channels: int,
        kernel_size: int | tuple[int, int],
        stride: int | tuple[int, int] = 1,
        padding: str | int | tuple[int, int] = 0,
        dilation: int | tuple[int, int] = 1,
        groups: int = 1,
        bias: bool = True,
        padding_mode: str = "zeros",
        device: torch.device | str | None = None,
        dtype: torch.dtype | None = None,
        *,
        sigma: tuple[float, float] | None = None,
        wavelength: tuple[float, float] | None = None,
        aspect: tuple[float, float] | None = None,
        init: str = "bank",
        generator: torch.Generator | None = None,
    ) -> None:
        super().__init__()
        # nn.Conv2d's own checks and normalisation, on the meta device: the same
        # errors and messages for bad arguments, and nothing allocated or drawn.
        like = nn.Conv2d(
            in_channels,
            out_channels,
            kernel_size,
            stride,
            padding,
            dilation,
            groups,
            bias,
            padding_mode,  # type: ignore[arg-type]
            device="meta",
            dtype=dtype,
        )
        if init not in INITS:
            raise ValueError(f"init must be one of {INITS}, got {init!r}")
        self.in_channels = like.in_channels
        self.out_channels = like.out_channels
        self.kernel_size: tuple[int, int] = like.kernel_size  # type: ignore[assignment]
        self.stride: tuple[int, int] = like.stride  # type: ignore[assignment]
        self.padding: str | tuple[int, int] = like.padding  # type: ignore[assignment]
        self.dilation: tuple[int, int] = like.dilation  # type: ignore[assignment]
        self.transposed = False
        self.output_padding = (0, 0)
        self.groups = like.groups
        self.padding_mode = like.padding_mode
        kh, kw = self.kernel_size
        side = min(kh, kw)
        self.sigma_range = _range("sigma", sigma, (side / 8, side / 4))
        self.wavelength_range = _range("wavelength", wavelength, (2.0, max(2.0, 2.0 * max(kh, kw))))
        self.aspect_range = _range("aspect", aspect, (0.5, 2.0))
        self.init = init
        check_ranges(self._named_ranges(), self.kernel_size, like.weight.dtype)
        shape = (like.out_channels, like.in_channels // like.groups, 1, 1)
        factory = {"device": device, "dtype": dtype}
        self.orientation = nn.Parameter(torch.empty(shape, **factory))  # radians
        self.sigma_logit = nn.Parameter(torch.empty(shape, **factory))
        self.wavelength_logit = nn.Parameter(torch.empty(shape, **factory))
        self.phase = nn.Parameter(torch.empty(shape, **factory))  # radians
        self.aspect_logit = nn.Parameter(torch.empty(shape, **factory))
        self.log2_amplitude = nn.Parameter(torch.empty(shape, **factory))
        if bias:
            self.bias: nn.Parameter | None = nn.Parameter(torch.empty(like.out_channels, **factory))
        else:
            self.register_parameter("bias", None)
        self.reset_parameters(generator)

    # -- parameters -----------------------------------------------------------------

    def _ranges(self) -> tuple[tuple[float, float], ...]:
        return self.sigma_range, self.aspect_range, self.wavelength_range

    def _named_ranges(self) -> dict[str, tuple[float, float]]:
        return {
            "sigma": self.sigma_range,
            "wavelength": self.wavelength_range,
            "aspect": self.aspect_range,
        }

    def reset_parameters(self, generator: torch.Generator | None = None) -> None:
        """Initialises every parameter as ``init`` says (``generator`` for "random")."""
        params = (self.sigma_logit, self.aspect_logit, self.wavelength_logit)
        with torch.no_grad():
            if self.init == "random":
                self.orientation.uniform_(0.0, math.pi, generator=generator)
                self.phase.uniform_(-math.pi, math.pi, generator=generator)
                # a place in the range, away from its ends, drawn in the dtype the
                # bank is computed in (half-precision logit has no CPU kernel
                # in some releases)
                work = _work_dtype(self.orientation.dtype)
                for p in params:
                    place = torch.empty(p.shape, dtype=work, device=p.device)
                    p.copy_(place.uniform_(0.02, 0.98, generator=generator).logit_())
            else:
                self._filter_bank()
            self.log2_amplitude.zero_()
            # Scale every filter to the energy nn.Conv2d's uniform initial weights
            # have in expectation: kh * kw * bound^2 / 3 with bound^2 = 1 / fan_in,
            # in the dtype the bank is computed in: a float16 energy and quotient
            # would underflow and overflow.
            fan_in = self.orientation.shape[1] * self.kernel_size[0] * self.kernel_size[1]
            if self.orientation.device.type != "meta" and fan_in > 0:
                work = _work_dtype(self.orientation.dtype)
                energy = self._bank(work).square().sum((-2, -1), keepdim=True)
                target = self.kernel_size[0] * self.kernel_size[1] / (3.0 * fan_in)
                tiny = torch.finfo(work).tiny
                self.log2_amplitude.copy_(0.5 * (target / energy.clamp_min(tiny)).log2())
            if self.bias is not None:
                if self.init == "random" and fan_in > 0:
                    bound = 1.0 / math.sqrt(fan_in)
                    self.bias.uniform_(-bound, bound, generator=generator)
                else:
                    self.bias.zero_()

    def _filter_bank(self) -> None:
        """Orientations evenly over [0, pi) (up to 8), then scales log-spaced over the
        ranges of sigma and wavelength together, with even and odd phases in turn;
        filters count along the input channels of an output channel first."""
        n = self.orientation.numel()
        cells = max(1, (n + 1) // 2)
        turns = min(cells, 8)
        scales = -(-cells // turns)
        index = torch.arange(n, dtype=torch.float64)
        cell = torch.div(index, 2, rounding_mode="floor")
        turn = torch.remainder(cell, turns)
        scale = torch.div(cell, turns, rounding_mode="floor")
        place = (scale + 0.5) / scales  # the middle of every scale's share of the range
        shape = self.orientation.shape
        self.orientation.copy_((math.pi * turn / turns).view(shape))
        self.phase.copy_((math.pi / 2 * torch.remainder(index, 2)).view(shape))
        self.sigma_logit.copy_(place.logit().view(shape))
        self.wavelength_logit.copy_(place.logit().view(shape))
        self.aspect_logit.zero_()  # the middle of the aspect range (1 by default)

    def gabor_parameters(self) -> dict[str, torch.Tensor]:
        """The effective value of every filter's parameters, shape
        (out, in / groups, 1, 1): theta and psi in radians, sigma and wavelength in
        taps, gamma, amplitude; in the dtype the bank is computed in (float64 for
        float64 parameters, else float32)."""
        work = _work_dtype(self.orientation.dtype)
        values = {"theta": self.orientation.to(work), "psi": self.phase.to(work)}
        for name, raw, (lo, hi) in (
            ("sigma", self.sigma_logit, self.sigma_range),
            ("wavelength", self.wavelength_logit, self.wavelength_range),
            ("gamma", self.aspect_logit, self.aspect_range),
        ):
            # On a log scale: lo * (hi / lo) ** z overflows where hi / lo does.
            low = math.log(lo)
            values[name] = torch.exp(torch.sigmoid(raw.to(work)) * (math.log(hi) - low) + low)
        values["amplitude"] = torch.exp2(self.log2_amplitude.to(work))
        return values

    # -- the bank -------------------------------------------------------------------

    @property
    def weight(self) -> torch.Tensor:
        """The current bank, (out_channels, in_channels / groups, kh, kw); read-only."""
        dtype = self.orientation.dtype
        work = _work_dtype(dtype)
        with _no_autocast(self.orientation.device):
            bank = self._bank(work)
            return bank if work == dtype else bank.to(dtype)

    def _bank(self, work: torch.dtype) -> torch.Tensor:
        """The bank computed in ``work`` (float32 or float64)."""
        kh, kw = self.kernel_size
        theta = self.orientation.to(work)
        like = {"dtype": work, "device": theta.device}
        (ls, hs), (la, ha), (ll, hl) = [(math.log(lo), math.log(hi)) for lo, hi in self._ranges()]
        # Per filter, from the logits z of sigma, gamma and lambda (log = low + z * width):
        # r = sqrt(log2(e) / 2) / sigma, gamma and f = 2 pi / lambda.
        consts = torch.tensor(
            [
                *(0.5 * math.log(LOG2E / 2) - ls, la, math.log(2 * math.pi) - ll),  # shifts
                *(ls - hs, ha - la, ll - hl),  # slopes
            ],
            **like,
        ).view(-1, 1, 1, 1, 1)
        with _no_autocast(theta.device):
            z = torch.sigmoid(
                torch.stack((self.sigma_logit, self.aspect_logit, self.wavelength_logit)).to(work)
            )
            r, g, f = torch.exp(torch.addcmul(consts[:3], z, consts[3:])).unbind()
            c, s = torch.cos(theta), torch.sin(theta)
            x = (torch.arange(kh, **like) - (kh - 1) / 2).unsqueeze(-1)  # rows: (kh, 1)
            y = torch.arange(kw, **like) - (kw - 1) / 2  # columns: (kw,)
            # The base-2 exponent log2(A) - u^2 - v^2 from the rotated coordinates,
            # scaled per filter: u = r (x cos + y sin), v = r gamma (y cos - x sin).
            # Each is summed from its two terms where it is small, and no large
            # terms cancel in the squares' sum. The phase is
            # f cos(theta) x + f sin(theta) y + psi.
            # v is scaled after its sum: the two terms cancel where v is small, and
            # they do so before a scale's rounding can make them differ.
            u = torch.addcmul((r * c) * x, r * s, y)
            v = torch.addcmul(c * y, s, x, value=-1).mul_(r * g)
            alpha = torch.addcmul(self.phase.to(work), f * c, x)
            beta = (f * s) * y
            # Six passes over the bank for the envelope, two for the carrier and one
            # for their product; the in-place steps write into the new tensor the
            # step before made.
            envelope = (
                torch.addcmul(self.log2_amplitude.to(work), u, u, value=-1)
                .addcmul_(v, v, value=-1)
                .exp2_()
            )
            carrier = (torch.cos(alpha) * torch.cos(beta)).addcmul_(
                torch.sin(alpha), torch.sin(beta), value=-1
            )
            return envelope * carrier

    # -- the ranges in the state dict -----------------------------------------------

    def get_extra_state(self) -> dict[str, tuple[float, float]]:
        """The ranges of sigma, wavelength and gamma, saved beside the parameters."""
        return self._named_ranges()

    def set_extra_state(self, state: Any) -> None:
        ranges = self._saved_ranges(state)
        self.sigma_range = ranges["sigma"]
        self.wavelength_range = ranges["wavelength"]
        self.aspect_range = ranges["aspect"]

    def _saved_ranges(self, state: Any) -> dict[str, tuple[float, float]]:
        """The ranges a state dict carries, checked for this layer's kernel and dtype."""
        if not isinstance(state, dict) or set(state) != set(RANGES):
            raise ValueError(f"the state's ranges must be a dict of {RANGES}, got {state!r}")
        ranges = {name: _range(name, state[name], (1.0, 1.0)) for name in RANGES}
        check_ranges(ranges, self.kernel_size, self.orientation.dtype)
        return ranges

    def _load_from_state_dict(
        self,
        state_dict: dict[str, Any],
        prefix: str,
        local_metadata: dict[str, Any],
        strict: bool,
        missing_keys: list[str],
        unexpected_keys: list[str],
        error_msgs: list[str],
    ) -> None:
        key = prefix + "_extra_state"
        if key in state_dict:
            # Refuse before anything is copied: the parameters mean another bank
            # under ranges this layer cannot carry.
            try:
                self._saved_ranges(state_dict[key])
            except (TypeError, ValueError) as error:
                error_msgs.append(f"{key}: the saved ranges do not fit this layer: {error}")
                return
        super()._load_from_state_dict(
            state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys, error_msgs
        )
        if key not in state_dict and key in missing_keys:
            # A state saved before the ranges were saved: the parameters are read
            # with the ranges this layer was built with.
            missing_keys.remove(key)

    def _apply(self, fn: Any, *args: Any, **kwargs: Any) -> GaborConv2d:
        module = super()._apply(fn, *args, **kwargs)
        # A new dtype of the parameters must carry the ranges as the old one did.
        check_ranges(self._named_ranges(), self.kernel_size, self.orientation.dtype)
        return module

    # -- from a trained convolution ------------------------------------------------

    @classmethod
    def from_conv(
        cls,
        conv: nn.Conv2d,
        images: torch.Tensor | None = None,
        *,
        after: nn.Module | None = None,
        sigma: tuple[float, float] | None = None,
        wavelength: tuple[float, float] | None = None,
        aspect: tuple[float, float] | None = None,
        steps: int = 300,
        image_steps: int = 300,
        batch_size: int = 8,
        lr: float = 0.02,
        generator: torch.Generator | None = None,
    ) -> tuple[GaborConv2d, dict[str, Any]]:
        """A GaborConv2d fitted to the filters of a trained ``conv``, and a report.

        The layer takes the conv's arguments (channels, kernel, stride, padding,
        dilation, groups, bias, padding mode, device and dtype) and its bias. Each
        filter starts from its spectral peak: the largest magnitude of its Fourier
        transform, zero-padded to 4x its size, gives the orientation and the
        wavelength, the transform's phase there the phase, and the spread of the
        filter's energy about the kernel's centre sigma. ``steps`` steps of Adam
        (learning rate ``lr``) then fit every parameter to the conv's weights in the
        least-squares sense. Given ``images`` (N, C, H, W), ``image_steps`` more fit
        the layer's output on them, on batches of ``batch_size`` drawn with
        ``generator`` and the same learning rate, to the conv's: that of
        ``after(conv(images))`` where a module
        follows the conv (the batch norm and activation of a network's stem, say; it
        runs in eval mode and is not trained). The bias is fitted there too.

        Ranges not given are chosen from the conv: sigma from half the smallest to
        twice the largest spread of the filters' energy (within a quarter tap and
        the larger side), the wavelength from 2 taps to 4 times the larger side
        (blobs without stripes are long waves), gamma from 1/4 to 4.

        The report is a dict: ``energy_explained``, the share of the weights'
        energy the bank explains, 1 - |bank - weight|^2 / |weight|^2, before
        (``energy_explained_start``, the spectral start) and after the fits;
        ``output_explained``, the same share of the output's energy about its mean
        on the images (None without images); ``theta``, ``wavelength``, ``sigma``
        and ``gamma``, each filter's (out, in / groups) values; ``at_bound``, how
        many values of sigma, wavelength and gamma lie within 1 % of their range's
        ends (on the log scale), by name; ``seconds``, the time taken.
        """
        start = time.perf_counter()
        if not isinstance(conv, nn.Conv2d):
            raise TypeError(f"conv must be an nn.Conv2d, got {type(conv).__name__}")
        weight = conv.weight.detach()
        kh, kw = weight.shape[-2:]
        work = _work_dtype(weight.dtype)
        target = weight.to(work)
        theta, lam, psi, spread = _spectral_peaks(target)
        side = max(kh, kw)
        if sigma is None:
            lo = max(0.25, 0.5 * float(spread.min()))
            sigma = (lo, max(min(float(side), 2.0 * float(spread.max())), 2 * lo))
        if wavelength is None:
            wavelength = (2.0, 4.0 * side)
        if aspect is None:
            aspect = (0.25, 4.0)
        layer = cls(
            conv.in_channels,
            conv.out_channels,
            conv.kernel_size,  # type: ignore[arg-type]
            conv.stride,  # type: ignore[arg-type]
            conv.padding,  # type: ignore[arg-type]
            conv.dilation,  # type: ignore[arg-type]
            conv.groups,
            conv.bias is not None,
            conv.padding_mode,
            device=weight.device,
            dtype=weight.dtype,
            sigma=sigma,
            wavelength=wavelength,
            aspect=aspect,
        )
        with torch.no_grad():

            def place(value: torch.Tensor, bounds: tuple[float, float]) -> torch.Tensor:
                lo, hi = bounds
                z = (value.log() - math.log(lo)) / max(math.log(hi / lo), 1e-12)
                return z.clamp(0.02, 0.98).logit()

            layer.orientation.copy_(theta)
            layer.phase.copy_(psi)
            layer.wavelength_logit.copy_(place(lam, layer.wavelength_range))
            layer.sigma_logit.copy_(place(spread, layer.sigma_range))
            layer.aspect_logit.copy_(place(torch.ones_like(spread), layer.aspect_range))
            # the amplitude that fits each filter's shape to the weights best
            layer.log2_amplitude.zero_()
            shape = layer._bank(work)
            gain = (shape * target).sum((-2, -1), keepdim=True) / shape.square().sum(
                (-2, -1), keepdim=True
            ).clamp_min(torch.finfo(work).tiny)
            # a negative gain is a phase of pi more
            layer.phase.add_(torch.where(gain < 0, math.pi, 0.0).to(layer.phase.dtype))
            layer.log2_amplitude.copy_(gain.abs().clamp_min(torch.finfo(work).tiny).log2())
            if conv.bias is not None:
                assert layer.bias is not None
                layer.bias.copy_(conv.bias.detach())

        def explained() -> float:
            with torch.no_grad():
                residual = (layer._bank(work) - target).square().sum()
                return 1.0 - float(residual / target.square().sum().clamp_min(1e-300))

        energy_start = explained()
        shape_params = [p for n, p in layer.named_parameters() if n != "bias"]
        optimiser = torch.optim.Adam(shape_params, lr=lr)
        for _ in range(steps):
            optimiser.zero_grad(set_to_none=True)
            loss = (layer._bank(work) - target).square().sum()
            loss.backward()
            optimiser.step()
        output_explained = None
        if images is not None:
            output_explained = _fit_output(
                layer, conv, images, after, image_steps, batch_size, lr, generator
            )
        values = layer.gabor_parameters()
        at_bound = {}
        with torch.no_grad():
            for name, raw in (
                ("sigma", layer.sigma_logit),
                ("wavelength", layer.wavelength_logit),
                ("gamma", layer.aspect_logit),
            ):
                z = torch.sigmoid(raw.to(work))
                at_bound[name] = int(((z < 0.01) | (z > 0.99)).sum())
        report = {
            "energy_explained_start": energy_start,
            "energy_explained": explained(),
            "output_explained": output_explained,
            **{k: values[k].detach()[..., 0, 0] for k in ("theta", "wavelength", "sigma", "gamma")},
            "at_bound": at_bound,
            "seconds": time.perf_counter() - start,
        }
        return layer, report

    # -- the convolution ------------------------------------------------------------

    def forward(self, input: torch.Tensor) -> torch.Tensor:
        weight = self.weight
        if self.padding_mode != "zeros":
            return F.conv2d(
                F.pad(input, self._padding_twice(), mode=self.padding_mode),
                weight,
                self.bias,
                self.stride,
                0,
                self.dilation,
                self.groups,
            )
        return F.conv2d(
            input, weight, self.bias, self.stride, self.padding, self.dilation, self.groups
        )

    def _padding_twice(self) -> list[int]:
        """F.pad's amounts, last axis first, for a padding_mode other than zeros."""
        padding = self.padding
        if isinstance(padding, str):
            pads = [0, 0, 0, 0]  # "valid"
            if padding == "same":
                pads = []
                for d, k in zip(reversed(self.dilation), reversed(self.kernel_size), strict=True):
                    total = d * (k - 1)
                    pads += [total // 2, total - total // 2]
            return pads
        ph, pw = padding
        return [pw, pw, ph, ph]

    def extra_repr(self) -> str:
        s = nn.Conv2d.extra_repr(self)  # type: ignore[arg-type]
        ranges = ", ".join(
            f"{name}=({lo:g}, {hi:g})"
            for name, (lo, hi) in zip(
                ("sigma", "aspect", "wavelength"), self._ranges(), strict=True
            )
        )
        return f"{s}, {ranges}, init={self.init!r}"

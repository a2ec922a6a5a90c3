"""The renderings the compiler traces, run beside the native forwards they stand for.

Dynamo cannot read the native ``Strialux.forward`` and ``TotalVariation.forward``
and traces quelmina/compiler.py's Python renderings in their place. Here each
rendering runs eagerly beside the native method on one table of inputs and
circumstances (dtypes, layouts, devices, observed and plain tensor
subclasses, rebound module-level names, patched attributes): both give the
same type, dtype, shape, device, strides, values and gradients, or raise the
same exception, and make the same PyTorch calls. The calls show the path
taken: the layer's channel sum and the dtype of its bank, the loss's steps
through rebound names.
"""

from __future__ import annotations

import math

import pytest
import torch
import torch.nn.functional as F

import quelmina.compiler
from quelmina.base.arrayops import sl
from quelmina.module.layers import strialux
from quelmina.module.layers.strialux import Strialux, gabor_fn
from quelmina.module.loss import variation
from quelmina.module.loss.variation import TotalVariation
from tests.support.calls import Census, Recording, Watched, WatchedParameter

# What the census leaves out: reads of a tensor's metadata, which the two
# renderings make in an order of their own and which compute nothing.
QUERIES = {
    "torch.Tensor.dim",
    "torch.Tensor.size",
    "torch.Tensor.is_contiguous",
    "torch.Tensor.is_floating_point",
}


def operations(log: list[str]) -> list[str]:
    """The census without the metadata reads."""
    return [name for name in log if name not in QUERIES and not name.endswith(".__get__")]


class Plain(torch.Tensor):
    """A tensor subclass that keeps torch.Tensor's __torch_function__: nobody observes it."""


def run(forward, module, x, wrt):
    """("ok", output, gradients, operations) or ("raised", exception type, operations)."""
    census = Census()
    try:
        with Watched.watching(), census:
            out = forward(module, x)
    except Exception as err:
        return "raised", type(err), operations(census.log)
    grads: object = ()
    leaves = [t for t in wrt if t.requires_grad]
    if out.requires_grad and leaves:
        try:
            grads = torch.autograd.grad(out.sum().abs(), leaves, allow_unused=True)
        except RuntimeError as err:  # an input on meta, the layer not
            grads = type(err)
    return "ok", out, grads, operations(census.log)


def assert_same_outcome(native, rendering, exact, census=True):
    assert native[0] == rendering[0], (native, rendering)
    if census:
        assert rendering[-1] == native[-1]
    if native[0] == "raised":
        assert rendering[1] is native[1]
        return
    (_, want, want_grads, _), (_, got, got_grads, _) = native, rendering
    assert type(got) is type(want)
    assert (got.dtype, got.shape, got.device) == (want.dtype, want.shape, want.device)
    assert got.stride() == want.stride()
    if isinstance(want_grads, type):
        assert got_grads is want_grads
        got_grads = want_grads = ()
    assert len(got_grads) == len(want_grads)
    if got.device.type == "meta":
        return
    tol = {"rtol": 0, "atol": 0} if exact else {}
    torch.testing.assert_close(
        (got.detach(), got_grads), (want.detach(), want_grads), equal_nan=True, **tol
    )


def image(*shape, dtype=torch.float32, layout=None, device="cpu", kind=None, grad=True):
    x = torch.rand(*shape, generator=torch.Generator().manual_seed(1), dtype=torch.float64) * 4 - 2
    x = x.to(dtype).to(device)
    if layout is not None:
        x = x.contiguous(memory_format=layout)
    if kind is not None:
        x = x.as_subclass(kind)
    return x.requires_grad_() if grad and (dtype.is_floating_point or dtype.is_complex) else x


# --- Strialux.forward ---------------------------------------------------------------


def rebind(module, name, value):
    return lambda monkeypatch, subject: monkeypatch.setattr(module, name, value, raising=False)


def wrapped(owner, name):
    """owner.name replaced by a function that calls the original."""

    def patch(monkeypatch, subject):
        original = getattr(owner, name)
        monkeypatch.setattr(owner, name, lambda *a, **kw: original(*a, **kw))

    return patch


def observed_parameter(monkeypatch, layer):
    layer.theta = WatchedParameter(layer.theta.detach().clone())


def layer_on_meta(monkeypatch, layer):
    layer.to("meta")


def case(id, x, summed, patch=None, channel_in=3):
    """A row: the input, whether the native forward convolves its channel sum,
    what is changed before both run, and the layer's input channels."""
    return pytest.param(x, summed, patch, channel_in, id=id)


N, C, HW = 2, 3, (7, 8)


def batch(*shape, **kw):
    """An input of N images of C channels (or of `shape`), made at the test's start."""
    return lambda: image(*(shape or (N, C, *HW)), **kw)


STRIALUX_CASES = [
    case("float32", batch(), True),
    case("float64", batch(dtype=torch.float64), True),
    case("float16", batch(dtype=torch.float16), False),
    case("bfloat16", batch(dtype=torch.bfloat16), False),
    case("int64", batch(dtype=torch.int64), False),
    case("3-D", batch(C, *HW), True),
    case("channels_last", batch(layout=torch.channels_last), True),
    case("channels_last float64", batch(dtype=torch.float64, layout=torch.channels_last), True),
    case("one input channel", batch(N, 1, *HW), False, channel_in=1),
    case("wrong channel count", batch(N, 2, *HW), False),
    case("2-D", batch(*HW), False),
    case("not a tensor", lambda: [[1.0]], False),
    case("meta input", batch(device="meta"), True),
    case("meta input and layer", batch(device="meta"), True, layer_on_meta),
    case("Parameter input", lambda: torch.nn.Parameter(image(N, C, *HW)), True),
    case("plain subclass", batch(kind=Plain), True),
    case("observed input", batch(kind=Watched), False),
    case("observed parameter", batch(), False, observed_parameter),
    case("rebound gabor_fn", batch(), False, rebind(strialux, "gabor_fn", lambda *a: gabor_fn(*a))),
    case("rebound F", batch(), False, rebind(strialux, "F", Recording(F))),
    case("rebound math", batch(), False, rebind(strialux, "math", Recording(math))),
    case("rebound torch", batch(), False, rebind(strialux, "torch", Recording(torch))),
    case("patched F.conv2d", batch(), False, wrapped(F, "conv2d")),
    case("patched torch.cos", batch(), False, wrapped(torch, "cos")),
    case("patched math.pi", batch(), False, rebind(math, "pi", math.pi + 0.0)),
]


@pytest.mark.parametrize(("x", "summed", "patch", "channel_in"), STRIALUX_CASES)
def test_strialux_rendering_takes_the_native_path(x, summed, patch, channel_in, monkeypatch):
    torch.manual_seed(0)
    layer = Strialux(channel_in, 4, 5, stride=(1, 2), padding=1)
    if patch is not None:
        patch(monkeypatch, layer)
    x = x()
    wrt = [t for t in (x, *layer.parameters()) if isinstance(t, torch.Tensor)]
    native = run(Strialux.forward, layer, x, wrt)
    rendering = run(quelmina.compiler._strialux_forward, layer, x, wrt)
    assert ("torch.Tensor.sum" in native[-1]) == summed
    # The same calls in the same order: the same values, bit for bit.
    assert_same_outcome(native, rendering, exact=True)


# --- TotalVariation.forward ---------------------------------------------------------


def loss_case(id, X, steps, axis=(2, 3), reduction="mean", patch=None):
    """A row: the input, whether the native forward takes the Python's steps
    (its fast path makes other calls), the loss's settings and what is
    changed before both run."""
    return pytest.param(X, steps, axis, reduction, patch, id=id)


def zero_pairs():
    X = image(N, C, 5, 6, 2, grad=False)
    X[:, :, :2] = 0
    return X.requires_grad_()


def tuple_axis(monkeypatch, tv):
    tv.axis = (2, 3)


def field(*pairs, **kw):
    """An input of shape (N, C, 5, 6), or (N, C, 5, 6, 2) of pairs, made at the test's start."""
    return lambda: image(N, C, 5, 6, *pairs, **kw)


LOSS_CASES = [
    loss_case("float32", field(), False),
    loss_case("float64 sum", field(dtype=torch.float64), False, reduction="sum"),
    loss_case("float16", field(dtype=torch.float16), False, axis=[0]),
    loss_case("bfloat16", field(dtype=torch.bfloat16), False, axis=[-1]),
    loss_case("negative axes", field(), False, axis=[-1, 1]),
    loss_case("axes reversed", field(), False, axis=[3, -2], reduction="sum"),
    loss_case("complex64", field(dtype=torch.complex64), False, axis=[3, -2]),
    loss_case("complex128", field(dtype=torch.complex128), False, reduction="sum"),
    loss_case("pairs", field(2), False),
    loss_case("pairs float64 sum", field(2, dtype=torch.float64), False, reduction="sum"),
    loss_case("zero pairs", zero_pairs, False),
    loss_case("int pairs", field(2, dtype=torch.int64), False, axis=[1]),
    loss_case("int64", field(dtype=torch.int64), False),
    loss_case("meta", field(device="meta"), False),
    loss_case("unknown reduction", field(), False, reduction="max"),
    loss_case("Parameter input", lambda: torch.nn.Parameter(image(N, C, 5, 6)), False),
    loss_case("observed input", field(kind=Watched), True),
    loss_case("observed pairs", field(2, kind=Watched), True, reduction="sum"),
    loss_case("axis a tuple", field(), True, patch=tuple_axis),
    loss_case("rebound th", field(2), True, patch=rebind(variation, "th", Recording(torch))),
    loss_case("rebound sl", field(), True, patch=rebind(variation, "sl", lambda *a: sl(*a))),
    loss_case(
        "shadowed range", field(), True, patch=rebind(variation, "range", lambda *a: range(*a))
    ),
    loss_case("patched torch.hypot", field(2), True, patch=wrapped(torch, "hypot")),
    loss_case("patched torch.abs", field(dtype=torch.complex64), True, patch=wrapped(torch, "abs")),
]


@pytest.mark.parametrize(("X", "steps", "axis", "reduction", "patch"), LOSS_CASES)
def test_total_variation_rendering_gives_the_native_results(
    X, steps, axis, reduction, patch, monkeypatch
):
    tv = TotalVariation(reduction, axis)
    if patch is not None:
        patch(monkeypatch, tv)
    X = X()
    native = run(TotalVariation.forward, tv, X, [X])
    rendering = run(quelmina.compiler._total_variation_forward, tv, X, [X])
    # The native fast path computes the same values with calls of its own
    # (narrow views, or the memory its loops read); where the native forward
    # takes the steps, the rendering makes its calls and its values, bit for bit.
    fast = any(c in native[-1] for c in ("torch.Tensor.narrow", "torch.Tensor.data_ptr"))
    assert (not fast) == steps or native[0] == "raised"
    assert_same_outcome(native, rendering, exact=steps, census=steps)

"""Hypothesis strategies for arbitrary arguments, and the outcome of a call.

`anything()` draws the objects a caller might pass in any argument position:
None, numbers, strings, containers, NumPy arrays, objects whose protocol
methods raise, and tensors of every dtype, of odd shapes (0-d, empty), laid out
non-contiguously, or on the meta device.
"""

from __future__ import annotations

import math
import warnings

import numpy as np
import torch
from hypothesis import strategies as st

# Every dtype of this release (uint16, uint32 and uint64 came with PyTorch 2.3).
DTYPES = tuple(
    getattr(torch, name)
    for name in (
        "bool",
        "uint8",
        "uint16",
        "uint32",
        "uint64",
        "int8",
        "int16",
        "int32",
        "int64",
        "float16",
        "bfloat16",
        "float32",
        "float64",
        "float8_e4m3fn",
        "complex32",
        "complex64",
        "complex128",
    )
    if hasattr(torch, name)
)
FLOATING = (torch.float16, torch.bfloat16, torch.float32, torch.float64)
LAYOUTS = ("contiguous", "transposed", "strided", "expanded", "meta")


class Hostile:
    """An object every protocol method of which raises."""

    def _raise(self, *args, **kwargs):
        raise ValueError("hostile object")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _raise
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _raise
    __truediv__ = __rtruediv__ = __floordiv__ = __rfloordiv__ = __mod__ = __rmod__ = _raise
    __pow__ = __rpow__ = __neg__ = __abs__ = _raise
    __bool__ = __index__ = __int__ = __float__ = __len__ = __iter__ = _raise
    __getitem__ = __hash__ = _raise

    def __getattr__(self, name):
        raise ValueError(f"hostile attribute {name}")

    def __repr__(self):
        return "Hostile()"


class Odd:
    """An object whose comparisons and arithmetic return odd values (None, strings)."""

    def __gt__(self, other):
        return "yes"

    __lt__ = __ge__ = __le__ = __gt__

    def __eq__(self, other):
        return None

    __hash__ = object.__hash__

    def __add__(self, other):
        return None

    __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __add__

    def __len__(self):
        return -1

    def __bool__(self):
        raise TypeError("no truth value")

    def __repr__(self):
        return "Odd()"


def shapes(min_dims: int = 0, max_dims: int = 4, max_side: int = 4):
    return st.lists(st.integers(0, max_side), min_size=min_dims, max_size=max_dims).map(tuple)


def _fill(shape, dtype, seed, special):
    g = torch.Generator().manual_seed(seed)
    if dtype == torch.bool:
        return torch.randint(0, 2, shape, generator=g).bool()
    if not dtype.is_floating_point and not dtype.is_complex:
        low = -5 if dtype.is_signed else 0
        return torch.randint(low, 6, shape, generator=g).to(dtype)
    t = torch.randn(shape, generator=g, dtype=torch.float64) * 3
    if dtype.is_complex:
        t = torch.complex(t, torch.randn(shape, generator=g, dtype=torch.float64) * 3)
    if special and t.numel():
        flat = t.view(-1)
        flat[0] = math.nan
        flat[-1] = math.inf
        if t.numel() > 2:
            flat[1] = -math.inf
    with warnings.catch_warnings():
        # complex32 is one of the dtypes fed in on purpose; PyTorch calls it experimental.
        warnings.filterwarnings("ignore", "ComplexHalf support is experimental", UserWarning)
        return t.to(dtype)


def make_tensor(shape, dtype, layout="contiguous", seed=0, special=False, requires_grad=False):
    """A tensor of `shape` and `dtype`, laid out as `layout`."""
    shape = tuple(shape)
    if layout == "meta":
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "ComplexHalf support is experimental", UserWarning)
            t = torch.empty(shape, dtype=dtype, device="meta")
    elif layout == "transposed" and len(shape) >= 2:
        t = _fill(shape[::-1], dtype, seed, special).permute(*range(len(shape) - 1, -1, -1))
    elif layout == "strided" and len(shape) >= 1:
        t = _fill((*shape[:-1], 2 * shape[-1]), dtype, seed, special)[..., ::2]
    elif layout == "expanded" and len(shape) >= 1:
        t = _fill((*shape[:-1], 1), dtype, seed, special).expand(shape)
    else:
        t = _fill(shape, dtype, seed, special)
    if requires_grad and (dtype.is_floating_point or dtype.is_complex):
        t = t.detach().requires_grad_(True)
    return t


@st.composite
def tensors(draw, shape=None, dtypes=DTYPES, layouts=LAYOUTS, min_dims=0, max_dims=4):
    if shape is None:
        shape = draw(shapes(min_dims, max_dims))
    elif isinstance(shape, st.SearchStrategy):
        shape = draw(shape)
    dtype = draw(st.sampled_from(dtypes))
    layout = draw(st.sampled_from(layouts))
    special = draw(st.booleans())
    grad = draw(st.booleans())
    return make_tensor(shape, dtype, layout, draw(st.integers(0, 2**16)), special, grad)


def arrays():
    dtype = st.sampled_from([np.float32, np.float64, np.int64, np.bool_, np.complex128, object])
    return st.builds(
        lambda shape, dt: (np.arange(math.prod(shape)) % 3).reshape(shape).astype(dt),
        shapes(max_dims=3),
        dtype,
    )


def scalars():
    return st.one_of(
        st.none(),
        st.booleans(),
        st.integers(-3, 8),
        st.sampled_from([2**63, -(2**63) - 1, 2**100]),
        st.floats(-1e3, 1e3),
        st.sampled_from([math.nan, math.inf, -math.inf, 1e300, -0.0]),
        st.complex_numbers(max_magnitude=10),
    )


def anything():
    """Any object a caller might pass."""
    atoms = st.one_of(
        scalars(),
        st.text(max_size=4),
        st.sampled_from(["mean", "sum", "train", "", "max"]),
        st.binary(max_size=4),
        st.builds(Hostile),
        st.builds(Odd),
        st.sampled_from([object(), range(3), range(0), slice(1, 2), Ellipsis, type, len]),
        arrays(),
        tensors(),
    )
    return st.one_of(
        atoms,
        st.lists(st.one_of(scalars(), tensors(max_dims=1)), max_size=3),
        st.tuples(st.integers(-2, 3), st.integers(-2, 3)),
        st.lists(st.lists(st.integers(-2, 2), min_size=2, max_size=2), max_size=2),
    )


# --- outcomes -------------------------------------------------------------------


def call(fn, *args, **kwargs):
    """("ok", result) or ("raised", exception) for fn(*args, **kwargs).

    Any exception an ordinary Python function may raise is accepted: a
    subclass of Exception other than SystemError, which means the native code
    returned NULL without an exception set, or set one while returning a
    value. Anything else propagates and fails the test.
    """
    try:
        return "ok", fn(*args, **kwargs)
    except SystemError:
        raise
    except Exception as err:
        return "raised", err


def same_outcome(native, plain):
    """Whether two outcomes of `call` agree in kind and, for errors, in type."""
    if native[0] != plain[0]:
        return False
    if native[0] == "raised":
        return type(native[1]) is type(plain[1])
    return True


def comparable(t):
    """t in a dtype that every comparison supports (float8, complex32 and uint32 are not)."""
    t = t.detach()
    if t.is_complex():
        return t.to(torch.complex128)
    if t.is_floating_point():
        return t.to(torch.float64)
    return t if t.dtype == torch.bool else t.to(torch.int64)


def assert_same_tensor(got, want, *, rtol=1e-5, atol=1e-6):
    """Equal type, dtype, shape, device and values (NaN equal to NaN)."""
    assert isinstance(got, torch.Tensor), type(got)
    assert (got.dtype, got.shape, got.device) == (want.dtype, want.shape, want.device)
    if got.device.type == "meta":
        return
    torch.testing.assert_close(
        comparable(got), comparable(want), rtol=rtol, atol=atol, equal_nan=True
    )


def same_value(a, b) -> bool:
    """Whether a and b are the same object or equal values of the same kind.

    Tensors compare by dtype, shape, device and elements (meta tensors by the
    first three), containers element by element; anything else must be the
    very same object unless it is a plain number or string.
    """
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, torch.Tensor):
        if (a.dtype, a.shape, a.device) != (b.dtype, b.shape, b.device):
            return False
        if a.device.type == "meta":
            return True
        a, b = comparable(a), comparable(b)
        both_nan = a.isnan() & b.isnan() if a.is_floating_point() or a.is_complex() else False
        return bool(((a == b) | both_nan).all())
    if isinstance(a, np.ndarray | np.generic):
        return bool(np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, list | tuple):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, int | float | complex | str | bytes):
        return a == b or (a != a and b != b)
    return False

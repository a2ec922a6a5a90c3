"""Every public callable, fed arbitrary objects in every argument position.

Each call must either return what the plain-Python rendering of the same steps
returns (tests/support/plain.py) or raise an ordinary exception of the same type; a
SystemError, which means a fault in the native code, fails. A failing call
leaves an object's state as the rendering leaves it.
"""

from __future__ import annotations

import inspect
import math
import os

import pytest
import torch
from hypothesis import HealthCheck, currently_in_test_context, event, given, settings
from hypothesis import strategies as st

import quelmina
from quelmina.base.arrayops import sl
from quelmina.dataloaders.episampler import Episampler
from quelmina.evaluation import similarity
from quelmina.module.layers.strialux import Strialux, gabor_fn
from quelmina.module.loss.variation import TotalVariation
from quelmina.nn import activations
from tests.support import plain
from tests.support.calls import SLOPED, python_twin
from tests.support.objects import (
    FLOATING,
    LAYOUTS,
    anything,
    assert_same_tensor,
    call,
    comparable,
    make_tensor,
    same_outcome,
    same_value,
    scalars,
    shapes,
    tensors,
)

# The arbitrary inputs provoke the warnings of the libraries they reach on
# purpose: NumPy's about array subclasses with an old __array_wrap__, and
# PyTorch's about indexing with a list of sequences (an index order a caller
# may set on a loader), PyTorch 2.14's notice on the complex dtype of
# bfloat16 parts that operations on its complex32 inputs may reach, and
# NumPy 1's (beside PyTorch 2.1) on the truth value of an empty array taken
# for an axis.
pytestmark = [
    pytest.mark.filterwarnings(
        "ignore:The truth value of an empty array is ambiguous:DeprecationWarning"
    ),
    pytest.mark.filterwarnings("ignore:__array_wrap__ must accept context:DeprecationWarning"),
    pytest.mark.filterwarnings(
        "ignore:Using a non-tuple sequence for multidimensional indexing:UserWarning"
    ),
    pytest.mark.filterwarnings("ignore:BComplex32 support is experimental:UserWarning"),
]

# QUELMINA_FUZZ_EXAMPLES raises the budget for a longer hunt.
FUZZ = settings(
    max_examples=int(os.environ.get("QUELMINA_FUZZ_EXAMPLES", "60")),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


def record(outcome):
    """Count outcomes by kind (see pytest --hypothesis-show-statistics)."""
    if currently_in_test_context():
        event(outcome[0] if outcome[0] == "ok" else type(outcome[1]).__name__)


def tolerance(*tensors_):
    """rtol, atol for comparing results computed from these inputs."""
    dtypes = {t.dtype for t in tensors_ if isinstance(t, torch.Tensor)}
    if dtypes & {torch.float8_e4m3fn}:
        return 0.15, 0.15
    if dtypes & {torch.float16, torch.bfloat16, torch.complex32}:
        return 2e-2, 2e-2
    return 1e-5, 1e-5


def agree(native, reference, *inputs):
    """The native outcome matches the rendering's: same error type, or equal results."""
    assert same_outcome(native, reference), (native, reference)
    record(native)
    if native[0] == "ok":
        got, want = native[1], reference[1]
        if isinstance(want, torch.Tensor):
            rtol, atol = tolerance(*inputs)
            assert_same_tensor(got, want, rtol=rtol, atol=atol)
        else:
            assert type(got) is type(want) and got == pytest.approx(want, nan_ok=True)


@st.composite
def either(draw, plausible):
    """Mostly a plausible value, sometimes anything at all."""
    return draw(anything() if draw(st.integers(0, 3)) == 3 else plausible)


@st.composite
def arguments(draw, *plausible):
    """One plausible value per position, with none, one or two of them replaced by anything."""
    values = [draw(s) for s in plausible]
    for i in draw(st.sets(st.integers(0, len(values) - 1), max_size=2)):
        values[i] = draw(anything())
    return tuple(values)


# --- package helpers ----------------------------------------------------------


@FUZZ
@given(
    low=either(st.integers(-3, 5)), high=either(st.integers(-3, 8)), n=either(st.integers(-1, 8))
)
def test_randperm(low, high, n):
    outcome = call(quelmina.randperm, low, high, n)
    ints = all(type(v) is int for v in (low, high, n))
    if ints and 0 <= n <= high - low <= 2**20 and abs(low) < 2**62:
        assert outcome[0] == "ok"
        perm = outcome[1]
        assert perm.dtype == torch.int64 and perm.shape == (n,)
        assert len(set(perm.tolist())) == n and set(perm.tolist()) <= set(range(low, high))
    elif ints and not 0 <= n <= high - low:
        assert outcome[0] == "raised"


@FUZZ
@given(
    shape=shapes(1, 4),
    axis=either(st.integers(-5, 4)),
    positions=either(st.one_of(st.builds(range, st.integers(0, 4), st.integers(0, 5)))),
)
def test_sl_selects_positions_along_one_axis(shape, axis, positions):
    t = make_tensor(shape, torch.float32, seed=1)
    outcome = call(sl, t.dim(), axis, positions)
    if outcome[0] == "raised":
        return
    got = call(t.__getitem__, outcome[1])
    valid = type(axis) is int and -t.dim() <= axis < t.dim() and isinstance(positions, range)
    if valid and all(0 <= p < shape[axis] for p in positions):
        index = torch.tensor(list(positions), dtype=torch.int64)
        assert got[0] == "ok"
        assert torch.equal(got[1], t.index_select(axis, index))


# --- strialux -------------------------------------------------------------------


def per_channel(n):
    vector = tensors(
        shape=(n,), dtypes=(torch.float32, torch.float32, torch.float64), layouts=LAYOUTS
    )
    return st.one_of(vector, vector, tensors(shape=(1,), dtypes=FLOATING))


@st.composite
def gabor_args(draw):
    n = draw(st.integers(0, 3))
    return draw(
        arguments(
            st.integers(-1, 6),
            st.integers(0, 3),
            st.just(n),
            *(per_channel(n) for _ in range(4)),
            st.one_of(per_channel(n), st.floats(-2, 2)),
        )
    )


@FUZZ
@given(args=gabor_args())
def test_gabor_fn(args):
    agree(call(gabor_fn, *args), call(plain.gabor_fn, *args), *args[3:])


layer_args = arguments(
    st.integers(0, 3),
    st.integers(0, 3),
    st.integers(0, 5),
    st.one_of(st.integers(1, 2), st.tuples(st.integers(1, 2), st.integers(1, 2))),
    st.one_of(st.integers(0, 2), st.sampled_from(["same", "valid"])),
)


def agree_instances(native, reference):
    """Equal outcomes, and instances holding the same state."""
    assert same_outcome(native, reference), (native, reference)
    record(native)
    if native[0] == "ok":
        assert_same_instance(native[1], reference[1])


def assert_same_instance(native, reference):
    got, want = plain.instance_state(native), plain.instance_state(reference)
    assert list(got) == list(want)
    for name, value in want.items():
        assert same_value(got[name], value), name


def agree_reinit(native_obj, plain_obj, args, seed=0):
    """__init__ called again on live instances: the same outcome, and a failure leaves
    each with the attributes set up to the failing step."""
    torch.manual_seed(seed)
    native = call(native_obj.__init__, *args)
    torch.manual_seed(seed)
    reference = call(plain_obj.__init__, *args)
    assert same_outcome(native, reference), (native, reference)
    assert_same_instance(native_obj, plain_obj)


@FUZZ
@given(args=layer_args, seed=st.integers(0, 100))
def test_strialux_construction(args, seed):
    torch.manual_seed(seed)
    native = call(Strialux, *args)
    torch.manual_seed(seed)
    agree_instances(native, call(plain.Strialux, *args))
    torch.manual_seed(seed)
    layers = Strialux(2, 3, 3), plain.Strialux(2, 3, 3)
    agree_reinit(*layers, args, seed)


PLAIN_ATTRS = ("kernel_size", "channel_in", "channel_out", "stride", "padding")


LAYER_CHANGES = {
    "kernel_size": st.integers(0, 5),
    "channel_in": st.integers(1, 3),
    "channel_out": st.integers(1, 3),
    "stride": st.one_of(st.integers(1, 3), st.tuples(st.integers(1, 2), st.integers(1, 2))),
    "padding": st.one_of(st.integers(0, 2), st.sampled_from(["same", "valid"])),
}


@st.composite
def layer_inputs(draw, channels):
    c = draw(st.sampled_from([channels, channels, channels, 1, 2]))
    shape = (*draw(st.sampled_from([(), (1,), (2,)])), c, draw(st.integers(1, 7)), 5)
    dtype = draw(st.sampled_from([torch.float32, torch.float32, torch.float64, torch.float16]))
    layout = draw(st.sampled_from(["contiguous", "transposed", "strided", "expanded", "meta"]))
    return make_tensor(shape, dtype, layout, seed=draw(st.integers(0, 9)))


@FUZZ
@given(dims=st.tuples(st.integers(1, 3), st.integers(1, 3), st.integers(0, 4)), data=st.data())
def test_strialux_forward(dims, data):
    torch.manual_seed(0)
    layer = Strialux(*dims)
    names = data.draw(st.lists(st.sampled_from(PLAIN_ATTRS), max_size=2, unique=True))
    for name in names:
        setattr(layer, name, data.draw(either(LAYER_CHANGES[name]), label=name))
    c = layer.channel_in
    channels = c if type(c) is int and 1 <= c <= 3 else dims[0]
    x = data.draw(either(layer_inputs(channels)), label="x")
    before = {name: getattr(layer, name) for name in PLAIN_ATTRS}
    params = {k: v.detach().clone() for k, v in layer.state_dict().items()}
    native = call(layer, x)
    reference = call(plain.strialux_forward, layer, x)
    assert same_outcome(native, reference), (native, reference)
    record(native)
    if native[0] == "ok":
        # The layer convolves the channel sum, a float sum in another order.
        assert_same_tensor(native[1], reference[1], rtol=1e-4, atol=1e-4)
    assert all(getattr(layer, name) is value for name, value in before.items())
    assert all(torch.equal(getattr(layer, k).detach(), v) for k, v in params.items())


# --- episampler -----------------------------------------------------------------


SAMPLER_ARGS = arguments(
    tensors(min_dims=3, max_dims=5, layouts=("contiguous", "transposed", "strided")),
    tensors(min_dims=3, max_dims=5, layouts=("contiguous", "transposed", "strided")),
    st.integers(1, 4),
    st.integers(1, 3),
    st.integers(0, 3),
    st.integers(0, 3),
    st.booleans(),
    st.booleans(),
    st.just("train"),
)


def sampler_state(s):
    return {name: getattr(s, name) for name in plain.EPISAMPLER_STATE}


def assert_same_state(native, reference):
    for name, want in sampler_state(reference).items():
        assert same_value(getattr(native, name), want), name


def agree_batches(native, reference, values=True):
    assert same_outcome(native, reference), (native, reference)
    record(native)
    if native[0] == "ok":
        assert type(native[1]) is tuple and len(native[1]) == 4
        for got, want in zip(native[1], reference[1], strict=True):
            if values:
                assert_same_tensor(got, want, rtol=0, atol=0)
            else:
                assert (got.dtype, got.shape, got.device) == (want.dtype, want.shape, want.device)


def on_meta(*objects):
    return any(isinstance(o, torch.Tensor) and o.device.type == "meta" for o in objects)


@FUZZ
@given(args=SAMPLER_ARGS)
def test_episampler_construction(args):
    agree_instances(call(Episampler, *args), call(plain.Episampler, *args))
    x = torch.zeros(3, 1, 2)
    agree_reinit(Episampler(x, x, 1), plain.Episampler(x, x, 1), args)


SAMPLER_ATTRS = ("bstask", "kshot", "kquery", "sfltask", "sflpoint", "idxtask", "x", "y")
ORDERS = ("indextask", "indexpoint")


@st.composite
def sampler_steps(draw):
    """A list of operations: next(), len(), a whole iteration, or setting an attribute."""
    steps = []
    for _ in range(draw(st.integers(1, 8))):
        kind = draw(st.sampled_from(["next", "next", "next", "len", "iter", "set", "order"]))
        if kind == "set":
            name = draw(st.sampled_from(SAMPLER_ATTRS))
            steps.append(("set", name, draw(either(st.integers(-2, 5)))))
        elif kind == "order":
            name = draw(st.sampled_from(ORDERS))
            order = draw(
                st.one_of(
                    st.lists(st.integers(-4, 5), max_size=5),
                    st.lists(st.integers(0, 3), max_size=5).map(torch.tensor),
                    tensors(max_dims=2),
                    anything(),
                )
            )
            steps.append(("set", name, order))
        else:
            steps.append((kind,))
    return steps


@FUZZ
@given(
    dims=st.tuples(st.integers(0, 5), st.integers(1, 3), st.integers(0, 5)),
    sample=shapes(0, 2, 3),
    dtype=st.sampled_from([torch.float32, torch.int64, torch.bool, torch.complex64]),
    layout=st.sampled_from(["contiguous", "transposed", "strided", "expanded"]),
    opts=st.tuples(st.integers(1, 4), st.integers(0, 3), st.integers(0, 3)),
    shuffle=st.tuples(st.booleans(), st.booleans()),
    steps=sampler_steps(),
)
def test_episampler_next_and_len(dims, sample, dtype, layout, opts, shuffle, steps):
    x = make_tensor((*dims, *sample), dtype, layout, seed=3)
    y = make_tensor((*dims, *sample), dtype, layout, seed=4)
    args = (x, y, opts[0], 2, opts[1], opts[2], *shuffle)
    native, reference = Episampler(*args), plain.Episampler(*args)
    for step in steps:
        if step[0] == "set":
            setattr(native, step[1], step[2])
            setattr(reference, step[1], step[2])
        elif step[0] == "len":
            agree(call(len, native), call(len, reference))
        elif step[0] == "iter":
            torch.manual_seed(7)
            got = call(list, native)
            torch.manual_seed(7)
            want = call(list, reference)
            assert same_outcome(got, want), (got, want)
            if got[0] == "ok":
                assert len(got[1]) == len(want[1])
                values = not on_meta(reference.indextask, reference.indexpoint)
                for batch, expected in zip(got[1], want[1], strict=True):
                    agree_batches(("ok", batch), ("ok", expected), values)
        else:
            torch.manual_seed(7)
            got = call(native.next)
            torch.manual_seed(7)
            # PyTorch fills what a meta index selects from a real tensor with
            # whatever memory holds: only shapes, dtypes and devices compare.
            values = not on_meta(reference.indextask, reference.indexpoint)
            agree_batches(got, call(reference.next), values)
        # Failed calls leave the cursor and the orders where the rendering leaves them.
        assert_same_state(native, reference)


# --- activations ----------------------------------------------------------------

ONE_ARG = tuple(n for n in plain.ACTIVATIONS if n not in SLOPED)

values = either(tensors())


def agree_activation(native, reference, *inputs):
    """As agree(), except where the plain formula overflows (inf / inf and the like).

    The native functions use PyTorch's fused kernels for floating input, which
    give the true limits where exp(x) overflows; elsewhere
    the values agree.
    """
    assert same_outcome(native, reference), (native, reference)
    record(native)
    if native[0] != "ok" or not isinstance(reference[1], torch.Tensor):
        if native[0] == "ok":
            assert native[1] is reference[1] or native[1] == reference[1]
        return
    got, want = native[1], reference[1]
    assert isinstance(got, torch.Tensor)
    assert (got.dtype, got.shape, got.device) == (want.dtype, want.shape, want.device)
    if got.device.type == "meta":
        return
    got, want = comparable(got), comparable(want)
    finite = torch.isfinite(want)
    rtol, atol = tolerance(*inputs)
    torch.testing.assert_close(got[finite], want[finite], rtol=rtol, atol=atol)


@pytest.mark.parametrize("name", ONE_ARG)
@FUZZ
@given(x=values)
def test_one_parameter_activations(name, x):
    native = call(getattr(activations, name), x)
    agree_activation(native, call(plain.ACTIVATIONS[name], x), x)
    if name in ("linear", "crelu"):
        assert native[1] is x


@pytest.mark.parametrize("name", SLOPED)
@FUZZ
@given(x=values, factor=either(st.one_of(scalars(), tensors(max_dims=2))))
def test_two_parameter_activations(name, x, factor):
    native = call(getattr(activations, name), x, factor)
    agree_activation(native, call(plain.ACTIVATIONS[name], x, factor), x, factor)


@pytest.mark.parametrize("name", ONE_ARG)
def test_one_parameter_activations_refuse_other_bindings(name):
    fn = getattr(activations, name)
    for args, kwargs in (((), {}), ((1, 2), {}), ((), {"x": 1})):
        assert call(fn, *args, **kwargs)[0] == "raised"
        with pytest.raises(TypeError):
            fn(*args, **kwargs)


# --- similarity -----------------------------------------------------------------


@st.composite
def mask_pair(draw):
    shape = draw(shapes(0, 3))
    other = draw(st.sampled_from([shape, shape[1:], (1, *shape), (3,)]))
    dtypes = (torch.float32, torch.float32, torch.float64, torch.int64, torch.bool, torch.float16)
    X = draw(tensors(shape=shape, dtypes=dtypes))
    Y = draw(tensors(shape=other, dtypes=dtypes))
    return X, Y


@pytest.mark.parametrize("name", ["jaccard_index", "dice_coeff"])
@FUZZ
@given(
    pair=mask_pair(),
    X=st.one_of(st.none(), anything()),
    Y=st.one_of(st.none(), anything()),
    TH=either(st.one_of(st.none(), st.floats(-1, 2), tensors(max_dims=1))),
)
def test_similarity(name, pair, X, Y, TH):
    # Mostly masks from one pair of tensors; sometimes anything in either place.
    X = pair[0] if X is None else X
    Y = pair[1] if Y is None else Y
    eps = similarity.EPS
    native = call(getattr(similarity, name), X, Y, TH)
    agree(native, call(getattr(plain, name), X, Y, TH, eps=eps))


# --- variation ------------------------------------------------------------------

axes = either(
    st.one_of(
        st.integers(-3, 3),
        st.lists(st.integers(-3, 3), max_size=3),
        st.tuples(st.integers(-2, 2), st.integers(-2, 2)),
    )
)
reductions = either(st.sampled_from(["mean", "sum", "max"]))


@FUZZ
@given(reduction=reductions, axis=axes)
def test_total_variation_construction(reduction, axis):
    native = call(TotalVariation, reduction, axis)
    agree_instances(native, call(plain.TotalVariation, reduction, axis))
    if native[0] == "ok":
        assert native[1].reduction is reduction and type(native[1].axis) is list
    agree_reinit(TotalVariation("sum", 1), plain.TotalVariation("sum", 1), (reduction, axis))


@FUZZ
@given(
    reduction=st.sampled_from(["mean", "sum"]),
    axis=st.one_of(st.integers(-2, 1), st.lists(st.integers(-2, 1), max_size=3)),
    changes=st.dictionaries(st.sampled_from(["reduction", "axis"]), either(axes), max_size=1),
    X=either(
        tensors(
            shape=st.lists(st.integers(1, 4), min_size=2, max_size=4).map(tuple),
            dtypes=(torch.float32, torch.float64, torch.complex64, torch.float16, torch.int64),
        )
    ),
)
def test_total_variation_forward(reduction, axis, changes, X):
    native, reference = TotalVariation(reduction, axis), plain.TotalVariation(reduction, axis)
    for name, value in changes.items():
        setattr(native, name, value)
        setattr(reference, name, value)
    reduction, axis = native.reduction, native.axis
    content = list(axis) if isinstance(axis, list) else axis
    agree(call(native, X), call(reference, X), X)
    # forward changes nothing in the instance, not even the content of its axis list.
    assert native.reduction is reduction and native.axis is axis
    assert same_value(list(axis) if isinstance(axis, list) else axis, content)


def test_hostile_objects_everywhere():
    """Objects whose every protocol method raises, in every position of every callable."""
    from tests.support.objects import Hostile, Odd

    good = {
        "tensor": torch.ones(2, 3, 4),
        "vector": torch.ones(3),
    }
    for bad in (Hostile(), Odd()):
        cases = [
            (gabor_fn, (3, 1, 3, *[good["vector"]] * 4, 1.0)),
            (Strialux, (1, 3, 3)),
            (Episampler, (good["tensor"], good["tensor"], 1)),
            (similarity.jaccard_index, (good["vector"], good["vector"], 0.5)),
            (similarity.dice_coeff, (good["vector"], good["vector"], 0.5)),
            (TotalVariation, ("mean", 0)),
            (activations.leaky_relu, (good["vector"], 0.1)),
            (activations.swish, (good["vector"], 1.0)),
            (quelmina.randperm, (0, 3, 3)),
            (sl, (3, 1, range(2))),
        ]
        cases += [(getattr(activations, n), (good["vector"],)) for n in ONE_ARG]
        for fn, args in cases:
            for i in range(len(args)):
                call(fn, *args[:i], bad, *args[i + 1 :])
        # Instances with hostile attributes.
        tv = TotalVariation()
        for name in ("reduction", "axis"):
            setattr(tv, name, bad)
            call(tv, good["tensor"])
        loader = Episampler(good["tensor"], good["tensor"], 1)
        for name in (*SAMPLER_ATTRS, *ORDERS, "ntask", "kpoint"):
            saved = getattr(loader, name)
            setattr(loader, name, bad)
            call(loader.next)
            call(len, loader)
            setattr(loader, name, saved)
        layer = Strialux(1, 2, 3)
        for name in PLAIN_ATTRS:
            saved = getattr(layer, name)
            setattr(layer, name, bad)
            call(layer, torch.ones(1, 1, 5, 5))
            setattr(layer, name, saved)
    assert math.isfinite(similarity.jaccard_index(good["vector"], good["vector"]))


# --- argument binding -----------------------------------------------------------


def binding_cases():
    layer = Strialux(1, 1, 1)
    loader = Episampler(torch.zeros(2, 1, 2), torch.zeros(2, 1, 2), 1)
    tv = TotalVariation()
    cases = {
        "gabor_fn": (gabor_fn, gabor_fn, None),
        "Strialux.__init__": (Strialux, Strialux.__init__, True),
        "Strialux.forward": (layer, Strialux.forward, True),
        "Episampler.__init__": (Episampler, Episampler.__init__, True),
        "Episampler.next": (loader.next, Episampler.next, True),
        "Episampler.__len__": (loader.__len__, Episampler.__len__, True),
        "Episampler.__iter__": (loader.__iter__, Episampler.__iter__, True),
        "TotalVariation.__init__": (TotalVariation, TotalVariation.__init__, True),
        "TotalVariation.forward": (tv, TotalVariation.forward, True),
        "jaccard_index": (similarity.jaccard_index, similarity.jaccard_index, None),
        "dice_coeff": (similarity.dice_coeff, similarity.dice_coeff, None),
    }
    for name in (*ONE_ARG, *SLOPED):
        fn = getattr(activations, name)
        cases[name] = (fn, fn, None)
    return cases


BINDING = binding_cases()


@pytest.mark.parametrize("name", list(BINDING))
@FUZZ
@given(data=st.data())
def test_binding_errors_are_the_interpreters(name, data):
    target, unbound, method = BINDING[name]
    twin = python_twin(name)
    params = [p for p in inspect.signature(unbound).parameters if p != "self"]
    nargs = data.draw(st.integers(0, len(params) + 2), label="nargs")
    names = st.sampled_from([*params, "bogus", "Y", "y"])
    keywords = data.draw(st.lists(names, max_size=3, unique=True), label="keywords")
    args = tuple(range(1, nargs + 1))
    kwargs = dict.fromkeys(keywords, 1)
    expected = call(twin, None, *args, **kwargs) if method else call(twin, *args, **kwargs)
    got = call(target, *args, **kwargs)
    if expected[0] == "raised":
        assert got[0] == "raised" and type(got[1]) is TypeError, got
        assert str(got[1]) == str(expected[1])


# --- cases the fuzzing found ----------------------------------------------------


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32, torch.float64])
@pytest.mark.parametrize("alpha", [1e39, -1e300, 3.5e38])
def test_leaky_relu_with_a_slope_beyond_single_precision(dtype, alpha):
    x = torch.tensor([-1.0, 0.0, 2.0], dtype=dtype)
    agree_activation(
        call(activations.leaky_relu, x, alpha), call(plain.leaky_relu, x, alpha), x, alpha
    )
    assert torch.equal(activations.leaky_relu(x, alpha)[1:], x[1:])

"""Builtins read as a function body reads them: a module-level name first.

Each native module stands for Python whose functions call builtins (`range`,
`float`, `type`, `int`, `list`, `super`). A name of the module's own that
shadows one of them, or a patched `builtins` entry, is what those calls reach,
in the native module as in the plain rendering, whose module globals the
tests control the same way; and a call whose fast path stands for a shadowed
builtin takes the steps instead.
"""

import builtins
import types

import pytest
import torch

from quelmina.base import arrayops
from quelmina.evaluation import similarity
from quelmina.module.layers import strialux
from quelmina.module.loss import variation
from tests.support import objects, plain
from tests.support.calls import Census, logged

NATIVE = {"variation": variation, "similarity": similarity, "strialux": strialux}


def randn(*shape, seed=0):
    return torch.randn(*shape, dtype=torch.float64, generator=torch.Generator().manual_seed(seed))


MASKS = (randn(4, 6).sigmoid(), randn(4, 6, seed=1).sigmoid())


def seeded(make):
    """make(), with the default generator seeded first (construction draws from it)."""

    def run(ns):
        torch.manual_seed(0)
        return make(ns)

    return run


def logging(name):
    """A stand-in for the builtin `name` that logs its calls and then makes them."""
    return lambda log: logged(getattr(builtins, name), name, log)


# (module, builtin, stand-in from a log, the call on the native module or on plain)
SHADOWED = {
    "forward-range": (
        "variation",
        "range",
        logging("range"),
        lambda ns: ns.TotalVariation("sum", (1, 0))(randn(3, 4, 5)),
    ),
    "forward-range-pairs": (
        "variation",
        "range",
        logging("range"),
        lambda ns: ns.TotalVariation("mean", [-1])(randn(3, 4, 2)),
    ),
    "init-type": ("variation", "type", logging("type"), lambda ns: ns.TotalVariation(axis=0)),
    "init-type-tuple": (
        "variation",
        "type",
        logging("type"),
        lambda ns: ns.TotalVariation(axis=(1, 0)),
    ),
    # `int` no longer the type of 0: list(0) raises.
    "init-int": ("variation", "int", logging("int"), lambda ns: ns.TotalVariation(axis=0)),
    # `int` bound to bool: True is one axis.
    "init-int-bool": (
        "variation",
        "int",
        lambda log: bool,
        lambda ns: ns.TotalVariation(axis=True),
    ),
    "init-list": ("variation", "list", logging("list"), lambda ns: ns.TotalVariation(axis=(2, 3))),
    "init-super": ("variation", "super", logging("super"), lambda ns: ns.TotalVariation()),
    "jaccard-float": ("similarity", "float", logging("float"), lambda ns: ns.jaccard_index(*MASKS)),
    "dice-float": (
        "similarity",
        "float",
        logging("float"),
        lambda ns: ns.dice_coeff(*MASKS, 0.4),
    ),
    "dice-float-broadcast": (
        "similarity",
        "float",
        logging("float"),
        lambda ns: ns.dice_coeff(MASKS[0][:1], MASKS[1], None),
    ),
    "strialux-super": (
        "strialux",
        "super",
        logging("super"),
        seeded(lambda ns: ns.Strialux(3, 2, 3, padding=1)),
    ),
}


def test_every_pinned_builtin_has_a_case():
    """Each builtin a module's table pins (a fast path stands for its calls) is shadowed above."""
    from quelmina.dataloaders import episampler
    from quelmina.nn import activations

    tables = {**NATIVE, "episampler": episampler, "activations": activations}
    pinned = {
        (key, path) for key, m in tables.items() for path, kind in m._pins if kind == "builtin"
    }
    assert pinned and pinned <= {(module, name) for module, name, *_ in SHADOWED.values()}


def by_name(value):
    """value with classes and layers by name: the native and the plain ones are other objects."""
    if isinstance(value, type):
        return value.__qualname__
    if isinstance(value, torch.nn.Module):
        return ("instance of", type(value).__qualname__)
    if isinstance(value, tuple | list):
        return type(value)(by_name(v) for v in value)
    return value


def assert_same_outcome(got, want):
    assert got[0] == want[0], (got, want)
    if got[0] == "raised":
        assert type(got[1]) is type(want[1]) and str(got[1]) == str(want[1])
        return
    got, want = got[1], want[1]
    if isinstance(got, torch.nn.Module):
        g, w = plain.instance_state(got), plain.instance_state(want)
        gp, wp = g.pop("parameters"), w.pop("parameters")
        assert g == w
        assert gp.keys() == wp.keys() and all(torch.equal(gp[k], wp[k]) for k in gp)
    elif isinstance(got, torch.Tensor):
        torch.testing.assert_close(got, want)
    else:
        assert got == want


def shadowed_run(monkeypatch, ns, name, stand_in, call):
    """call(ns) with the module-level name `name` of ns bound to stand_in(log): the log of
    the stand-in and the outcome."""
    log: list[tuple] = []
    monkeypatch.setattr(ns, name, stand_in(log), raising=False)
    try:
        return log, objects.call(call, ns)
    finally:
        monkeypatch.undo()


@pytest.mark.parametrize("case", SHADOWED)
def test_a_module_level_name_shadows_the_builtin_as_in_the_python(case, monkeypatch):
    module, name, stand_in, call = SHADOWED[case]
    got_log, got = shadowed_run(monkeypatch, NATIVE[module], name, stand_in, call)
    want_log, want = shadowed_run(monkeypatch, plain, name, stand_in, call)
    assert by_name(got_log) == by_name(want_log)
    if name != "int":  # `int` is compared with, not called
        assert got_log, "the stand-in is called"
    assert_same_outcome(got, want)
    assert not hasattr(NATIVE[module], name) and not hasattr(plain, name)


def test_the_shadowed_range_sees_every_call_in_order(monkeypatch):
    log, outcome = shadowed_run(
        monkeypatch, variation, "range", logging("range"), SHADOWED["forward-range"][3]
    )
    assert outcome[0] == "ok"
    assert log == [
        ("call", "range", (1, 4), {}),
        ("call", "range", (0, 3), {}),
        ("call", "range", (1, 3), {}),
        ("call", "range", (0, 2), {}),
    ]


# (module, builtin, the call, what its census holds on the fast path only, on the steps only)
PATHS = {
    "variation": (
        "range",
        lambda: variation.TotalVariation("sum", (1, 0))(randn(3, 4, 5)),
        "torch.Tensor.narrow",  # the fast path's slices (the loops step aside for the census)
        "torch.Tensor.__getitem__",
    ),
    "jaccard": (
        "float",
        lambda: similarity.jaccard_index(*MASKS),
        "torch.count_nonzero",
        "torch.as_tensor",
    ),
    "dice": (
        "float",
        lambda: similarity.dice_coeff(*MASKS),
        "torch.count_nonzero",
        "torch.as_tensor",
    ),
}


def census_of(call):
    census = Census()
    with census:
        value = call()
    return set(census.log), value


@pytest.mark.parametrize("where", ["module", "builtins"])
@pytest.mark.parametrize("case", PATHS)
def test_a_shadowed_builtin_sends_the_call_down_the_steps(case, where, monkeypatch):
    name, call, fast_only, steps_only = PATHS[case]
    module = variation if case == "variation" else similarity
    fast, want = census_of(call)
    assert fast_only in fast and steps_only not in fast
    log: list[tuple] = []
    original = getattr(builtins, name)
    if where == "builtins":
        # sl tests isinstance(positions, range): it keeps the type through a name of its own.
        monkeypatch.setattr(arrayops, name, original, raising=False)
    owner = module if where == "module" else builtins
    monkeypatch.setattr(owner, name, logged(original, name, log), raising=False)
    try:
        steps, got = census_of(call)
    finally:
        monkeypatch.undo()
    assert steps_only in steps and fast_only not in steps
    assert any(entry[1] == name for entry in log)
    torch.testing.assert_close(got, want)
    # Unshadowed again, the call takes the fast path.
    assert census_of(call)[0] == fast


def _missing(name):
    """The interpreter's own NameError for a builtin missing from a function's builtins."""
    try:
        eval(name, {"__builtins__": {}})
    except NameError as err:
        return err
    raise AssertionError("no NameError")


@pytest.mark.parametrize("case", ["forward-range", "jaccard-float", "init-list"])
def test_builtins_of_the_module_dict_are_those_the_calls_read(case, monkeypatch):
    # A `__builtins__` of the module's own, as a Python module's functions take
    # theirs: a dict that lacks the name gives the interpreter's NameError, a
    # module whose attribute is a stand-in has the stand-in called.
    module, name, stand_in, call = SHADOWED[case]
    native = NATIVE[module]
    lacking = {k: v for k, v in builtins.__dict__.items() if k != name}
    monkeypatch.setitem(native.__dict__, "__builtins__", lacking)
    outcome = objects.call(call, native)
    assert outcome[0] == "raised"
    assert type(outcome[1]) is NameError and str(outcome[1]) == str(_missing(name))
    log: list[tuple] = []
    own = types.ModuleType("own_builtins")
    own.__dict__.update(builtins.__dict__)
    setattr(own, name, stand_in(log))
    monkeypatch.setitem(native.__dict__, "__builtins__", own)
    got = objects.call(call, native)
    monkeypatch.undo()
    want_log, want = shadowed_run(monkeypatch, plain, name, stand_in, call)
    assert log == want_log and log
    assert_same_outcome(got, want)

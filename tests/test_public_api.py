"""Every public callable of the native modules documents itself like Python code.

The stubs' agreement with the built modules is checked by mypy's stubtest in
the lint step (scripts/dev.py), not here.
"""

import ast
import importlib
import inspect
import re
import runpy
from pathlib import Path

import pytest
import torch

import quelmina
from tests.support.calls import ACTIVATIONS, IDENTITIES, SIGNATURES, python_twin

PACKAGE = Path(quelmina.__file__).resolve().parent

PUBLIC = {
    "quelmina.module.layers.strialux": ["gabor_fn", "Strialux"],
    "quelmina.dataloaders.episampler": ["Episampler"],
    "quelmina.nn.activations": list(ACTIVATIONS),
    "quelmina.evaluation.similarity": ["jaccard_index", "dice_coeff"],
    "quelmina.module.loss.variation": ["TotalVariation"],
}

# Class docstrings that are part of the interface.
CLASS_DOCS = {"Strialux": None, "TotalVariation": "Total Variarion\n\n\n\n    "}


def own_callables():
    """(qualified name, object) of every function, class and method the modules define."""
    for modname, names in PUBLIC.items():
        module = importlib.import_module(modname)
        defined = sorted(
            k
            for k, v in vars(module).items()
            if not k.startswith("_") and getattr(v, "__module__", None) == modname
        )
        assert defined == sorted(names), modname
        for name in names:
            obj = getattr(module, name)
            yield f"{modname}.{name}", obj
            if isinstance(obj, type):
                for attr, member in vars(obj).items():
                    if callable(member) and (
                        not attr.startswith("_") or attr in ("__init__", "__len__", "__iter__")
                    ):
                        yield f"{modname}.{name}.{attr}", getattr(obj, attr)


CALLABLES = dict(own_callables())


def body(doc: str | None) -> str:
    """A docstring without the text-signature header that inspect reads."""
    if doc and "\n--\n\n" in doc:
        doc = doc.split("\n--\n\n", 1)[1]
    return (doc or "").strip()


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_signature_and_docstring(name):
    obj = CALLABLES[name]
    sig = inspect.signature(obj)
    if isinstance(obj, type):
        assert obj.__doc__ == CLASS_DOCS.get(obj.__name__, obj.__doc__)
        if obj.__name__ not in CLASS_DOCS:
            assert body(obj.__doc__), name
        assert "self" not in sig.parameters
    else:
        assert body(obj.__doc__), f"{name} has no docstring beyond its signature"
        if "." in obj.__qualname__:  # a method: self comes first, by position only
            first = next(iter(sig.parameters.values()))
            assert first.name == "self" and first.kind is first.POSITIONAL_ONLY


def test_help_shows_the_parameters():
    from quelmina.module.layers.strialux import Strialux
    from quelmina.nn.activations import swish

    text = pydoc_text(swish)
    assert "swish(x, beta=1.0)" in text
    assert "forward(self, /, x)" in pydoc_text(Strialux)
    assert str(inspect.signature(Strialux(1, 1, 1).forward)) == "(x)"


def pydoc_text(obj) -> str:
    import pydoc

    return pydoc.plain(pydoc.render_doc(obj))


def test_every_module_ships_a_stub_and_the_package_is_typed():
    assert (PACKAGE / "py.typed").is_file()
    for modname in PUBLIC:
        module = importlib.import_module(modname)
        binary = Path(module.__file__)
        stub = binary.parent / (modname.rsplit(".", 1)[1] + ".pyi")
        assert stub.is_file(), stub


def test_stub_and_readme_list_the_activations_of_the_native_module():
    # Both are static text: they list the native module's functions in the
    # order of its table, and the stub types as returning their argument
    # (x: _T) -> _T exactly the activations that do.
    stub = ast.parse((PACKAGE / "nn" / "activations.pyi").read_text())
    defs = [node for node in stub.body if isinstance(node, ast.FunctionDef)]
    assert tuple(d.name for d in defs) == ACTIVATIONS
    generic = [d.name for d in defs if d.returns is not None and ast.unparse(d.returns) == "_T"]
    assert tuple(generic) == IDENTITIES
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    listed = re.search(r"The \w+ functions are (.*?);", readme, re.DOTALL)
    assert listed is not None
    assert tuple(re.findall(r"`(\w+)", listed.group(1))) == ACTIVATIONS


def test_typed_usage_example_runs():
    # The file mypy checks against the stubs (tests/typecheck/usage.py) must
    # also hold at runtime.
    runpy.run_path(str(Path(__file__).parent / "typecheck" / "usage.py"))


def call_targets():
    """qualname -> (the native callable, what a caller calls, whether a self comes first)."""
    from quelmina.dataloaders.episampler import Episampler
    from quelmina.module.layers.strialux import Strialux
    from quelmina.module.loss.variation import TotalVariation

    instances = {
        "Strialux": Strialux(1, 1, 1),
        "Episampler": Episampler(torch.zeros(2, 1, 2), torch.zeros(2, 1, 2), 1),
        "TotalVariation": TotalVariation(),
    }
    out = {}
    for obj in CALLABLES.values():
        if isinstance(obj, type):
            continue
        owner, _, method = obj.__qualname__.rpartition(".")
        if not owner:
            out[obj.__qualname__] = (obj, obj, False)
        elif method == "__init__":
            out[obj.__qualname__] = (obj, type(instances[owner]), True)
        else:
            out[obj.__qualname__] = (obj, getattr(instances[owner], method), True)
    return out


TARGETS = call_targets()


def binding_calls(signature):
    """Calls that a parameter list refuses: too few, too many, unknown, doubled, by keyword."""
    params = [p for p in signature.parameters.values() if p.name != "self"]
    names = [p.name for p in params]
    many = tuple(range(len(params) + 1))
    yield (), {}
    yield many, {}
    yield many[:-1], {"bogus": 1}
    if names:
        yield (1,), {names[0]: 1}
        yield (), {names[0]: 1}
        yield (), {"bogus": 1, names[-1]: 1}


def test_every_callable_has_a_python_definition_here():
    assert sorted(TARGETS) == sorted(SIGNATURES)


@pytest.mark.parametrize("qualname", sorted(SIGNATURES))
def test_binds_like_the_python_definition(qualname):
    native, target, is_method = TARGETS[qualname]
    assert str(inspect.signature(native)).replace("(self, /", "(self") == SIGNATURES[qualname]
    twin = python_twin(qualname)
    for args, kwargs in binding_calls(inspect.signature(twin)):
        try:
            twin(None, *args, **kwargs) if is_method else twin(*args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as got:
                target(*args, **kwargs)
            assert str(got.value) == str(expected), (args, kwargs)


def test_keywords_bind_to_their_parameters():
    from quelmina.dataloaders.episampler import Episampler
    from quelmina.evaluation.similarity import dice_coeff, jaccard_index
    from quelmina.module.layers.strialux import Strialux, gabor_fn
    from quelmina.module.loss.variation import TotalVariation
    from quelmina.nn.activations import leaky_relu, swish

    one = torch.ones(2)
    values = (3, 2, 2, 0.4 * one, 0.3 * one, 0.5 * one, 0.1 * one, 1.2)
    names = ("kernel_size", "channel_in", "channel_out", "sigma", "theta", "Lambda", "psi", "gamma")
    assert torch.equal(gabor_fn(**dict(zip(names, values, strict=True))), gabor_fn(*values))
    layer = Strialux(channel_out=3, kernel_size=3, channel_in=1, padding=1)
    assert (layer.channel_in, layer.channel_out, layer.padding) == (1, 3, 1)
    assert layer.forward(x=torch.zeros(1, 1, 4, 4)).shape == (1, 3, 4, 4)
    scores, truth = torch.tensor([0.9, 0.2, 0.7, 0.1]), torch.tensor([1.0, 0.0, 0.0, 1.0])
    for fn in (jaccard_index, dice_coeff):
        assert fn(TH=0.8, Y=truth, X=scores) == fn(scores, truth, 0.8)
    loader = Episampler(y=truth.view(1, 1, 4), x=scores.view(1, 1, 4), bstask=1, kquery=2)
    assert (loader.kshot, loader.kquery, loader.x.shape) == (1, 2, (1, 1, 4))
    tv = TotalVariation(axis=(1,), reduction="sum")
    assert (tv.axis, tv.reduction) == ([1], "sum")
    ramp = torch.arange(6.0).view(2, 3)
    assert torch.equal(tv.forward(X=ramp), tv(ramp))
    assert torch.equal(leaky_relu(alpha=0.5, x=-one), -0.5 * one)
    assert torch.equal(swish(one, beta=2.0), swish(one, 2.0))


class Stop(Exception):
    pass


class Probe:
    """An argument that records the number it first meets (`number * probe`,
    `probe > number`) and stops the call there."""

    def __init__(self):
        self.seen = []

    def __lt__(self, other):
        return True

    def _record(self, other):
        self.seen.append(other)
        raise Stop

    __rmul__ = __gt__ = _record


@pytest.mark.parametrize(
    "qualname, param",
    [
        ("quelmina.nn.activations.leaky_relu", "alpha"),
        ("quelmina.nn.activations.swish", "beta"),
        ("quelmina.evaluation.similarity.dice_coeff", "TH"),
    ],
)
def test_a_default_is_one_object_from_call_to_call(qualname, param):
    # As a def's defaults are made once, not at every call.
    fn = CALLABLES[qualname]
    extra = (None,) if param == "TH" else ()
    seen = []
    for _ in range(2):
        probe = Probe()
        with pytest.raises(Stop):
            fn(probe, *extra)
        seen += probe.seen
    assert seen[0] is seen[1]
    assert seen[0] == inspect.signature(fn).parameters[param].default

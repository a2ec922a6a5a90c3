"""Every public callable of the native modules documents itself like Python code.

The stubs' agreement with the built modules is checked by mypy's stubtest in
the lint step (scripts/dev.py), not here.
"""

import importlib
import inspect
import runpy
from pathlib import Path

import pytest
from _calls import ACTIVATIONS

import quelmina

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
                        not attr.startswith("_") or attr in ("__init__", "__len__")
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


def test_typed_usage_example_runs():
    # The file mypy checks against the stubs (tests/typecheck/usage.py) must
    # also hold at runtime.
    runpy.run_path(str(Path(__file__).parent / "typecheck" / "usage.py"))

"""The examples in the public docstrings run, and the warnings a user needs are there.

Each public callable's docstring (what help() shows) carries a doctest-style
example, run here with the module's public names and torch in scope, and one
line per meaning that differs from what the peers (torch.nn.functional,
torchmetrics, kornia, episodic samplers) do.
"""

import doctest
import importlib

import pytest
import torch

from tests.support.calls import ACTIVATIONS

MODULES = {
    "gabor_fn": "quelmina.module.layers.strialux",
    "Strialux": "quelmina.module.layers.strialux",
    "Episampler": "quelmina.dataloaders.episampler",
    **{name: "quelmina.nn.activations" for name in ACTIVATIONS},
    "jaccard_index": "quelmina.evaluation.similarity",
    "dice_coeff": "quelmina.evaluation.similarity",
    "TotalVariation": "quelmina.module.loss.variation",
}

# Where a class's own docstring is fixed, its constructor's carries the example.
DOCUMENTED = [
    "gabor_fn",
    "Strialux.__init__",
    "Strialux.forward",
    "Episampler",
    "Episampler.next",
    *ACTIVATIONS,
    "jaccard_index",
    "dice_coeff",
    "TotalVariation.__init__",
    "TotalVariation.forward",
]

# Phrases of the one-line warnings, by docstring.
WARNINGS = {
    "gabor_fn": ["next odd side", "same kernel"],
    "Strialux.__init__": ["next odd side", "share one kernel per output channel"],
    "Episampler": [
        "nway is stored only",
        "fewer queries, silently",
        "one point order per pass",
        "first pass is in natural order",
        "NumPy",
    ],
    "relu": ["NaN gives 0"],
    "relu6": ["NaN gives 0"],
    "crelu": ["cat(relu(x), relu(-x))"],
    "leaky_relu": ["0.01"],
    "jaccard_index": ["pooled", "EPS", "NaN counts as not set", "TH=0.0", "0.5 in dice_coeff"],
    "dice_coeff": ["pooled", "EPS", "NaN counts as not set", "TH=0.0", "None in jaccard_index"],
    "TotalVariation.__init__": [
        "differences chain",
        "axis=0",
        "(real, imaginary) pairs",
        "inf and NaN gradients",
        "length 1 gives NaN",
        "UnboundLocalError",
    ],
}


def resolve(qualname):
    module = importlib.import_module(MODULES[qualname.split(".")[0]])
    obj = module
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return module, obj


@pytest.mark.parametrize("qualname", DOCUMENTED)
def test_docstring_example_runs(qualname):
    module, obj = resolve(qualname)
    globs = {"torch": torch, **{k: v for k, v in vars(module).items() if not k.startswith("_")}}
    test = doctest.DocTestParser().get_doctest(obj.__doc__, globs, qualname, None, 0)
    assert test.examples, f"{qualname} has no example"
    torch.manual_seed(0)
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    runner = doctest.DocTestRunner(optionflags=flags)
    out = []
    runner.run(test, out=out.append)
    assert runner.failures == 0, "".join(out)


@pytest.mark.parametrize("qualname", sorted(WARNINGS))
def test_docstring_warns_where_the_meaning_differs(qualname):
    doc = resolve(qualname)[1].__doc__
    notes = [line for line in doc.splitlines() if line.startswith("Note: ")]
    for phrase in WARNINGS[qualname]:
        assert any(phrase in line for line in notes), (qualname, phrase)

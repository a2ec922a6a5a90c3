"""The modules need no private attribute of PyTorch.

Each private attribute the modules look up is taken away in turn, in a fresh
interpreter, before the modules are imported: deleted, or replaced by a
stand-in that lacks it. Once they are loaded it is put back, so PyTorch's own
code, which reads it too, runs as usual, while the modules keep what they
found at load. The modules must import, and a table of calls must give the
values and gradients (backward, forward mode, torch.func, second order) of an
interpreter where nothing was taken away.
"""

from __future__ import annotations

import json
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
import torch

# (what the modules look up, its owner, the attribute taken from the owner,
# the stand-in put there instead or None to delete it)
PRIVATE = [
    ("torch._C._disabled_torch_function_impl", "torch._C", "_disabled_torch_function_impl", None),
    (
        "torch._C._are_functorch_transforms_active",
        "torch._C",
        "_are_functorch_transforms_active",
        None,
    ),
    ("torch._C._get_tracing_state", "torch._C", "_get_tracing_state", None),
    ("torch._C._nn", "torch._C", "_nn", None),
    ("torch._C._functorch.unwrap_if_dead", "torch._C._functorch", "unwrap_if_dead", None),
    ("torch._C._functorch.is_batchedtensor", "torch._C._functorch", "is_batchedtensor", None),
    (
        "torch._C._functorch.is_legacy_batchedtensor",
        "torch._C._functorch",
        "is_legacy_batchedtensor",
        None,
    ),
    (
        "torch._C._FunctionBase.__dict__['apply']",
        "torch._C",
        "_FunctionBase",
        "type('_FunctionBase', (), {})",
    ),
    (
        "torch.ops.aten.threshold_backward.default",
        "torch.ops.aten",
        "threshold_backward",
        "types.SimpleNamespace()",
    ),
    (
        "torch.ops.aten.hardtanh_backward.default",
        "torch.ops.aten",
        "hardtanh_backward",
        "types.SimpleNamespace()",
    ),
    (
        "torch.ops.aten.elu_backward.grad_input",
        "torch.ops.aten",
        "elu_backward",
        "types.SimpleNamespace(default=torch.ops.aten.elu_backward.default)",
    ),
    (
        "torch.autograd.forward_ad._current_level",
        "torch.autograd.forward_ad",
        "_current_level",
        None,
    ),
]

# argv: the entry of PRIVATE as JSON (null: take nothing away), the output file.
CHILD = r"""
import json, sys, types
import torch
import torch.autograd.forward_ad as fwAD
from torch.func import grad, jvp, vmap

entry = json.loads(sys.argv[1])
if entry is not None:
    path, owner_path, name, stand_in = entry
    owner = eval(owner_path)
    kept = getattr(owner, name, None)
    if kept is not None:
        if stand_in is None:
            delattr(owner, name)
        else:
            setattr(owner, name, eval(stand_in))
    try:
        eval(path)
    except (AttributeError, KeyError):
        pass
    else:
        raise SystemExit(f"{path} is still there")

import quelmina.compiler
from quelmina.dataloaders.episampler import Episampler
from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.module.layers.strialux import Strialux
from quelmina.module.loss.variation import TotalVariation
from quelmina.nn import activations as act

if entry is not None and kept is not None:
    setattr(owner, name, kept)

torch.set_num_threads(1)
out = {}
x = torch.linspace(-7.0, 8.0, 31, dtype=torch.float64)  # 0 and 6 among them
w = torch.linspace(0.5, 2.0, 31, dtype=torch.float64)
calls = {name: getattr(act, name) for name in quelmina.compiler.ACTIVATIONS}
calls["leaky_relu(0.1)"] = lambda t: act.leaky_relu(t, alpha=0.1)
calls["swish(2.0)"] = lambda t: act.swish(t, beta=2.0)
for label, fn in calls.items():
    got = {"value": fn(x)}
    leaves = {"tensor": x.clone().requires_grad_(), "parameter": torch.nn.Parameter(x.clone())}
    for kind, leaf in leaves.items():
        y = fn(leaf)
        got[kind] = y.detach()
        got[kind + " grad"] = torch.autograd.grad((y * w).sum(), leaf)[0]
        y = fn(leaf)
        g = torch.autograd.grad((y * w).sum(), leaf, create_graph=True)[0]
        got[kind + " create_graph grad"] = g.detach()
    with fwAD.dual_level():
        got["forward ad"] = fwAD.unpack_dual(fn(fwAD.make_dual(x, w))).tangent
    got["jvp"] = jvp(fn, (x,), (w,))[1]
    got["second order"] = vmap(grad(grad(lambda t: fn(t).sum())))(x)
    got["vmap"] = vmap(fn)(x.view(31, 1))
    out[label] = got

torch.manual_seed(0)
X = torch.randn(4, 5, 2, dtype=torch.float64)
C = torch.randn(4, 5, dtype=torch.complex128)
for label, tv, inp in (
    ("tv mean", TotalVariation(axis=(0, 1)), X),
    ("tv sum complex", TotalVariation("sum", axis=[1, 0]), C),
):
    leaf = inp.clone().requires_grad_()
    value = tv(leaf)
    out[label] = {
        "value": value.detach(),
        "grad": torch.autograd.grad(value, leaf)[0],
        "func grad": grad(tv)(inp),
        "parameter": tv(torch.nn.Parameter(inp.clone())).detach(),
    }

masks = torch.rand(2, 6, 6, generator=torch.Generator().manual_seed(1), dtype=torch.float64)
out["similarity"] = {
    "jaccard": torch.tensor(jaccard_index(masks[0], masks[1] > 0.5, 0.4)),
    "dice": torch.tensor(dice_coeff(torch.nn.Parameter(masks[0]), masks[1] > 0.5)),
}

torch.manual_seed(2)
layer = Strialux(2, 3, 5, padding=1)
image = torch.rand(2, 2, 9, 9)
y = layer(image)
out["strialux"] = {
    "value": y.detach(),
    **dict(zip(
        [n for n, _ in layer.named_parameters()],
        torch.autograd.grad(y.square().sum(), list(layer.parameters())),
    )),
}

torch.manual_seed(3)
tasks = torch.randn(4, 3, 5, 2)
loader = Episampler(tasks, torch.arange(60.0).view(4, 3, 5), 2, 3, 2, 2, True, True)
out["episampler"] = {str(i): torch.cat([t.flatten() for t in loader.next()]) for i in range(3)}
torch.save(out, sys.argv[2])
"""


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    """Each entry's results, and the baseline's under None; failures as stderr text."""
    where = tmp_path_factory.mktemp("releases")
    root = Path(__file__).resolve().parent.parent

    def run(i, entry):
        file = where / f"{i}.pt"
        done = subprocess.run(
            [sys.executable, "-c", CHILD, json.dumps(entry), str(file)],
            capture_output=True,
            text=True,
            timeout=600,
            cwd=root,
        )
        if done.returncode != 0:
            return done.stderr[-3000:]
        return torch.load(file, weights_only=True)

    entries = [None, *PRIVATE]
    with ThreadPoolExecutor(max_workers=4) as pool:
        found = list(pool.map(run, range(len(entries)), entries))
    return {None if e is None else e[0]: r for e, r in zip(entries, found, strict=True)}


@pytest.mark.parametrize("path", [entry[0] for entry in PRIVATE])
def test_without_a_private_attribute_the_results_are_unchanged(results, path):
    baseline, got = results[None], results[path]
    assert not isinstance(baseline, str), baseline
    assert not isinstance(got, str), got
    assert got.keys() == baseline.keys()
    for label, expected in baseline.items():
        assert got[label].keys() == expected.keys(), label
        for kind, value in expected.items():
            where = f"{label}, {kind}"
            torch.testing.assert_close(
                got[label][kind], value, equal_nan=True, msg=lambda m, where=where: f"{where}: {m}"
            )

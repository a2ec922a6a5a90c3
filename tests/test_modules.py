"""The activation layers of quelmina.nn.modules: one nn.Module per native function."""

from __future__ import annotations

import copy
import pickle

import pytest
import torch
import torch._dynamo
import torch.nn.functional as F
from torch import nn
from torch._dynamo.testing import CompileCounterWithBackend

import quelmina.compiler
from quelmina.nn import activations, modules
from tests.support.calls import ACTIVATIONS, IDENTITIES
from tests.support.marks import registers_with_compiler

# Every layer, as built by default and with its own arguments: the layer, the
# native function it calls, and that function's arguments after x.
LAYERS = {
    "Sigmoid": (modules.Sigmoid(), "sigmoid", ()),
    "Tanh": (modules.Tanh(), "tanh", ()),
    "Softplus": (modules.Softplus(), "softplus", ()),
    "Softsign": (modules.Softsign(), "softsign", ()),
    "ELU": (modules.ELU(), "elu", ()),
    "ReLU": (modules.ReLU(), "relu", ()),
    "ReLU6": (modules.ReLU6(), "relu6", ()),
    "SELU": (modules.SELU(), "selu", ()),
    "LeakyReLU": (modules.LeakyReLU(), "leaky_relu", (0.2,)),
    "LeakyReLU(0.05)": (modules.LeakyReLU(0.05), "leaky_relu", (0.05,)),
    "Swish": (modules.Swish(), "swish", (1.0,)),
    "Swish(beta=2.5)": (modules.Swish(beta=2.5), "swish", (2.5,)),
    "CReLU": (modules.CReLU(), "crelu", ()),
    "LinearActivation": (modules.LinearActivation(), "linear", ()),
}

# The torch.nn layer (or function) of the same values, where there is one.
TORCH_TWINS = {
    "Sigmoid": nn.Sigmoid(),
    "Tanh": nn.Tanh(),
    "Softplus": nn.Softplus(),
    "Softsign": nn.Softsign(),
    "ELU": nn.ELU(),
    "ReLU": nn.ReLU(),
    "ReLU6": nn.ReLU6(),
    "SELU": nn.SELU(),
    "LeakyReLU": nn.LeakyReLU(0.2),
    "LeakyReLU(0.05)": nn.LeakyReLU(0.05),
    "Swish": nn.SiLU(),
    "Swish(beta=2.5)": lambda x: x * torch.sigmoid(2.5 * x),
    "CReLU": nn.Identity(),
    "LinearActivation": nn.Identity(),
}

# Pairs of in-place layers, ours and torch.nn's (or the in-place torch
# function), for the behaviour under autograd.
IN_PLACE = {
    "ReLU": (modules.ReLU(inplace=True), nn.ReLU(inplace=True)),
    "ReLU6": (modules.ReLU6(inplace=True), nn.ReLU6(inplace=True)),
    "ELU": (modules.ELU(inplace=True), nn.ELU(inplace=True)),
    "ELU(alpha=0.5)": (modules.ELU(0.5, inplace=True), nn.ELU(0.5, inplace=True)),
    "SELU": (modules.SELU(inplace=True), nn.SELU(inplace=True)),
    "LeakyReLU": (modules.LeakyReLU(0.1, inplace=True), nn.LeakyReLU(0.1, inplace=True)),
    "Swish": (modules.Swish(inplace=True), nn.SiLU(inplace=True)),
    "Sigmoid": (modules.Sigmoid(inplace=True), torch.sigmoid_),
    "Tanh": (modules.Tanh(inplace=True), torch.tanh_),
    # No in-place form in torch: the out-of-place result written into x.
    "Softsign": (modules.Softsign(inplace=True), lambda x: x.copy_(F.softsign(x.clone()))),
    "Softplus": (modules.Softplus(inplace=True), lambda x: x.copy_(F.softplus(x.clone()))),
}


def values(zeros=True):
    x = torch.linspace(-8.0, 8.0, 40, dtype=torch.float64)  # no 0 among them
    edges = [6.0, 100.0, -100.0, *([0.0, -0.0] if zeros else [])]
    return torch.cat([x, torch.tensor(edges, dtype=torch.float64)])


def test_every_function_has_a_layer():
    assert sorted({name for _, name, _ in LAYERS.values()}) == sorted(ACTIVATIONS)
    assert not hasattr(modules, "Linear")  # torch.nn.Linear is an affine layer
    assert sorted(modules.__all__) == sorted(k for k in LAYERS if "(" not in k)


@pytest.mark.parametrize("key", LAYERS)
def test_a_layer_gives_its_function_and_torch_nn_values(key):
    layer, name, args = LAYERS[key]
    x = values().requires_grad_()
    out = layer(x)
    assert torch.equal(out, getattr(activations, name)(x, *args))
    if name in IDENTITIES:
        assert out is x
    expected = TORCH_TWINS[key](x)
    torch.testing.assert_close(out, expected)
    (grad,) = torch.autograd.grad(out.sum(), x)
    (twin_grad,) = torch.autograd.grad(expected.sum(), x)
    # At 0 the native functions keep their own convention (selu: 1.0507, the
    # derivative of the non-negative branch, where F.selu gives 1.7581).
    away = x != 0
    torch.testing.assert_close(grad[away], twin_grad[away])


@pytest.mark.parametrize("key", LAYERS)
def test_the_function_is_looked_up_at_every_call(key, monkeypatch):
    layer, name, args = LAYERS[key]
    calls = []

    def replaced(x, *rest):
        calls.append(rest)
        return x + 1

    x = torch.rand(3)
    monkeypatch.setattr(activations, name, replaced)
    torch.testing.assert_close(layer(x), x + 1)
    assert calls == [args]
    # The layers' module reaches the functions through its name `activations`.
    monkeypatch.setattr(modules, "activations", None)
    with pytest.raises(AttributeError):
        layer(x)


def test_elu_alpha_scales_the_negative_branch():
    # (At 0 the gradient is that of the non-negative branch, 1; nn.ELU's is alpha.)
    x = values(zeros=False).requires_grad_()
    for alpha in (0.5, 2.0):
        out = modules.ELU(alpha)(x)
        expected = nn.ELU(alpha)(x)
        torch.testing.assert_close(out, expected)
        grads = [torch.autograd.grad(y.sum(), x)[0] for y in (out, expected)]
        torch.testing.assert_close(*grads)


def test_repr_sequential_pickle_and_deepcopy():
    net = nn.Sequential(
        nn.Linear(4, 6),
        modules.LeakyReLU(0.1, inplace=True),
        modules.Swish(beta=2.0),
        modules.ELU(alpha=0.5),
        modules.ReLU6(),
        modules.CReLU(),
        modules.LinearActivation(inplace=True),
        modules.Sigmoid(),
    )
    assert [repr(m) for m in net[1:]] == [
        "LeakyReLU(alpha=0.1, inplace=True)",
        "Swish(beta=2.0)",
        "ELU(alpha=0.5)",
        "ReLU6()",
        "CReLU()",
        "LinearActivation(inplace=True)",
        "Sigmoid()",
    ]
    x = torch.randn(5, 4)
    out = net(x)
    for other in (pickle.loads(pickle.dumps(net)), copy.deepcopy(net)):
        assert repr(other) == repr(net)
        assert torch.equal(other(x), out)
    assert not list(modules.ReLU().parameters())  # no state: nothing in state_dict
    assert modules.Swish(2.0).state_dict() == {}


def a_factory(act_layer):
    """A model factory as model libraries write them: an activation class, built
    as act_layer(inplace=True)."""
    return nn.Sequential(
        nn.Conv2d(3, 8, 3, padding=1, bias=False),
        nn.BatchNorm2d(8),
        act_layer(inplace=True),
        nn.Conv2d(8, 8, 3, padding=1),
        act_layer(inplace=True),
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
    )


@pytest.mark.parametrize("act_layer", [modules.ReLU, modules.Swish, modules.Softsign])
def test_a_factory_that_takes_an_activation_class(act_layer):
    torch.manual_seed(0)
    ours = a_factory(act_layer)
    x = torch.randn(2, 3, 8, 8)
    out = ours(x)
    out.square().sum().backward()
    # The same network with the activations applied out of place.
    for m in ours:
        if isinstance(m, act_layer):
            m.inplace = False
    reference = copy.deepcopy(ours)
    reference.zero_grad()
    torch.testing.assert_close(reference(x), out)
    reference(x).square().sum().backward()
    for p, q in zip(ours.parameters(), reference.parameters(), strict=True):
        torch.testing.assert_close(p.grad, q.grad)


@pytest.mark.parametrize("act_layer", [modules.ReLU, modules.LeakyReLU, modules.Swish])
def test_timm_builds_a_model_with_the_layers(act_layer):
    try:
        import timm
    except Exception as missing:  # absent, or its torchvision does not load beside this torch
        pytest.skip(f"timm does not import: {missing}")
    torch.manual_seed(0)
    model = timm.create_model("resnet18", pretrained=False, num_classes=3, act_layer=act_layer)
    acts = [m for m in model.modules() if isinstance(m, act_layer)]
    assert len(acts) == 17 and all(m.inplace for m in acts)  # the stem's and two per block
    model.eval()
    x = torch.randn(2, 3, 32, 32)
    out = model(x)
    assert out.shape == (2, 3) and out.isfinite().all()
    # The same weights with out-of-place activations give the same logits.
    for m in acts:
        m.inplace = False
    torch.testing.assert_close(model(x), out)


@pytest.mark.parametrize("key", IN_PLACE)
def test_in_place_under_autograd_behaves_as_torch_nn(key):
    ours, theirs = IN_PLACE[key]
    # Without 0, where the native functions keep their own derivatives.
    base = values(zeros=False).clamp(-50, 50)

    # The result is the input itself, written into.
    outs = []
    for layer in (ours, theirs):
        x = base.clone()
        out = layer(x)
        assert out is x and x._version > 0
        outs.append(out)
    torch.testing.assert_close(*outs)

    # A leaf that requires grad cannot be written into.
    errors = []
    for layer in (ours, theirs):
        with pytest.raises(RuntimeError, match="in-place operation") as caught:
            layer(base.clone().requires_grad_())
        errors.append(str(caught.value))
    assert errors[0] == errors[1]

    # A non-leaf can, and the gradients are torch.nn's.
    grads = []
    for layer in (ours, theirs):
        a = base.clone().requires_grad_()
        x = a * 1.0
        out = layer(x)
        assert out is x
        (g,) = torch.autograd.grad((out * torch.arange(len(a))).sum(), a)
        grads.append(g)
    torch.testing.assert_close(*grads)

    # An input that an earlier operation kept for backward makes that backward raise.
    for layer in (ours, theirs):
        a = base.clone().requires_grad_()
        out = layer(a.exp())
        with pytest.raises(RuntimeError, match="modified by an inplace operation"):
            out.sum().backward()


def test_in_place_dtypes():
    ints = torch.tensor([-3, 0, 4, 9])
    out = modules.ReLU6(inplace=True)(ints)
    assert out is ints and ints.tolist() == [0, 0, 4, 6]  # integral, as nn.ReLU6's
    with pytest.raises(RuntimeError, match="can't be cast"):
        modules.Sigmoid(inplace=True)(torch.tensor([1, 2]))
    with pytest.raises(TypeError, match="needs a tensor"):
        modules.Swish(inplace=True)(2.0)
    # The identities return the argument itself, in place or not.
    arg = [1, 2]
    assert modules.CReLU(inplace=True)(arg) is arg


@registers_with_compiler
@pytest.mark.parametrize("inplace", [False, True])
def test_compiled_in_one_graph(inplace):
    quelmina.compiler.enable()
    torch._dynamo.reset()
    layers = [layer for layer, _, _ in LAYERS.values()]
    net = nn.Sequential(nn.Linear(4, 4), *(copy.deepcopy(m) for m in layers), nn.Linear(4, 2))
    for m in net:
        if hasattr(m, "inplace"):
            m.inplace = inplace
    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(net, backend=counter, fullgraph=True)
    x = torch.randn(6, 4)
    out = compiled(x)
    torch.testing.assert_close(out, net(x))
    grads = [torch.autograd.grad(m(x).sum(), list(net.parameters())) for m in (compiled, net)]
    for g, h in zip(*grads, strict=True):
        torch.testing.assert_close(g, h)
    assert counter.frame_count == 1

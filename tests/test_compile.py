"""The package inside PyTorch's compiler, and beside export, tracing and torch.func.

After ``quelmina.compiler.enable()`` every model below compiles into one graph
(``fullgraph=True``, no graph break) and gives the eager values and gradients.
Most checks use the "aot_eager" backend, which runs the very graph that
Inductor would compile; three use Inductor itself.
"""

from __future__ import annotations

import io
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest
import torch
import torch._dynamo
from torch import nn
from torch._dynamo.testing import CompileCounterWithBackend
from torch.func import functional_call, grad, jacrev, vmap

import quelmina.compiler
from quelmina.base import arrayops
from quelmina.module.layers import strialux
from quelmina.module.layers.strialux import Strialux, gabor_fn
from quelmina.module.loss import variation
from quelmina.module.loss.variation import TotalVariation
from quelmina.nn import activations as act
from tests.support.calls import ACTIVATIONS
from tests.support.marks import jit_trace, non_strict_export, registers_with_compiler

ROOT = Path(__file__).resolve().parent.parent
DTYPES = (torch.float32, torch.float64)


@pytest.fixture(autouse=True)
def fresh_compiler():
    quelmina.compiler.enable()
    torch._dynamo.reset()
    yield
    torch._dynamo.reset()


def assert_one_graph(fn, *args):
    explained = torch._dynamo.explain(fn)(*args)
    assert explained.break_reasons == []
    assert (explained.graph_count, explained.graph_break_count) == (1, 0)


def run(fn, args, wrt):
    """The output of fn and the gradients of its sum with respect to `wrt`."""
    out = fn(*args)
    return out.detach(), torch.autograd.grad(out.sum(), wrt)


def assert_compiles_like_eager(fn, args, wrt, *, backend="aot_eager", **tol):
    """One graph, and the compiled outputs and gradients equal the eager ones."""
    assert_one_graph(fn, *args)
    compiled = torch.compile(fn, backend=backend, fullgraph=True)
    torch.testing.assert_close(run(compiled, args, wrt), run(fn, args, wrt), equal_nan=True, **tol)


class GaborNet(nn.Module):
    """Two Gabor layers with activations between them and a total-variation term."""

    def __init__(self) -> None:
        super().__init__()
        self.front = Strialux(3, 6, 5, padding=2)
        self.back = Strialux(6, 4, 3, stride=2, padding=1)
        self.tv = TotalVariation(axis=(2, 3))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        h = act.swish(self.front(x * 2.0 - 1.0))
        h = act.leaky_relu(self.back(act.softsign(h)), alpha=0.1)
        # -tv(h) = log(mean |chained differences|): a smoothness penalty.
        return h.square().mean(dim=(1, 2, 3)) - 0.01 * self.tv(h)


def make_net(dtype=torch.float32, seed=0) -> GaborNet:
    torch.manual_seed(seed)
    net = GaborNet().to(dtype)
    # Off the initial values so every parameter, gamma included, has a generic gradient.
    with torch.no_grad():
        for p in net.parameters():
            p.add_(0.3 * torch.randn_like(p))
    return net


def image(*shape, dtype=torch.float32, seed=1):
    return torch.rand(*shape, dtype=dtype, generator=torch.Generator().manual_seed(seed))


# --- registration ------------------------------------------------------------------


@registers_with_compiler
def test_registration_happens_only_in_enable():
    # A fresh interpreter: importing registers nothing and loads no compiler;
    # without enable() the native calls break the graph, with it they do not.
    probe = textwrap.dedent(
        """
        import sys
        import torch
        import quelmina, quelmina.compiler
        import quelmina.dataloaders.episampler, quelmina.evaluation.similarity
        from quelmina.module.layers.strialux import Strialux
        from quelmina.module.loss.variation import TotalVariation
        from quelmina.nn import activations as act
        print("loaded:", "torch._dynamo" in sys.modules)
        import torch._dynamo
        layer, tv = Strialux(2, 3, 3), TotalVariation()
        f = lambda x: tv(act.swish(layer(x * 2.0)))
        x = torch.rand(1, 2, 6, 6)
        print("before:", len(torch._dynamo.explain(f)(x).break_reasons))
        quelmina.compiler.enable()
        quelmina.compiler.enable()
        torch._dynamo.reset()
        print("after:", len(torch._dynamo.explain(f)(x).break_reasons))
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, timeout=300, cwd=ROOT
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")
    assert lines[0] == "loaded: False"
    assert int(lines[1].split()[1]) > 0
    assert lines[2] == "after: 0"


@registers_with_compiler
def test_registration_survives_distributed_init():
    # torch.distributed.init_process_group clears the compiler's cached rule map.
    torch._dynamo.trace_rules.clear_lru_cache()
    net = make_net()
    assert_one_graph(net, image(2, 3, 12, 12))


def test_without_the_registration_hook_native_calls_run_eagerly_in_compiled_code():
    # Releases before 2.5 lack torch.compiler.substitute_in_graph (taken away
    # here where it is there): enable() registers nothing, and a model with
    # every module compiles in pieces to the eager values and gradients.
    probe = textwrap.dedent(
        """
        import torch
        import torch._dynamo
        if hasattr(torch.compiler, "substitute_in_graph"):
            del torch.compiler.substitute_in_graph
        import quelmina.compiler
        from quelmina.module.layers.strialux import Strialux
        from quelmina.module.loss.variation import TotalVariation
        from quelmina.nn import activations as act
        quelmina.compiler.enable()
        torch.manual_seed(0)
        layer, tv = Strialux(2, 3, 3), TotalVariation(axis=(2, 3))
        def f(x):
            h = act.selu(act.relu(layer(x * 2.0))) + act.crelu(x[:, :1, 1:-1, 1:-1])
            return tv(act.leaky_relu(h, alpha=0.1)) + act.swish(h).mean()
        x = torch.rand(1, 2, 6, 6, requires_grad=True)
        explained = torch._dynamo.explain(f)(x)
        compiled = torch.compile(f, backend="aot_eager")
        got, want = compiled(x), f(x)
        torch.testing.assert_close(got, want)
        wrt = (x, *layer.parameters())
        torch.testing.assert_close(torch.autograd.grad(got, wrt), torch.autograd.grad(want, wrt))
        print("breaks:", explained.graph_break_count)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, timeout=300, cwd=ROOT
    )
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.split()[-1]) > 0


# --- the Gabor layer --------------------------------------------------------------------


@registers_with_compiler
@pytest.mark.parametrize("dtype", DTYPES)
def test_gabor_fn_compiles_like_eager(dtype):
    sigma, theta, Lambda, psi = (
        torch.tensor(v, dtype=dtype).requires_grad_()
        for v in ([0.3, 0.4, 0.5], [0.1, 1.2, 2.5], [0.4, 0.6, 0.9], [0.0, 0.2, -0.1])
    )
    gamma = torch.tensor([1.0, 1.5, 0.7], dtype=dtype, requires_grad=True)

    def bank(sigma, theta, Lambda, psi, gamma):
        return gabor_fn(5, 2, 3, sigma, theta, Lambda, psi, gamma) * 2.0

    args = (sigma, theta, Lambda, psi, gamma)
    assert bank(*args).dtype == dtype
    assert_compiles_like_eager(bank, args, args)


@registers_with_compiler
@pytest.mark.parametrize("dtype", DTYPES)
def test_gabor_layers_compile_like_eager(dtype):
    net = make_net(dtype)
    x = image(2, 3, 12, 12, dtype=dtype).requires_grad_()
    assert_compiles_like_eager(net, (x,), (x, *net.parameters()))


@registers_with_compiler
def test_reassigned_stride_and_padding_recompile():
    net = make_net()
    x = image(2, 3, 12, 12)
    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(net, backend=counter, fullgraph=True)
    params = tuple(net.parameters())
    torch.testing.assert_close(run(compiled, (x,), params), run(net, (x,), params))
    for stride, padding in ((1, 0), (2, (0, 2)), (1, 1)):
        net.back.stride, net.back.padding = stride, padding
        net.front.padding = padding
        torch.testing.assert_close(run(compiled, (x,), params), run(net, (x,), params))
    assert counter.frame_count == 4
    # Parameters edited in place are read again: nothing of the bank is kept.
    with torch.no_grad():
        net.front.sigma.sub_(0.5)
    torch.testing.assert_close(run(compiled, (x,), params), run(net, (x,), params))
    assert counter.frame_count == 4


class Observed(torch.Tensor):
    """A tensor whose calls a __torch_function__ override watches."""

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        return super().__torch_function__(func, types, args, kwargs or {})


class Unobserved(torch.Tensor):
    """A tensor subclass that keeps torch.Tensor's __torch_function__."""


def bank_shapes(fn, *args):
    """The shapes of the banks gabor_fn builds in the compiled graph of fn."""
    shapes = []

    def backend(gm, example_inputs):
        nodes = (n for n in gm.graph.nodes if n.target is gabor_fn)
        shapes.extend(tuple(n.meta["example_value"].shape) for n in nodes)
        return gm.forward

    torch.compile(fn, backend=backend, fullgraph=True)(*args)
    return shapes


@registers_with_compiler
def test_channel_sum_only_where_nobody_watches(monkeypatch):
    # A plain input is convolved as its channel sum with a bank of one input
    # channel, and so is a Parameter or a subclass that keeps torch.Tensor's
    # __torch_function__; an observed input, or a rebound F, sees the full bank.
    torch.manual_seed(0)
    layer, x = Strialux(3, 4, 5), image(2, 3, 9, 9)
    for unobserved in (x, nn.Parameter(x), x.as_subclass(Unobserved)):
        assert bank_shapes(lambda x: layer(x), unobserved) == [(4, 1, 5, 5)]
        torch._dynamo.reset()
    observed = x.as_subclass(Observed)
    assert bank_shapes(lambda x: layer(x), observed) == [(4, 3, 5, 5)]
    torch._dynamo.reset()
    monkeypatch.setattr(strialux, "F", shadow(nn.functional, conv2d=conv2d_plus_one))
    assert bank_shapes(lambda x: layer(x), x) == [(4, 3, 5, 5)]


@registers_with_compiler
def test_channel_sum_follows_the_native_gate_and_layout(monkeypatch):
    # A patched torch function of the bank makes the native forward take the
    # Python's steps, so the compiled forward gives conv2d the full bank too;
    # channels_last input gives channels_last output, as conv2d's own does.
    torch.manual_seed(0)
    layer = Strialux(3, 4, 5)
    x = image(2, 3, 9, 9).contiguous(memory_format=torch.channels_last)
    compiled = torch.compile(lambda x: layer(x), backend="aot_eager", fullgraph=True)
    out = compiled(x)
    assert out.stride() == layer(x).stride() == conv2d_strides(layer, x)
    torch._dynamo.reset()
    cos = torch.cos
    monkeypatch.setattr(torch, "cos", lambda t: cos(t))
    assert bank_shapes(lambda x: layer(x), x) == [(4, 3, 5, 5)]


def conv2d_strides(layer, x):
    """The strides of conv2d's result for x and the layer's full bank."""
    bank = torch.ones(layer.channel_out, layer.channel_in, 5, 5)
    return nn.functional.conv2d(x, bank).stride()


@registers_with_compiler
def test_layers_in_a_container_compile():
    # The compiler enters through the container's forward; a bare native layer
    # given to torch.compile has no Python frame to enter and runs eagerly.
    torch.manual_seed(0)
    layers = nn.Sequential(Strialux(3, 4, 5, padding=2), Strialux(4, 2, 3))
    x = image(2, 3, 10, 10)
    assert_compiles_like_eager(layers, (x,), tuple(layers.parameters()))
    bare = layers[0]
    torch.testing.assert_close(torch.compile(bare, backend="aot_eager")(x), bare(x))


@registers_with_compiler
def test_gabor_net_under_inductor():
    net = make_net()
    x = image(2, 3, 12, 12)
    compiled = torch.compile(net, fullgraph=True)
    params = tuple(net.parameters())
    torch.testing.assert_close(run(compiled, (x,), params), run(net, (x,), params))
    with torch.no_grad():
        torch.testing.assert_close(compiled(x), net(x))


# --- the activations -------------------------------------------------------------------

# Every region of the formulas: underflow, both branches, the caps, overflow
# of exp (a little under 89 in float32), the infinities and NaN.
EDGES = [-1000.0, -100.0, -3.0, -0.5, 0.0, 0.5, 3.0, 7.0, 100.0, 1000.0]
EDGES += [float("inf"), float("-inf"), float("nan")]


@registers_with_compiler
@pytest.mark.parametrize("name", ACTIVATIONS)
def test_activation_compiles_like_eager(name):
    f = getattr(act, name)
    for dtype in DTYPES:
        torch._dynamo.reset()
        x = torch.tensor(EDGES, dtype=dtype, requires_grad=True)
        assert_compiles_like_eager(lambda x: f(x) * 1.0, (x,), (x,))


@registers_with_compiler
def test_activation_arguments_in_compiled_code():
    x = torch.linspace(-4, 4, 9, requires_grad=True)
    beta = torch.tensor(2.0, requires_grad=True)

    def model(x, beta):
        h = act.leaky_relu(x, alpha=0.1) + act.swish(x, beta=beta) + act.swish(x, 0.5)
        for f in (act.elu, act.tanh, act.crelu, act.softplus):  # a loop, unrolled
            h = f(h)
        return h

    assert_compiles_like_eager(model, (x, beta), (x, beta))


@registers_with_compiler
def test_identities_return_their_argument_in_compiled_code():
    t, items = torch.rand(3), [1, 2]
    for f in (act.linear, act.crelu):
        compiled = torch.compile(lambda v: f(v), backend="aot_eager", fullgraph=True)  # noqa: B023
        assert compiled(t) is t
        assert compiled(items) is items


@registers_with_compiler
def test_mended_activation_values_survive_inductor():
    x = torch.tensor([-100.0, 0.0, 100.0], requires_grad=True)

    def model(x):
        return torch.stack([act.sigmoid(x), act.swish(x), act.softplus(x), act.elu(x)])

    out = torch.compile(model, fullgraph=True)(x)
    expected = torch.tensor([[0.0, 0.5, 1.0], [0.0, 0.0, 100.0], [0.0, 0.6931472, 100.0]])
    torch.testing.assert_close(out[:3].detach(), expected)
    (g,) = torch.autograd.grad(out[3].sum(), x)  # elu: 1, not 0 * inf, where exp overflows
    torch.testing.assert_close(g, torch.tensor([torch.e**-100, 1.0, 1.0]))


# --- the total-variation loss ------------------------------------------------------


def tv_input(kind, dtype, seed=2):
    gen = torch.Generator().manual_seed(seed)
    if kind == "complex":
        cdtype = torch.complex64 if dtype == torch.float32 else torch.complex128
        return torch.randn(2, 3, 6, 7, dtype=cdtype, generator=gen)
    shape = (2, 3, 6, 7, 2) if kind == "pairs" else (2, 3, 6, 7)
    return torch.randn(*shape, dtype=dtype, generator=gen)


@registers_with_compiler
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize(
    ("kind", "reduction", "axis"),
    [
        ("real", "mean", 0),
        ("real", "sum", (2, 3)),
        ("real", "mean", (-1, 1)),
        ("pairs", "mean", (2, 3)),
        ("complex", "sum", (3,)),
    ],
)
def test_total_variation_loss_term_compiles_like_eager(kind, reduction, axis, dtype):
    tv = TotalVariation(reduction, axis)
    X = tv_input(kind, dtype).requires_grad_()

    def objective(X):
        return X.abs().mean() + 0.1 * tv(X * 1.5)

    assert_compiles_like_eager(objective, (X,), (X,))


@pytest.mark.filterwarnings("ignore:Torchinductor does not support code generation for complex")
@pytest.mark.parametrize("kind", ["pairs", "complex"])
def test_total_variation_mended_magnitude_survives_compilation(kind):
    # A zero-padded border, where the magnitude is 0 and so is its gradient,
    # and a last row whose squares overflow float32 but whose magnitude does not.
    X = tv_input(kind, torch.float32)
    X[:, :, :2] = 0
    X[:, :, -1] *= 3e19
    X.requires_grad_()
    tv = TotalVariation(axis=(2, 3))
    eager = run(tv, (X,), (X,))
    for backend in ("aot_eager", "inductor"):
        torch._dynamo.reset()
        out, (g,) = run(torch.compile(lambda X: tv(X), backend=backend), (X,), (X,))
        assert torch.isfinite(out)
        assert torch.isfinite(torch.view_as_real(g) if kind == "complex" else g).all()
        assert (g[:, :, :2] == 0).all()
        torch.testing.assert_close((out, (g,)), eager)


@registers_with_compiler
def test_reassigned_reduction_and_axis_recompile():
    tv = TotalVariation()
    X = tv_input("real", torch.float32)
    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(lambda X: tv(X), backend=counter, fullgraph=True)
    for reduction, axis in (("mean", [0]), ("sum", [0]), ("sum", [3, 2]), ("mean", [3, 2])):
        tv.reduction, tv.axis = reduction, axis
        torch.testing.assert_close(compiled(X), tv(X))
    tv.axis.append(1)  # the list is read again, not only its identity
    torch.testing.assert_close(compiled(X), tv(X))
    assert counter.frame_count == 5


# --- rebound module-level names ----------------------------------------------------


def shadow(module, **replaced):
    """A namespace holding the module's public names, some of them replaced."""
    names = {k: getattr(module, k) for k in dir(module) if not k.startswith("__")}
    return types.SimpleNamespace(**(names | replaced))


def rebinding(module, name, replacement, guarded):
    """A rebinding of module.name; `guarded`: the compiled code guards on the name."""
    short = module.__name__.rsplit(".", 1)[-1]
    return pytest.param(module, name, replacement, guarded, id=f"{short}.{name}")


def twice(f):
    """f, with its result doubled."""
    return lambda *args, **kwargs: f(*args, **kwargs) * 2.0


def conv2d_plus_one(*args, **kwargs):
    return torch.conv2d(*args, **kwargs) + 1.0


def sl_but_last(D, a, positions):
    """sl without the last position: fewer differences, a different mean."""
    return arrayops.sl(D, a, range(positions.start, max(positions.start, positions.stop - 1)))


def range_but_last(start, stop):
    """range without its last position, shadowing the builtin at module level."""
    return range(start, max(start, stop - 1))


REBINDINGS = [
    rebinding(strialux, "gabor_fn", lambda *a: gabor_fn(*a) * 2.0, True),
    rebinding(strialux, "F", shadow(nn.functional, conv2d=conv2d_plus_one), True),
    rebinding(strialux, "math", types.SimpleNamespace(pi=3.0), True),
    rebinding(variation, "sl", sl_but_last, True),
    rebinding(variation, "th", shadow(torch, log=lambda v: torch.log(v) * 3.0), True),
    rebinding(variation, "range", range_but_last, True),
    # Read by the native functions inside the graph: they take effect when the
    # graph is traced again.
    rebinding(strialux, "torch", shadow(torch, cos=lambda t: torch.cos(t) * 0.5), False),
    rebinding(act, "th", shadow(torch, exp=twice(torch.exp), sigmoid=twice(torch.sigmoid)), False),
]


@registers_with_compiler
@pytest.mark.parametrize(("module", "name", "replacement", "guarded"), REBINDINGS)
def test_rebound_names_take_effect_at_the_next_recompilation(
    module, name, replacement, guarded, monkeypatch
):
    torch.manual_seed(0)
    layer, tv = Strialux(2, 3, 3), TotalVariation(axis=(2, 3))

    def model(x):
        return tv(act.sigmoid(layer(x)) + x[:, :1, 1:-1, 1:-1])

    x = image(2, 2, 8, 8)
    compiled = torch.compile(model, backend="aot_eager", fullgraph=True)
    before = compiled(x)
    torch.testing.assert_close(before, model(x))
    monkeypatch.setattr(module, name, replacement, raising=False)
    expected = model(x)
    assert not torch.allclose(expected, before)
    if not guarded:
        torch._dynamo.reset()
    torch.testing.assert_close(compiled(x), expected)


# --- export, tracing, torch.func -----------------------------------------------------


@pytest.mark.parametrize(
    "strict",
    [
        pytest.param(False, marks=non_strict_export),
        pytest.param(True, marks=registers_with_compiler),
    ],
)
def test_export_saves_a_program_of_pytorch_operations(strict):
    net = make_net()
    x = image(2, 3, 12, 12)
    program = torch.export.export(net, (x,), strict=strict)
    assert "quelmina" not in program.graph_module.code
    buffer = io.BytesIO()
    torch.export.save(program, buffer)
    buffer.seek(0)
    loaded = torch.export.load(buffer).module()
    fresh = image(2, 3, 12, 12, seed=5)
    torch.testing.assert_close(loaded(fresh), net(fresh))


@registers_with_compiler
def test_strict_export_of_a_bare_layer():
    # The compiler enters a native layer through export's own frame.
    torch.manual_seed(0)
    layer, x = Strialux(3, 4, 5), image(2, 3, 9, 9)
    program = torch.export.export(layer, (x,), strict=True)
    torch.testing.assert_close(program.module()(x), layer(x))


class EveryModule(nn.Module):
    """The Gabor net, more activations and a second total-variation term."""

    def __init__(self) -> None:
        super().__init__()
        self.net = make_net()

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        h = act.relu6(act.relu(self.net(x)[:, None, None, None] * x))
        return act.selu(h).mean() - self.net.tv(h)


# The loss decides by X.size(-1) == 2 whether to fold pairs; a trace keeps
# that decision for the shapes it was made with, and says so.
@jit_trace
@pytest.mark.filterwarnings("ignore:Converting a tensor to a Python boolean")
def test_jit_trace_of_a_model_with_every_module():
    # torch.jit.trace checks its trace by tracing again under torch.no_grad():
    # both traces must record the same operations.
    model = EveryModule()
    traced = torch.jit.trace(model, image(2, 3, 12, 12).requires_grad_())
    fresh = image(2, 3, 12, 12, seed=4).requires_grad_()
    wrt = (fresh, *model.parameters())
    torch.testing.assert_close(run(traced, (fresh,), wrt), run(model, (fresh,), wrt))


def test_torch_func_per_sample_gradients():
    net = make_net()
    params = {k: v.detach() for k, v in net.named_parameters()}

    def loss(params, sample):
        return functional_call(net, params, (sample[None],)).sum()

    x = image(4, 3, 12, 12)
    per_sample = vmap(grad(loss), in_dims=(None, 0))(params, x)
    for i in range(len(x)):
        net.zero_grad()
        net(x[i : i + 1]).sum().backward()
        for k, p in net.named_parameters():
            torch.testing.assert_close(per_sample[k][i], p.grad, msg=k)


def test_torch_func_jacobian_of_gabor_fn():
    sigma, Lambda, psi = torch.full((3,), 0.4), torch.full((3,), 0.6), torch.zeros(3)
    theta = torch.tensor([0.1, 1.2, 2.5], dtype=torch.float64)

    def bank(theta):
        return gabor_fn(3, 2, 3, sigma, theta, Lambda, psi, 1.0)

    expected = torch.autograd.functional.jacobian(bank, theta)
    torch.testing.assert_close(jacrev(bank)(theta), expected)
    torch.testing.assert_close(vmap(bank)(theta[None].expand(2, 3))[1], bank(theta))

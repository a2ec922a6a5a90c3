"""Calls of every public callable, succeeding and failing, and a leak check over them.

`cases()` gives, for each public callable, the objects its calls take (whose
reference counts must not change) and a list of calls: valid ones and ones that
fail in binding, in the interpreter's arithmetic or in PyTorch. `measure`
repeats them and reports how reference counts, memory traced by the
interpreter's allocator and the process's resident memory moved.
Used by tests/test_leaks.py and bench/leaks.py.

Also the tools for watching calls from outside: exceptions raised from inside
a call (`raise_once`, `interrupt_storm`), logs of what a call reads through a
rebound module-level name (`Recording`), does to a tensor (`Watched`) or asks
of a patched function (`log_calls`, `logged`), and rebindings made in the
middle of a call at the n-th read or operation (`Trigger`); and the attributes
each native module's gates pin, read from its table (`pinned_attributes`).
"""

from __future__ import annotations

import gc
import inspect
import os
import signal
import sys
import time
import tracemalloc
from collections.abc import Callable
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import ClassVar

import numpy as np
import torch

import quelmina
import quelmina.compiler
from quelmina.base.arrayops import sl
from quelmina.dataloaders.episampler import Episampler
from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.module.layers.strialux import Strialux, gabor_fn
from quelmina.module.loss.variation import TotalVariation
from quelmina.nn import activations

# The activations' names, in the order of the native module's function table,
# and those that return their argument itself: read where compiler.py reads them.
ACTIVATIONS = quelmina.compiler.ACTIVATIONS
IDENTITIES = quelmina.compiler.IDENTITIES
# Those that take a second parameter beside x (alpha, beta).
SLOPED = tuple(
    n for n in ACTIVATIONS if len(inspect.signature(getattr(activations, n)).parameters) > 1
)


# Every public callable's parameter list, as a Python definition spells it.
SIGNATURES = {
    "gabor_fn": "(kernel_size, channel_in, channel_out, sigma, theta, Lambda, psi, gamma)",
    "Strialux.__init__": "(self, channel_in, channel_out, kernel_size, stride=1, padding=0)",
    "Strialux.forward": "(self, x)",
    "Strialux.extra_repr": "(self)",
    "Episampler.__init__": (
        "(self, x, y, bstask, nway=1, kshot=1, kquery=1, sfltask=False, sflpoint=False,"
        " dsname='train')"
    ),
    "Episampler.next": "(self)",
    "Episampler.__len__": "(self)",
    "Episampler.__iter__": "(self)",
    "Episampler.state_dict": "(self)",
    "Episampler.load_state_dict": "(self, state_dict)",
    "TotalVariation.__init__": "(self, reduction='mean', axis=0)",
    "TotalVariation.forward": "(self, X)",
    "TotalVariation.extra_repr": "(self)",
    "jaccard_index": "(X, Y, TH=None)",
    "dice_coeff": "(X, Y, TH=0.5)",
    **{name: "(x, /)" for name in ACTIVATIONS if name not in SLOPED},
    "leaky_relu": "(x, alpha=0.2)",
    "swish": "(x, beta=1.0)",
}


def python_twin(qualname):
    """A Python function with the parameter list of `qualname`, returning None once bound."""
    namespace = {}
    exec(f"def twin{SIGNATURES[qualname]}:\n    return None", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = qualname
    return twin


def tangent(fn: Callable[[object], object], x: torch.Tensor) -> object:
    """The forward-mode tangent of fn at x along x, through a dual tensor."""
    import torch.autograd.forward_ad as fwAD

    with fwAD.dual_level():
        out = fn(fwAD.make_dual(x, x))
        return fwAD.unpack_dual(out).tangent if isinstance(out, torch.Tensor) else out


@dataclass
class Case:
    inputs: list[object] = field(default_factory=list)
    calls: list[Callable[[], object]] = field(default_factory=list)


def cases() -> dict[str, Case]:
    """Fresh inputs and calls for every public callable, by name."""
    g = torch.Generator().manual_seed(0)
    vec = torch.rand(3, generator=g) + 0.5
    one = torch.ones(1)
    ints = torch.arange(-4, 5)
    half = torch.randn(5, generator=g).half()
    img = torch.randn(1, 3, 7, 7, generator=g)
    grad_img = img.clone().requires_grad_()
    masks = (torch.rand(4, 16, generator=g), torch.rand(4, 16, generator=g))
    bools = (masks[0] > 0.3, masks[1] > 0.6)
    array = np.linspace(0, 1, 12)
    tasks = torch.randn(7, 2, 6, 3, generator=g)
    targets = torch.arange(7 * 2 * 6).reshape(7, 2, 6)
    short = targets[:2]
    listed = [1.0, 2.0]
    c: dict[str, Case] = {}

    c["gabor_fn"] = Case(
        [vec, one],
        [
            lambda: gabor_fn(5, 2, 3, vec, vec, vec, vec, 1.0),
            lambda: gabor_fn(4, 1, 3, vec, vec, vec, one, vec),
            lambda: gabor_fn(3, 1, 3, 1.0, vec, vec, vec, vec),  # sigma has no .float()
            lambda: gabor_fn(3, 1, 4, vec, vec, vec, vec, vec),  # sizes do not broadcast
            lambda: gabor_fn(3.0, 1, 3, vec, vec, vec, vec, vec),  # repeat refuses a float
            lambda: gabor_fn(3, 1, 3, vec, vec, vec, vec),  # missing gamma
            lambda: gabor_fn(3, 1, 3, vec, vec, vec, vec, vec, bogus=1),
        ],
    )

    layer = Strialux(3, 4, 3, padding=1)
    single = Strialux(1, 2, 5)
    c["Strialux"] = Case(
        [layer, single, img, grad_img],
        [
            lambda: Strialux(3, 4, 3),
            lambda: Strialux(3, "four", 3),  # torch.rand refuses the size
            lambda: Strialux(3),
            lambda: layer(img),  # the channel-sum path
            lambda: layer(grad_img).sum().backward(),
            lambda: single(img[:, :1]),  # one input channel: the full bank
            lambda: layer(img[:, :2]),  # wrong channel count
            lambda: layer(img.double()),  # the bank takes the input's float64
            lambda: layer(img.int()),  # conv2d refuses the float32 bank
            lambda: layer.forward(),
            lambda: layer.forward(img, img),
        ],
    )

    def loader(**kw):
        return Episampler(tasks, targets, 3, kshot=2, kquery=3, **kw)

    shuffled = loader(sfltask=True, sflpoint=True)
    plain = loader()
    broken = Episampler(tasks, short, 3)  # y has too few tasks
    zero = Episampler(tasks, targets, 0)
    c["Episampler"] = Case(
        [tasks, targets, short, shuffled, plain, broken, zero],
        [
            lambda: loader(),
            lambda: Episampler(listed, targets, 1),  # x has no shape
            lambda: Episampler(tasks[0, 0], targets, 1),  # too few dimensions
            lambda: Episampler(tasks, targets),
            shuffled.next,  # passes over and redraws the orders
            plain.next,
            broken.next,
            lambda: shuffled.next(1),
            lambda: len(shuffled),
            lambda: len(zero),  # division by zero
            lambda: list(shuffled),  # one iteration: len(shuffled) calls of next()
            lambda: list(broken),  # an iteration that fails at its first batch
            lambda: iter(zero),  # division by zero when the iteration starts
        ],
    )

    for name in ACTIVATIONS:
        fn = getattr(activations, name)
        calls = [
            lambda fn=fn: fn(img),
            lambda fn=fn: fn(ints),
            lambda fn=fn: fn(half),
            lambda fn=fn: fn(grad_img).sum().backward(),
            # the derivatives that autograd can differentiate again, and forward mode
            lambda fn=fn: torch.autograd.grad(fn(grad_img).sum(), grad_img, create_graph=True),
            lambda fn=fn: tangent(fn, img),
            lambda fn=fn: fn(listed),  # fails except in linear and crelu
            lambda fn=fn: fn(),
            lambda fn=fn: fn(img, img, img),
        ]
        if name in SLOPED:
            calls += [
                lambda fn=fn: fn(img, vec[:1]),
                lambda fn=fn: fn(img, 2.5),
                lambda fn=fn: fn(img, "a"),
            ]
        else:
            calls += [lambda fn=fn: fn(x=img)]
        c[name] = Case([img, ints, half, grad_img, listed, vec], calls)

    X, Y = masks
    for name, fn in (("jaccard_index", jaccard_index), ("dice_coeff", dice_coeff)):
        c[name] = Case(
            [X, Y, *bools, array, listed],
            [
                lambda fn=fn: fn(X, Y),
                lambda fn=fn: fn(X, Y, 0.8),
                lambda fn=fn: fn(bools[0], bools[1], None),
                lambda fn=fn: fn(X[:, :1], Y),  # broadcast shapes
                lambda fn=fn: fn(array, array, None),
                lambda fn=fn: fn(array, array, 0.5),  # no .float() on an array comparison
                lambda fn=fn: fn(listed, Y),
                lambda fn=fn: fn(X[:3], Y),  # shapes do not broadcast
                lambda fn=fn: fn(X),
            ],
        )

    tv, tv_pairs, tv_bad = TotalVariation(), TotalVariation("sum", (0, 1)), TotalVariation("max")
    cplx = torch.complex(img, img.flip(0))
    c["TotalVariation"] = Case(
        [tv, tv_pairs, tv_bad, img, cplx, grad_img],
        [
            lambda: TotalVariation("sum", [1, 2]),
            lambda: TotalVariation(axis=True),  # not iterable
            lambda: tv(img),
            lambda: tv_pairs(img[..., :2]),  # trailing pairs folded
            lambda: tv(cplx),
            lambda: tv(grad_img).backward(),
            lambda: tv_bad(img),  # UnboundLocalError
            lambda: tv(torch.tensor(1.0)),  # 0-d
            lambda: tv(listed),
            lambda: tv.forward(),
        ],
    )

    c["randperm"] = Case(
        [],
        [
            lambda: quelmina.randperm(0, 10, 10),
            lambda: quelmina.randperm(2, 9, 3),
            lambda: quelmina.randperm(0, 3, 5),  # too many
        ],
    )
    c["sl"] = Case(
        [img],
        [
            lambda: img[sl(4, 2, range(1, 7))],
            lambda: img[sl(4, -1, [0, 2])],
            lambda: sl(4, 7, range(2)),  # axis out of range
        ],
    )
    return c


def run(calls: list[Callable[[], object]], n: int) -> None:
    """n calls, taking the list round robin; ordinary exceptions are expected."""
    k = len(calls)
    for i in range(n):
        try:
            calls[i % k]()
        except SystemError:
            raise
        except Exception:
            pass


def resident_bytes() -> int | None:
    """The process's resident memory, where the platform tells it (Linux)."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def sanitized() -> bool:
    """Whether AddressSanitizer runs in this process (its quarantine holds freed memory)."""
    try:
        with open("/proc/self/maps") as f:
            return any("asan" in line for line in f)
    except OSError:
        return False


@dataclass
class Growth:
    calls: int
    refcounts: dict[int, int]  # index into the inputs -> change of its reference count
    blocks: int  # memory blocks of the interpreter's small-object allocator left behind
    traced: int | None  # bytes of the interpreter's allocations left behind (tracemalloc)
    resident: int | None  # bytes of resident memory gained


def measure(calls, inputs, n: int, trace: bool = False) -> Growth:
    """Repeat the calls n times after as many to warm up, and report what grew meanwhile.

    The warm-up fills the caches that PyTorch and the interpreter keep, so a
    steady growth in the measured window means a leak. Every leaked object
    holds at least one block of the small-object allocator (tensors included:
    their storage lies elsewhere, their Python object there), so `blocks` grows
    by about one per leaked object.
    """
    if trace:
        tracemalloc.start()
    run(calls, n)
    # The interpreter's cache of type attribute lookups keeps a reference to
    # each attribute name it holds, up to 4096 of them; the names that
    # PyTorch's autograd Function machinery makes afresh at every call fill it
    # slowly. Emptied before each count, it does not read as growth.
    sys._clear_type_cache()
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in inputs]
    rss = resident_bytes()
    traced = tracemalloc.get_traced_memory()[0] if trace else 0
    blocks = sys.getallocatedblocks()
    run(calls, n)
    sys._clear_type_cache()
    gc.collect()
    blocks = sys.getallocatedblocks() - blocks
    if trace:
        traced = tracemalloc.get_traced_memory()[0] - traced
        tracemalloc.stop()
    after = resident_bytes()
    now = [sys.getrefcount(obj) for obj in inputs]
    changed = {i: now[i] - counts[i] for i in range(len(now)) if now[i] != counts[i]}
    resident = None if rss is None or after is None else after - rss
    return Growth(n, changed, blocks, traced if trace else None, resident)


# --- exceptions raised inside a call ------------------------------------------


class Interrupt(BaseException):
    """A BaseException of the tests' own, as a signal handler raises it."""


def raise_once(monkeypatch, owner, name: str, exc: BaseException) -> list[BaseException]:
    """Make owner.name raise exc at its first call and call the original after it.

    Returns a list that holds exc once it has been raised: a call that ran the
    patched method must then have raised exc itself.
    """
    original = getattr(owner, name)
    raised: list[BaseException] = []

    def patched(*args, **kwargs):
        if not raised:
            raised.append(exc)
            raise exc
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, patched)
    return raised


def interrupt_storm(calls: list[Callable[[], object]], seconds: float, interval: float = 2e-4):
    """Run the calls round robin under a timer whose handler raises Interrupt.

    The handler fires every `interval` seconds and raises at most once per
    call (it disarms itself), wherever the interpreter runs it: inside the
    call or just after it, never outside the guarded region. Returns (raised,
    caught, inside): how many Interrupts the handler raised, how many reached
    this loop, and how many it raised in a frame other than this loop's. With
    calls that have no frame of their own (bound methods of native objects,
    functools.partial of native functions) those are the ones raised in
    Python code that a call ran. Ordinary exceptions of the calls are
    expected. The collector is off meanwhile, so no finalizer it runs can
    swallow an Interrupt.
    """
    armed = [False]
    raised = [0, 0]
    here = sys._getframe().f_code

    def handler(signum, frame):
        if armed[0]:
            armed[0] = False
            raised[0] += 1
            raised[1] += frame is not None and frame.f_code is not here
            raise Interrupt

    gc.collect()
    gc.disable()
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    caught = 0
    try:
        deadline = time.perf_counter() + seconds
        i = 0
        while time.perf_counter() < deadline:
            try:
                armed[0] = True
                try:
                    calls[i % len(calls)]()
                except Exception:
                    pass
                armed[0] = False
            except Interrupt:
                caught += 1
            i += 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
        gc.enable()
    return raised[0], caught, raised[1]


# --- what a call reads, calls and does, and rebindings in the middle of it ------


class Trigger:
    """Counts events (reads, operations, tests) and runs `then()` at the `at`-th.

    Counted from 1; `at` 0 never fires. The tests rebind a module-level name in
    `then`, so that what the call reads next must be the new object.
    """

    def __init__(self, at: int = 0, then: Callable[[], object] | None = None):
        self.at, self.then, self.count = at, then, 0

    def __call__(self) -> None:
        self.count += 1
        if self.count == self.at and self.then is not None:
            self.then()


def logged(fn, name: str, log: list[tuple]):
    """fn wrapped to log each call into `log` as ("call", name, args, kwargs), then make it.

    Tensors in the arguments are shown by dtype and shape (`shown`).
    """

    def wrapper(*args, **kwargs):
        log.append(("call", name, shown(args), shown(kwargs)))
        return fn(*args, **kwargs)

    return wrapper


def log_calls(monkeypatch, owner, name: str, log: list[tuple]) -> None:
    """Replace owner.name by `logged(owner.name, name, log)`."""
    monkeypatch.setattr(owner, name, logged(getattr(owner, name), name, log))


class Recording:
    """Stands in for a module (torch, math, quelmina) and logs what is read from it.

    Every attribute read is logged as ("get", name); a callable read is handed
    out `logged`, so that its calls are logged as ("call", name, args, kwargs).
    The log is the attribute `log`, or the list `into` when one is given: then
    `log` is the target's own (torch.log, say). With `at`, `then()` runs right
    after the at-th attribute read (a `Trigger`).
    """

    def __init__(self, target, into: list[tuple] | None = None, at: int = 0, then=None):
        self._target = target
        self._entries: list[tuple] = [] if into is None else into
        self._read = Trigger(at, then)
        if into is None:
            self.log = self._entries

    def __getattr__(self, name):
        value = getattr(self._target, name)
        self._entries.append(("get", name))
        if callable(value) and not isinstance(value, type):
            value = logged(value, name, self._entries)
        self._read()
        return value


def reads(log: list[tuple]) -> list[str]:
    """The names read, in order, from a `Recording`'s log."""
    return [entry[1] for entry in log if entry[0] == "get"]


def shown(value):
    """value with tensors replaced by (dtype, shape), for comparing logs."""
    if isinstance(value, torch.Tensor):
        return ("tensor", value.dtype, tuple(value.shape))
    if isinstance(value, tuple | list):
        return type(value)(shown(v) for v in value)
    if isinstance(value, dict):
        return {k: shown(v) for k, v in value.items()}
    return value


class Watched(torch.Tensor):
    """A tensor whose __torch_function__ logs every operation on it, by qualified name.

    One log, `Watched.log`, serves every instance (and `WatchedParameter`).
    Inside `Watched.watching(at, then)`, `then()` runs just before the at-th
    operation counted from its start (a `Trigger`).
    """

    log: ClassVar[list[str]] = []
    operation: ClassVar[Trigger] = Trigger()

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        Watched.operation()
        Watched.log.append(torch.overrides.resolve_name(func) or repr(func))
        # torch.Tensor's, named: a Parameter disables its own.
        return torch.Tensor.__torch_function__.__func__(cls, func, types, args, kwargs or {})

    @staticmethod
    @contextmanager
    def watching(at: int = 0, then: Callable[[], object] | None = None):
        """Empty the log and arm the trigger for the block; yields the log, kept after it."""
        Watched.log.clear()
        Watched.operation = Trigger(at, then)
        try:
            yield Watched.log
        finally:
            Watched.operation = Trigger()


class Census(torch.overrides.TorchFunctionMode):
    """Names of the PyTorch functions and tensor methods a call reaches, as `Watched` logs them."""

    def __init__(self):
        super().__init__()
        self.log = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.log.append(torch.overrides.resolve_name(func) or repr(func))
        return func(*args, **(kwargs or {}))


def dispatched(call: Callable[[], object]) -> tuple[list[str], object]:
    """The ATen operators one call runs, as PyTorch's profiler records them, and its value.

    The profiler is no mode: the memory loops, which step aside for any mode,
    run under it, and where they serve the call dispatches nothing that counts.
    """
    with torch.autograd.profiler.profile() as prof:
        value = call()
    return [e.name for e in prof.function_events if e.name.startswith("aten::")], value


def lazy(*names: str) -> type[torch.Tensor]:
    """A tensor type whose operations of these names hand back their first argument itself.

    As a lazy or caching tensor may: code that writes into what such an
    operation gives writes into its input.
    """

    class Lazy(torch.Tensor):
        @classmethod
        def __torch_function__(cls, func, types, args=(), kwargs=None):
            if getattr(func, "__name__", "") in names:
                return args[0]
            return super().__torch_function__(func, types, args, kwargs or {})

    return Lazy


class WatchedParameter(torch.nn.Parameter):
    """A Parameter that is watched as a `Watched` tensor is, into the same log."""

    __torch_function__ = Watched.__dict__["__torch_function__"]


# --- what the gates pin -------------------------------------------------------------


def pinned_attributes(module) -> list[tuple[object, str]]:
    """(owner, name) of every attribute the native module's table of pins holds, each once.

    The table is the module's `_pins`: (path from the module's globals, kind)
    pairs, kind "read" (the Python reads it), "called" (only the fast path uses
    it) or "builtin". The attributes are the paths of more than one step
    ("th.exp", "F.conv2d", "th.nn.functional.silu"), the owner reached now
    from the module's globals, so that a test patches each in turn.
    """
    found: list[tuple[object, str]] = []
    for path, kind in module._pins:
        if kind == "builtin" or "." not in path:
            continue
        first, *steps, name = path.split(".")
        owner = getattr(module, first)
        for step in steps:
            owner = getattr(owner, step)
        if not any(o is owner and n == name for o, n in found):
            found.append((owner, name))
    return found

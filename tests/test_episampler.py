"""The episodic loader Episampler."""

import copy
import gc
import inspect
import math
import pickle
import signal
import weakref
from functools import partial
from types import SimpleNamespace

import numpy as np
import pytest
import torch

import quelmina
from quelmina.dataloaders import episampler
from quelmina.dataloaders.episampler import Episampler
from tests.support import plain
from tests.support.calls import (
    Interrupt,
    Recording,
    Trigger,
    Watched,
    interrupt_storm,
    log_calls,
    pinned_attributes,
    raise_once,
)


def data(T, W, P, sample=(2, 3), dtype=torch.float32, offset=0):
    """A (T, W, P, *sample) tensor whose every element is distinct."""
    n = T * W * P * math.prod(sample)
    return (torch.arange(n, dtype=torch.int64) + offset).to(dtype).reshape(T, W, P, *sample)


def expected(source, tasks, points):
    """source[tasks][:, :, points] in NumPy: an independent rendering of the selection."""
    a = source.detach().numpy()
    t = np.asarray(tasks, dtype=np.int64).reshape(-1)
    p = np.asarray(points, dtype=np.int64).reshape(-1)
    return a[np.ix_(t, np.arange(a.shape[1]), p)]


def check_batch(batch, x, y, tasks, support, query):
    xspt, yspt, xqry, yqry = batch
    for got, source, points in ((xspt, x, support), (yspt, y, support), (xqry, x, query)):
        np.testing.assert_array_equal(got.detach().numpy(), expected(source, tasks, points))
    np.testing.assert_array_equal(yqry.detach().numpy(), expected(y, tasks, query))


class Recorder:
    """A stand-in for quelmina.randperm that records its calls and returns fixed orders."""

    def __init__(self, make=lambda n: torch.arange(n - 1, -1, -1)):
        self.calls = []
        self.make = make

    def __call__(self, *args):
        self.calls.append(args)
        return self.make(args[2])


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(quelmina, "randperm", rec)
    return rec


# --- construction, binding and the class ------------------------------------


def test_defaults_and_attribute_order():
    x, y = data(7, 3, 6), data(7, 3, 6, sample=())
    loader = Episampler(x, y, 4)
    assert list(vars(loader)) == [
        "x", "y", "bstask", "nway", "kshot", "kquery", "sfltask", "sflpoint", "dsname",
        "ntask", "kpoint", "idxtask", "indextask", "indexpoint",
    ]  # fmt: skip
    assert loader.x is x and loader.y is y
    assert (loader.bstask, loader.nway, loader.kshot, loader.kquery) == (4, 1, 1, 1)
    assert loader.sfltask is False and loader.sflpoint is False and loader.dsname == "train"
    assert (loader.ntask, loader.kpoint, loader.idxtask) == (7, 6, 0)
    assert torch.equal(loader.indextask, torch.arange(7))
    assert torch.equal(loader.indexpoint, torch.arange(6))


def test_keyword_arguments_are_stored_unchanged():
    x = data(3, 2, 4)
    loader = Episampler(
        y=x, x=x, bstask=2, nway=9, kshot=2, kquery=1, sfltask=1, sflpoint=[], dsname="val"
    )
    assert (loader.nway, loader.sfltask, loader.sflpoint, loader.dsname) == (9, 1, [], "val")


def test_signatures_and_class():
    assert str(inspect.signature(Episampler)) == (
        "(x, y, bstask, nway=1, kshot=1, kquery=1, sfltask=False, sflpoint=False, dsname='train')"
    )
    assert list(inspect.signature(Episampler.next).parameters) == ["self"]
    assert Episampler.__module__ == "quelmina.dataloaders.episampler"
    assert Episampler.__qualname__ == "Episampler"
    assert Episampler.__bases__ == (object,)
    # Iterable, not an iterator: next() stays the method that serves a batch.
    assert str(inspect.signature(Episampler.__iter__)) == "(self, /)"
    assert not hasattr(Episampler, "__next__")
    loader = Episampler(data(2, 1, 2), data(2, 1, 2), 1)
    it = iter(loader)
    assert iter(it) is it and it is not iter(loader)
    with pytest.raises(TypeError):
        type(it)()


@pytest.mark.parametrize(
    ("args", "kwargs", "calls", "after"),
    [
        ((data(7, 3, 6), data(7, 3, 6, sample=()), 4), {}, 0, {}),
        (
            (data(5, 2, 4, sample=(1, 3, 3)), data(5, 2, 4, sample=()), 2),
            {"nway": 2, "kshot": 2, "kquery": 2, "sfltask": True, "sflpoint": 1, "dsname": "val"},
            2,
            {},
        ),
        ((data(3, 1, 2).numpy(), data(3, 1, 2).numpy(), 1), {}, 1, {}),
        ((data(3, 1, 2), data(3, 1, 2), 1), {}, 0, {"y": [0, 1], "bstask": 2, "dsname": None}),
    ],
)
def test_repr_shows_the_configuration_and_the_cursor(args, kwargs, calls, after):
    native, twin = Episampler(*args, **kwargs), plain.Episampler(*args, **kwargs)
    for loader in (native, twin):
        for _ in range(calls):
            loader.next()
        vars(loader).update(after)
    assert repr(native) == repr(twin)
    assert repr(native).startswith(f"Episampler(x={tuple(args[0].shape)}, ")

    class Sub(Episampler):
        pass

    assert repr(Sub(*args, **kwargs)).startswith("Sub(x=")


def test_repr_example():
    x = torch.zeros(100, 5, 20, 1, 28, 28)
    loader = Episampler(x, x[..., 0, 0, 0], 32, nway=5, kquery=15, sfltask=True)
    loader.next()
    assert repr(loader) == (
        "Episampler(x=(100, 5, 20, 1, 28, 28), y=(100, 5, 20), bstask=32, kshot=1, kquery=15,"
        " sfltask=True, sflpoint=False, dsname='train', idxtask=32)"
    )


def test_instances_behave_like_plain_objects():
    x = data(4, 2, 3)
    loader = Episampler(x, x, 2, kshot=1, kquery=1)
    loader.extra = "kept"
    assert vars(loader)["extra"] == "kept"
    clone = pickle.loads(pickle.dumps(loader))
    assert type(clone) is Episampler and list(vars(clone)) == list(vars(loader))
    assert torch.equal(clone.x, x) and clone.idxtask == 0
    assert copy.copy(loader).x is x

    ref = weakref.ref(loader)
    loader.cycle = loader
    del loader
    gc.collect()
    assert ref() is None


def test_subclasses_run_the_base_initialiser_and_length():
    class Sub(Episampler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.tag = "sub"

    class Plain(Episampler):
        pass

    x = data(5, 1, 2)
    for cls in (Sub, Plain):
        loader = cls(x, x, 2)
        assert len(loader) == 3 and loader.ntask == 5
        assert loader.next()[0].shape == (2, 1, 1, 2, 3)
    assert Sub(x, x, 2).tag == "sub"


@pytest.mark.parametrize(
    ("x", "error"),
    [(None, AttributeError), (torch.zeros(3, 4), IndexError), (torch.zeros(3), IndexError)],
)
def test_construction_fails_at_the_shape_lookup(x, error):
    with pytest.raises(error):
        Episampler(x, x, 1)


# --- length -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("ntask", "bstask", "length"),
    [(100, 32, 4), (96, 32, 3), (0, 5, 0), (10, 10, 1), (10, 15, 1), (10, 3, 4), (1, 1, 1)],
)
def test_length_is_batches_per_pass(ntask, bstask, length):
    x = torch.zeros(ntask, 1, 1)
    loader = Episampler(x, x, bstask)
    assert len(loader) == length and loader.__len__() == length


def test_length_uses_the_current_attributes_and_host_arithmetic():
    x = torch.zeros(10, 1, 1)
    loader = Episampler(x, x, 3)
    loader.bstask = 5
    assert len(loader) == 2
    loader.ntask = 11
    assert len(loader) == 3
    loader.bstask = 0
    with pytest.raises(ZeroDivisionError):
        len(loader)
    loader.bstask = -3  # 11 // -3 + 1 == -3
    with pytest.raises(ValueError, match="should return >= 0"):
        len(loader)
    loader.bstask = 2.0
    assert loader.__len__() == 6.0
    with pytest.raises(TypeError):
        len(loader)


# --- passes and orders --------------------------------------------------------


@pytest.mark.parametrize(
    ("T", "bstask", "sizes", "cursors"),
    [
        (100, 32, [32, 32, 32, 4, 32], [32, 64, 96, 128, 32]),
        (96, 32, [32, 32, 32, 32], [32, 64, 96, 32]),
        (10, 10, [10, 10, 10], [10, 10, 10]),
        (10, 15, [10, 10], [15, 15]),
    ],
)
def test_pass_boundaries(recorder, T, bstask, sizes, cursors):
    x, y = data(T, 2, 4, sample=()), data(T, 2, 4, sample=(), offset=1000)
    loader = Episampler(x, y, bstask, kshot=1, kquery=2, sfltask=True, sflpoint=True)
    passes = 0
    for size, cursor in zip(sizes, cursors, strict=True):
        start = loader.idxtask
        if start >= T:
            start, passes = 0, passes + 1
        batch = loader.next()
        assert loader.idxtask == cursor
        assert [b.shape[0] for b in batch] == [size] * 4
        tasks = loader.indextask[start : start + bstask]
        check_batch(batch, x, y, tasks, loader.indexpoint[:1], loader.indexpoint[1:3])
        assert len(recorder.calls) == 2 * passes
    assert recorder.calls[:2] == [(0, T, T), (0, 4, 4)][: 2 * passes]


def test_first_pass_is_in_natural_order_even_when_shuffling(recorder):
    x, y = data(6, 3, 5), data(6, 3, 5, offset=7)
    loader = Episampler(x, y, 4, kshot=2, kquery=2, sfltask=True, sflpoint=True)
    check_batch(loader.next(), x, y, [0, 1, 2, 3], [0, 1], [2, 3])
    check_batch(loader.next(), x, y, [4, 5], [0, 1], [2, 3])
    assert recorder.calls == []
    # The second pass draws the task order, then the point order.
    check_batch(loader.next(), x, y, [5, 4, 3, 2], [4, 3], [2, 1])
    assert recorder.calls == [(0, 6, 6), (0, 5, 5)]
    check_batch(loader.next(), x, y, [1, 0], [4, 3], [2, 1])
    assert len(recorder.calls) == 2  # once per pass, not per batch


@pytest.mark.parametrize(
    ("sfltask", "sflpoint", "calls", "tasks", "points"),
    [
        (True, False, [(0, 4, 4)], [3, 2], [0, 1, 2]),
        (False, True, [(0, 5, 5)], [0, 1], [4, 3, 2]),
        (False, False, [], [0, 1], [0, 1, 2]),
        (1, "", [(0, 4, 4)], [3, 2], [0, 1, 2]),  # truthiness, not identity with True
    ],
)
def test_tasks_and_points_shuffle_separately(recorder, sfltask, sflpoint, calls, tasks, points):
    x, y = data(4, 2, 5), data(4, 2, 5, offset=3)
    loader = Episampler(x, y, 2, kshot=1, kquery=2, sfltask=sfltask, sflpoint=sflpoint)
    loader.next()
    loader.next()
    check_batch(loader.next(), x, y, tasks, points[:1], points[1:])
    assert recorder.calls == calls


def test_randperm_is_looked_up_at_each_call(monkeypatch):
    x = data(2, 1, 3)
    loader = Episampler(x, x, 2, sfltask=True)
    loader.next()
    first, second = Recorder(lambda n: torch.tensor([1, 0])), Recorder()
    monkeypatch.setattr(quelmina, "randperm", first)
    loader.next()
    monkeypatch.setattr(episampler, "quelmina", SimpleNamespace(randperm=second))
    loader.next()
    assert first.calls == [(0, 2, 2)] and second.calls == [(0, 2, 2)]


def test_seeded_passes_are_reproducible_permutations():
    x, y = data(12, 2, 9), data(12, 2, 9, offset=5)

    def second_pass(seed):
        torch.manual_seed(seed)
        loader = Episampler(x, y, 5, kshot=3, kquery=4, sfltask=True, sflpoint=True)
        for _ in range(3):
            loader.next()
        return [loader.next() for _ in range(3)], loader

    a, loader = second_pass(1)
    b, _ = second_pass(1)
    for batch_a, batch_b in zip(a, b, strict=True):
        for u, v in zip(batch_a, batch_b, strict=True):
            assert torch.equal(u, v)
    assert sorted(loader.indextask.tolist()) == list(range(12))
    assert sorted(loader.indexpoint.tolist()) == list(range(9))
    assert loader.indextask.tolist() != list(range(12))


def test_randperm_draws_a_permutation():
    torch.manual_seed(0)
    perm = quelmina.randperm(0, 50, 50)
    assert perm.dtype == torch.int64 and perm.shape == (50,)
    assert sorted(perm.tolist()) == list(range(50)) and perm.tolist() != list(range(50))
    assert quelmina.randperm(0, 0, 0).shape == (0,)


def test_orders_of_other_sequence_types(recorder):
    recorder.make = lambda n: list(range(n))[::-1]  # a list serves as an order too
    x, y = data(5, 2, 4), data(5, 2, 4, offset=1)
    loader = Episampler(x, y, 3, kshot=1, kquery=2, sfltask=True, sflpoint=True)
    loader.next()
    loader.next()
    batch = loader.next()
    assert loader.indextask == [4, 3, 2, 1, 0]
    check_batch(batch, x, y, [4, 3, 2], [3], [2, 1])


# --- iteration ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("T", "before", "sizes", "cursor", "new_pass"),
    [
        (10, 0, [3, 3, 3, 1], 12, False),  # one whole pass
        (
            10,
            2,
            [3, 1, 3, 3],
            6,
            True,
        ),  # mid-pass: the rest of this pass, then the next one's start
        (10, 4, [3, 3, 3, 1], 12, True),  # at a pass boundary: the first batch starts a new pass
        (9, 3, [3, 3, 3], 9, True),
        (0, 0, [], 0, False),  # no tasks: len() is 0, and next() is never called
    ],
)
def test_iteration_makes_len_calls_of_next(recorder, T, before, sizes, cursor, new_pass):
    x, y = data(T, 2, 4, sample=()), data(T, 2, 4, sample=(), offset=100)
    loader, twin = (
        Episampler(x, y, 3, kshot=1, kquery=2, sfltask=True, sflpoint=True) for _ in range(2)
    )
    for _ in range(before):
        loader.next()
        twin.next()
    draws = len(recorder.calls)
    want = [twin.next() for _ in range(len(twin))]
    recorder.calls[draws:] = []  # the twin's draws
    got = []
    for xspt, yspt, xqry, yqry in loader:
        got.append((xspt, yspt, xqry, yqry))
    assert [b[0].shape[0] for b in got] == sizes and loader.idxtask == cursor
    for batch, expected in zip(got, want, strict=True):
        assert all(torch.equal(u, v) for u, v in zip(batch, expected, strict=True))
    # The orders are drawn where next() draws them: once at the start of a new pass.
    assert recorder.calls[draws:] == ([(0, T, T), (0, 4, 4)] if new_pass else [])


def test_iteration_takes_len_when_it_starts():
    x = data(12, 1, 3)
    loader = Episampler(x, x, 4)
    sizes = []
    for xspt, *_ in loader:  # len(loader) is 3 when the loop starts
        sizes.append(xspt.shape[0])
        loader.bstask = 2  # smaller batches follow, not more of them
    assert sizes == [4, 2, 2] and loader.idxtask == 8 and len(loader) == 6


def test_iteration_ends_after_a_failing_batch():
    x = data(6, 2, 5)
    loader = Episampler(x, x, 2)
    it = iter(loader)
    next(it)
    loader.y = data(3, 2, 5)
    with pytest.raises(IndexError):
        next(it)
    loader.y = x
    assert list(it) == [] and loader.idxtask == 2  # finished, like a generator that raised


def test_iteration_uses_len_and_next_of_the_class():
    x = data(5, 1, 2)
    with pytest.raises(ZeroDivisionError):
        iter(Episampler(x, x, 0))  # len() is taken at once

    class Counting(Episampler):
        calls = 0

        def next(self):
            type(self).calls += 1
            return super().next()

        def __len__(self):
            return 4

    assert len(list(Counting(x, x, 2))) == 4 and Counting.calls == 4


def test_iterator_and_loader_are_collected_together():
    loader = Episampler(data(4, 1, 2), data(4, 1, 2), 2)
    loader.pending = iter(loader)  # a cycle through the iterator
    ref = weakref.ref(loader)
    del loader
    gc.collect()
    assert ref() is None


# --- what a batch holds ---------------------------------------------------------


@pytest.mark.parametrize(
    ("kshot", "kquery", "support", "query"),
    [
        (2, 3, [0, 1], [2, 3, 4]),
        (4, 5, [0, 1, 2, 3], [4, 5]),  # kshot + kquery > P: the query set is cut short
        (6, 2, [0, 1, 2, 3, 4, 5], []),  # kshot >= P: all points support, none query
        (9, 1, [0, 1, 2, 3, 4, 5], []),
        (0, 2, [], [0, 1]),
        (2, 0, [0, 1], []),
    ],
)
def test_support_and_query_points(kshot, kquery, support, query):
    x, y = data(5, 3, 6), data(5, 3, 6, sample=(4,), offset=9)
    loader = Episampler(x, y, 2, kshot=kshot, kquery=kquery)
    batch = loader.next()
    check_batch(batch, x, y, [0, 1], support, query)
    assert batch[0].shape == (2, 3, len(support), 2, 3)
    assert batch[3].shape == (2, 3, len(query), 4)


# Small batches are selected by the plain indexing, larger ones by a
# gather; both sample sizes go through every selection test.
SAMPLES = pytest.mark.parametrize("sample", [(2, 3), (64, 64)], ids=["small", "large"])


def layouts(sample=(2, 3)):
    """Sources of the same values in other memory layouts and types."""
    base = data(6, 3, 5, sample)
    return {
        "contiguous": base,
        "permuted": base.permute(2, 1, 0, 3, 4).contiguous().permute(2, 1, 0, 3, 4),
        "expanded": base[:, :1].expand(6, 3, 5, *sample),
        "no sample dims": data(6, 3, 5, sample=()),
        "int64": data(6, 3, 5, sample, dtype=torch.int64),
        "sliced": data(6, 3, 10, sample)[:, :, ::2],
    }


@SAMPLES
@pytest.mark.parametrize("layout", list(layouts()))
@pytest.mark.parametrize(
    "orders",
    [
        (torch.tensor([5, 0, 3, 1, 4, 2]), torch.tensor([4, 2, 0, 1, 3])),
        (
            torch.tensor([5, 0, 3, 1, 4, 2], dtype=torch.int32),
            torch.tensor([4, 2, 0, 1, 3], dtype=torch.int32),
        ),
        (torch.tensor([-1, 0, -6, 2, 3, 4]), torch.tensor([-1, 2, 0, -5, 3])),  # wrap around
    ],
    ids=["int64", "int32", "negative"],
)
def test_batches_equal_the_plain_indexing(layout, orders, sample):
    x = layouts(sample)[layout]
    y = data(6, 1, 5, sample=(2,), offset=100)  # other ways and sample shape than x
    loader = Episampler(x, y, 4, kshot=2, kquery=2)
    loader.indextask, loader.indexpoint = orders
    tasks, points = orders
    check_batch(loader.next(), x, y, tasks[:4], points[:2], points[2:4])
    check_batch(loader.next(), x, y, tasks[4:], points[:2], points[2:4])


@SAMPLES
def test_results_are_new_contiguous_tensors(sample):
    x, y = data(6, 3, 5, sample), data(6, 3, 5, sample=(), dtype=torch.int64)
    before_x, before_y = x.clone(), y.clone()
    for xs in (x, x.transpose(0, 1).contiguous().transpose(0, 1)):
        loader = Episampler(xs, y, 3, kshot=2, kquery=3)
        batch = loader.next()
        for t in batch:
            assert t.is_contiguous()
            t.fill_(-1)
        assert torch.equal(x, before_x) and torch.equal(y, before_y)


@pytest.mark.parametrize("orders_device", ["cpu", "meta"])
def test_sources_on_another_device(orders_device):
    x, y = torch.empty(6, 3, 5, 2, device="meta"), torch.empty(6, 3, 5, device="meta")
    loader = Episampler(x, y, 4, kshot=2, kquery=3)
    loader.indextask = loader.indextask.to(orders_device)
    loader.indexpoint = loader.indexpoint.to(orders_device)
    xspt, yspt, xqry, yqry = loader.next()
    assert (xspt.shape, yspt.shape) == ((4, 3, 2, 2), (4, 3, 2))
    assert (xqry.shape, yqry.shape) == ((4, 3, 3, 2), (4, 3, 3))
    assert {t.device.type for t in (xspt, yspt, xqry, yqry)} == {"meta"}


@SAMPLES
def test_gradients_reach_x(sample):
    x = data(4, 2, 5, sample).requires_grad_()
    loader = Episampler(x, x.detach(), 2, kshot=2, kquery=2)
    loader.indexpoint = torch.tensor([4, 0, 2, 1, 3])
    xspt, _, xqry, _ = loader.next()
    (xspt.sum() + 2 * xqry.sum()).backward()
    want = torch.zeros(4, 2, 5, *sample)
    want[:2, :, [4, 0]] = 1
    want[:2, :, [2, 1]] = 2
    assert torch.equal(x.grad, want)


def test_no_tasks():
    x, y = data(0, 3, 5), data(0, 3, 5, sample=())
    loader = Episampler(x, y, 4, kshot=2, kquery=2, sfltask=True, sflpoint=True)
    assert len(loader) == 0
    for _ in range(3):
        xspt, yspt, xqry, yqry = loader.next()
        assert xspt.shape == (0, 3, 2, 2, 3) and xqry.shape == (0, 3, 2, 2, 3)
        assert yspt.shape == (0, 3, 2) and yqry.shape == (0, 3, 2)
        assert loader.idxtask == 4
    assert loader.indextask.shape == (0,)  # every call started a new pass


def test_attributes_are_read_at_each_call():
    x, y = data(10, 2, 6), data(10, 2, 6, offset=3)
    loader = Episampler(x, y, 3, kshot=1, kquery=1)
    loader.next()
    loader.bstask, loader.kshot, loader.kquery = 5, 2, 3
    batch = loader.next()
    check_batch(batch, x, y, [3, 4, 5, 6, 7], [0, 1], [2, 3, 4])
    assert loader.idxtask == 8
    loader.bstask = 1
    loader.next()
    assert loader.idxtask == 9
    loader.x = data(20, 2, 6)  # ntask stays what it was
    loader.bstask = 4
    assert loader.next()[0].shape[0] == 1 and loader.idxtask == 13
    assert loader.ntask == 10
    loader.idxtask = 99  # set from outside: the next call starts a new pass
    loader.next()
    assert loader.idxtask == 4


def test_nothing_is_printed(capfd):
    x = data(3, 1, 2)
    loader = Episampler(x, x, 2, sfltask=True, sflpoint=True)
    for _ in range(3):
        loader.next()
    len(loader)
    assert capfd.readouterr() == ("", "")


def test_cursor_advances_in_place_as_the_statement_does():
    # self.idxtask += self.bstask: a cursor that adds in place (a 0-d array)
    # stays the same object, as in the plain rendering.
    x = data(6, 2, 5)
    native, reference = Episampler(x, x, 2), plain.Episampler(x, x, 2)
    for loader in (native, reference):
        cursor = loader.idxtask = np.array(0)
        loader.next()
        assert loader.idxtask is cursor and int(cursor) == 2


# --- failures -----------------------------------------------------------------


@pytest.mark.parametrize(
    "y",
    [data(3, 2, 5), data(6, 2, 3), torch.zeros(6, 2)],
    ids=["too few tasks", "too few points", "too few dims"],
)
def test_failing_batch_leaves_the_cursor(y):
    x, good = data(6, 2, 5), data(6, 2, 5, offset=1)
    loader = Episampler(x, good, 2, kshot=2, kquery=3)
    loader.next()
    loader.y = y
    with pytest.raises(IndexError):
        loader.next()
    assert loader.idxtask == 2
    loader.y = good  # the same batch again
    check_batch(loader.next(), x, good, [2, 3], [0, 1], [2, 3, 4])


@pytest.mark.parametrize(
    "order", [torch.tensor([0, 6]), torch.tensor([0, -7]), [0, 6]], ids=["high", "low", "list"]
)
def test_task_index_out_of_range(order):
    x = data(6, 2, 5)
    loader = Episampler(x, x, 2)
    loader.indextask = order
    with pytest.raises(IndexError):
        loader.next()
    assert loader.idxtask == 0


@SAMPLES
def test_point_index_out_of_range_is_an_error_not_another_point(sample):
    x = data(6, 2, 5, sample)
    loader = Episampler(x, x, 2, kshot=2, kquery=1)
    loader.indexpoint = torch.tensor([0, 5, 1])  # 5 is one past the last point
    with pytest.raises(IndexError):
        loader.next()
    assert loader.idxtask == 0


def test_orders_drawn_by_a_failing_call_stay(recorder):
    x = data(4, 2, 3)
    loader = Episampler(x, data(2, 2, 3), 2, sfltask=True, sflpoint=True)
    loader.idxtask = 4
    with pytest.raises(IndexError):  # the reversed task order picks task 3 of 2
        loader.next()
    assert loader.idxtask == 0 and recorder.calls == [(0, 4, 4), (0, 3, 3)]
    assert loader.indextask.tolist() == [3, 2, 1, 0]


@pytest.mark.parametrize("failing", ["task", "point"])
def test_failing_randperm_leaves_the_cursor_at_zero(monkeypatch, failing):
    x, y = data(4, 2, 3), data(4, 2, 3, offset=2)
    loader = Episampler(x, y, 2, kshot=1, kquery=1, sfltask=True, sflpoint=True)
    calls = []

    def randperm(low, high, n):
        calls.append(n)
        if (failing == "task") == (len(calls) == 1):
            raise RuntimeError("no draw")
        return torch.arange(n - 1, -1, -1)

    monkeypatch.setattr(quelmina, "randperm", randperm)
    loader.idxtask = 4
    with pytest.raises(RuntimeError, match="no draw"):
        loader.next()
    assert loader.idxtask == 0
    tasks = [3, 2] if failing == "point" else [0, 1]  # the task order drawn before stays
    check_batch(loader.next(), x, y, tasks, [0], [1])
    assert calls == ([4] if failing == "task" else [4, 3])


# --- watched from outside: exceptions, rebound names, observed tensors ----------

# Loaders whose next() takes each way of selecting: the gather (contiguous,
# large: the batch's tasks hold more than 2^16 elements), advanced indexing
# (another layout), the plain indexing (small), and a new pass with both
# orders drawn.
LOADERS = {
    "gather": lambda cls=Episampler: cls(
        data(6, 3, 40, (16, 16)), data(6, 3, 40, ()), 3, kshot=3, kquery=4
    ),
    "advanced": lambda cls=Episampler: cls(
        data(6, 3, 40, (16, 16)).transpose(3, 4), data(6, 3, 40, ()), 3, kshot=3, kquery=4
    ),
    "plain": lambda cls=Episampler: cls(data(6, 3, 5), data(6, 3, 5, ()), 2, kshot=2, kquery=2),
    "new pass": lambda cls=Episampler: cls(
        data(6, 3, 40, (16, 16)), data(6, 3, 40, ()), 4, kshot=3, sfltask=True, sflpoint=True
    ),
}


def started(case, cls=Episampler):
    loader = LOADERS[case](cls)
    if case == "new pass":
        loader.idxtask = loader.ntask
    return loader


def outcome(fn):
    try:
        return "ok", fn()
    except BaseException as err:  # the point: nothing may be swallowed
        return "raised", err


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, Interrupt])
@pytest.mark.parametrize(
    "target",
    [
        (torch.Tensor, "__len__"),
        (torch.Tensor, "__index__"),
        (torch.Tensor, "__bool__"),
        (torch, "aminmax"),
        (torch, "arange"),
        (quelmina, "randperm"),
    ],
    ids=lambda t: t[1],
)
@pytest.mark.parametrize("case", list(LOADERS))
def test_exceptions_raised_inside_reach_the_caller(monkeypatch, case, target, exc):
    """Whatever a call runs that raises, the call raises it; nothing is cleared."""
    torch.manual_seed(0)
    want = started(case).next()
    loader = started(case)
    torch.manual_seed(0)
    with monkeypatch.context() as patch:
        raised = raise_once(patch, *target, exc())
        got = outcome(loader.next)
    if raised:
        assert got == ("raised", raised[0])
    else:
        assert got[0] == "ok", got
        assert all(torch.equal(u, v) for u, v in zip(got[1], want, strict=True))


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs an interval timer")
def test_no_interrupt_is_lost_under_a_signal_storm():
    """A handler that raises, fired every 0.2 ms during calls: every raise arrives."""
    loaders = [started(case) for case in LOADERS]
    loaders.append(Episampler(data(4, 2, 3), data(4, 2, 3), 1, sfltask=True, sflpoint=True))
    calls = [loader.next for loader in loaders]
    calls += [partial(len, loaders[0]), partial(list, loaders[-1])]
    raised, caught, inside = interrupt_storm(calls, seconds=1.0)
    assert raised == caught
    assert inside > 0  # some arrived inside the calls (in quelmina.randperm)


def test_rebound_th_and_quelmina_see_the_python_steps(monkeypatch):
    """Through rebound names a loader asks exactly what the Python rendering asks."""
    x, y = data(5, 3, 40, (16, 16)), data(5, 3, 40, ())  # large: the gather would apply
    logs = {}
    for kind, cls, module, th_name in (
        ("native", Episampler, episampler, "th"),
        ("plain", plain.Episampler, plain, "torch"),
    ):
        th, package = Recording(torch), Recording(quelmina)
        monkeypatch.setattr(module, th_name, th)
        monkeypatch.setattr(module, "quelmina", package)
        torch.manual_seed(0)
        loader = cls(x, y, 2, kshot=2, kquery=3, sfltask=True)
        batches = [loader.next() for _ in range(4)]  # over a pass boundary
        batches += list(loader)  # len(loader) calls of next(), over the next boundary
        logs[kind] = th.log, package.log, batches
    assert logs["native"][:2] == logs["plain"][:2]
    th_log, package_log, _ = logs["native"]
    arange = [("get", "arange"), ("call", "arange", (0, 5), {})]
    arange += [("get", "arange"), ("call", "arange", (0, 40), {})]
    assert th_log == arange + arange[2:] * 2  # construction, then the point order of each pass
    assert package_log == [("get", "randperm"), ("call", "randperm", (0, 5, 5), {})] * 2
    for got, want in zip(logs["native"][2], logs["plain"][2], strict=True):
        assert all(torch.equal(u, v) for u, v in zip(got, want, strict=True))


@pytest.mark.parametrize("watched", ["x", "y", "orders"])
def test_watched_tensors_see_the_plain_indexing(watched):
    """A tensor whose type overrides __torch_function__ sees the steps of the Python rendering."""
    logs = {}
    for cls in (Episampler, plain.Episampler):
        x, y = data(5, 3, 40, (16, 16)), data(5, 3, 40, ())
        if watched == "x":
            x = x.as_subclass(Watched)
        elif watched == "y":
            y = y.as_subclass(Watched)
        Watched.log.clear()
        loader = cls(x, y, 2, kshot=2, kquery=3)
        if watched == "orders":
            loader.indextask = torch.tensor([4, 0, 3, 1, 2]).as_subclass(Watched)
            loader.indexpoint = loader.indexpoint.flip(0).as_subclass(Watched)
        batches = [loader.next() for _ in range(3)]
        logs[cls] = list(Watched.log), batches
    native, python = logs[Episampler], logs[plain.Episampler]
    assert native[0] == python[0] and native[0]
    for got, want in zip(native[1], python[1], strict=True):
        assert all(torch.equal(u, v) for u, v in zip(got, want, strict=True))
        assert [type(t) for t in got] == [type(t) for t in want]


def test_tensors_of_tracing_are_served():
    """Fake tensors (as torch.compile traces with) and parameters take the fast selection."""
    from torch._subclasses.fake_tensor import FakeTensor, FakeTensorMode

    with FakeTensorMode():
        x, y = torch.empty(6, 3, 40, 16, 16), torch.empty(6, 3, 40, dtype=torch.int64)
        loader = Episampler(x, y, 4, kshot=3, kquery=5, sfltask=True, sflpoint=True)
        for size in (4, 2, 4):
            batch = loader.next()
            assert [tuple(t.shape) for t in batch] == [
                (size, 3, 3, 16, 16), (size, 3, 3), (size, 3, 5, 16, 16), (size, 3, 5)
            ]  # fmt: skip
            assert all(type(t) is FakeTensor for t in batch)
    x = torch.nn.Parameter(data(6, 3, 40, (16, 16)))
    loader = Episampler(x, x.detach(), 4, kshot=3, kquery=5)
    loader.indexpoint = loader.indexpoint.flip(0)
    xspt, _, xqry, _ = loader.next()
    check_batch((xspt, xspt, xqry, xqry), x, x, [0, 1, 2, 3], [39, 38, 37], list(range(36, 31, -1)))
    (xspt.sum() + xqry.sum()).backward()
    assert x.grad.sum() == 4 * 3 * 8 * 256


# The functions the module pins (its table: those the gather calls), and randperm.
PINNED = pinned_attributes(episampler)
PATCHED = [*PINNED, (quelmina, "randperm")]


@pytest.mark.parametrize("target", PATCHED, ids=lambda t: t[1])
@pytest.mark.parametrize("case", list(LOADERS))
def test_a_patched_function_sees_the_python_calls(monkeypatch, case, target):
    """With a function of torch (or randperm) patched, a loader makes exactly the Python's calls."""
    log = []
    log_calls(monkeypatch, *target, log)
    runs = []
    for cls in (Episampler, plain.Episampler):
        torch.manual_seed(0)
        log.clear()
        loader = started(case, cls)
        batches = [loader.next() for _ in range(4)]  # over a pass boundary
        runs.append((list(log), batches))
    (native_log, got), (plain_log, want) = runs
    assert native_log == plain_log
    for a, b in zip(got, want, strict=True):
        assert all(torch.equal(u, v) for u, v in zip(a, b, strict=True))


class Flag:
    """A truth value that calls `then()` when it is tested."""

    def __init__(self, value, then):
        self.value, self.then = value, then

    def __bool__(self):
        self.then()
        return self.value


# (name read, name rebound at that read, sfltask, sflpoint): reads of th and
# quelmina in construction and at the start of each pass, and rebindings made
# by randperm's look-up before the point order is drawn.
REBINDINGS = [
    ("th", "th", False, False),
    ("quelmina", "quelmina", True, True),
    ("quelmina", "th", True, False),
    ("th", "quelmina", False, True),
]


@pytest.mark.parametrize("trigger", ["read", "operation on x", "truth of sfltask"])
@pytest.mark.parametrize(("read", "rebound", "sfltask", "sflpoint"), REBINDINGS)
def test_names_rebound_mid_call_are_seen_at_their_next_read(
    monkeypatch, read, rebound, sfltask, sflpoint, trigger
):
    """th or quelmina rebound in the middle of a call (right after a read of a name, from
    __torch_function__ of x, or from the truth test of sfltask) is seen at its next read."""
    targets = {"th": torch, "quelmina": quelmina}

    def run(cls, at):
        module = episampler if cls is Episampler else plain
        alias = {"th": "th" if cls is Episampler else "torch", "quelmina": "quelmina"}
        fresh = Recording(targets[rebound])

        def rebind():
            setattr(module, alias[rebound], fresh)

        names = {name: Recording(target) for name, target in targets.items()}
        if trigger == "read":
            names[read] = Recording(targets[read], at=at, then=rebind)
        x = data(5, 3, 40, (16, 16))  # large: the gather would apply
        if trigger == "operation on x":
            x = x.as_subclass(Watched)
        operation = at if trigger == "operation on x" else 0
        flag = Flag(sfltask, Trigger(at, rebind)) if trigger == "truth of sfltask" else sfltask
        torch.manual_seed(0)
        with monkeypatch.context() as patch, Watched.watching(operation, rebind) as operations:
            for name, stand_in in names.items():
                patch.setattr(module, alias[name], stand_in)
            loader = cls(x, data(5, 3, 40, ()), 2, kshot=2, kquery=3, sflpoint=sflpoint)
            loader.sfltask = flag
            batches = [loader.next() for _ in range(7)]  # two pass boundaries
        logs = [names[n].log for n in targets] + [fresh.log, list(operations)]
        return logs, batches, loader.indextask, loader.indexpoint

    for at in range(1, 7):
        (got_logs, *got), (want_logs, *want) = run(Episampler, at), run(plain.Episampler, at)
        assert got_logs == want_logs, at
        assert got_logs[2] or at > 1, at  # the first rebinding is read
        for a, b in zip(got[0], want[0], strict=True):
            assert all(torch.equal(u, v) for u, v in zip(a, b, strict=True))
        assert all(torch.equal(u, v) for u, v in zip(got[1:], want[1:], strict=True))


@pytest.mark.parametrize(("owner", "name"), PINNED, ids=[n for _, n in PINNED])
def test_a_function_patched_mid_call_leaves_the_python_calls(monkeypatch, owner, name):
    """randperm patches a function of torch at the start of a pass: the rest of that call and
    the calls after it make exactly the Python's calls of it."""
    log = []
    runs = []
    for cls in (Episampler, plain.Episampler):
        log.clear()
        with monkeypatch.context() as patch:
            draw, patched = quelmina.randperm, []

            def randperm(*args, patch=patch, draw=draw, patched=patched):
                if not patched:
                    patched.append(name)
                    log_calls(patch, owner, name, log)
                return draw(*args)

            patch.setattr(quelmina, "randperm", randperm)
            torch.manual_seed(0)
            loader = started("new pass", cls)
            batches = [loader.next() for _ in range(3)]
        runs.append((list(log), batches))
    (native_log, got), (plain_log, want) = runs
    assert native_log == plain_log
    for a, b in zip(got, want, strict=True):
        assert all(torch.equal(u, v) for u, v in zip(a, b, strict=True))


# --- the copy of dense CPU tensors against the indexing it stands for -----------

DTYPES = [
    torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.complex64,
    torch.complex128, torch.bool, torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64,
]  # fmt: skip


def random_bits(shape, dtype, seed=0):
    """A tensor of `dtype` whose bytes are random (NaNs with payloads included); 0/1 for bool."""
    gen = torch.Generator().manual_seed(seed)
    if dtype == torch.bool:
        return torch.randint(0, 2, shape, generator=gen).bool()
    size = torch.empty((), dtype=dtype).element_size()
    raw = torch.randint(0, 256, (*shape[:-1], shape[-1] * size), dtype=torch.uint8, generator=gen)
    return raw.view(dtype)


def same_tensor(got, want):
    """Equal bit for bit, with the same dtype, shape and strides, in memory of its own."""
    assert (got.dtype, got.shape, got.stride()) == (want.dtype, want.shape, want.stride())
    assert got.device == want.device and type(got) is type(want)
    assert got.requires_grad == want.requires_grad
    if got.numel():
        bits = [t.contiguous().view(-1).view(torch.uint8) for t in (got, want)]
        assert torch.equal(*bits)


def source_layouts(T=6, W=3, P=7, sample=(4, 5), dtype=torch.float32):
    """The same shape in several memory layouts: row-major ones (with gaps) and others."""
    base = random_bits((T, W, P, *sample), dtype)
    wide = random_bits((T + 1, W, 2 * P, *sample[:-1], 2 * sample[-1]), dtype, seed=1)
    return {
        "contiguous": base,
        "points sliced": wide[:T, :, ::2, ..., : sample[-1]],
        "sample sliced": wide[:T, :, :P, ..., 1::2],
        "tasks permuted": base.transpose(0, 1).contiguous().transpose(0, 1),
        "sample transposed": base.transpose(-1, -2).contiguous().transpose(-1, -2),
        "points innermost": base.movedim(2, -1).contiguous().movedim(-1, 2),
        "ways expanded": base[:, :1].expand(T, W, P, *sample),
    }


def run_both(x, y, orders, passes=2, **kwargs):
    """Batches of the loader and of the plain rendering, over `passes` passes in given orders."""
    runs = []
    for cls in (Episampler, plain.Episampler):
        loader = cls(x, y, 4, **kwargs)
        loader.indextask, loader.indexpoint = orders
        runs.append([loader.next() for _ in range(passes * len(loader))])
    return runs


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("layout", list(source_layouts()))
def test_copy_equals_the_indexing_bit_for_bit(dtype, layout):
    x = source_layouts(dtype=dtype)[layout]
    y = random_bits((6, 2, 7), torch.int64, seed=2)  # other ways than x, no sample dims
    orders = (torch.tensor([5, 0, 3, 1, 4, 2]), torch.tensor([6, 2, 0, 1, 5, 3, 4]))
    got, want = run_both(x, y, orders, kshot=2, kquery=4)
    for a, b in zip(got, want, strict=True):
        for u, v in zip(a, b, strict=True):
            same_tensor(u, v)
            assert u.untyped_storage().data_ptr() != x.untyped_storage().data_ptr()


ORDERS = {
    "natural": (torch.arange(6), torch.arange(7)),
    "shuffled": (torch.tensor([5, 0, 3, 1, 4, 2]), torch.tensor([6, 2, 0, 1, 5, 3, 4])),
    "int32": (
        torch.tensor([5, 0, 3, 1, 4, 2], dtype=torch.int32),
        torch.tensor([6, 2, 0, 1, 5, 3, 4], dtype=torch.int32),
    ),
    "negative": (torch.tensor([-1, 0, -6, 2, 3, 4]), torch.tensor([-1, 2, 0, -7, 3, 4, 5])),
    "strided": (torch.arange(12).flip(0)[::2] // 2, torch.arange(14)[1::2] // 2),
    "lists": ([5, 0, 3, 1, 4, 2], [6, 2, 0, 1, 5, 3, 4]),
    "repeated": (torch.tensor([1, 1, 1, 1, 0, 0]), torch.tensor([3, 3, 3, 3, 3, 3, 3])),
}


@pytest.mark.parametrize("orders", list(ORDERS))
@pytest.mark.parametrize(("kshot", "kquery"), [(2, 3), (0, 3), (3, 0), (7, 1), (5, 9)], ids=str)
@pytest.mark.parametrize("y_shape", [(6, 2, 7), (6, 3, 7, 2)], ids=["y flat", "y of x's ways"])
def test_copy_serves_every_order_and_split_as_the_indexing(orders, kshot, kquery, y_shape):
    x = random_bits((6, 3, 7, 4, 5), torch.float32)
    y = random_bits(y_shape, torch.int64, seed=3)
    got, want = run_both(x, y, ORDERS[orders], kshot=kshot, kquery=kquery)
    for a, b in zip(got, want, strict=True):
        for u, v in zip(a, b, strict=True):
            same_tensor(u, v)


SLICE_BOUNDS = [("idxtask", v) for v in (-3, -9, 5, 2**40, 2**70, True, np.int64(2))] + [
    ("kshot", torch.tensor(4.5, dtype=torch.float8_e4m3fn)),
    ("kshot", 2.0),
    ("kshot", torch.tensor(3)),
    ("kquery", torch.tensor(1)),
    ("kquery", 1.5),
]


@pytest.mark.parametrize(("name", "value"), SLICE_BOUNDS, ids=repr)
def test_bounds_set_from_outside_slice_as_the_indexing(name, value):
    x = random_bits((6, 3, 7, 4, 5), torch.float32)
    y = random_bits((6, 3, 7), torch.int64, seed=3)
    outcomes = []
    for cls in (Episampler, plain.Episampler):
        loader = cls(x, y, 4, kshot=2, kquery=3)
        loader.indextask, loader.indexpoint = ORDERS["strided"]
        setattr(loader, name, value)
        try:
            outcomes.append(loader.next())
        except Exception as exc:  # the same failure is the expected outcome
            outcomes.append(type(exc))
    got, want = outcomes
    if isinstance(want, type):
        assert got is want
    else:
        for u, v in zip(got, want, strict=True):
            same_tensor(u, v)


@pytest.mark.parametrize("order", [torch.tensor(3), torch.arange(6)], ids=["0-d", "1-d"])
def test_a_missing_source_fails_after_the_slicing_as_in_the_steps(order):
    x = random_bits((6, 3, 7, 4, 5), torch.float32)
    failures = []
    for cls in (Episampler, plain.Episampler):
        loader = cls(x, x, 4, kshot=2, kquery=3)
        loader.indextask = order
        del loader.y
        with pytest.raises((IndexError, AttributeError)) as info:
            loader.next()
        failures.append(info.type)
        assert loader.idxtask == 0
    assert failures[0] is failures[1]


@pytest.mark.parametrize(
    "shape", [(0, 3, 7, 4), (6, 0, 7, 4), (6, 3, 0, 4), (6, 3, 7, 0), (6, 3, 7)], ids=str
)
def test_empty_sources_and_selections_equal_the_indexing(shape):
    x = torch.arange(math.prod(shape), dtype=torch.float32).reshape(shape)
    for kshot, kquery in ((2, 3), (0, 0)):
        loader, twin = Episampler(x, x, 4, kshot=kshot, kquery=kquery), None
        twin = plain.Episampler(x, x, 4, kshot=kshot, kquery=kquery)
        for _ in range(3):
            for u, v in zip(loader.next(), twin.next(), strict=True):
                same_tensor(u, v)


@pytest.mark.parametrize(
    "sample", [(1, 28, 28), (3, 7, 5)], ids=["rows of whole lines", "rows of 420 bytes"]
)
def test_large_batches_over_threads_equal_the_indexing(sample):
    x = random_bits((16, 5, 60, *sample), torch.float32)
    y = torch.arange(5).view(1, 5, 1).expand(16, 5, 60).contiguous()
    gen = torch.Generator().manual_seed(4)
    orders = (torch.randperm(16, generator=gen), torch.randperm(60, generator=gen))
    before = torch.get_num_threads()
    try:
        for threads in (1, 2, 3):
            torch.set_num_threads(threads)
            got, want = run_both(x, y, orders, passes=1, kshot=5, kquery=15)
            for a, b in zip(got, want, strict=True):
                for u, v in zip(a, b, strict=True):
                    same_tensor(u, v)
    finally:
        torch.set_num_threads(before)


def aten_ops(fn):
    """The aten operators that fn() runs, as the profiler lists them."""
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as prof:
        fn()
    return {event.name for event in prof.events()}


def test_dense_batches_take_the_copy_and_others_the_indexing():
    x, y = data(6, 3, 40, (8, 8)), data(6, 3, 40, ())
    loader = Episampler(x, y, 4, kshot=3, kquery=5)
    ops = aten_ops(loader.next)
    assert not {"aten::index", "aten::index_select"} & ops  # one copy of our own
    assert ops <= {"aten::empty", "aten::slice", "aten::as_strided"}  # and the orders' slices
    loader.x = x.transpose(-1, -2)  # not row-major: the indexing
    assert {"aten::index", "aten::index_select"} & aten_ops(loader.next)
    loader.x = x.requires_grad_()  # autograd records: the indexing
    assert {"aten::index", "aten::index_select"} & aten_ops(loader.next)


def test_forward_mode_tangents_are_selected_too():
    import torch.autograd.forward_ad as fwAD

    x, t = data(6, 3, 40, (8, 8)), data(6, 3, 40, (8, 8), offset=1)
    loader = Episampler(x, x, 4, kshot=3, kquery=5)
    loader.indexpoint = loader.indexpoint.flip(0)
    with fwAD.dual_level():
        loader.x = fwAD.make_dual(x, t)
        xspt, _, xqry, _ = loader.next()
        np.testing.assert_array_equal(
            fwAD.unpack_dual(xqry).tangent.numpy(), expected(t, range(4), range(36, 31, -1))
        )
        np.testing.assert_array_equal(
            fwAD.unpack_dual(xspt).tangent.numpy(), expected(t, range(4), [39, 38, 37])
        )


def batch_of(cls):
    """A function of x and y that builds a loader of cls and returns its first two batches."""

    def run(x, y):
        loader = cls(torch.empty(4, 3, 8), None, 2, kshot=2, kquery=3)
        loader.x, loader.y = x, y
        loader.indexpoint = [5, 0, 3, 1, 4, 2, 6, 7]
        return loader.next() + loader.next()

    return run


def test_a_device_context_leaves_the_batches_as_they_are():
    """torch.device as a context manager (a TorchFunctionMode that moves factory calls to its
    device) changes nothing: the loader's copy stands aside while such a mode is active."""
    x, y = data(6, 3, 40, (8, 8)), data(6, 3, 40, ())  # large: the copy would apply
    batches = []
    for cls in (Episampler, plain.Episampler):
        loader = cls(x, y, 4, kshot=3, kquery=5)
        with torch.device("meta"):
            batches.append(loader.next())
    for u, v in zip(*batches, strict=True):
        same_tensor(u, v)


@pytest.mark.parametrize("recorder_kind", ["make_fx", "jit.trace"])
def test_recordings_see_the_indexing(recorder_kind):
    """A recording made through the loader replays on other data as the indexing gives it:
    the copy, which no recorder sees, stays out of recordings."""
    x, y = data(4, 3, 8, (8, 8)), data(4, 3, 8, ())
    if recorder_kind == "make_fx":
        from torch.fx.experimental.proxy_tensor import make_fx

        recorded = make_fx(batch_of(Episampler))(x, y)
    else:
        recorded = torch.jit.trace(batch_of(Episampler), (x, y), check_trace=False)
    other_x, other_y = data(4, 3, 8, (8, 8), offset=1000), data(4, 3, 8, (), offset=7)
    for u, v in zip(recorded(other_x, other_y), batch_of(plain.Episampler)(other_x, other_y),
                    strict=True):  # fmt: skip
        assert torch.equal(u, v)


# --- a loader from labelled data -------------------------------------------------


def labelled(counts, sample=(3,)):
    """Samples whose first feature is their index, and their classes: counts[c] samples of class
    10 * c + 7, interleaved."""
    labels = torch.cat([torch.full((n,), 10 * c + 7) for c, n in enumerate(counts)])
    labels = labels[torch.randperm(labels.numel(), generator=torch.Generator().manual_seed(9))]
    x = torch.arange(labels.numel(), dtype=torch.float32).view(-1, *[1] * len(sample))
    return x.expand(-1, *sample).contiguous(), labels


def test_from_labels_signature_and_class():
    assert str(inspect.signature(Episampler.from_labels)) == (
        "(x, labels, bstask, *, nway=1, kshot=1, kquery=1, ntask=100, generator=None,"
        " sfltask=False, sflpoint=False, dsname='train')"
    )
    assert Episampler.from_labels.__doc__
    x, labels = labelled([4, 4])

    class Mine(Episampler):
        pass

    assert type(Mine.from_labels(x, labels, 1, ntask=1)) is Mine


@pytest.mark.parametrize(("nway", "kshot", "kquery"), [(3, 2, 3), (5, 1, 0), (1, 0, 4)])
def test_from_labels_arranges_and_relabels(nway, kshot, kquery):
    counts = [5, 9, 3, 7, 6, 12, 2]  # classes of 3 and 2 samples are too small for 5 per way
    x, labels = labelled(counts)
    gen = torch.Generator().manual_seed(0)
    loader = Episampler.from_labels(
        x, labels, 4, nway=nway, kshot=kshot, kquery=kquery, ntask=30, generator=gen,
        sflpoint=True, dsname="val",
    )  # fmt: skip
    k = kshot + kquery
    assert (loader.nway, loader.kshot, loader.kquery, loader.ntask, loader.kpoint) == (
        nway, kshot, kquery, 30, k
    )  # fmt: skip
    assert (loader.bstask, loader.sfltask, loader.sflpoint, loader.dsname) == (
        4,
        False,
        True,
        "val",
    )
    assert loader.x.shape == (30, nway, k, 3)
    assert torch.equal(loader.y, torch.arange(nway).view(1, -1, 1).expand(30, nway, k))
    index = loader.x[..., 0].long()  # which sample each point is
    assert torch.equal(loader.x, x[index])
    classes = labels[index]
    assert (classes == classes[:, :, :1]).all()  # one class per way
    seen = set()
    for task in range(30):
        ways = classes[task, :, 0].tolist()
        assert len(set(ways)) == nway  # distinct classes per task
        seen |= set(ways)
        assert all(len(set(index[task, w].tolist())) == k for w in range(nway))  # distinct points
    small = {10 * c + 7 for c, n in enumerate(counts) if n < k}
    assert not seen & small
    xspt, yspt, xqry, yqry = loader.next()
    assert xspt.shape == (4, nway, kshot, 3) and xqry.shape == (4, nway, kquery, 3)
    assert yqry.shape == (4, nway, kquery)
    assert (yspt == torch.arange(nway).view(1, -1, 1)).all()


def test_from_labels_draws_from_the_generator():
    x, labels = labelled([6, 6, 6, 6])

    def draw(seed):
        if seed is not None:
            gen = torch.Generator().manual_seed(seed)
        else:
            torch.manual_seed(5)
            gen = None
        return Episampler.from_labels(x, labels, 2, nway=2, kshot=2, kquery=1, ntask=8,
                                      generator=gen).x  # fmt: skip

    assert torch.equal(draw(1), draw(1)) and not torch.equal(draw(1), draw(2))
    assert torch.equal(draw(None), draw(None))


@pytest.mark.parametrize(
    ("change", "error", "names"),
    [
        ({"nway": 4}, ValueError, ["nway", "kshot + kquery"]),  # three classes have 5 or more
        ({"kshot": 4, "kquery": 2}, ValueError, ["nway", "kshot + kquery = 6"]),
        ({"labels": torch.zeros(5, dtype=torch.int64)}, ValueError, ["x", "labels"]),
        ({"labels": torch.zeros(20, 1, dtype=torch.int64)}, ValueError, ["labels", "1-D"]),
        ({"labels": torch.zeros(20)}, ValueError, ["labels", "integer"]),
        ({"labels": [0] * 20}, TypeError, ["labels"]),
        ({"x": torch.tensor(1.0)}, ValueError, ["x"]),
        ({"x": [[0.0]] * 20}, TypeError, ["x"]),
        ({"nway": 0}, ValueError, ["nway"]),
        ({"kshot": -1}, ValueError, ["kshot"]),
        ({"kquery": 1.5}, TypeError, ["kquery"]),
        ({"ntask": True}, TypeError, ["ntask"]),
        ({"bstask": 0}, ValueError, ["bstask"]),
        ({"kshot": 0, "kquery": 0}, ValueError, ["kshot + kquery"]),
        ({"generator": 3}, TypeError, ["generator"]),
    ],
)
def test_from_labels_refuses_bad_input_naming_the_argument(change, error, names):
    x, labels = labelled([5, 5, 6, 3])
    args = {"x": x, "labels": labels, "bstask": 2, "nway": 3, "kshot": 2, "kquery": 3} | change
    with pytest.raises(error) as caught:
        Episampler.from_labels(**args)
    assert all(name in str(caught.value) for name in names), caught.value


# --- saving and resuming -----------------------------------------------------------


def test_state_dict_holds_the_cursor_the_orders_and_the_sizes():
    loader = Episampler(data(5, 2, 4), data(5, 2, 4), 2)
    loader.next()
    state = loader.state_dict()
    assert list(state) == ["idxtask", "indextask", "indexpoint", "ntask", "kpoint"]
    assert state["idxtask"] == 2 and (state["ntask"], state["kpoint"]) == (5, 4)
    assert state["indextask"] is loader.indextask and state["indexpoint"] is loader.indexpoint
    assert str(inspect.signature(Episampler.load_state_dict)) == "(self, /, state_dict)"


@pytest.mark.parametrize("stop", [0, 1, 3, 4, 6])  # at a pass boundary, inside a pass
@pytest.mark.parametrize("shuffle", [False, True])
def test_a_resumed_loader_serves_the_batches_of_an_uninterrupted_one(stop, shuffle):
    x, y = data(7, 3, 6), data(7, 3, 6, sample=())
    make = partial(Episampler, x, y, 3, kshot=2, kquery=3, sfltask=shuffle, sflpoint=shuffle)
    torch.manual_seed(0)
    uninterrupted = make()
    want = [uninterrupted.next() for _ in range(12)]  # four passes
    torch.manual_seed(0)
    first = make()
    for _ in range(stop):
        first.next()
    saved = pickle.loads(pickle.dumps((first.state_dict(), torch.get_rng_state())))
    torch.manual_seed(123)  # anything in between
    resumed = make()
    resumed.next()
    state, rng = saved
    resumed.load_state_dict(state)
    torch.set_rng_state(rng)
    got = [resumed.next() for _ in range(12 - stop)]
    for a, b in zip(got, want[stop:], strict=True):
        assert all(torch.equal(u, v) for u, v in zip(a, b, strict=True))


def state_of(loader, **change):
    return loader.state_dict() | change


@pytest.mark.parametrize(
    ("change", "error", "words"),
    [
        ({"ntask": 6}, ValueError, ["ntask=6", "ntask=5"]),
        ({"kpoint": 3}, ValueError, ["kpoint=3", "kpoint=4"]),
        ({"idxtask": -1}, ValueError, ["idxtask"]),
        ({"idxtask": 1.0}, ValueError, ["idxtask"]),
        ({"indextask": torch.tensor([0, 1, 2, 3])}, ValueError, ["indextask", "permutation"]),
        ({"indextask": torch.tensor([0, 1, 2, 3, 3])}, ValueError, ["indextask", "permutation"]),
        ({"indexpoint": torch.tensor([[0, 1, 2, 3]])}, ValueError, ["indexpoint", "1-D"]),
        ({"indexpoint": [0.0, 1.0, 2.0, 3.0]}, ValueError, ["indexpoint"]),
        ({"indexpoint": "abcd"}, ValueError, ["indexpoint"]),
        ({"extra": 1}, ValueError, ["unexpected", "extra"]),
    ],
)
def test_a_state_that_does_not_fit_is_refused_and_changes_nothing(change, error, words):
    loader = Episampler(data(5, 2, 4), data(5, 2, 4), 2, sfltask=True)
    loader.next()
    before = loader.state_dict()
    with pytest.raises(error) as caught:
        loader.load_state_dict(state_of(Episampler(data(5, 2, 4), data(5, 2, 4), 2), **change))
    assert all(word in str(caught.value) for word in words), caught.value
    assert loader.state_dict() == before
    with pytest.raises(ValueError, match="missing keys \\['idxtask'\\]"):
        loader.load_state_dict({k: v for k, v in before.items() if k != "idxtask"})
    with pytest.raises(TypeError, match="state_dict must be a mapping"):
        loader.load_state_dict([("idxtask", 0)])


def test_orders_of_a_state_may_be_lists():
    loader = Episampler(data(5, 2, 4), data(5, 2, 4), 2, kshot=1, kquery=2)
    loader.load_state_dict(
        {"idxtask": 2, "indextask": [4, 3, 2, 1, 0], "indexpoint": [3, 2, 1, 0], "ntask": 5,
         "kpoint": 4}
    )  # fmt: skip
    check_batch(loader.next(), loader.x, loader.y, [2, 1], [3], [2, 1])

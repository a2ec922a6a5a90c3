"""What the episodic loader offers beside its native core.

``Episampler.from_labels`` builds a loader from a flat labelled data set, and
``Episampler.state_dict`` / ``Episampler.load_state_dict`` save and restore
where a loader stands. ``quelmina.dataloaders`` attaches them to the class.
"""

from __future__ import annotations

import operator
from collections.abc import Mapping
from typing import Any

import torch

_STATE_KEYS = ("idxtask", "indextask", "indexpoint", "ntask", "kpoint")


def _count(name: str, value: Any, least: int) -> int:
    """value as an int of at least `least`, or a TypeError / ValueError naming `name`."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if number < least:
        raise ValueError(f"{name} must be at least {least}, got {number}")
    return number


# The types are the stub's (episampler.pyi); the signatures read as those of
# the native methods do.
def from_labels(
    cls,
    x,
    labels,
    bstask,
    *,
    nway=1,
    kshot=1,
    kquery=1,
    ntask=100,
    generator=None,
    sfltask=False,
    sflpoint=False,
    dsname="train",
):
    """Build a loader of `ntask` tasks drawn from a flat labelled data set.

    x holds one sample per row, shape (N, ...), and labels its class, shape
    (N,), integers. Each task draws `nway` distinct classes among those with
    at least kshot + kquery samples, and kshot + kquery distinct samples of
    each, all from `generator` (PyTorch's default generator when None). The
    loader gets x arranged as (ntask, nway, kshot + kquery, ...) and targets
    of shape (ntask, nway, kshot + kquery) holding each sample's way,
    0 .. nway - 1, in place of its class. The tasks are drawn once, here: the
    loader's passes walk the same tasks, in a new order with sfltask, and
    split their samples into support and query sets anew with sflpoint. The
    arranged x is a copy of the drawn samples.

    The remaining arguments go to the loader unchanged. Classes with fewer
    than kshot + kquery samples are never drawn; a ValueError names the
    argument at fault when x and labels do not match, when labels is not a
    1-D integer tensor, or when fewer than nway classes have enough samples.
    """
    if not isinstance(x, torch.Tensor):
        raise TypeError(f"x must be a tensor, not {type(x).__name__}")
    if not isinstance(labels, torch.Tensor):
        raise TypeError(f"labels must be a tensor, not {type(labels).__name__}")
    if x.dim() < 1:
        raise ValueError("x must have a first dimension of samples, got a 0-d tensor")
    if labels.dim() != 1:
        raise ValueError(
            f"labels must be 1-D (one class per sample), got shape {tuple(labels.shape)}"
        )
    if labels.dtype.is_floating_point or labels.dtype.is_complex or labels.dtype == torch.bool:
        raise ValueError(f"labels must hold integer classes, got dtype {labels.dtype}")
    if labels.shape[0] != x.shape[0]:
        raise ValueError(
            f"x and labels must have the same length: x has {x.shape[0]} samples,"
            f" labels {labels.shape[0]}"
        )
    _count("bstask", bstask, 1)
    nway = _count("nway", nway, 1)
    kshot = _count("kshot", kshot, 0)
    kquery = _count("kquery", kquery, 0)
    ntask = _count("ntask", ntask, 0)
    per_class = kshot + kquery
    if per_class < 1:
        raise ValueError("kshot + kquery must be at least 1, got 0")
    if generator is not None and not isinstance(generator, torch.Generator):
        raise TypeError(
            f"generator must be a torch.Generator or None, not {type(generator).__name__}"
        )

    on_host = labels.detach().to("cpu")
    _, inverse, counts = torch.unique(on_host, return_inverse=True, return_counts=True)
    # The samples of each class, in order of the classes, and where each class starts.
    members = torch.argsort(inverse, stable=True)
    starts = torch.cumsum(counts, 0) - counts
    eligible = torch.nonzero(counts >= per_class).flatten()
    if eligible.numel() < nway:
        raise ValueError(
            f"nway={nway} needs {nway} classes with at least kshot + kquery = {per_class}"
            f" samples each; labels has {eligible.numel()} such classes (of {counts.numel()},"
            f" the largest with {int(counts.max()) if counts.numel() else 0} samples)"
        )
    picked = torch.empty(ntask, nway, per_class, dtype=torch.int64)
    for task in range(ntask):
        ways = eligible[torch.randperm(eligible.numel(), generator=generator)[:nway]]
        for way, c in enumerate(ways.tolist()):
            chosen = torch.randperm(int(counts[c]), generator=generator)[:per_class]
            picked[task, way] = members[starts[c] + chosen]
    arranged = x[picked.to(x.device)]
    targets = torch.arange(nway, device=x.device).view(1, nway, 1).expand(ntask, nway, per_class)
    return cls(
        arranged, targets.contiguous(), bstask, nway, kshot, kquery, sfltask, sflpoint, dsname
    )


def state_dict(self, /):
    """Where the loader stands: its cursor and its two orders, with its sizes.

    ``load_state_dict`` of a loader of the same ntask and kpoint resumes from
    there: the rest of the pass comes in the same orders. Later passes draw
    their orders from quelmina.randperm, that is from PyTorch's default
    generator; save ``torch.get_rng_state()`` beside this to draw them alike.
    The orders are the loader's own objects, not copies (the loader replaces
    them at a new pass, it never changes them).
    """
    return {key: getattr(self, key) for key in _STATE_KEYS}


def _order(name: str, order: object, size: int) -> None:
    """Checks that `order` is a permutation of range(size), or raises a ValueError naming it."""
    try:
        values = torch.as_tensor(order)
    except (TypeError, ValueError, RuntimeError) as exc:
        raise ValueError(f"state_dict[{name!r}] must be a sequence of integers: {exc}") from None
    if values.dim() != 1 or values.dtype.is_floating_point or values.dtype.is_complex:
        raise ValueError(
            f"state_dict[{name!r}] must be a 1-D sequence of integers, got shape"
            f" {tuple(values.shape)} of {values.dtype}"
        )
    if values.numel() != size or not torch.equal(
        torch.sort(values.to("cpu", torch.int64)).values, torch.arange(size)
    ):
        raise ValueError(
            f"state_dict[{name!r}] must be a permutation of 0 .. {size - 1} for this loader"
        )


def load_state_dict(self, /, state_dict):
    """Resume from a ``state_dict()``: sets idxtask, indextask and indexpoint.

    The state must come from a loader of the same ntask and kpoint, and hold
    a cursor of at least 0 and orders that are permutations of the tasks and
    the points. Nothing changes when it does not fit: a ValueError (or a
    TypeError for what is no mapping) says why.
    """
    state = state_dict
    if not isinstance(state, Mapping):
        raise TypeError(f"state_dict must be a mapping, not {type(state).__name__}")
    missing = [key for key in _STATE_KEYS if key not in state]
    unexpected = sorted(str(key) for key in state if key not in _STATE_KEYS)
    if missing or unexpected:
        raise ValueError(
            f"state_dict does not fit: missing keys {missing}, unexpected keys {unexpected}"
        )
    for key in ("ntask", "kpoint"):
        if state[key] != getattr(self, key):
            raise ValueError(
                f"state_dict is of a loader with {key}={state[key]!r}; this one has"
                f" {key}={getattr(self, key)!r}"
            )
    cursor = state["idxtask"]
    if isinstance(cursor, bool) or not isinstance(cursor, int) or cursor < 0:
        raise ValueError(f"state_dict['idxtask'] must be an integer of at least 0, got {cursor!r}")
    _order("indextask", state["indextask"], self.ntask)
    _order("indexpoint", state["indexpoint"], self.kpoint)
    self.idxtask = cursor
    self.indextask = state["indextask"]
    self.indexpoint = state["indexpoint"]


def attach(cls: type) -> None:
    """Makes these the class's from_labels (a class method), state_dict and load_state_dict."""
    for fn in (from_labels, state_dict, load_state_dict):
        fn.__qualname__ = f"{cls.__name__}.{fn.__name__}"
        setattr(cls, fn.__name__, classmethod(fn) if fn is from_labels else fn)

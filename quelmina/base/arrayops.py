"""Subscripts for selecting along one axis of an n-dimensional tensor."""

from collections.abc import Iterable

__all__ = ["sl"]


def sl(ndim: int, axis: int, positions: Iterable[int]) -> tuple[slice | list[int], ...]:
    """Subscript selecting ``positions`` along ``axis`` of an ``ndim``-dimensional tensor.

    ``t[sl(t.dim(), a, range(1, n))]`` keeps every dimension, takes all of every
    axis other than ``a`` and the listed positions along ``a``, in order.

    A ``range`` with a positive step over non-negative positions becomes a
    slice, so indexing returns a view and copies nothing; an empty range
    selects nothing. Any other sequence of positions becomes an index list
    (advanced indexing, which copies).

    Parameters
    ----------
    ndim : int
        Number of dimensions of the tensor to index.
    axis : int
        The axis to select along; negative values count from the end.
    positions : range or iterable of int
        Positions along ``axis``.

    Raises
    ------
    IndexError
        If ``axis`` is outside ``[-ndim, ndim)``.
    """
    if not -ndim <= axis < ndim:
        raise IndexError(f"axis {axis} is out of range for a tensor of {ndim} dimensions")
    axis %= ndim
    sel: slice | list[int]
    if isinstance(positions, range) and positions.step > 0 and positions.start >= 0:
        sel = slice(positions.start, positions.stop, positions.step) if positions else slice(0, 0)
    else:
        sel = list(positions)
    return (slice(None),) * axis + (sel,)

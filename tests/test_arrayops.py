"""The one-axis subscript builder sl."""

import numpy as np
import pytest
import torch

from quelmina.base.arrayops import sl


@pytest.fixture
def t():
    return torch.arange(2 * 3 * 4, dtype=torch.float32).reshape(2, 3, 4)


@pytest.mark.parametrize("axis", [0, 1, 2, -1, -2, -3])
@pytest.mark.parametrize(
    "positions",
    [range(1, 3), range(0, 2), range(0, 1), range(1, 2), range(0, 2, 1), range(0, 3, 2)],
)
def test_range_selects_the_positions_as_a_view(t, axis, positions):
    n = t.size(axis)
    positions = range(positions.start, min(positions.stop, n), positions.step)
    got = t[sl(t.dim(), axis, positions)]
    want = np.take(t.numpy(), list(positions), axis=axis)
    np.testing.assert_array_equal(got.numpy(), want)
    assert got.dim() == t.dim()
    assert got.untyped_storage().data_ptr() == t.untyped_storage().data_ptr()


@pytest.mark.parametrize("axis", [0, 2, -1])
def test_neighbour_ranges_pair_position_i_plus_one_with_i(t, axis):
    d = t.size(axis)
    upper = t[sl(t.dim(), axis, range(1, d))]
    lower = t[sl(t.dim(), axis, range(0, d - 1))]
    np.testing.assert_array_equal((upper - lower).numpy(), np.diff(t.numpy(), axis=axis))


@pytest.mark.parametrize("positions", [range(1, 1), range(0, 0), range(3, 1)])
@pytest.mark.parametrize("axis", [1, -2])
def test_empty_range_selects_nothing(t, axis, positions):
    got = t[sl(t.dim(), axis, positions)]
    assert got.shape == (2, 0, 4)


def test_subscript_forms():
    assert sl(3, 1, range(1, 4)) == (slice(None), slice(1, 4, 1))
    assert sl(3, -1, range(0, 2)) == (slice(None), slice(None), slice(0, 2, 1))
    assert sl(1, 0, range(5, 5)) == (slice(0, 0),)
    assert sl(2, 0, [2, 0]) == ([2, 0],)
    assert sl(2, 1, range(2, -1, -1)) == (slice(None), [2, 1, 0])


@pytest.mark.parametrize(
    ("positions", "listed"),
    [([2, 0], [2, 0]), ((1, 1), [1, 1]), (range(2, -1, -1), [2, 1, 0]), (iter([0, 2]), [0, 2])],
)
def test_other_positions_select_in_the_given_order(t, positions, listed):
    got = t[sl(3, 1, positions)]
    np.testing.assert_array_equal(got.numpy(), np.take(t.numpy(), listed, axis=1))


@pytest.mark.parametrize("axis", [3, -4, 10])
def test_axis_out_of_range(axis):
    with pytest.raises(IndexError, match="out of range"):
        sl(3, axis, range(0, 1))

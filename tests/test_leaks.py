"""Repeated calls of every public callable leak neither references nor memory.

Each callable's calls (valid ones and ones failing in binding, in arithmetic or
in PyTorch, see tests/calls.py) are repeated after a warm-up: the reference
counts of their inputs must not move, the interpreter's small-object allocator
must not keep growing, and the process's resident memory stays flat.
bench/leaks.py runs the same calls 100,000 times per callable.
"""

import pytest

from tests.support import calls

CALLS = 2000
RESIDENT_BOUND = 4 << 20  # bytes; the resident size moves in pages, and the allocator keeps some


@pytest.fixture(scope="module")
def cases():
    return calls.cases()


@pytest.mark.parametrize("name", list(calls.cases()))
def test_repeated_calls_leak_nothing(cases, name):
    case = cases[name]
    growth = calls.measure(case.calls, case.inputs, CALLS)
    assert growth.refcounts == {}, [(case.inputs[i], d) for i, d in growth.refcounts.items()]
    # A leak on one of the ~10 paths leaves about CALLS / 10 blocks behind.
    assert growth.blocks < CALLS // 20
    # Under AddressSanitizer freed memory waits in a quarantine, so the
    # resident size grows regardless.
    if growth.resident is not None and not calls.sanitized():
        assert growth.resident < RESIDENT_BOUND


def test_the_check_sees_a_leak():
    kept = []
    token = object()

    def leaky():
        kept.append([token])  # one new list per call, and one more reference to token

    growth = calls.measure([leaky, lambda: None], [token], CALLS)
    assert growth.refcounts == {0: CALLS // 2}
    assert growth.blocks >= CALLS // 2

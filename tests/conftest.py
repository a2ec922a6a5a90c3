"""Which tests run `alone`: after the parallel pass of scripts/dev.py, one at a time.

A test is `alone` when it is marked so, when its module is one of ALONE_MODULES
(they drive every core or many threads and want the machine to themselves),
or when its code (nested functions included) names one of STARTS_PROCESSES:
it starts interpreters of its own, which a parallel pass would multiply.
"""

from __future__ import annotations

import types

import pytest

ALONE_MODULES = {"test_demo.py", "test_threads.py", "test_distributed_loader.py"}
STARTS_PROCESSES = {"subprocess", "spawned", "spawn", "Popen", "multiprocessing"}


def names_in(code: types.CodeType) -> set[str]:
    found = set(code.co_names)
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            found |= names_in(const)
    return found


def starts_processes(item: pytest.Item) -> bool:
    function = getattr(item, "function", None)
    code = getattr(function, "__code__", None)
    return code is not None and bool(names_in(code) & STARTS_PROCESSES)


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    for item in items:
        if item.path.name in ALONE_MODULES or starts_processes(item):
            item.add_marker(pytest.mark.alone)

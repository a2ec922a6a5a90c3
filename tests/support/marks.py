"""Marks that the tests share.

`jit_trace` marks a test that calls torch.jit.trace on purpose. PyTorch 2.13
deprecates the tracer (a DeprecationWarning; a FutureWarning from 2.14), and a
traced module warns again for its method (trace_method); the mark ignores
exactly those two warnings, of whichever category, by their message. The
supported route for new code is torch.compile and torch.export.

`registers_with_compiler`, `non_strict_export`, `half_hypot` and
`half_conv2d` skip the tests that need what older PyTorch releases lack.
"""

from __future__ import annotations

import inspect

import pytest
import torch
import torch.export

TRACER_DEPRECATIONS = ("`torch.jit.trace` is deprecated", "`torch.jit.trace_method` is deprecated")


def jit_trace(test):
    for message in TRACER_DEPRECATIONS:
        test = pytest.mark.filterwarnings(f"ignore:{message}")(test)
    return test


# What older PyTorch releases lack, for the tests that need it.
registers_with_compiler = pytest.mark.skipif(
    not hasattr(torch.compiler, "substitute_in_graph"),
    reason="needs PyTorch 2.5 (torch.compiler.substitute_in_graph): on older releases"
    " quelmina.compiler.enable() registers nothing and the native calls break the graph",
)
non_strict_export = pytest.mark.skipif(
    "strict" not in inspect.signature(torch.export.export).parameters,
    reason="needs torch.export.export(strict=False), which PyTorch 2.1 lacks (2.3 has it)",
)


def _runs(operation) -> bool:
    try:
        operation()
    except RuntimeError:  # "... not implemented for 'Half'"
        return False
    return True


_HALF = torch.ones(1, 1, 2, 2, dtype=torch.float16)
# PyTorch 2.1 has neither on the CPU.
HALF_HYPOT = _runs(lambda: torch.hypot(_HALF, _HALF))
HALF_HYPOT_MISSING = (
    "this PyTorch (2.1) has no float16 hypot on the CPU, which the magnitude of float16"
    " (re, im) pairs takes"
)
half_hypot = pytest.mark.skipif(not HALF_HYPOT, reason=HALF_HYPOT_MISSING)
half_conv2d = pytest.mark.skipif(
    not _runs(lambda: torch.nn.functional.conv2d(_HALF, _HALF)),
    reason="this PyTorch (2.1) has no float16 conv2d on the CPU",
)

from collections.abc import Iterable
from typing import Literal

import torch as th

import quelmina as quelmina
from quelmina.base.arrayops import sl as sl
from quelmina.utils.const import EPS as EPS

class TotalVariation(th.nn.Module):
    reduction: Literal["mean", "sum"]
    axis: list[int]
    def __init__(
        self, reduction: Literal["mean", "sum"] = "mean", axis: int | Iterable[int] = 0
    ) -> None: ...
    def forward(self, X: th.Tensor) -> th.Tensor: ...
    def extra_repr(self) -> str: ...

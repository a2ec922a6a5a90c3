from collections.abc import Iterator, Mapping
from typing import Any, Self

import torch as th

import quelmina as quelmina

class Episampler:
    x: th.Tensor
    y: th.Tensor
    bstask: int
    nway: int
    kshot: int
    kquery: int
    sfltask: bool
    sflpoint: bool
    dsname: str
    ntask: int
    kpoint: int
    idxtask: int
    indextask: th.Tensor
    indexpoint: th.Tensor

    def __init__(
        self,
        x: th.Tensor,
        y: th.Tensor,
        bstask: int,
        nway: int = 1,
        kshot: int = 1,
        kquery: int = 1,
        sfltask: bool = False,
        sflpoint: bool = False,
        dsname: str = "train",
    ) -> None: ...
    def next(self) -> tuple[th.Tensor, th.Tensor, th.Tensor, th.Tensor]: ...
    def __len__(self) -> int: ...
    # len(self) calls of next(), the length taken when the iteration starts.
    def __iter__(self) -> Iterator[tuple[th.Tensor, th.Tensor, th.Tensor, th.Tensor]]: ...
    # Attached by quelmina.dataloaders (plain Python).
    @classmethod
    def from_labels(
        cls,
        x: th.Tensor,
        labels: th.Tensor,
        bstask: int,
        *,
        nway: int = 1,
        kshot: int = 1,
        kquery: int = 1,
        ntask: int = 100,
        generator: th.Generator | None = None,
        sfltask: bool = False,
        sflpoint: bool = False,
        dsname: str = "train",
    ) -> Self: ...
    def state_dict(self, /) -> dict[str, Any]: ...
    def load_state_dict(self, /, state_dict: Mapping[str, Any]) -> None: ...

import math as math
from typing import Literal

import torch as torch
import torch.nn as nn
import torch.nn.functional as F  # noqa: F401  (module global)

def gabor_fn(
    kernel_size: int,
    channel_in: int,
    channel_out: int,
    sigma: torch.Tensor,
    theta: torch.Tensor,
    Lambda: torch.Tensor,
    psi: torch.Tensor,
    gamma: torch.Tensor | float,
) -> torch.Tensor: ...

class Strialux(nn.Module):
    kernel_size: int
    channel_in: int
    channel_out: int
    stride: int | tuple[int, int]
    padding: int | tuple[int, int] | Literal["same", "valid"]
    Lambda: nn.Parameter
    theta: nn.Parameter
    psi: nn.Parameter
    sigma: nn.Parameter
    gamma: nn.Parameter
    sigmoid: nn.Sigmoid
    def __init__(
        self,
        channel_in: int,
        channel_out: int,
        kernel_size: int,
        stride: int | tuple[int, int] = 1,
        padding: int | tuple[int, int] | Literal["same", "valid"] = 0,
    ) -> None: ...
    def forward(self, x: torch.Tensor) -> torch.Tensor: ...
    def extra_repr(self) -> str: ...

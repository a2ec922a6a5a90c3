"""quelmina: a deep-learning toolbox on PyTorch with a native core.

The extension modules live in their subpackages:

- ``quelmina.module.layers.strialux``: ``gabor_fn`` and the Gabor layer ``Strialux``
- ``quelmina.dataloaders.episampler``: the episodic loader ``Episampler``
- ``quelmina.nn.activations``: element-wise activation functions
- ``quelmina.evaluation.similarity``: ``jaccard_index`` and ``dice_coeff``
- ``quelmina.module.loss.variation``: the loss ``TotalVariation``

Beside them, in plain Python:

- ``quelmina.module.layers.gabor``: ``GaborConv2d``, a Gabor drop-in for ``nn.Conv2d``
- ``quelmina.nn.modules``: the activations as ``nn.Module`` layers (``ReLU``, ``Swish``, ...)
- ``quelmina.compiler``: ``enable()``, which lets ``torch.compile`` trace the native code
"""

import torch

__all__ = ["randperm"]
__version__ = "0.1.0"


def randperm(low: int, high: int, n: int) -> torch.Tensor:
    """Draw ``n`` distinct integers of ``range(low, high)`` in random order.

    The draw comes from PyTorch's default generator, so ``torch.manual_seed``
    makes it reproducible. ``randperm(0, n, n)`` is a random permutation of
    ``0 .. n-1``.

    Parameters
    ----------
    low, high : int
        The half-open range ``[low, high)`` to draw from.
    n : int
        How many integers to draw, ``0 <= n <= high - low``.

    Returns
    -------
    torch.Tensor
        A one-dimensional int64 tensor of ``n`` elements.
    """
    span = high - low
    if not 0 <= n <= span:
        raise ValueError(f"cannot draw {n} distinct integers from range({low}, {high})")
    perm = torch.randperm(span)
    if n < span:
        perm = perm[:n]
    return perm + low if low else perm

import torch as th

from quelmina.utils.const import EPS as EPS

# X and Y may be tensors or anything whose comparison with a float gives what
# torch.as_tensor accepts (for example a NumPy array); a threshold TH needs a
# tensor X.
def jaccard_index(X: object, Y: object, TH: float | th.Tensor | None = None) -> float: ...
def dice_coeff(X: th.Tensor | object, Y: object, TH: float | th.Tensor | None = 0.5) -> float: ...

"""Data loaders.

``quelmina.dataloaders.episampler.Episampler`` gets its class method
``from_labels`` and its ``state_dict`` / ``load_state_dict`` here, from the
plain-Python ``_episodes``.
"""

from quelmina.dataloaders import _episodes
from quelmina.dataloaders.episampler import Episampler as _Episampler

_episodes.attach(_Episampler)

"""Numerical constants shared across the package."""

#: Added to denominators to keep ratios defined when both counts are zero.
EPS: float = 1e-8

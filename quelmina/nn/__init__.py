"""Functional building blocks for networks."""

"""Shared constants and small utilities."""

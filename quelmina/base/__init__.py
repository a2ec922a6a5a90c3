"""Array helpers shared across the package."""

"""The test suite; tests/support holds what its tests and the benchmarks share."""

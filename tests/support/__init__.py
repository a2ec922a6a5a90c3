"""What the tests and the benchmarks share: the plain-Python renderings of the
native modules (plain), calls and stand-ins (calls), arbitrary inputs (objects),
compared and distributed runs (runs).

Imported as tests.support from the checkout, by the tests and by bench/.
"""

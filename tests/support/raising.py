"""The exception that a call raises, as a value: for the leak checks' lambdas
and for tests that look at the exception afterwards."""

from __future__ import annotations

import pytest


def raises(exception_type, func, *args, **kwargs):
    """Calls func and returns the exception of `exception_type` it raised."""
    with pytest.raises(exception_type) as info:
        func(*args, **kwargs)
    return info.value

"""Shared fixtures of the ombrik tests, and the Hypothesis profiles of the property tests."""

import os

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

import ombrik

# Property tests: "ci" (the default) is deterministic, so every run tries the same inputs; "dev"
# draws new inputs each run; "long" is the extended search of the reliability commands
# in docs/development.md.
# Choose with HYPOTHESIS_PROFILE=dev (or long).
_PROFILE = dict(
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile("ci", max_examples=150, derandomize=True, database=None, **_PROFILE)
settings.register_profile("dev", max_examples=300, **_PROFILE)
settings.register_profile("long", max_examples=5000, **_PROFILE)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

# Set by scripts/sanitize.sh. AddressSanitizer reports an allocation that cannot be satisfied and
# stops the process, where a normal build throws std::bad_alloc (MemoryError in Python).
SANITIZED = bool(os.environ.get("OMBRIK_SANITIZED"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "out_of_memory: expects MemoryError from an allocation too large to satisfy"
    )


def pytest_collection_modifyitems(config, items):
    if SANITIZED:
        skip = pytest.mark.skip(reason="AddressSanitizer stops at a failed allocation")
        for item in items:
            if "out_of_memory" in item.keywords:
                item.add_marker(skip)


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture(params=[1, 2, 8], ids=lambda n: f"threads{n}")
def threads(request):
    """Runs a test under several thread settings, restoring the automatic choice afterwards."""
    ombrik.set_num_threads(request.param)
    yield request.param
    ombrik.set_num_threads(0)


@pytest.fixture(autouse=True)
def _restore_threads():
    yield
    ombrik.set_num_threads(0)

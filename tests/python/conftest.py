import pytest


@pytest.fixture(scope="session")
def tarnel():
    import tarnel_engine._tarnel as module

    return module

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
from mock_llm import MockServer  # noqa: E402


@pytest.fixture(scope="session")
def tarnel():
    import tarnel_engine._tarnel as module

    return module


@pytest.fixture(scope="module")
def shared_server():
    """The scripted model server on loopback (tests/support/mock_llm.py), one per module."""
    with MockServer() as s:
        yield s


@pytest.fixture
def server(shared_server):
    """The module's scripted server, its scripts and records cleared."""
    shared_server.reset()
    return shared_server

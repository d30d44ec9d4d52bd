"""Tarnel: a fast native agent-graph engine.

The compiled extension ``tarnel_engine._tarnel`` does the work; this package
re-exports its public names and adds the few Python-side classes the engine
looks up by name (``NodeInterrupt``, ``Tool``, ``AsyncTool``, ``GraphNode``).
"""

from __future__ import annotations

import abc as _abc
import sys as _sys
from typing import Any as _Any

from . import _tarnel

__version__ = _tarnel.__version__


def _reexport() -> list[str]:
    names = []
    for name in dir(_tarnel):
        if name.startswith("_") or name == "Tool":
            continue
        globals()[name] = getattr(_tarnel, name)
        names.append(name)
    return names


_native_names = _reexport()
# `import tarnel_engine.mcp` and `import tarnel_engine.a2a` find the native
# submodules.
for _sub in ("mcp", "a2a"):
    _sys.modules[f"{__name__}.{_sub}"] = getattr(_tarnel, _sub)
del _sub


class NodeInterrupt(Exception):
    """Raised by a graph node to pause the run; the engine records an interrupt.

    ``reason`` says why, ``value`` carries any JSON-shaped payload shown to the
    caller and handed back on resume.
    """

    def __init__(self, reason: str = "", value: _Any = None):
        super().__init__(reason)
        self.reason = reason
        self.value = value


class Tool(_abc.ABC):
    """Base class of tools written in Python.

    Subclasses implement ``execute(arguments)`` and return the tool's text. The
    definition the model sees comes from ``name``, ``description`` and the
    JSON schema ``parameters``.
    """

    def __init__(self, name: str, description: str = "", parameters: _Any = None):
        self.name = name
        self.description = description
        self.parameters = {"type": "object", "properties": {}} if parameters is None else parameters

    def get_name(self) -> str:
        return self.name

    def get_definition(self) -> "ChatTool":  # noqa: F821 - re-exported above
        return _tarnel.ChatTool(self.name, self.description, self.parameters)

    @_abc.abstractmethod
    def execute(self, arguments: _Any) -> str:
        """Runs the tool with the call's arguments and returns its text."""


class AsyncTool(Tool):
    """A Python tool whose ``execute`` runs on the engine's tool thread pool.

    Use it for tools that block (I/O, subprocesses) so that the graph keeps
    running other work meanwhile.
    """


class GraphNode:
    """Base class of graph nodes written in Python.

    Subclasses implement ``run(input)`` and return nothing, a ``NodeResult``, a
    ``Command``, a ``Send``, a ``ChannelWrite`` or an iterable of channel writes,
    sends and at most one command.
    """

    def __init__(self, name: str):
        self.name = name

    def get_name(self) -> str:
        return self.name

    def run(self, input):  # noqa: A002 - the engine's name for the argument
        raise NotImplementedError(f"{type(self).__name__}.run must be overridden")


__all__ = sorted(_native_names + ["NodeInterrupt", "Tool", "AsyncTool", "GraphNode"])

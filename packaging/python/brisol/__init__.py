"""Brisol, which rewrites the checksum of every record of an Intel HEX file.

The wheel installs the program itself among the environment's scripts, with no Python in front
of it; program() gives its path, for a build script that runs it, and `python -m brisol ARGS`
runs it with ARGS.
"""

import importlib.metadata
import os

__all__ = ["program"]


def program():
    """The path of the brisol program that this distribution installed."""
    name = "brisol.exe" if os.name == "nt" else "brisol"
    for file in importlib.metadata.distribution("brisol").files or []:
        if file.name == name:
            return str(file.locate())
    raise FileNotFoundError(f"the brisol distribution lists no {name}")

"""Peer libraries for side-by-side figures: installed with pip by the benchmark that needs
them, never a dependency of the package."""
import importlib
import subprocess
import sys


def ensure(module, package):
    try:
        return importlib.import_module(module)
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", package], check=True)
        return importlib.import_module(module)

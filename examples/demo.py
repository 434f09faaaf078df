"""Smooth a signal and find its stationary points: `python examples/demo.py --help`."""

import sys

from orvenna_demo.cli import main

if __name__ == "__main__":
    sys.exit(main())

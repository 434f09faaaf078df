"""Gaussian kernel regression with a data-driven bandwidth, its derivatives and its extrema.

    >>> import orvenna
    >>> smoother = orvenna.KernelSmoother(x, y)      # bandwidth by cross-validation
    >>> print(smoother.extrema(min_prominence=0.05))  # a table of minima and maxima
    >>> smoother.plot()

Built on the native module _orvenna, which it calls for every evaluation and search.
"""

from importlib import metadata

from orvenna._bands import Band
from orvenna._bandwidth import BandwidthSelection, BandwidthWarning
from orvenna._curve import Curve
from orvenna._extrema import Extrema, ExtremumRow
from orvenna._gaps import Gaps
from orvenna._sizer import SiZer, sizer
from orvenna._smoother import KernelSmoother

try:
    __version__ = metadata.version("orvenna")
except metadata.PackageNotFoundError:  # imported from a source tree that is not installed
    __version__ = "0+unknown"

__all__ = [
    "Band",
    "BandwidthSelection",
    "BandwidthWarning",
    "Curve",
    "Extrema",
    "ExtremumRow",
    "Gaps",
    "KernelSmoother",
    "SiZer",
    "__version__",
    "sizer",
]

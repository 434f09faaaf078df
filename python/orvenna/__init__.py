"""Gaussian kernel regression with a data-driven bandwidth, its derivatives and its extrema.

    >>> import orvenna
    >>> smoother = orvenna.KernelSmoother(x, y)      # bandwidth by cross-validation
    >>> print(smoother.extrema(min_prominence=0.05))  # a table of minima and maxima
    >>> smoother.plot()

Built on the native module _orvenna, which it calls for every evaluation and search.
"""

from orvenna._bands import Band
from orvenna._bandwidth import BandwidthSelection, BandwidthWarning
from orvenna._extrema import Extrema
from orvenna._sizer import SiZer, sizer
from orvenna._smoother import KernelSmoother

__all__ = [
    "Band",
    "BandwidthSelection",
    "BandwidthWarning",
    "Extrema",
    "KernelSmoother",
    "SiZer",
    "sizer",
]

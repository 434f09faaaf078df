"""Forms an array argument can take besides a plain float64 array, shared by
the bad-input table and the leak tests: the module reads plain arrays in place
and hands every other form to nanobind, and both ways must keep the same rules."""

import tempfile

import numpy as np


def view_inside(a):
    """The values as a contiguous view into a longer array (a plain ndarray
    whose data does not start its buffer and which owns nothing)."""
    backing = np.concatenate([[np.nan], a, [np.nan]])
    return backing[1:-1]


def memory_mapped(a):
    """The values in a numpy.memmap (an ndarray subclass) over a temporary file."""
    mapped = np.memmap(tempfile.TemporaryFile(), dtype=a.dtype, mode="w+", shape=a.shape)
    mapped[:] = a
    return mapped


def masked(a):
    """A masked array over the values; the module reads the data, mask or not."""
    return np.ma.masked_array(a, mask=np.arange(len(a)) % 2 == 0)


def numpy_subclass(name, astype_error):
    """An ndarray subclass that nanobind takes for one of NumPy's own (it converts
    only those, by the array's astype) and whose copy fails with a new exception of
    the type astype_error (a raised instance keeps the traceback of each raise)."""

    def astype(self, *args, **kwargs):
        raise astype_error(f"{name} refuses to copy")

    return type(name, (np.ndarray,), {"__module__": "numpy.testing", "astype": astype})

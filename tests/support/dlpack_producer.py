"""A DLPack producer that reports whatever length it is told, as one in error
may: the module must not size its buffers from such a length unchecked."""

import ctypes

import numpy as np


class _Device(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _Tensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _Device),
        ("ndim", ctypes.c_int32),
        ("dtype", _DType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _ManagedTensor(ctypes.Structure):
    # No deleter: the memory belongs to the LyingArray, which outlives the call.
    _fields_ = [
        ("dl_tensor", _Tensor),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
    ]


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

CPU, FLOAT = 1, 2


class LyingArray:
    """One dimension of `length` float64 elements, over the doubles of `backing`."""

    def __init__(self, length, backing):
        self._backing = np.asarray(backing, dtype=np.float64)
        self._shape = (ctypes.c_int64 * 1)(length)
        self._managed = _ManagedTensor()
        t = self._managed.dl_tensor
        t.data = self._backing.ctypes.data
        t.device = _Device(CPU, 0)
        t.ndim = 1
        t.dtype = _DType(FLOAT, 64, 1)
        t.shape = self._shape

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        return _capsule_new(ctypes.addressof(self._managed), b"dltensor", None)

    def __dlpack_device__(self):
        return (CPU, 0)

"""Python values as the field pointer entries that ``KvClient.put`` and ``put_blocking`` take.

``KvClient.put`` reads each field's bytes straight from the caller's memory when it writes the
value into the store, so the buffers must stay alive and unchanged until the put has completed.
:class:`FlatDictPtrs` keeps them: hold it until ``put_blocking`` returns or the future of ``put``
is done.

Supported values: ``bool``, ``int`` (signed 64-bit), ``float``, ``str``, ``bytes``, ``bytearray``
and C-contiguous arrays that expose ``__array_interface__`` (NumPy). An array is stored as a bytes
field described as a tensor (dtype and shape) under the reserved field
``__varnok_internal_dlpack_meta__``; reading the value back gives a zero-copy DLPack view of it,
which ``numpy.from_dlpack`` turns into an array over the stored bytes.
"""

import ctypes
import struct

DLPACK_META_KEY = "__varnok_internal_dlpack_meta__"

TYPE_INT64 = 1
TYPE_FLOAT64 = 3
TYPE_STRING = 4
TYPE_BYTES = 5
TYPE_BOOL = 7

# DLPack type codes by NumPy kind.
_DLPACK_CODES = {"i": 0, "u": 1, "f": 2, "c": 5}


def _address(buffer):
    """The address of a bytes object's or a writable buffer's first byte."""
    if isinstance(buffer, bytes):
        return ctypes.cast(ctypes.c_char_p(buffer), ctypes.c_void_p).value or 0
    if len(buffer) == 0:
        return 0
    return ctypes.addressof((ctypes.c_char * len(buffer)).from_buffer(buffer))


def _array_meta(name, array):
    interface = array.__array_interface__
    kind = array.dtype.kind
    if kind not in _DLPACK_CODES:
        raise TypeError(f"field {name!r}: arrays of dtype {array.dtype} cannot be stored as tensors")
    if interface.get("strides") is not None:
        raise ValueError(f"field {name!r}: the array must be C-contiguous")
    encoded = name.encode()
    shape = tuple(array.shape)
    return (struct.pack("<I", len(encoded)) + encoded
            + struct.pack("<BBHI", _DLPACK_CODES[kind], array.dtype.itemsize * 8, 1, len(shape))
            + struct.pack(f"<{len(shape)}q", *shape))


class FlatDictPtrs:
    """The entries of one value and the buffers they point into (kept while this object lives)."""

    def __init__(self, fields):
        self._keep = []
        self.ptrs = []
        tensors = []
        for name, value in fields.items():
            if name == DLPACK_META_KEY:
                raise ValueError(f"{DLPACK_META_KEY!r} is reserved")
            if hasattr(value, "__array_interface__"):
                tensors.append(_array_meta(name, value))
                data, _ = value.__array_interface__["data"]
                self._keep.append(value)
                self._add(name, TYPE_BYTES, data, value.nbytes)
            else:
                self._add_value(name, value)
        if tensors:
            self._add_value(DLPACK_META_KEY, struct.pack("<I", len(tensors)) + b"".join(tensors))

    def _add(self, name, type_id, value, length):
        key = name.encode()
        self._keep.append(key)
        self.ptrs.append((type_id, _address(key), len(key), value, length, None))

    def _add_value(self, name, value):
        if isinstance(value, bool):
            self._add(name, TYPE_BOOL, int(value), 1)
        elif isinstance(value, int):
            if not -(1 << 63) <= value < (1 << 63):
                raise OverflowError(f"field {name!r}: {value} does not fit a signed 64-bit integer")
            self._add(name, TYPE_INT64, value & 0xFFFF_FFFF_FFFF_FFFF, 8)
        elif isinstance(value, float):
            self._add(name, TYPE_FLOAT64, struct.unpack("<Q", struct.pack("<d", value))[0], 8)
        elif isinstance(value, str):
            data = value.encode()
            self._keep.append(data)
            self._add(name, TYPE_STRING, _address(data), len(data))
        elif isinstance(value, (bytes, bytearray)):
            self._keep.append(value)
            self._add(name, TYPE_BYTES, _address(value), len(value))
        else:
            raise TypeError(f"field {name!r}: cannot store a value of type {type(value).__name__}")

"""Companion package of varnok_native: results and errors (``varnok_py.api_error``), the wrapper
of values read from the KV store (:class:`VarnokMemHolder`) and the encoding of Python values into
the field pointers that ``KvClient.put`` takes (``varnok_py.flat_dict``)."""

from .memholder import VarnokMemHolder  # noqa: F401

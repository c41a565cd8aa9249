"""The value a get returns: it pins the value's bytes in shared memory until it is released."""


class VarnokMemHolder:
    """Wraps the native holder (``varnok_native.MemHolder`` or ``ExternalMemHolder``).

    The value stays pinned, and cannot be freed by a delete, while this object, the dict that
    ``access`` returned, or any array viewing its tensors lives. Release values (``release()`` or
    dropping every reference) before closing the client: closing waits for them.
    """

    __slots__ = ("_native",)

    def __init__(self, native):
        self._native = native

    def access(self):
        """The value as a dict (a Result); tensor fields are zero-copy DLPack views."""
        return self._require().access()

    @property
    def source_kind(self):
        """"memory" or "ssd": where the get found the value."""
        return self._require()._benchmark_source_kind()

    def release(self):
        """Drops this wrapper's pin; views already taken keep their own."""
        self._native = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        return False

    def _require(self):
        if self._native is None:
            raise ValueError("the value was released")
        return self._native

"""Results and errors of the native module varnok_native.

Every operation of varnok_native returns a :class:`Result` instead of raising: ``Result.new_ok``
with the value (``OK_NONE`` when there is none) or ``Result.new_error`` with one of the error
classes below. Only malformed arguments raise.
"""


class _OkNone:
    """The value of a success that carries nothing."""

    __slots__ = ()

    def __repr__(self):
        return "OK_NONE"

    def __bool__(self):
        return False


OK_NONE = _OkNone()


class Result:
    """A success holding a value, or a failure holding an error instance."""

    __slots__ = ("_ok", "_payload")

    def __init__(self, ok, payload):
        self._ok = ok
        self._payload = payload

    @classmethod
    def new_ok(cls, value):
        return cls(True, value)

    @classmethod
    def new_error(cls, error):
        return cls(False, error)

    def is_ok(self):
        return self._ok

    def is_err(self):
        return not self._ok

    @property
    def value(self):
        """The success value (None for a failure)."""
        return self._payload if self._ok else None

    @property
    def error(self):
        """The error instance (None for a success)."""
        return None if self._ok else self._payload

    def unwrap(self):
        """The success value; a failure raises its error."""
        if self._ok:
            return self._payload
        raise self._payload

    def __repr__(self):
        return f"Result.{'new_ok' if self._ok else 'new_error'}({self._payload!r})"


class ApiError(Exception):
    """Base of the errors varnok_native reports; `message` is the full text."""

    def __init__(self, message, **fields):
        super().__init__(message)
        self.message = message
        for name, value in fields.items():
            setattr(self, name, value)

    def __repr__(self):
        extra = "".join(f", {k}={v!r}" for k, v in vars(self).items() if k != "message")
        return f"{type(self).__name__}({self.message!r}{extra})"


class GeneralError(ApiError):
    def __init__(self, *, message):
        super().__init__(message)


class InvalidArgumentError(ApiError):
    def __init__(self, *, message):
        super().__init__(message)


class NetworkError(ApiError):
    def __init__(self, *, message, endpoint=None, transport=None, transport_user=None):
        super().__init__(message, endpoint=endpoint, transport=transport, transport_user=transport_user)


class BackendInitFailedError(ApiError):
    def __init__(self, *, message, backend_name=None):
        super().__init__(message, backend_name=backend_name)


class KeyNotFoundError(ApiError):
    def __init__(self, *, message, key=None):
        super().__init__(message, key=key)


class KeyBeingWrittenError(ApiError):
    def __init__(self, *, message, key):
        super().__init__(message, key=key)


class KeyAlreadyExistsError(ApiError):
    def __init__(self, *, message, key):
        super().__init__(message, key=key)


class StorageFullError(ApiError):
    def __init__(self, *, message, available_space):
        super().__init__(message, available_space=available_space)


class PutDoneFailedError(ApiError):
    def __init__(self, *, message, detail):
        super().__init__(message, detail=detail)


class FileWriteError(ApiError):
    def __init__(self, *, message, filepath, offset=None):
        super().__init__(message, filepath=filepath, offset=offset)


class TransferBlockFailedError(ApiError):
    def __init__(self, *, message, task_id):
        super().__init__(message, task_id=task_id)


class PayloadLeaseNotFoundError(ApiError):
    def __init__(self, *, message, lease_id):
        super().__init__(message, lease_id=lease_id)


class EtcdError(ApiError):
    def __init__(self, *, message, component):
        super().__init__(message, component=component)


class InternalError(ApiError):
    def __init__(self, *, message, component):
        super().__init__(message, component=component)


class JoinError(ApiError):
    def __init__(self, *, message, component):
        super().__init__(message, component=component)


class MessageConsumptionError(ApiError):
    def __init__(self, *, message, channel_id):
        super().__init__(message, channel_id=channel_id)


class MessageConsumptionNoNewMessageError(ApiError):
    def __init__(self, *, message, channel_id):
        super().__init__(message, channel_id=channel_id)


class ChanMessageProduceError(ApiError):
    def __init__(self, *, message, chan_id, producer_idx=None):
        super().__init__(message, chan_id=chan_id, producer_idx=producer_idx)

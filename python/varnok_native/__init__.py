from .varnok_native import *  # noqa: F401,F403
from . import varnok_native as _native

__doc__ = _native.__doc__

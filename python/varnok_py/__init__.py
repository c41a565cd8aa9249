"""Companion package of varnok_native: the least the module needs of it."""

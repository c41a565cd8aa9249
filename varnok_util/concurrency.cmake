# Auto-clean map, semaphore map and per-key lock, scoped future set, sync-to-async bridge.

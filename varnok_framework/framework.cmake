# Runtime framework: logical modules, shutdown poller/gate/barrier, task registry, async panic.

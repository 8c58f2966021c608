"""Stand-in: the connection library's expect layer (only what the native core calls)."""

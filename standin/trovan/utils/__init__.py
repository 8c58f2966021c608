"""Stand-in: the framework's utilities (only what the native core calls)."""

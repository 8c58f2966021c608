"""Stand-in: the framework's test-section toolkit (only what the native core calls)."""

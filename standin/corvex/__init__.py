"""Stand-in for the device-connection library (only what the native core calls)."""

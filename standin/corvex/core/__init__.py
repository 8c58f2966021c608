"""Stand-in: connection library core."""

"""Stand-in: the framework's YAML utilities (only the loader)."""

"""Stand-in: the framework's result reporter (only its exceptions)."""

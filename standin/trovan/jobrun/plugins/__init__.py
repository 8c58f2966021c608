"""Stand-in: the job runner's plug-in machinery (only the base class)."""

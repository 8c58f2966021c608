"""Stand-in: the harness's datafile loaders."""

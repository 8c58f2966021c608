"""Stand-in for the framework's job runner: the run-time object of the running job.

Outside a job `runtime.args` holds no option and `runtime.synchro` (the job's process manager) is None.
"""
import argparse


class Runtime:
    """The job runner's run-time object (`directory`, `job`, `args`, `synchro`)."""

    def __init__(self):
        self.directory = None
        self.job = None
        self.args = argparse.Namespace()
        self.synchro = None


runtime = Runtime()

"""Stand-in for the job runner's plug-in base class."""


class BasePlugin(object):
    """A job-runner plug-in. `runtime` is the run-time object of the job (the job runner's own when
    none is given); the job runner calls `configure_parser` while it builds its command line, then
    `pre_job` before the job and `post_job` after it."""

    def __init__(self, runtime=None, **kwargs):
        if runtime is None:
            from trovan.jobrun import runtime
        self.runtime = runtime

    @classmethod
    def configure_parser(cls, parser, legacy_cli=False):
        """Adds the plug-in's options to the job runner's argument parser; none by default."""

    def pre_job(self):
        pass

    def post_job(self):
        pass

"""Stand-in for the framework configuration: sections of settings, such as `abstract`.

    from trovan.configuration import configuration
    configuration["abstract"] = {"default_revision": "earliest", "default_platform": "a, b"}
"""


class Configuration(dict):
    """Section name -> mapping of setting name -> value (texts, as read from configuration files)."""


configuration = Configuration()

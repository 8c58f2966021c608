"""Stand-in for the framework's section executer."""


def execute(section):
    """Runs the section's body: the section is called."""
    return section()

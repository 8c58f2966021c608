"""EXAMPLE device API functions shared by every os."""


def get_running_config_dict(device):
    """The running configuration as a nested dictionary: each line a key, indented lines below it."""
    output = device.execute("show running-config")
    config = {}
    stack = [(-1, config)]
    for line in output.splitlines():
        if not line.strip() or line.strip().startswith(("!", "#")):
            continue
        indent = len(line) - len(line.lstrip())
        while stack[-1][0] >= indent:
            stack.pop()
        node = stack[-1][1].setdefault(line.strip(), {})
        stack.append((indent, node))
    return config

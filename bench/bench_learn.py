"""The learn command's retrieval of one feature on one device (console capture, learn, JSON file), beside
the same steps written in plain Python as the floor. Neither syncs the file: the command syncs its output
once per run, after the last retrieval (not timed here)."""
import json
import logging
import os
import tempfile

from _common import in_turns, report

from corvex.logs import CorvexFileHandler
from skelda.cli.commands import learn


class Device:
    def __init__(self, name):
        self.name, self.os, self.alias = name, "zelk", name
        self.log = logging.getLogger("bench.learn." + name)


def ops_class(size):
    routes = {"10.%d.%d.0/24" % (i // 256, i % 256): {"next_hop": "1.1.1.1", "metric": i} for i in range(size)}

    class Routing:
        def __init__(self, device):
            self.device = device

        def learn(self):
            self.device.log.info("learning")

        def to_dict(self):
            return {"info": {"vrf": {"default": {"routes": routes}}}}

    return Routing


def retrieve_python(ops, device, feature, directory):
    """The floor: the same files and logging steps in plain Python."""
    console = "{}/{}_{}_{}_console.txt".format(directory, feature, device.os, device.name)
    ops_file = "{}/{}_{}_{}_ops.txt".format(directory, feature, device.os, device.name)
    root = logging.getLogger()
    handler = CorvexFileHandler(console, "w+")
    saved = root.handlers, root.level, device.log.handlers, device.log.level
    try:
        root.handlers, device.log.handlers = [handler], []
        root.setLevel(logging.INFO)
        device.log.setLevel(logging.INFO)
        obj = ops(device)
        obj.learn()
        obj.device = device.name
        output = obj.to_dict()
        output["_exclude"] = []
        text = json.dumps(output, indent=2, sort_keys=True, separators=(",", ": "))
    finally:
        root.handlers, device.log.handlers = saved[0], saved[2]
        root.setLevel(saved[1])
        device.log.setLevel(saved[3])
        handler.close()
    with open(ops_file, "w") as f:
        f.write(text)
    return ops_file, console, None, device.name


def main():
    rows = []
    command = learn.LearnCommand(prog="skelda learn")
    learn.get_ops_exclude = lambda feature, device: []
    with tempfile.TemporaryDirectory() as directory:
        for size in (10, 1000, 10000):
            ops = ops_class(size)
            learn.get_ops = lambda feature, device, ops=ops: ops
            device = Device("R1")
            # Timed in turns: the disk's own load (writeback, other writers) drifts over a run.
            ours, floor = in_turns(lambda: command._retrieve_ops(device, "routing", directory),
                                   lambda: retrieve_python(ops, device, "routing", directory), repeat=9, number=5)
            assert os.path.exists(directory + "/routing_zelk_R1_ops.txt")
            rows.append(("retrieve, %d routes" % size, ours, "plain Python", floor))
    report("learn: one feature on one device", rows)


if __name__ == "__main__":
    main()

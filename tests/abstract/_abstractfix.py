"""Shared values of the abstraction package tests."""

ORDER = ["os", "platform", "revision"]


class Pointed:
    """A class whose dotted path a pointer may name."""


def ptrs(nodes):
    return [node.ptr for node in nodes]

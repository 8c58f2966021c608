"""Stand-in for the connection library's dialogs: statements answering device prompts.

A `Statement` records its fields; a `Dialog` holds its statements in order. A simulated device
answers a prompt by finding the first statement whose pattern matches it (`Dialog.match`).
"""
import re


class Statement(object):
    def __init__(self, pattern, action=None, args=None, loop_continue=False, continue_timer=True,
                 trim_buffer=True, debug_statement=False):
        self.pattern = pattern
        self.action = action
        self.args = args
        self.loop_continue = loop_continue
        self.continue_timer = continue_timer
        self.trim_buffer = trim_buffer
        self.debug_statement = debug_statement

    def __repr__(self):
        return "Statement(pattern=%r, action=%r)" % (self.pattern, self.action)


class Dialog(object):
    def __init__(self, statements=None):
        self.statements = list(statements or [])

    def match(self, prompt):
        """The first statement whose pattern matches the prompt text, or None."""
        for statement in self.statements:
            if re.match(statement.pattern, prompt):
                return statement
        return None

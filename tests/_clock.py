"""A fake clock for code that reads `time.time()` and waits with `time.sleep()`: time stands still
until the code under test sleeps (or a test moves `now`), and every pause is recorded."""


class FakeClock(object):
    def __init__(self, now=0):
        self.now = now
        self.pauses = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.pauses.append(seconds)
        self.now += seconds

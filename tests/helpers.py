"""Objects shared by the test modules."""


class Untouchable:
    """Notes every attempt to read it as a number, a sequence or an array."""

    def __init__(self, log):
        self.log = log

    def _touched(self, *args, **kwargs):
        self.log.append(self)
        raise TypeError("touched")

    __int__ = __index__ = __float__ = __complex__ = _touched
    __len__ = __getitem__ = __iter__ = __array__ = _touched

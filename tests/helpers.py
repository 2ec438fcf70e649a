"""Objects shared by the test modules."""

import sys

import numpy as np

# What a failed conversion of each integer argument raises with.
MESSAGES = {
    "l": "sorvane.pyplmpsi() 1st argument (l) can't be converted to int",
    "i": "sorvane.pyplmpsi() 2nd argument (i) can't be converted to int",
    "nphi": "sorvane.pyplmpsi() 3rd argument (nphi) can't be converted to int",
}

# Eight angles: one group of the vector paths.
PHI = np.array([-10.5, 0, 15, 30, 45, 90, 137.25, 180], np.float32)

# A list whose first item is itself: substitutes without end.
SELF_LIST = []
SELF_LIST.append(SELF_LIST)


def immortal(obj):
    """Whether taking a reference leaves obj's count as it was (None, the
    built-in types, interned strings from Python 3.12 on): no check of such
    a count can fail."""
    before = sys.getrefcount(obj)
    held = [obj] * 4
    return sys.getrefcount(held[0]) == before


def bits(values):
    return values.view(np.uint32)


def readonly(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def every_second(a):
    longer = np.full(2 * a.size, np.nan, np.float32)
    longer[::2] = a
    return longer[::2]


class Untouchable:
    """Notes every attempt to read it as a number, a sequence or an array."""

    def __init__(self, log):
        self.log = log

    def _touched(self, *args, **kwargs):
        self.log.append(self)
        raise TypeError("touched")

    __int__ = __index__ = __float__ = __complex__ = _touched
    __len__ = __getitem__ = __iter__ = __array__ = _touched

"""encode_message's short path for calls whose values are all exact bool, None,
int, float, str or bytes, against the general path that takes every other call.

An address of a str subclass sends the whole call down the general path, so
the two can be compared on the same values: same bytes, or the same error.
"""

import math
import tracemalloc

from hypothesis import example, given, settings
from hypothesis import strategies as st

from quillmere import _osc


class Address(str):
    """Takes a call down the general path."""


def outcome(call):
    try:
        return ("ok", call())
    except Exception as error:  # compared, type and text, between the paths
        # An address that does not convert is reported with its type's name.
        return (type(error), str(error).replace(f"{__name__}.Address", "str"))


SCALARS = st.one_of(
    st.booleans(),
    st.none(),
    st.integers(min_value=-(2**33), max_value=2**33),  # in and out of the 32-bit range
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(),  # lone surrogates included: no UTF-8 form
    st.binary(max_size=64),
)
VALUES = st.one_of(SCALARS, st.lists(SCALARS, max_size=3), st.tuples(SCALARS))


@settings(max_examples=500, deadline=None)
@given(address=st.text(max_size=40), values=st.lists(VALUES, max_size=70))
@example(address="\ud800", values=[])  # an address with no UTF-8 form
def test_fast_and_general_paths_agree(address, values):
    fast = outcome(lambda: _osc.encode_message(address, *values))
    general = outcome(lambda: _osc.encode_message(Address(address), *values))
    if fast[0] == "ok" and general[0] == "ok":
        assert fast[1] == general[1]
    else:
        assert fast == general


def test_edges_of_the_short_path():
    for values in [
        (),
        (2**31 - 1, -(2**31)),
        (2**31,),  # out of range: the general path's error
        (math.nan, -0.0, 1e300),
        ("", "abc", "abcd", "é" * 5, "a\x00b"),
        (b"", b"x" * 3, b"x" * 4, b"\x00" * 5),
        (True, False, None),
        tuple(range(63)),  # the most the short path takes
        tuple(range(64)),  # one more: the general path
    ]:
        assert outcome(lambda: _osc.encode_message("/a", *values)) == outcome(
            lambda: _osc.encode_message(Address("/a"), *values)
        ), values


def test_the_short_path_is_taken():
    # nanobind's general path gathers the values into a tuple first; the short
    # path allocates nothing but the result. tracemalloc sees the difference.
    # The values are written out in the call (no *values), so that the caller
    # itself makes no tuple either.
    count = 60
    call = eval("lambda encode, address: encode(address, " + ", ".join(map(str, range(count))) + ")")

    def peak(address):
        call(_osc.encode_message, address)  # warm up
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            tracemalloc.reset_peak()
            result = call(_osc.encode_message, address)
            return tracemalloc.get_traced_memory()[1] - before, len(result)
        finally:
            tracemalloc.stop()

    fast, size = peak("/a")
    general, same_size = peak(Address("/a"))
    assert size == same_size
    # The tuple of 60 values takes 8 bytes for each; allow for what the
    # allocator rounds.
    assert general >= fast + 4 * count

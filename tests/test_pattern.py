"""OSC address patterns: matching, malformed patterns, the address tree, and
inputs built to make a backtracking matcher take forever."""

import itertools
import random
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmere import pattern as pattern_module
from quillmere.exceptions import OscError
from quillmere.pattern import (
    MAX_PATTERN_LENGTH,
    AddressPattern,
    AddressTree,
    PatternError,
    addresses_match,
    is_pattern,
)


def engines(compiled, address):
    """What each matcher answers: the part-by-part one that ordinary
    addresses take, and the bit-parallel one that long addresses take."""
    return compiled._match_parts(address), pattern_module._match_bits(compiled._steps, address)


MATCH_CASES = [
    # Anchored at both ends, and parts are whole parts.
    ("/a", "/a", True),
    ("/a", "/ab", False),
    ("/a", "/x/a", False),
    ("/a", "/a/b", False),
    ("/a/b", "/a", False),
    ("/a/b", "/a/b", True),
    # The text before the first '/' is a part like any other.
    ("a/*", "a/b", True),
    ("a/*", "/a/b", False),
    ("*/b", "x/b", True),
    ("*/b", "/b", True),
    ("?/b", "/b", False),
    ("*", "abc", True),
    ("*", "/abc", False),
    ("", "", True),
    # '*': any run, empty included, never across '/'.
    ("/a/*", "/a/b/c", False),
    ("/a/*", "/a/b", True),
    ("/a/*", "/a/", True),
    ("/*", "/a/b", False),
    ("/a*", "/a", True),
    ("/a*", "/ba", False),
    ("/*b", "/ab", True),
    ("/*b", "/abc", False),
    ("/a*c", "/abbbc", True),
    ("/a*c", "/ab/c", False),
    ("/a**c", "/ac", True),
    ("/*a*a*", "/aa", True),
    ("/*a*a*", "/a", False),
    ("/*ab*ab", "/abab", True),
    ("/*ab*ab", "/abxab", True),
    ("/*ab*ab", "/aab", False),
    ("/1/fader*", "/1/fader12", True),
    ("/1/fader*", "/1/fade", False),
    ("/*/*", "/a/b", True),
    # Runs between two '*' that do not start with their literal.
    ("/*?a*", "/xa", True),
    ("/*?a*", "/a", False),
    ("/*[xy]ab*c", "/zyabc", True),
    ("/*[xy]ab*c", "/zzabc", False),
    ("/mixer/*/gain", "/mixer/3/gain", True),
    ("/mixer/*/gain", "/mixer/3/mute", False),
    # '?': one character (one code point), never '/'.
    ("/?", "/a", True),
    ("/?", "/", False),
    ("/?", "/ab", False),
    ("/a?", "/a", False),
    ("/a?b", "/a/b", False),
    ("/?", "/é", True),
    ("/??", "/é", False),
    ("/?", "/\U0001f39b", True),
    ("/?a*?", "/xab", True),
    ("/*?", "/", False),
    # Regex specials are literal; no regex is built behind the scenes.
    ("/x.y", "/xzy", False),
    ("/x.y", "/x.y", True),
    ("/a+b", "/a+b", True),
    ("/a+b", "/aab", False),
    ("/(a|b)", "/(a|b)", True),
    ("/(a|b)", "/a", False),
    ("/^a$", "/^a$", True),
    ("/a\\d", "/a\\d", True),
    ("/a\\d", "/a1", False),
    ("/.*", "/abc", False),
    ("/.*", "/.xyz", True),
    ("/a,b!-", "/a,b!-", True),
    # Character classes.
    ("/[abc]", "/b", True),
    ("/[abc]", "/d", False),
    ("/[abc]", "/ab", False),
    ("/[abc]", "/", False),
    ("/[a-z]", "/m", True),
    ("/[a-z]", "/z", True),
    ("/[a-z]", "/M", False),
    ("/[a-z]", "/é", False),
    ("/[0-9][0-9]", "/42", True),
    ("/[!a-z]", "/M", True),
    ("/[!a-z]", "/m", False),
    ("/[!a]", "/", False),
    ("/a[!b]c", "/a/c", False),
    ("/[é-ë]", "/ê", True),
    ("/[é-ë]", "/e", False),
    ("/[\x00-\U0010ffff]", "/\U0001f39b", True),
    ("/[!\x00-\U0010ffff]", "/\U0001f39b", False),
    ("/[ -~]", "/é", False),
    # '-' first, last or right after a range is literal.
    ("/[-a]", "/-", True),
    ("/[-a]", "/a", True),
    ("/[a-]", "/-", True),
    ("/[!-]", "/-", False),
    ("/[!-]", "/x", True),
    ("/[!-a]", "/-", False),
    ("/[!-a]", "/b", True),
    ("/[a-c-e]", "/b", True),
    ("/[a-c-e]", "/-", True),
    ("/[a-c-e]", "/e", True),
    ("/[a-c-e]", "/d", False),
    # A reversed range holds nothing; the rest of the set still counts.
    ("/[z-a]", "/m", False),
    ("/[z-a]", "/z", False),
    ("/[z-a]", "/a", False),
    ("/[z-ab]", "/b", True),
    ("/[z-ab]", "/a", False),
    ("/[!z-a]", "/m", True),
    # In brackets '!' counts only first, and '*?{},[' are literal.
    ("/[a!]", "/!", True),
    ("/[!!]", "/!", False),
    ("/[!!]", "/a", True),
    ("/[*]", "/*", True),
    ("/[*]", "/a", False),
    ("/[?]", "/a", False),
    ("/[{},[]", "/{", True),
    ("/[{},[]", "/}", True),
    ("/[{},[]", "/,", True),
    ("/[{},[]", "/[", True),
    ("/[{},[]", "/a", False),
    # Braces: one of the literal options.
    ("/{foo,bar}", "/foo", True),
    ("/{foo,bar}", "/bar", True),
    ("/{foo,bar}", "/foobar", False),
    ("/{foo,bar}", "/fo", False),
    ("/{foo,bar}", "/{foo,bar}", False),
    ("/{foo,bar}*", "/foobar", True),
    ("/{a,b}/{c,d}", "/b/c", True),
    ("/{a,b}/{c,d}", "/b/e", False),
    # Options of different lengths: a first choice that fails must not hide
    # a later one.
    ("/{a,ab}c", "/abc", True),
    ("/{ab,a}bc", "/abc", True),
    ("/{ab,a}{bc,c}", "/abc", True),
    ("/x*{a,ab}{b,bb}y", "/xzabby", True),
    ("/*{a,ab}*{b,bb}", "/abb", True),
    ("/*{aa,a}b", "/aaab", True),
    # Between two '*' the earliest end counts, not the earliest start.
    ("/*{xay,a}*y", "/xay", True),
    ("/*{xay,a}*y", "/xa", False),
    # Empty options match the empty string.
    ("/{,b}", "/", True),
    ("/{,b}", "/b", True),
    ("/{,b}", "/bb", False),
    ("/x{a,,b}y", "/xy", True),
    ("/a{}b", "/ab", True),
    ("/a{}b", "/a{}b", False),
    ("/a/{b}", "/a/b", True),
    ("/{}", "/", True),
    ("/{}", "/a", False),
    ("/a/{}/b", "/a//b", True),
    ("/a/{}/b", "/a/b", False),
    # Inside braces '*?[]!-' are literal.
    ("/{*,?}", "/*", True),
    ("/{*,?}", "/?", True),
    ("/{*,?}", "/a", False),
    ("/{[a]}", "/[a]", True),
    ("/{[a]}", "/a", False),
    ("/{a-c}", "/a-c", True),
    ("/{a-c}", "/b", False),
    ("/{!a,]}", "/!a", True),
    ("/{!a,]}", "/]", True),
    # '//': any number of whole parts, none included.
    ("//c", "/c", True),
    ("//c", "/a/c", True),
    ("//c", "/a/b/c", True),
    ("//c", "/a/b/cd", False),
    ("//c", "c", False),
    ("//c", "/a/c/b", False),
    ("/a//c", "/a/c", True),
    ("/a//c", "/a/x/y/c", True),
    ("/a//c", "/b/x/c", False),
    ("/a//c", "/a/c/d", False),
    ("/a//c", "/ax/c", False),
    ("/a///c", "/a/c", True),
    ("/a///c", "/a/x/c", True),
    ("//*/c", "/a/b/c", True),
    ("//*/c", "/c", False),
    ("//a//b", "/b/a/b", True),
    ("//a//b", "/b/a", False),
    ("/a//b//c", "/a/c/b/c", True),
    ("/a//b//c", "/a/b/c/b", False),
    ("//x/?//z", "/q/x/y/w/z", True),
    ("//x/?//z", "/q/x/yy/w/z", False),
    ("//a/b", "/a/a/b", True),
    ("//a/b/a/c", "/a/b/a/b/a/c", True),
    # A trailing '/' is an empty last part.
    ("/a/", "/a/", True),
    ("/a/", "/a", False),
    ("/a/", "/a/b", False),
    ("/a/*/", "/a/b/", True),
    ("/a//", "/a/", True),
    ("/a//", "/a/b/", True),
    ("/a//", "/a/b", False),
    # Addresses with empty parts are matched part by part too.
    ("/a/*/b", "/a//b", True),
    ("/a/?/b", "/a//b", False),
]


@pytest.mark.parametrize(("pattern", "address", "expected"), MATCH_CASES)
def test_match(pattern, address, expected):
    compiled = AddressPattern(pattern)
    assert compiled.match(address) is expected
    assert engines(compiled, address) == (expected, expected)


@pytest.mark.parametrize(
    ("pattern", "address", "expected"),
    [
        ("/a/*", "/a/" + "x" * 2000, True),
        ("/a/*", "/a/" + "x" * 1000 + "/" + "x" * 1000, False),
        ("/a//z", "/a" + "/x" * 1000 + "/z", True),
        ("/a//z", "/a" + "/x" * 1000 + "/zz", False),
        ("/*/?", "/" + "é" * 2000 + "/\U0001f39b", True),
        ("/[!a]*", "/" + "a" * 2000, False),
    ],
)
def test_match_long_address(pattern, address, expected):
    # Long enough that match() takes the bit-parallel path.
    assert len(address) * len(pattern) > pattern_module._PART_BY_PART_LIMIT
    assert AddressPattern(pattern).match(address) is expected


MALFORMED_CASES = [
    ("/[ab", "'[' at position 1 is never closed"),
    ("[", "'[' at position 0 is never closed"),
    ("/[!", "'[' at position 1 is never closed"),
    ("/{a,b", "'{' at position 1 is never closed"),
    ("/a]", "unpaired ']' at position 2"),
    ("/a}", "unpaired '}' at position 2"),
    ("/{a,b}}", "unpaired '}' at position 6"),
    ("/[a]]", "unpaired ']' at position 4"),
    ("/a/x]y/[", "unpaired ']' at position 4"),
    ("/[]", "empty character class at position 1"),
    ("/[!]", "empty character class at position 1"),
    ("/x[]]", "empty character class at position 2"),
    ("/{a,{b}}", "'{' inside braces at position 4"),
    ("/{{}", "'{' inside braces at position 2"),
    ("/[a/b]", "'[' at position 1 is not closed before the '/' at position 3"),
    ("/{a/b}", "'{' at position 1 is not closed before the '/' at position 3"),
    ("/[a]/{b", "'{' at position 5 is never closed"),
]


@pytest.mark.parametrize(("pattern", "reason"), MALFORMED_CASES)
def test_malformed_pattern(pattern, reason):
    with pytest.raises(PatternError) as info:
        AddressPattern(pattern)
    assert str(info.value) == reason


def test_pattern_error_is_an_osc_error_and_a_value_error():
    with pytest.raises(OscError):
        AddressPattern("/[")
    with pytest.raises(ValueError):
        AddressPattern("/[")


@pytest.mark.parametrize(
    ("length", "max_length", "ok"),
    [
        # None: the default limit, 1024 characters.
        (1024, None, True),
        (1025, None, False),
        (65536, None, False),
        (4, 4, True),
        (5, 4, False),
        (2000, 4096, True),
    ],
)
def test_length_limit(length, max_length, ok):
    pattern = "/" + "*" * (length - 1)
    limit = {} if max_length is None else {"max_length": max_length}
    if ok:
        assert AddressPattern(pattern, **limit).match("/abc")
    else:
        with pytest.raises(PatternError) as info:
            AddressPattern(pattern, **limit)
        assert str(info.value) == f"OSC address pattern is {length} characters long; the limit is {max_length or 1024}"


@pytest.mark.parametrize("bad", [b"/a", None, 1, ["/a"]])
def test_non_str_is_a_type_error(bad):
    with pytest.raises(TypeError):
        AddressPattern(bad)
    with pytest.raises(TypeError):
        AddressPattern("/a/*").match(bad)
    with pytest.raises(TypeError):
        AddressPattern("/a").match(bad)  # the literal fast path too
    with pytest.raises(TypeError):
        is_pattern(bad)


def test_pattern_object():
    pattern = AddressPattern("/a/*")
    assert pattern.pattern == "/a/*"
    assert repr(pattern) == "AddressPattern('/a/*')"
    assert pattern == AddressPattern("/a/*")
    assert pattern != AddressPattern("/a/?")
    assert pattern != "/a/*"
    assert len({pattern, AddressPattern("/a/*"), AddressPattern("/b")}) == 2
    with pytest.raises(AttributeError):
        pattern.pattern = "/b"
    with pytest.raises(AttributeError):
        pattern.extra = 1  # __slots__: no per-object dict


@pytest.mark.parametrize(
    ("address", "expected"),
    [
        ("/a/b", False),
        ("", False),
        ("/", False),
        ("/a/", False),
        ("/a,b!-.+()$^|\\", False),
        ("/a?", True),
        ("/a*", True),
        ("/[a", True),
        ("/a]", True),
        ("/{a", True),
        ("/a}", True),
        ("//a", True),
        ("/a//", True),
        ("//", True),
    ],
)
def test_is_pattern(address, expected):
    assert is_pattern(address) is expected


@pytest.mark.parametrize(
    ("a", "b", "expected"),
    [
        ("/a", "/a", True),
        ("/a", "/b", False),
        ("/a/*", "/a/b", True),
        ("/a/b", "/a/*", True),
        ("//b", "/a/b", True),
        ("/a/b", "//b", True),
        ("/a/*", "/a/b/c", False),
        ("/a/b/c", "/a/*", False),
        # Identical patterns are equal strings; different ones never match,
        # even when one would match everything the other does.
        ("/a/*", "/a/*", True),
        ("/a/*", "/a/?", False),
        ("/*", "/a", True),
        ("/*", "/?", False),
        # A malformed pattern matches no address...
        ("/a/[b", "/a/b", False),
        ("/a/b", "/a/b]", False),
        ("/" + "*" * MAX_PATTERN_LENGTH, "/a", False),
        # ...but equal strings match before anything is parsed.
        ("/a/[b", "/a/[b", True),
    ],
)
def test_addresses_match(a, b, expected):
    assert addresses_match(a, b) is expected


# ---------------------------------------------------------------------------
# AddressTree


MIXER = [f"/mixer/{ch}/{param}" for ch in ("1", "2", "10") for param in ("gain", "mute", "pan")]


@pytest.fixture
def mixer():
    tree = AddressTree()
    for address in MIXER + ["/mixer", "/transport/play", "/transport/stop", "status", "/mixer/1/gain/"]:
        tree.add(address)
    return tree


@pytest.mark.parametrize(
    ("pattern", "expected"),
    [
        ("/mixer/1/gain", {"/mixer/1/gain"}),
        ("/mixer/9/gain", set()),
        ("/mixer/*/gain", {"/mixer/1/gain", "/mixer/2/gain", "/mixer/10/gain"}),
        ("/mixer/?/gain", {"/mixer/1/gain", "/mixer/2/gain"}),
        ("/mixer/1/{gain,pan}", {"/mixer/1/gain", "/mixer/1/pan"}),
        ("/mixer/1/*", {"/mixer/1/gain", "/mixer/1/mute", "/mixer/1/pan"}),
        ("/mixer/1/gain/", {"/mixer/1/gain/"}),
        ("/mixer/1/gain/*", {"/mixer/1/gain/"}),
        ("/*", {"/mixer"}),
        ("*", {"status"}),
        ("/transport/[!p]*", {"/transport/stop"}),
        ("//gain", {"/mixer/1/gain", "/mixer/2/gain", "/mixer/10/gain"}),
        ("/mixer//", {"/mixer/1/gain/"}),
        ("//play", {"/transport/play"}),
        # '*' matches the empty last part of '/mixer/1/gain/' too.
        ("//*", {"/mixer", "/mixer/1/gain/", "/transport/play", "/transport/stop", *MIXER}),
    ],
)
def test_tree_matching(mixer, pattern, expected):
    found = mixer.matching(AddressPattern(pattern))
    assert len(found) == len(set(found))
    assert set(found) == expected


def test_tree_container(mixer):
    assert len(mixer) == len(MIXER) + 5
    mixer.add("/mixer/1/gain")  # already there
    assert len(mixer) == len(MIXER) + 5
    assert "/mixer/1/gain" in mixer
    assert "/mixer/1" not in mixer  # a branch, not a registered address
    assert "/mixer/1/gain/x" not in mixer
    assert b"/mixer" not in mixer
    assert None not in mixer
    mixer.discard("/nowhere/at/all")  # absent: no error
    mixer.discard("/mixer/1")
    assert len(mixer) == len(MIXER) + 5


def test_tree_discard_keeps_longer_and_shorter_addresses(mixer):
    mixer.discard("/mixer")
    assert "/mixer" not in mixer
    assert "/mixer/1/gain" in mixer
    assert mixer.matching(AddressPattern("/*")) == []
    mixer.discard("/mixer/1/gain/")
    assert "/mixer/1/gain" in mixer
    assert mixer.matching(AddressPattern("/mixer/1/gain/*")) == []
    mixer.discard("/mixer/1/gain")
    assert set(mixer.matching(AddressPattern("/mixer/1/*"))) == {"/mixer/1/mute", "/mixer/1/pan"}
    assert len(mixer) == len(MIXER) + 2


def _node_count(node):
    # An address with no parts below it is kept as a str, not a node.
    return 1 + sum(_node_count(child) if isinstance(child, dict) else 1 for child in node.values())


def test_tree_discard_prunes_empty_branches():
    tree = AddressTree()
    tree.add("/keep")
    tree.add("/a/b/c/d")
    tree.add("/a/b/x")
    before = _node_count(tree._root)
    tree.add("/a/b/c/d/e/f")
    tree.discard("/a/b/c/d/e/f")
    assert _node_count(tree._root) == before
    for address in ["/a/b/c/d", "/a/b/x"]:
        tree.discard(address)
    # Only the root, the '' part and 'keep' are left.
    assert _node_count(tree._root) == 3
    tree.discard("/keep")
    assert tree._root == {}
    assert len(tree) == 0


def test_tree_literal_pattern_and_empty_tree():
    tree = AddressTree()
    assert tree.matching(AddressPattern("//*")) == []
    tree.add("/a/b")
    assert tree.matching(AddressPattern("/a/b")) == ["/a/b"]
    assert tree.matching(AddressPattern("/a")) == []
    # Patterns whose wildcards reduce to one literal address.
    assert tree.matching(AddressPattern("/a/{b}")) == ["/a/b"]
    assert tree.matching(AddressPattern("/a/{}b")) == ["/a/b"]
    assert tree.matching(AddressPattern("/a{}/b")) == ["/a/b"]


def test_tree_reports_each_address_once_with_many_descends():
    tree = AddressTree()
    for depth in range(1, 8):
        tree.add("/a" * depth)
    found = tree.matching(AddressPattern("//a//a//a"))
    assert sorted(found) == sorted("/a" * depth for depth in range(3, 8))
    assert len(found) == len(set(found))


# ---------------------------------------------------------------------------
# Differential tests against a naive matcher written from the rules.


def oracle_is_malformed(pattern):
    """The rules for a malformed pattern, checked directly on the text."""
    i = 0
    while i < len(pattern):
        char = pattern[i]
        if char in "]}":
            return True
        if char == "[":
            start = i + 1 + (pattern[i + 1 : i + 2] == "!")
            close = pattern.find("]", start)
            if close < 0 or close == start or "/" in pattern[start:close]:
                return True
            i = close
        elif char == "{":
            close = pattern.find("}", i)
            if close < 0 or "/" in pattern[i:close] or "{" in pattern[i + 1 : close]:
                return True
            i = close
        i += 1
    return False


def oracle_class_members(body):
    """The characters a bracket body (without '!') names, over a small alphabet."""
    members = set()
    i = 0
    while i < len(body):
        if i + 2 < len(body) and body[i + 1] == "-":
            members.update(chr(c) for c in range(ord(body[i]), ord(body[i + 2]) + 1))
            i += 3
        else:
            members.add(body[i])
            i += 1
    return members


def oracle_part(pattern, text):
    """Naive recursive matching of one part: tries every choice."""
    if not pattern:
        return not text
    char = pattern[0]
    if char == "*":
        return any(oracle_part(pattern[1:], text[k:]) for k in range(len(text) + 1))
    if char == "?":
        return bool(text) and oracle_part(pattern[1:], text[1:])
    if char == "[":
        negated = pattern[1] == "!"
        close = pattern.index("]", 2 if negated else 1)
        body = pattern[1 + negated : close]
        if not text or (text[0] in oracle_class_members(body)) == negated:
            return False
        return oracle_part(pattern[close + 1 :], text[1:])
    if char == "{":
        close = pattern.index("}")
        return any(
            text.startswith(option) and oracle_part(pattern[close + 1 :], text[len(option) :])
            for option in pattern[1:close].split(",")
        )
    return bool(text) and text[0] == char and oracle_part(pattern[1:], text[1:])


def oracle_match(pattern, address):
    parts = pattern.split("/")
    levels = [None if (not p and 0 < i < len(parts) - 1) else p for i, p in enumerate(parts)]
    names = address.split("/")

    def from_(i, j):
        if i == len(levels):
            return j == len(names)
        if levels[i] is None:  # '//': any number of whole parts
            return any(from_(i + 1, k) for k in range(j, len(names) + 1))
        return j < len(names) and oracle_part(levels[i], names[j]) and from_(i + 1, j + 1)

    return from_(0, 0)


PATTERN_PIECES = st.sampled_from(
    ["a", "b", "/", "//", "*", "?", "[ab]", "[!a]", "[a-b]", "[b-a]", "[-a]", "[a-]", "[a-b-]",
     "{a,b}", "{,a}", "{}", "{ab,a}", "{a,ab,b}", "{aba,b}", "?a", "!", "-", ",", "[*]", "{*,?}"]
)
# '*' and '/' come often, so that runs between two '*' and parts between two
# '//' are common.
pattern_pieces = st.lists(st.sampled_from(["*", "*", "/"]) | PATTERN_PIECES, max_size=8)
built_patterns = pattern_pieces.map("".join)
raw_patterns = st.text(alphabet="ab/*?[]{},!-", max_size=10)
addresses = st.text(alphabet="ab/-!,*", max_size=9)


@st.composite
def shaped_cases(draw):
    """A pattern and an address with the same layout of parts: each piece
    becomes a short text, so that near misses and matches are common."""
    pieces = draw(pattern_pieces)
    address = []
    for piece in pieces:
        if piece == "/":
            address.append("/")
        elif piece == "//":
            address.append(draw(st.sampled_from(["/", "//", "/a/", "/b/a/"])))
        elif piece == "*":
            address.append(draw(st.text(alphabet="ab", max_size=3)))
        else:
            address.append(draw(st.text(alphabet="ab", min_size=1, max_size=3) | st.text(alphabet="ab-!,*", max_size=2)))
    return "".join(pieces), "".join(address)


@settings(max_examples=1500, deadline=None)
@given(case=st.one_of(shaped_cases(), st.tuples(st.one_of(built_patterns, raw_patterns), addresses)))
def test_match_agrees_with_naive_matcher(case):
    pattern, address = case
    try:
        compiled = AddressPattern(pattern)
    except PatternError:
        assert oracle_is_malformed(pattern)
        return
    assert not oracle_is_malformed(pattern)
    expected = oracle_match(pattern, address)
    assert compiled.match(address) is expected
    assert engines(compiled, address) == (expected, expected)


@pytest.mark.parametrize("scan_limit", [pattern_module._SCAN_LIMIT, 0])
def test_every_small_part_agrees_with_naive_matcher(monkeypatch, scan_limit):
    # Exhaustive over a small scope: every part of up to four pieces against
    # every text of up to four characters. It reaches shapes random search
    # seldom builds, such as '*{aba,b}*a' on 'aba', where the run between the
    # two '*' must take its earliest end, not its earliest start. With a scan
    # limit of 0 every run between two '*' searches with its regex.
    monkeypatch.setattr(pattern_module, "_SCAN_LIMIT", scan_limit)
    pieces = ["*", "a", "?", "[!a]", "{aba,b}", "{,a}", "[a-b]", "{ab,ba}", "[z-a]", "[!z-a]"]
    texts = [""] + ["".join(t) for n in range(1, 5) for t in itertools.product("ab", repeat=n)]
    patterns = ["".join(p) for n in range(5) for p in itertools.product(pieces, repeat=n)]
    wrong = [
        (pattern, text)
        for pattern in patterns
        for compiled in [AddressPattern("/" + pattern)]
        for text in texts
        for expected in [oracle_part(pattern, text)]
        if engines(compiled, "/" + text) != (expected, expected)
    ]
    assert wrong == []


@pytest.mark.parametrize("scan_limit", [pattern_module._SCAN_LIMIT, 0])
def test_engines_agree_on_a_large_alphabet(monkeypatch, scan_limit):
    # Thousands of distinct characters, astral ones and lone surrogates
    # included, so that character classes go through the rank slices of the
    # long-address matcher over several bytes of rank (and, with a scan
    # limit of 0, through the regex of a run).
    monkeypatch.setattr(pattern_module, "_SCAN_LIMIT", scan_limit)
    rng = random.Random(1)
    alphabet = [chr(c) for c in rng.sample(range(0x20, 0x30000), 3000) if c != ord("/")]
    alphabet += ["\ud800", "\udfff", "\U0010ffff"]
    for _ in range(40):
        parts = ["".join(rng.choices(alphabet, k=rng.randint(0, 30))) for _ in range(rng.randint(1, 40))]
        address = "/" + "/".join(parts)
        for _ in range(5):
            low, high = sorted(rng.sample(alphabet, 2))
            some = "".join(rng.sample(alphabet, 5))
            # '[low-high]' with some single characters, '[!...]' of the same,
            # and braces over characters of the address.
            choice = ",".join(rng.sample(alphabet, 3) + [parts[0][:2]])
            for part in (f"*[{low}-{high}{some}]*", f"[!{some}{low}-{high}]*", f"*{{{choice}}}?*", "*"):
                compiled = AddressPattern("//" + part + "//" + part)
                direct, bits = engines(compiled, address)
                assert direct is bits, (compiled, address)


@settings(max_examples=500, deadline=None)
@given(case=shaped_cases())
def test_match_agrees_with_regex_from_the_rules(case):
    # A second oracle: a regex built here from the rules (with re.escape for
    # every literal), over addresses made to share the pattern's shape.
    pattern, address = case
    try:
        compiled = AddressPattern(pattern)
    except PatternError:
        return
    expected = re.fullmatch(rules_regex(pattern), address) is not None
    assert engines(compiled, address) == (expected, expected)


def rules_regex(pattern):
    """A regex for a well-formed pattern, written from the rules: every part
    after the first starts with its '/', and a '//' stands for any number of
    '/'-led parts before the next one."""
    parts = pattern.split("/")
    out = []
    for index, part in enumerate(parts):
        if not part and 0 < index < len(parts) - 1:
            if out and out[-1] == "(?:/[^/]*)*":
                continue
            out.append("(?:/[^/]*)*")
            continue
        text = "" if index == 0 else "/"
        i = 0
        while i < len(part):
            char = part[i]
            if char == "*":
                text += "[^/]*"
            elif char == "?":
                text += "[^/]"
            elif char == "[":
                negated = part[i + 1] == "!"
                close = part.index("]", i + 1 + negated)
                members = oracle_class_members(part[i + 1 + negated : close]) - {"/"}
                chars = "".join(re.escape(c) for c in sorted(members))
                text += ("[^/" + chars + "]") if negated else ("[" + chars + "]" if chars else "(?!)")
                i = close
            elif char == "{":
                close = part.index("}", i)
                text += "(?:" + "|".join(re.escape(o) for o in part[i + 1 : close].split(",")) + ")"
                i = close
            else:
                text += re.escape(char)
            i += 1
        out.append(text)
    return "".join(out)


tree_addresses = st.text(alphabet="ab/", max_size=6)


@settings(max_examples=300, deadline=None)
@given(
    registered=st.lists(tree_addresses, max_size=12),
    dropped=st.lists(tree_addresses, max_size=6),
    patterns=st.lists(st.one_of(built_patterns, raw_patterns), min_size=1, max_size=5),
)
def test_tree_matching_agrees_with_match(registered, dropped, patterns):
    tree = AddressTree()
    for address in registered:
        tree.add(address)
    for address in dropped:
        tree.discard(address)
    remaining = set(registered) - set(dropped)
    assert len(tree) == len(remaining)
    assert all(address in tree for address in remaining)
    assert not any(address in tree for address in set(dropped))
    for text in patterns:
        try:
            pattern = AddressPattern(text)
        except PatternError:
            continue
        found = tree.matching(pattern)
        assert len(found) == len(set(found))
        assert set(found) == {a for a in remaining if pattern.match(a)}
        assert tree.matching(pattern) == found  # the same order again


# Wide nodes: names sorted by their start and by their end once globs meet
# them twice, kept right through adds and discards; trees built in bulk and
# one address at a time alike.
WIDE_NAMES = ["a", "b", "ab", "ba", "aab", "bba", "abab", "", "b1", "1b", "a/b"]
wide_paths = st.lists(st.sampled_from(WIDE_NAMES), min_size=1, max_size=3).map("/".join)
WIDE_PARTS = ["a*", "*b", "a?", "?b", "ab*", "*ba", "a*b", "b*a", "[ab]*b", "a*[!a]", "ab{a,b}*", "*1", "1*", "*"]
wide_patterns = st.lists(st.sampled_from(WIDE_PARTS + ["a", "b"]), min_size=1, max_size=3).map(
    lambda parts: "/" + "/".join(parts)
)


@settings(max_examples=300, deadline=None)
@given(
    bulk=st.lists(wide_paths, max_size=30),
    changes=st.lists(st.tuples(st.booleans(), wide_paths), max_size=10),
    patterns=st.lists(wide_patterns, min_size=1, max_size=6),
)
def test_tree_globs_over_sorted_names_agree_with_the_model(bulk, changes, patterns):
    sorted_from = pattern_module._SORTED_FROM
    pattern_module._SORTED_FROM = 2
    try:
        _check_trees_against_the_model(bulk, changes, patterns)
    finally:
        pattern_module._SORTED_FROM = sorted_from


def _check_trees_against_the_model(bulk, changes, patterns):
    bulk_tree, one_by_one = AddressTree(), AddressTree()
    bulk_tree.add_all(bulk)
    for address in bulk:
        one_by_one.add(address)
    registered = set(bulk)
    for text in patterns + patterns:  # the second round meets sorted names
        pattern = AddressPattern(text)
        expected = {a for a in registered if oracle_match(text, a)}
        for tree in (bulk_tree, one_by_one):
            found = tree.matching(pattern)
            assert len(found) == len(set(found)) and set(found) == expected, text
    for add, address in changes:
        for tree in (bulk_tree, one_by_one):
            (tree.add if add else tree.discard)(address)
        (registered.add if add else registered.discard)(address)
        for text in patterns[:2]:
            expected = {a for a in registered if oracle_match(text, a)}
            for tree in (bulk_tree, one_by_one):
                assert set(tree.matching(AddressPattern(text))) == expected, text
    assert len(bulk_tree) == len(one_by_one) == len(registered)
    assert all(address in bulk_tree for address in registered)


@pytest.mark.parametrize("part", WIDE_PARTS)
def test_tree_glob_at_a_wide_node_through_changes(part):
    # Every name of up to three of 'a', 'b', '1' under one node, more than
    # _SORTED_FROM: the first glob tests each name, the next use sorted names,
    # which an add or a discard must bring up to date.
    names = ["".join(letters) for width in range(4) for letters in itertools.product("ab1", repeat=width)]
    names *= 1 + pattern_module._SORTED_FROM // len(names)
    registered = {f"/w/{name}{i}" if i else f"/w/{name}" for i, name in enumerate(names)}
    registered |= {f"/w/{name}" for name in names}
    tree = AddressTree()
    tree.add_all(sorted(registered))
    pattern = AddressPattern("/w/" + part)

    def check():
        assert sorted(tree.matching(pattern)) == sorted(a for a in registered if oracle_match(pattern.pattern, a))

    for _ in range(3):
        check()
    for change in ["/w/bbab", "/w/ab", "/w/a1b", "/w/ba", "/w/1ba1", "/w/bab"]:
        if change in registered:
            tree.discard(change)
            registered.discard(change)
        else:
            tree.add(change)
            registered.add(change)
        check()
        check()


def test_tree_glob_at_a_wide_node_tests_only_names_with_its_end(monkeypatch):
    # 2,000 channels: the part itself is tested only on the channels ending
    # in '07' (after a pass over the names, then by bisection among them
    # sorted), and a channel added later is found.
    tree = AddressTree()
    tree.add_all(f"/mixer/{channel}/mute" for channel in range(1, 2001))
    assert len(tree._root[""]["mixer"]) >= pattern_module._SORTED_FROM
    tested = []
    real_match = pattern_module._GlobPart.match

    def counting(part, name):
        tested.append(name)
        return real_match(part, name)

    monkeypatch.setattr(pattern_module._GlobPart, "match", counting)
    addresses = [f"/mixer/{channel}/mute" for channel in range(1, 2001)]
    ending = sorted(str(channel) for channel in range(1, 2001) if str(channel).endswith("07"))
    for pattern, most in [("/mixer/[1-3]*07/mute", len(ending)), ("/mixer/[1-3]*07/mute", len(ending)),
                          ("/mixer/[1-3]?07/mute", len(ending))]:
        tested.clear()
        found = tree.matching(AddressPattern(pattern))
        assert sorted(found) == sorted(a for a in addresses if oracle_match(pattern, a)), pattern
        assert len(tested) <= most
    # The last round: those names only, and of them only the ones as long as '[1-3]?07'.
    assert sorted(tested) == [name for name in ending if len(name) == 4]
    tree.add("/mixer/3107/mute")  # a new name: the names are sorted again
    for _ in range(3):
        assert "/mixer/3107/mute" in tree.matching(AddressPattern("/mixer/[1-3]*07/mute"))
    tree.discard("/mixer/1007/mute")
    for _ in range(3):
        assert "/mixer/1007/mute" not in tree.matching(AddressPattern("/mixer/[1-3]*07/mute"))


def test_tree_shares_last_parts_and_keeps_addresses_as_given():
    tree = AddressTree()
    addresses = [f"/mixer/{channel}/{param}" for channel in range(40) for param in ("mute", "pan")]
    tree.add_all(addresses[:40])
    for address in addresses[40:]:
        tree.add(address)
    names = [name for channel in tree._root[""]["mixer"].values() for name in channel]
    assert len({id(name) for name in names}) == 2  # one 'mute' and one 'pan' for 80 addresses
    # The tree holds the very strs it was given (the dispatcher's keys), no copies.
    assert {id(a) for a in tree.matching(AddressPattern("/mixer/*/*"))} == {id(a) for a in addresses}
    # An address that gets parts below it, and loses them again.
    tree.add("/mixer/1/mute/on")
    assert set(tree.matching(AddressPattern("/mixer/1/mute*"))) == {"/mixer/1/mute"}
    assert tree.matching(AddressPattern("/mixer/1/mute/*")) == ["/mixer/1/mute/on"]
    tree.discard("/mixer/1/mute/on")
    assert tree._root[""]["mixer"]["1"]["mute"] == "/mixer/1/mute"
    assert "/mixer/1/mute" in tree and "/mixer/1/mute/on" not in tree


def test_tree_shared_names_stay_bounded_under_churn(monkeypatch):
    monkeypatch.setattr(pattern_module, "_SHARED_NAMES", 8)
    tree = AddressTree()
    for i in range(100):
        tree.add(f"/p/n{i}")
        tree.discard(f"/p/n{i}")
    assert len(tree._names) == 8
    tree.add("/p/late")
    assert "/p/late" in tree and tree.matching(AddressPattern("/p/l*")) == ["/p/late"]


# Trees several levels deep, with '//' between parts of every kind: the walk
# below a '//' keeps offsets into the parts between two '//', drops them at
# the next '//', and skips branches too short for what is left.
TREE_NAMES = ["a", "b", "ab", "ba", ""]
tree_paths = st.lists(st.sampled_from(TREE_NAMES), min_size=1, max_size=7).map("/".join)
TREE_PARTS = ["a", "b", "ab", "", "*", "?", "?*", "*a*", "[ab]", "[!a]*", "{a,b}", "{,a}", "{ab,b}", "a*b"]
descend_patterns = st.lists(
    st.tuples(st.sampled_from(["/", "//", "//", "///"]), st.sampled_from(TREE_PARTS)), min_size=1, max_size=7
).map(lambda pairs: "".join(sep + part for sep, part in pairs))


@settings(max_examples=400, deadline=None)
@given(
    registered=st.lists(tree_paths, max_size=25),
    dropped=st.lists(tree_paths, max_size=8),
    readded=st.lists(tree_paths, max_size=4),
    patterns=st.lists(descend_patterns | st.tuples(st.sampled_from(TREE_PARTS), descend_patterns).map("".join),
                      min_size=1, max_size=6),
)
def test_tree_walk_below_descends_agrees_with_match(registered, dropped, readded, patterns):
    tree = AddressTree()
    for address in registered:
        tree.add(address)
    for address in dropped:  # heights left above what remains
        tree.discard(address)
    for address in readded:
        tree.add(address)
    remaining = (set(registered) - set(dropped)) | set(readded)
    few = pattern_module._FEW_NAMES
    try:
        for text in patterns:
            pattern = AddressPattern(text)
            expected = {a for a in remaining if oracle_match(text, a)}
            assert expected == {a for a in remaining if pattern.match(a)}, text
            # Children sorted in bulk by the state they reach, and one by one.
            for pattern_module._FEW_NAMES in (few, 0):
                found = tree.matching(pattern)
                assert len(found) == len(set(found)), text
                assert set(found) == expected, text
    finally:
        pattern_module._FEW_NAMES = few


def test_tree_walk_tests_each_name_once_per_part(monkeypatch):
    # 10 levels of three names each: every '//*?*' used to test every node
    # below it once per '//' before it (hundreds of thousands of tests here);
    # now each part tests each distinct name once.
    tree = AddressTree()
    for i in range(3**7):
        tree.add("".join(f"/{chr(97 + level)}{i // 3**level % 3}" for level in range(7)))
    tested = []
    real_match = pattern_module._GlobPart.match

    def counting(part, name):
        tested.append((part.text, name))
        return real_match(part, name)

    monkeypatch.setattr(pattern_module._GlobPart, "match", counting)
    globs = [f"*{chr(97 + level)}?*" for level in range(7)]
    pattern = AddressPattern("".join("//" + glob for glob in globs))
    assert len(tree.matching(pattern)) == 3**7
    assert len(tested) == len(set(tested))
    assert len(tested) <= len(globs) * 7 * 3
    # Seven parts written alike: one of them is tested.
    tested.clear()
    assert len(tree.matching(AddressPattern("//*?*" * 7))) == 3**7
    assert {text for text, _name in tested} == {"*?*"}
    assert len(tested) == len(set(tested)) <= 7 * 3


def test_tree_walk_skips_branches_too_short(monkeypatch):
    # '/s<i>/t<i>/u' is three parts deep; after '//*?*' matched s<i>, four
    # more parts are needed, so no t<i> is ever tested.
    tree = AddressTree()
    for i in range(50):
        tree.add(f"/s{i}/t{i}/u")
    tree.add("/d/d/d/d/d")
    tree.add("/d/d/d/d/d/d/d")
    tree.discard("/d/d/d/d/d/d/d")  # the branch's height stays a bound
    tested = []
    real_match = pattern_module._GlobPart.match

    def counting(part, name):
        tested.append(name)
        return real_match(part, name)

    monkeypatch.setattr(pattern_module._GlobPart, "match", counting)
    assert tree.matching(AddressPattern("//*?*" * 5)) == ["/d/d/d/d/d"]
    assert "s1" in tested
    assert not [name for name in tested if name.startswith("t")]
    # Names too short: below s<i> (deep enough this time) no name has the 8
    # characters '*????????*' needs, so no t<i> is looked at but under s1,
    # whose bound was raised; the long name is found.
    tree.add("/s1/t1/" + "x" * 8)
    tree.discard("/s1/t1/" + "x" * 8)  # s1's widest stays a bound
    tree.add("/long/" + "x" * 9 + "/end")
    seen = []
    real_offsets = pattern_module._Section.offsets_matching

    def recording(section, name):
        seen.append(name)
        return real_offsets(section, name)

    monkeypatch.setattr(pattern_module._Section, "offsets_matching", recording)
    assert tree.matching(AddressPattern("//*?*//*" + "?" * 8 + "*/end")) == ["/long/" + "x" * 9 + "/end"]
    assert "s2" in seen and "x" * 9 in seen
    assert [name for name in seen if name.startswith("t")] == ["t1"]


@pytest.mark.parametrize(
    ("pattern", "expected"),
    [
        # More parts than any address has: nothing is visited below the root.
        ("//*?*" * 200, []),
        ("//*?*" * 7, ["/a/b/c/d/e/f/g"]),
        ("//*?*" * 8, []),
        # '*' matches the empty last part of '/a/b/c/d/e/f/g/' too.
        ("/" + "/*" * 7, ["/a/b/c/d/e/f/g", "/a/b/c/d/e/f/g/"]),
        ("//" + "*/" * 6 + "g", ["/a/b/c/d/e/f/g"]),
        ("//" + "*/" * 7 + "g", []),
        ("//{a,b,c}//{a,b}" * 50, []),
        ("//{a,b,c}//{d,e}//g", ["/a/b/c/d/e/f/g"]),
        ("//c//", ["/a/b/c/d/e/f/g/"]),
    ],
)
def test_tree_walk_hostile_shapes(pattern, expected):
    tree = AddressTree()
    for address in ["/a/b/c/d/e/f/g", "/a/b/c/d/e/f/g/", "/a/b/x", "/y"]:
        tree.add(address)
    assert len(pattern) <= MAX_PATTERN_LENGTH
    assert sorted(tree.matching(AddressPattern(pattern))) == expected


@pytest.mark.parametrize("length", [10, 20_000])
def test_tree_part_against_long_names(length):
    # A part that fits almost everywhere in a name and fails at its end:
    # run by run it costs the product of the lengths; long names go to the
    # bit matcher, which must agree.
    tree = AddressTree()
    tree.add("/" + "a" * length)
    tree.add("/" + "a" * length + "b")
    tree.add("/x/" + "a" * length + "b")
    for text, expected in [
        ("/*" + "a?" * 4 + "b*", ["/" + "a" * length + "b"]),
        ("/*" + "a?" * 490 + "b*", ["/" + "a" * length + "b"] if length > 980 else []),
        ("//*" + "a?" * 490 + "b", ["/" + "a" * length + "b", "/x/" + "a" * length + "b"] if length > 980 else []),
        ("/" + "*?" * 490 + "*", ["/" + "a" * length, "/" + "a" * length + "b"] if length >= 490 else []),
    ]:
        pattern = AddressPattern(text)
        assert sorted(tree.matching(pattern)) == sorted(expected), text
        assert sorted(a for a in expected if pattern.match(a)) == sorted(expected)


# ---------------------------------------------------------------------------
# Hostile inputs: a backtracking matcher would take years on these. Results
# are checked here; the time they take is in benchmarks/.


LONG = 65536


@pytest.mark.parametrize(
    ("pattern", "address", "expected"),
    [
        ("/" + "*a" * 500 + "*b", "/" + "a" * LONG, False),
        ("/" + "*a" * 500 + "*b", "/" + "a" * LONG + "b", True),
        ("/" + "*a" * 500, "/" + "a" * 499, False),
        ("/" + "*?" * 500 + "b", "/" + "a" * LONG, False),
        ("/" + "{a,aa}" * 150 + "b", "/" + "a" * 300 + "b", True),
        ("/" + "{a,aa}" * 150 + "b", "/" + "a" * 301 + "b", False),
        ("/" + "{a,aa}" * 150 + "b", "/" + "a" * 149 + "b", False),
        ("/*" + "{a,aa}*" * 140 + "b", "/" + "a" * 4000, False),
        ("/" + "//a" * 300, "/a" * 30000, True),
        ("/" + "//a" * 300 + "//b", "/a" * 30000, False),
        ("/" + "//a" * 300 + "/b", "/a" * 30000 + "/b", True),
        ("/" + "//*" * 300 + "/b", "/a" * 30000, False),
        ("/" + "//[a]/?" * 100 + "/b", "/a" * 30000, False),
        ("/" + "[!b]" * 250, "/" + "a" * LONG, False),
        ("/*" + "[!b]" * 250, "/" + "a" * LONG, True),
        # A run between two '*' that fits almost everywhere and fails at its
        # end, in one part and across parts.
        ("/*" + "a?" * 510 + "b*", "/" + "a" * LONG, False),
        ("/*" + "a?" * 510 + "b*", "/" + "a" * LONG + "b", True),
        ("//" + "a/" * 509 + "b//", "/a" * (LONG // 2), False),
        ("//" + "a/" * 509 + "b//", "/a" * (LONG // 2) + "/b/", True),
        ("/*" + "{a,aa}" * 145 + "b*", "/" + "a" * LONG, False),
    ],
)
def test_hostile_pattern(pattern, address, expected):
    assert len(pattern) <= MAX_PATTERN_LENGTH
    assert AddressPattern(pattern).match(address) is expected


def test_hostile_classes_on_a_large_alphabet():
    # 200 different classes that all accept every character, against an
    # address of 20,000 different characters: each class mask is built.
    rng = random.Random(2)
    address = "/" + "".join(chr(0x4E00 + rng.randrange(20000)) for _ in range(LONG - 1))
    classes = "".join(f"[{chr(0x4E00 - i)}-{chr(0x4E00 + 20000 + i)}]" for i in range(200))
    assert AddressPattern("/*" + classes + "*").match(address) is True
    assert AddressPattern("/*" + classes + "/").match(address) is False


def test_hostile_pattern_in_tree():
    # A chain 300 parts deep: without a visited set, '//a' repeated would
    # walk every way of splitting the chain.
    tree = AddressTree()
    for depth in range(1, 301):
        tree.add("/a" * depth)
    found = tree.matching(AddressPattern("//a" * 50 + "//b"))
    assert found == []
    found = tree.matching(AddressPattern("//a" * 50))
    assert sorted(found, key=len) == ["/a" * depth for depth in range(50, 301)]

"""OSC address patterns: which addresses a pattern such as ``/mixer/*/gain`` names.

A dispatcher receives messages whose address may be a pattern and hands each to
the handlers registered at the literal addresses the pattern matches. The rules
are those of OSC 1.0, plus the ``//`` of OSC 1.1:

* An address is split at every ``/``; each part of the pattern matches exactly
  one part of the address. The text before the first ``/`` (empty when the
  address starts with ``/``) is a part like any other, so addresses that do not
  start with ``/`` work too.
* ``?`` matches one character (one code point) and ``*`` any run of characters,
  the empty run included; neither ever crosses a ``/``. ``**`` is ``*``.
* ``[abc]`` matches one character of the set, ``[a-z]`` one of the inclusive
  range (by code point), ``[!a-z]`` one character outside the set. A ``-``
  first (after an optional ``!``) or last is a literal ``-``, as is a ``-`` right
  after a range: ``[a-c-e]`` is a-c, ``-`` and ``e``. A reversed range such as
  ``[z-a]`` contributes nothing. Inside brackets only a leading ``!`` and the
  closing ``]`` are special. ``[]`` and ``[!]`` are malformed.
* ``{foo,bar}`` matches one of the comma-separated strings, each taken
  literally; an empty alternative matches the empty string, so ``{}`` matches
  only "". A ``{`` inside braces is malformed; ``,`` is special only inside.
* An empty part that is neither the first nor the last, as made by ``//``,
  matches any number of whole parts, none included: ``/a//c`` matches ``/a/c``
  and ``/a/x/y/c``. ``///`` is ``//``. A trailing ``/`` is an empty last part.
* Every other character is literal, and a pattern matches the whole address.

Matching never backtracks: each part is compiled once into tokens, and the
match runs in time bounded by the product of the pattern's and the address's
lengths. Large products are worked on a machine word of positions at a time.
Against a tree of registered addresses, each node below a ``//`` is visited
once, and each distinct name is tested once against each distinct part: the
cost is bounded by the pattern's length times the tree's size, however many
``//`` the pattern holds (see AddressTree.matching).
"""

from __future__ import annotations

from bisect import bisect_left, bisect_right
from itertools import accumulate
# typing.TYPE_CHECKING without importing typing, which costs more than this
# module; mypy reads the name the same way.
TYPE_CHECKING = False

from .exceptions import OscError

if TYPE_CHECKING:
    import re
    from collections.abc import Callable, Iterable

__all__ = [
    "MAX_PATTERN_LENGTH",
    "AddressPattern",
    "AddressTree",
    "PatternError",
    "PatternIndex",
    "addresses_match",
    "is_pattern",
]

MAX_PATTERN_LENGTH = 1024
"""The longest pattern, in characters, that AddressPattern accepts by default."""

# The characters that make an address a pattern; "//" does too.
_SPECIALS = "?*[]{}"
_SPECIAL_SET = frozenset(_SPECIALS)
# Ranges at most this wide are stored as a set of characters: one lookup per test.
_SMALL_RANGE = 128
# A tree looks up the spellings of a part such as 'fader{1,2}' when there are
# at most this many, rather than testing every name.
_MAX_SPELLINGS = 64
# The part-by-part matcher is quickest on ordinary sizes, but its worst case
# costs Python steps in proportion to the pattern's length times the address's.
# Past this product _match_bits takes over, whose steps are done in C a
# machine word of positions at a time.
_PART_BY_PART_LIMIT = 4096
# A run of fixed width whose search would test more than this many tokens
# goes to a regular expression.
_SCAN_LIMIT = 64
# Below a '//', up to this many literal parts at stake are looked up in each
# node's children, and children are sorted in bulk among up to this many
# next states; past it, child by child.
_FEW_NAMES = 4
# Distinct last parts an AddressTree keeps one str of.
_SHARED_NAMES = 1024
# A node with at least this many children keeps its names sorted for the
# globs with a literal start or end.
_SORTED_FROM = 256


class PatternError(OscError, ValueError):
    """An OSC address pattern that is malformed.

    ``str()`` of the error is a clear reason.
    It is a ValueError as well as an OscError.
    """


def is_pattern(address: str) -> bool:
    """Return True if the address holds any of ``? * [ ] { }`` or the sequence ``//``.

    Raises:
        TypeError: If ``address`` is not a str.
    """
    if not isinstance(address, str):
        raise TypeError(f"OSC address must be str, not {type(address).__name__}")
    return _has_wildcards(address) or "//" in address


def _has_wildcards(text: str) -> bool:
    return not _SPECIAL_SET.isdisjoint(text)  # one pass in C


# ---------------------------------------------------------------------------
# Tokens of one part. Each can advance a set of positions in the part's text
# (step), and those of fixed width can be tested at one position (at).


class _Literal:
    """A run of ordinary characters."""

    __slots__ = ("text", "width")

    def __init__(self, text: str) -> None:
        self.text = text
        self.width: int | None = len(text)

    def at(self, text: str, i: int) -> bool:
        return text.startswith(self.text, i)

    def step(self, text: str, positions: set[int]) -> set[int]:
        own, width = self.text, len(self.text)
        return {p + width for p in positions if text.startswith(own, p)}


class _OneChar:
    """``?``: any one character."""

    __slots__ = ("width",)

    def __init__(self) -> None:
        self.width: int | None = 1

    def at(self, text: str, i: int) -> bool:
        return i < len(text)

    def step(self, text: str, positions: set[int]) -> set[int]:
        n = len(text)
        return {p + 1 for p in positions if p < n}


class _CharClass:
    """``[...]``: one character in (or, negated, not in) a set."""

    __slots__ = ("chars", "ranges", "negated", "width", "intervals")

    def __init__(self, chars: frozenset[str], ranges: tuple[tuple[str, str], ...], negated: bool) -> None:
        self.chars = chars
        self.ranges = ranges
        self.negated = negated
        self.width: int | None = 1
        # The same set as sorted, disjoint code point intervals.
        spans = sorted([(ord(c), ord(c)) for c in chars] + [(ord(low), ord(high)) for low, high in ranges])
        merged: list[tuple[int, int]] = []
        for low, high in spans:
            if merged and low <= merged[-1][1] + 1:
                merged[-1] = (merged[-1][0], max(merged[-1][1], high))
            else:
                merged.append((low, high))
        self.intervals = tuple(merged)

    def accepts(self, char: str) -> bool:
        # One-character strings compare by code point.
        inside = char in self.chars or any(low <= char <= high for low, high in self.ranges)
        return inside != self.negated

    def at(self, text: str, i: int) -> bool:
        return i < len(text) and self.accepts(text[i])

    def step(self, text: str, positions: set[int]) -> set[int]:
        n = len(text)
        return {p + 1 for p in positions if p < n and self.accepts(text[p])}


class _Choice:
    """``{a,bc}``: one of several literal strings (at least two, all different)."""

    __slots__ = ("options", "width")

    def __init__(self, options: tuple[str, ...]) -> None:
        self.options = options
        widths = {len(option) for option in options}
        self.width: int | None = widths.pop() if len(widths) == 1 else None

    def at(self, text: str, i: int) -> bool:  # only when all options have one width
        return any(text.startswith(option, i) for option in self.options)

    def step(self, text: str, positions: set[int]) -> set[int]:
        return {
            p + len(option)
            for p in positions
            for option in self.options
            if text.startswith(option, p)
        }


_Token = _Literal | _OneChar | _CharClass | _Choice


class _Run:
    """The tokens of a part between two ``*`` (or a ``*`` and an end of the part).

    A run of fixed width is tested position by position; one whose width varies
    (braces with options of different lengths) advances a set of positions, so
    that no choice is ever retried.
    """

    __slots__ = ("tokens", "placed", "width", "min_width", "max_width", "anchor", "_search")

    def __init__(self, tokens: list[_Token]) -> None:
        self.tokens = tuple(tokens)
        self._search: Callable[[str, int], re.Match[str] | None] | None = None
        widths = [token.width for token in tokens]
        self.min_width = sum(_least_width(token) for token in tokens)
        self.max_width = sum(_most_width(token) for token in tokens)
        self.width: int | None = self.min_width if self.min_width == self.max_width else None
        # Each token with its offset from the start of the run (fixed width only).
        self.placed: tuple[tuple[_Token, int], ...] = ()
        # The longest literal and its offset: str.find jumps to the candidates.
        self.anchor: tuple[str, int] | None = None
        if self.width is not None:
            placed, offset, best = [], 0, 0
            for token, width in zip(tokens, widths):
                placed.append((token, offset))
                if isinstance(token, _Literal) and len(token.text) > best:
                    best, self.anchor = len(token.text), (token.text, offset)
                offset += width or 0
            self.placed = tuple(placed)

    def fits_at(self, text: str, start: int) -> bool:
        """Fixed width: do the tokens match the text from ``start`` on?"""
        for token, offset in self.placed:
            if not token.at(text, start + offset):
                return False
        return True

    def ends(self, text: str, starts: Iterable[int]) -> set[int]:
        """Every position where the run can end, having started at one of ``starts``."""
        positions = set(starts)
        for token in self.tokens:
            if not positions:
                break
            positions = token.step(text, positions)
        return positions

    def spans(self, text: str) -> bool:
        """Does the run match the whole text (a part with no ``*``)?"""
        n = len(text)
        if self.width is not None:
            return n == self.width and self.fits_at(text, 0)
        return self.min_width <= n <= self.max_width and n in self.ends(text, (0,))

    def first_end(self, text: str) -> int:
        """The smallest end of the run started at 0, or -1: the ``*`` after it
        reaches every later position anyway."""
        if self.width is not None:
            return self.width if self.fits_at(text, 0) else -1
        ends = self.ends(text, (0,))
        return min(ends) if ends else -1

    def leftmost_end(self, text: str, floor: int) -> int:
        """The smallest end of the run started anywhere from ``floor`` on, or -1.

        Between two ``*`` only the earliest end matters, which is what keeps a
        pattern such as ``*a*a*a*b`` linear.
        """
        n = len(text)
        if self.width is None:
            # All starts at once: one pass over the tokens, whatever the number
            # of starts, so each token costs at most one step per position.
            ends = self.ends(text, range(floor, n - self.min_width + 1))
            return min(ends) if ends else -1
        width = self.width
        last = n - width
        if (last - floor) * len(self.placed) > _SCAN_LIMIT:
            # Many starts to try, each costing a test per token: the regex
            # engine tries them in C. A run of fixed width has no repetition
            # and at most one option of a brace fits at a place, so it cannot
            # backtrack more than the tokens at each start.
            if self._search is None:
                self._search = _run_search(self.tokens)
            found_run = self._search(text, floor)
            return found_run.end() if found_run is not None else -1
        if self.anchor is None:
            for start in range(floor, last + 1):
                if self.fits_at(text, start):
                    return start + width
            return -1
        literal, offset = self.anchor
        stop = last + offset + len(literal)
        found = text.find(literal, floor + offset, stop)
        while found >= 0:
            if self.fits_at(text, found - offset):
                return found - offset + width
            found = text.find(literal, found + 1, stop)
        return -1

    def ends_at_end(self, text: str, floor: int) -> bool:
        """Can the run, started anywhere from ``floor`` on, end at the end of the text?"""
        n = len(text)
        if self.width is not None:
            start = n - self.width
            return start >= floor and self.fits_at(text, start)
        first = max(floor, n - self.max_width)
        last = n - self.min_width
        return first <= last and n in self.ends(text, range(first, last + 1))


def _run_search(tokens: tuple[_Token, ...]) -> Callable[[str, int], re.Match[str] | None]:
    """The search of a compiled regular expression for a run of fixed width:
    literals, '.', classes and groups of options that all have one width."""
    # re is imported by the few patterns that need it, not by every program
    # that imports the package.
    import re

    out = []
    for token in tokens:
        if isinstance(token, _Literal):
            out.append(re.escape(token.text))
        elif isinstance(token, _OneChar):
            out.append(".")
        elif isinstance(token, _CharClass):
            spans = "".join(
                re.escape(chr(low)) if low == high else f"{re.escape(chr(low))}-{re.escape(chr(high))}"
                for low, high in token.intervals
            )
            if spans:
                out.append(f"[{'^' if token.negated else ''}{spans}]")
            else:
                out.append("." if token.negated else "(?!)")
        else:
            out.append("(?:" + "|".join(re.escape(option) for option in token.options) + ")")
    return re.compile("".join(out), re.DOTALL).search


def _least_width(token: _Token) -> int:
    if isinstance(token, _Choice):
        return min(len(option) for option in token.options)
    return token.width or 0


def _most_width(token: _Token) -> int:
    if isinstance(token, _Choice):
        return max(len(option) for option in token.options)
    return token.width or 0


# ---------------------------------------------------------------------------
# Parts: what one '/'-separated piece of a pattern can be.


class _LiteralPart:
    """A part without wildcards: compared with ==."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text

    def match(self, part: str) -> bool:
        return part == self.text


class _AnyPart:
    """A part that is only ``*``: every part matches, the empty one included."""

    __slots__ = ()

    def match(self, part: str) -> bool:
        return True


class _GlobPart:
    """A part with wildcards: runs of tokens with a ``*`` between each two."""

    __slots__ = ("text", "tokens", "min_width", "max_width", "spellings", "prefix", "suffix", "fixed_ends", "bare",
                 "_runs")

    def __init__(self, tokens: list[_Token | None], text: str = "") -> None:
        self.text = text  # as written: equal texts match alike
        self.tokens = tuple(tokens)  # None stands for '*'
        self.min_width = sum(_least_width(token) for token in tokens if token is not None)
        # None when a '*' lets the part match names of any length.
        self.max_width = None if None in tokens else sum(_most_width(token) for token in tokens if token is not None)
        self.spellings = _spellings(tokens)
        # The literal text every match starts and ends with: most names are
        # turned away by a test in C before any matching.
        self.prefix = tokens[0].text if isinstance(tokens[0], _Literal) else ""
        self.suffix = tokens[-1].text if isinstance(tokens[-1], _Literal) else ""
        self.fixed_ends = bool(self.prefix or self.suffix)
        # 'fader*', '*07', 'a*b': the start, the end and the width say it all.
        self.bare = tokens.count(None) == 1 and all(token is None or isinstance(token, _Literal) for token in tokens)
        # The runs between the '*', made when a name is first long enough to
        # need them: a long part that no name can fit costs no more.
        self._runs: tuple[_Run, tuple[_Run, ...], _Run | None] | None = None

    def _make_runs(self) -> tuple[_Run, tuple[_Run, ...], _Run | None]:
        runs: list[_Run] = []
        current: list[_Token] = []
        for token in self.tokens:
            if token is None:
                runs.append(_Run(current))
                current = []
            else:
                current.append(token)
        runs.append(_Run(current))
        # The tail is None when the part has no '*'.
        self._runs = (runs[0], tuple(runs[1:-1]), runs[-1] if len(runs) > 1 else None)
        return self._runs

    def match(self, part: str) -> bool:
        if len(part) < self.min_width:
            return False
        if self.fixed_ends and not (part.startswith(self.prefix) and part.endswith(self.suffix)):
            return False
        if self.bare:
            return True
        if len(part) * len(self.text) > _PART_BY_PART_LIMIT:
            # A long name: the run matcher's steps grow with the product.
            return _match_bits(self.tokens, part)
        head, middle, tail = self._runs or self._make_runs()
        if tail is None:
            return head.spans(part)
        # Classic glob matching, exact because every '*' reaches all the
        # positions after the earliest place the run before it can end.
        floor = head.first_end(part)
        if floor < 0:
            return False
        for run in middle:
            floor = run.leftmost_end(part, floor)
            if floor < 0:
                return False
        return tail.ends_at_end(part, floor)


class _Descend:
    """The empty part that ``//`` makes: any number of whole parts."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "//"


_DESCEND = _Descend()
_Part = _LiteralPart | _AnyPart | _GlobPart
_Level = _LiteralPart | _AnyPart | _GlobPart | _Descend


# ---------------------------------------------------------------------------
# Parsing. Positions in error messages count characters from 0.


def _compile_levels(pattern: str) -> tuple[_Level, ...]:
    """The pattern's parts, each compiled, with one _DESCEND for every ``//``."""
    levels: list[_Level] = []
    texts = pattern.split("/")
    last = len(texts) - 1
    begin = 0
    # Parts written alike are compiled once: a long pattern of one repeated
    # part costs little more than the part.
    compiled: dict[str, _Part] = {}
    for index, text in enumerate(texts):
        end = begin + len(text)
        if not text and 0 < index < last:
            if not levels or levels[-1] is not _DESCEND:  # '///' is '//'
                levels.append(_DESCEND)
        else:
            part = compiled.get(text)
            if part is None:
                part = compiled[text] = _compile_part(pattern, begin, end)
            levels.append(part)
        begin = end + 1
    return tuple(levels)


def _compile_part(pattern: str, begin: int, end: int) -> _Part:
    """Compile ``pattern[begin:end]``, one part (no '/' in it)."""
    text = pattern[begin:end]
    if not _has_wildcards(text):
        return _LiteralPart(text)
    tokens: list[_Token | None] = []  # None stands for '*'
    literal: list[str] = []

    def flush() -> None:
        if literal:
            tokens.append(_Literal("".join(literal)))
            literal.clear()

    i = begin
    while i < end:
        char = pattern[i]
        if char == "*":
            flush()
            if not tokens or tokens[-1] is not None:  # '**' is '*'
                tokens.append(None)
            i += 1
        elif char == "?":
            flush()
            tokens.append(_OneChar())
            i += 1
        elif char == "[":
            flush()
            char_class, i = _parse_char_class(pattern, i, end)
            tokens.append(char_class)
        elif char == "{":
            options, i = _parse_braces(pattern, i, end)
            if len(options) == 1:
                literal.append(options[0])  # '{a}' is 'a' and '{}' is nothing
            else:
                flush()
                tokens.append(_Choice(options))
        elif char in "]}":
            raise PatternError(f"unpaired {char!r} at position {i}")
        else:
            literal.append(char)
            i += 1
    flush()
    if not tokens:
        return _LiteralPart("")
    if tokens == [None]:
        return _AnyPart()
    if len(tokens) == 1 and isinstance(tokens[0], _Literal):
        return _LiteralPart(tokens[0].text)
    return _GlobPart(tokens, text)


def _spellings(tokens: list[_Token | None]) -> tuple[str, ...] | None:
    """Every string a part of literals and braces matches, such as
    ``fader{1,2}``, when there are at most _MAX_SPELLINGS; else None."""
    spellings = [""]
    for token in tokens:
        if isinstance(token, _Literal):
            spellings = [spelling + token.text for spelling in spellings]
        elif isinstance(token, _Choice) and len(spellings) * len(token.options) <= _MAX_SPELLINGS:
            spellings = [spelling + option for spelling in spellings for option in token.options]
        else:
            return None
    return tuple(dict.fromkeys(spellings))


def _parse_char_class(pattern: str, opening: int, end: int) -> tuple[_CharClass, int]:
    """The class whose '[' is at ``opening``, and the position after its ']'."""
    start = opening + 1
    negated = start < end and pattern[start] == "!"
    if negated:
        start += 1
    closing = pattern.find("]", start, end)
    if closing < 0:
        raise _unclosed(pattern, opening, end)
    body = pattern[start:closing]
    if not body:
        raise PatternError(f"empty character class at position {opening}")
    chars: set[str] = set()
    ranges: list[tuple[str, str]] = []
    i = 0
    while i < len(body):
        # 'x-y' is a range when both ends are there; any other '-' is literal.
        if i + 2 < len(body) and body[i + 1] == "-":
            low, high = body[i], body[i + 2]
            if high < low:
                pass  # a reversed range holds no character
            elif ord(high) - ord(low) < _SMALL_RANGE:
                chars.update(chr(code) for code in range(ord(low), ord(high) + 1))
            else:
                ranges.append((low, high))
            i += 3
        else:
            chars.add(body[i])
            i += 1
    return _CharClass(frozenset(chars), tuple(ranges), negated), closing + 1


def _parse_braces(pattern: str, opening: int, end: int) -> tuple[tuple[str, ...], int]:
    """The options of the braces whose '{' is at ``opening``, without repeats,
    and the position after the '}'."""
    closing = pattern.find("}", opening + 1, end)
    nested = pattern.find("{", opening + 1, closing if closing >= 0 else end)
    if nested >= 0:
        raise PatternError(f"'{{' inside braces at position {nested}")
    if closing < 0:
        raise _unclosed(pattern, opening, end)
    options = pattern[opening + 1 : closing].split(",")
    return tuple(dict.fromkeys(options)), closing + 1


def _unclosed(pattern: str, opening: int, end: int) -> PatternError:
    bracket = pattern[opening]
    if end < len(pattern):  # the part ends at a '/'
        return PatternError(f"{bracket!r} at position {opening} is not closed before the '/' at position {end}")
    return PatternError(f"{bracket!r} at position {opening} is never closed")


# ---------------------------------------------------------------------------
# Long patterns and addresses. The part-by-part matcher is quickest on ordinary
# sizes, but a hostile pattern of 1 KiB against a hostile address of 64 KiB
# would cost it tens of millions of Python steps. Here the set of positions
# reachable in the whole address is one int, bit i for "before character i",
# and each step of the pattern is a few operations on it, done in C a machine
# word at a time.

_Step = _Token | _Descend | None  # None stands for '*'

# For each bit of a byte, a table giving b"1" for the bytes that have it set.
# (Built from runs of b"0" and b"1": a generator over 2048 values costs a
# tenth of a millisecond at every import.)
_BIT_OF_BYTE = tuple((b"0" * (1 << bit) + b"1" * (1 << bit)) * (128 >> bit) for bit in range(8))


def _steps(levels: tuple[_Level, ...]) -> tuple[_Step, ...]:
    """The pattern as one sequence of steps over the whole address: the '/'
    between parts is a literal, and adjacent literals are merged."""
    steps: list[_Step] = []

    def literal(text: str) -> None:
        if not text:
            return
        last = steps[-1] if steps else None
        if isinstance(last, _Literal):
            steps[-1] = _Literal(last.text + text)
        else:
            steps.append(_Literal(text))

    for index, level in enumerate(levels):
        if isinstance(level, _Descend):
            steps.append(level)  # it takes the '/' before each part it skips
            continue
        if index > 0:
            literal("/")
        if isinstance(level, _LiteralPart):
            literal(level.text)
        elif isinstance(level, _AnyPart):
            steps.append(None)
        else:
            for token in level.tokens:
                if isinstance(token, _Literal):
                    literal(token.text)
                else:
                    steps.append(token)
    return tuple(steps)


class _AddressBits:
    """One address as bit masks over its positions, built as the steps ask."""

    __slots__ = ("address", "every", "unslashed", "boundaries", "_chars", "_texts", "_classes", "_codes", "_slices")

    def __init__(self, address: str) -> None:
        self.address = address
        self._chars: dict[str, int] = {}
        self._texts: dict[str, int] = {}
        self._classes: dict[_CharClass, int] = {}
        self._codes: list[int] | None = None
        self._slices: list[int] = []
        n = len(address)
        slashes = self.char("/")
        self.every = (1 << n) - 1  # the position of every character
        self.unslashed = self.every ^ slashes  # where '?', '[...]' and '*' may go
        self.boundaries = slashes | (1 << n)  # where a part can end

    def char(self, char: str) -> int:
        """The positions of one character."""
        mask = self._chars.get(char)
        if mask is None:
            pieces = self.address.split(char)
            # '1' where the character was, '0' elsewhere; bit 0 is position 0.
            mask = int("1".join(["0" * len(piece) for piece in pieces])[::-1], 2) if len(pieces) > 1 else 0
            self._chars[char] = mask
        return mask

    def text(self, text: str) -> int:
        """The positions where a literal starts."""
        if len(text) == 1:
            return self.char(text)
        mask = self._texts.get(text)
        if mask is None:
            mask = self.every
            for offset, char in enumerate(text):
                mask &= self.char(char) >> offset
                if not mask:
                    break
            self._texts[text] = mask
        return mask

    def char_class(self, char_class: _CharClass) -> int:
        """The positions of the characters a class accepts ('/' never)."""
        mask = self._classes.get(char_class)
        if mask is None:
            if self._codes is None:
                self._codes = sorted(map(ord, set(self.address)))
            codes = self._codes
            inside = 0
            for low, high in char_class.intervals:
                # The characters of the address in [low, high] have the ranks
                # first..stop-1 in its sorted alphabet.
                first, stop = bisect_left(codes, low), bisect_right(codes, high)
                if stop - first == 1:
                    inside |= self.char(chr(codes[first]))
                elif stop > first:
                    inside |= self._rank_at_least(first) & ~self._rank_at_least(stop)
            mask = self.unslashed & (~inside if char_class.negated else inside)
            self._classes[char_class] = mask
        return mask

    def _rank_at_least(self, rank: int) -> int:
        """The positions whose character ranks at least ``rank`` in the sorted
        alphabet of the address: a comparison done on all positions at once,
        one bit of the rank at a time (the slices are built once per address)."""
        codes = self._codes or []
        if not self._slices:
            # Each character replaced by its rank, as 4 bytes; bit b of the
            # ranks is bit b % 8 of every 4th byte from byte b // 8.
            ranked = self.address.translate(dict(zip(codes, range(len(codes)))))
            wide = ranked.encode("utf-32-le", "surrogatepass")
            for bit in range(max(len(codes) - 1, 1).bit_length()):
                lane = wide[bit // 8 :: 4].translate(_BIT_OF_BYTE[bit % 8])
                self._slices.append(int(lane[::-1] or b"0", 2))
        if rank >> len(self._slices):
            return 0  # beyond every rank the slices can spell
        above, equal = 0, self.every
        for bit in reversed(range(len(self._slices))):
            ones = self._slices[bit]
            if rank >> bit & 1:
                equal &= ones
            else:
                above |= equal & ones
                equal &= ~ones
        return above | equal


def _match_bits(steps: tuple[_Step, ...], address: str) -> bool:
    bits = _AddressBits(address)
    reach = 1  # position 0
    for step in steps:
        if step is None:
            # '*': from each reachable position on to the end of its part.
            # Adding the unslashed mask carries each bit up through the rest
            # of its part and no further.
            unslashed = bits.unslashed
            reach |= ((reach & unslashed) + unslashed) ^ unslashed
        elif isinstance(step, _Literal):
            reach = (reach & bits.text(step.text)) << len(step.text)
        elif isinstance(step, _OneChar):
            reach = (reach & bits.unslashed) << 1
        elif isinstance(step, _CharClass):
            reach = (reach & bits.char_class(step)) << 1
        elif isinstance(step, _Choice):
            reach = _choose(bits, reach, step.options)
        else:
            # '//': the part before it must be whole; then every later end of
            # a part is reachable.
            reach &= bits.boundaries
            reach = bits.boundaries & ~((reach & -reach) - 1) if reach else 0
        if not reach:
            return False
    return bool(reach >> len(address) & 1)


def _choose(bits: _AddressBits, reach: int, options: tuple[str, ...]) -> int:
    chosen = 0
    for option in options:
        if option:
            chosen |= (reach & bits.text(option)) << len(option)
        else:
            chosen |= reach
    return chosen


# ---------------------------------------------------------------------------
# Whole patterns.


def _fits(levels: tuple[_Part, ...], parts: list[str], start: int) -> bool:
    for offset, level in enumerate(levels):
        if not level.match(parts[start + offset]):
            return False
    return True


def _leftmost(levels: tuple[_Part, ...], parts: list[str], floor: int, limit: int) -> int:
    """The smallest index after the parts that ``levels`` (between two ``//``)
    match, starting anywhere in ``[floor, limit - len(levels)]``; or -1."""
    last = limit - len(levels)
    first = levels[0]
    if isinstance(first, _LiteralPart):
        # list.index skips to the candidates at C speed.
        start = floor
        while start <= last:
            try:
                start = parts.index(first.text, start, last + 1)
            except ValueError:
                return -1
            if _fits(levels, parts, start):
                return start + len(levels)
            start += 1
        return -1
    for start in range(floor, last + 1):
        if _fits(levels, parts, start):
            return start + len(levels)
    return -1


class AddressPattern:
    """An OSC address pattern, compiled once, to match literal addresses.

    Patterns are equal, and hash alike, when their texts are.

    Args:
        pattern: The pattern's text, such as ``/mixer/*/gain``.
        max_length: The longest pattern taken, in characters.

    Raises:
        PatternError: For a malformed pattern or one longer than
            ``max_length`` characters.
        TypeError: For anything but a str.
    """

    __slots__ = ("_pattern", "_literal", "_levels", "_head", "_middle", "_tail", "_min_parts", "_bit_steps")

    def __init__(self, pattern: str, max_length: int = MAX_PATTERN_LENGTH) -> None:
        if not isinstance(pattern, str):
            raise TypeError(f"OSC address pattern must be str, not {type(pattern).__name__}")
        if len(pattern) > max_length:
            raise PatternError(
                f"OSC address pattern is {len(pattern)} characters long; the limit is {max_length}"
            )
        levels = _compile_levels(pattern)
        self._pattern = pattern
        self._levels = levels
        # The one address a pattern without wildcards matches ('/a{}b' is '/ab').
        self._literal: str | None = None
        if all(isinstance(level, _LiteralPart) for level in levels):
            self._literal = "/".join(level.text for level in levels if isinstance(level, _LiteralPart))
        # The parts between the '//', as for the runs between the '*' of a part.
        runs: list[tuple[_Part, ...]] = []
        current: list[_Part] = []
        for level in levels:
            if isinstance(level, _Descend):
                runs.append(tuple(current))
                current = []
            else:
                current.append(level)
        runs.append(tuple(current))
        self._head = runs[0]
        self._middle = tuple(runs[1:-1])
        self._tail = runs[-1] if len(runs) > 1 else None  # None: no '//'
        self._min_parts = sum(len(run) for run in runs)
        self._bit_steps: tuple[_Step, ...] | None = None  # made when a long address needs them

    @property
    def pattern(self) -> str:
        """The text the pattern was made from."""
        return self._pattern

    @property
    def _steps(self) -> tuple[_Step, ...]:
        if self._bit_steps is None:
            self._bit_steps = _steps(self._levels)
        return self._bit_steps

    def match(self, address: str) -> bool:
        """Tell whether the pattern matches the whole of this literal address.

        Args:
            address: The address, taken literally.

        Returns:
            True if it matches.

        Raises:
            TypeError: If ``address`` is not a str.
        """
        if not isinstance(address, str):
            raise TypeError(f"OSC address must be str, not {type(address).__name__}")
        if self._literal is not None:
            return address == self._literal
        if len(address) * len(self._pattern) > _PART_BY_PART_LIMIT:
            return _match_bits(self._steps, address)
        return self._match_parts(address)

    def _match_parts(self, address: str) -> bool:
        parts = address.split("/")
        count = len(parts)
        if count < self._min_parts:
            return False
        head = self._head
        if self._tail is None:
            return count == len(head) and _fits(head, parts, 0)
        if not _fits(head, parts, 0):
            return False
        # Each '//' reaches every index after the earliest place the parts
        # before it can end, so the parts between two '//' take the leftmost
        # place they fit, and the last ones are pinned to the end.
        floor = len(head)
        limit = count - len(self._tail)
        for run in self._middle:
            floor = _leftmost(run, parts, floor, limit)
            if floor < 0:
                return False
        return limit >= floor and _fits(self._tail, parts, limit)

    def __repr__(self) -> str:
        return f"AddressPattern({self._pattern!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, AddressPattern):
            return NotImplemented
        return self._pattern == other._pattern

    def __hash__(self) -> int:
        return hash(self._pattern)


# ---------------------------------------------------------------------------
# Registered addresses.


class _Node(dict[str, "_Node | str"]):
    """A part of registered addresses with parts below it: its children by
    name. A child without children of its own is the registered address
    itself (the str the caller registered, not a copy), so most addresses
    cost their parent one entry and nothing more; ``address`` is set where
    an address ends at a node that has children too.

    ``height`` is at least the number of parts below the node on the way to
    any address registered under it, and ``widest`` the length of the
    longest name below it: a walk skips a branch too short, or with names
    too short, for what a pattern still needs. Both only grow while the node
    lives, so a discard costs no recount; a bound too high only prunes less.

    ``order`` holds the names sorted by their start and by their end, for
    globs with a literal start or end at a wide node (see _named_like):
    None until a glob meets the node, False once one has tested every name,
    and sorted from the second on. A child added or dropped resets it.
    """

    __slots__ = ("address", "height", "widest", "order")

    def __init__(self, address: str | None = None) -> None:
        self.address = address
        self.height = 0
        self.widest = 0
        self.order: list[list[str] | None] | bool | None = None


if TYPE_CHECKING:
    _Child = _Node | str  # a node, or an address with no parts below it


class AddressTree:
    """Registered literal addresses, as a tree of their '/'-separated parts.

    A pattern visits only the branches it can match. ``address in tree``
    tells whether an address is registered, and ``len(tree)`` how many are.
    """

    __slots__ = ("_root", "_count", "_names")

    def __init__(self) -> None:
        self._root = _Node()
        self._count = 0
        # Last parts such as 'mute' or 'fader' end thousands of addresses:
        # one str for each, up to a bound (mapping and unmapping distinct
        # names over and over must not grow it).
        self._names: dict[str, str] = {}

    def _shared(self, name: str) -> str:
        names = self._names
        shared = names.get(name)
        if shared is None:
            if len(names) >= _SHARED_NAMES:
                return name
            shared = names[name] = name
        return shared

    def add(self, address: str) -> None:
        """Register an address (taken literally); adding it again changes nothing.

        Raises:
            TypeError: If ``address`` is not a str.
        """
        if not isinstance(address, str):
            raise TypeError(f"OSC address must be str, not {type(address).__name__}")
        parts = address.split("/")
        name = parts.pop()
        # widest[k]: the longest of the last k + 1 parts.
        widest = list(accumulate(map(len, reversed(parts)), max, initial=len(name)))
        below = len(parts) + 1
        node = self._root
        for part in parts:
            if node.height < below:
                node.height = below
            if node.widest < widest[below - 1]:
                node.widest = widest[below - 1]
            below -= 1
            child = node.get(part)
            if not isinstance(child, _Node):
                if child is None:
                    node.order = None
                # A new branch, or a registered address that gets a part below it.
                child = node[part] = _Node(child)
            node = child
        if node.height < 1:
            node.height = 1
        if node.widest < len(name):
            node.widest = len(name)
        child = node.get(name)
        if child is None:
            node[self._shared(name)] = address
            node.order = None
            self._count += 1
        elif type(child) is _Node and child.address is None:
            child.address = address
            self._count += 1

    def add_all(self, addresses: Iterable[str]) -> None:
        """Register many addresses; into an empty tree, faster than add() one by one.

        Raises:
            TypeError: If an address is not a str.
        """
        if self._count:
            for address in addresses:
                self.add(address)
            return
        root = self._root
        names = self._names
        count = 0
        # Addresses share their parents ('/mixer/1/mute', '/mixer/1/pan'):
        # each parent is walked to once.
        parents: dict[str, _Node] = {}
        try:
            for address in addresses:
                if not isinstance(address, str):
                    raise TypeError(f"OSC address must be str, not {type(address).__name__}")
                path, slash, name = address.rpartition("/")
                node = parents.get(path) if slash else root
                if node is None:
                    node = parents[path] = _branch(root, path)
                child = node.get(name)
                if child is None:
                    shared = names.get(name)
                    if shared is None and len(names) < _SHARED_NAMES:
                        shared = names[name] = name
                    node[shared or name] = address
                    count += 1
                elif type(child) is _Node and child.address is None:
                    child.address = address
                    count += 1
        finally:
            # Heights and widths once per node, not once per part of every address.
            self._count = count
            _measure(root)

    def discard(self, address: str) -> None:
        """Unregister an address if it is registered.

        The branches it leaves empty are dropped. Anything but a str is
        ignored.
        """
        if not isinstance(address, str):
            return
        parts = address.split("/")
        name = parts.pop()
        path: list[tuple[_Node, str, _Node]] = []
        node = self._root
        for part in parts:
            child = node.get(part)
            if not isinstance(child, _Node):
                return
            path.append((node, part, child))
            node = child
        child = node.get(name)
        if child is None:
            return
        if type(child) is _Node:
            if child.address is None:
                return
            child.address = None
            self._count -= 1
            return  # a node has children: it stays
        del node[name]
        node.order = None
        self._count -= 1
        for parent, part, emptied in reversed(path):
            if emptied:
                break
            if emptied.address is not None:
                parent[part] = emptied.address  # a registered address again without parts below
                break
            del parent[part]
            parent.order = None

    def __contains__(self, address: object) -> bool:
        if not isinstance(address, str):
            return False
        parts = address.split("/")
        name = parts.pop()
        node: _Child | None = self._root
        for part in parts:
            node = node.get(part)  # type: ignore[union-attr]
            if type(node) is not _Node:
                return False
        child = node.get(name)  # type: ignore[union-attr]
        return child is not None and (type(child) is not _Node or child.address is not None)

    def __len__(self) -> int:
        return self._count

    def matching(self, pattern: AddressPattern) -> list[str]:
        """Return the registered addresses that ``pattern`` matches, each once.

        The parts before the first ``//`` pick their nodes level by level (a
        literal part is one lookup). Below a ``//`` every node is visited at
        most once, with the state of the pattern there (see _Walk): the cost
        is at most a small multiple of the pattern's length times the number
        of nodes, whatever the number of ``//``.

        Args:
            pattern: The compiled pattern.

        Returns:
            The addresses, in no promised order (at a level of many names,
            those found among the names sorted come in that order).
        """
        if pattern._literal is not None:
            return [pattern._literal] if pattern._literal in self else []
        # Children of different nodes are different nodes: no node is reached twice.
        nodes = [self._root]
        levels = pattern._head
        # Before each level, the nodes too shallow for the parts from there
        # on, or whose names below are all too short for one of them, are
        # dropped: '/mixer/*/fader4' looks at no channel when no name under
        # /mixer is six characters long.
        wide = 0
        bounds: list[int] = []
        for level in reversed(levels):
            wide = max(wide, _least_name(level))
            bounds.append(wide)
        for level in levels[:-1] if pattern._tail is None else levels:
            need, wide = len(bounds), bounds.pop()
            nodes = [child for child in _children(_within(nodes, need, wide), level) if type(child) is _Node]
            if not nodes:
                return []
        if pattern._tail is not None:
            return _Walk(pattern).below(nodes)
        found: list[str] = []
        for child in _children(_within(nodes, 1, bounds[0]), levels[-1]):
            if isinstance(child, str):
                found.append(child)
            elif child.address is not None:
                found.append(child.address)
        return found


def _within(nodes: list[_Node], need: int, wide: int) -> list[_Node]:
    if wide:
        return [node for node in nodes if node.height >= need and node.widest >= wide]
    return [node for node in nodes if node.height >= need]


def _branch(root: _Node, path: str) -> _Node:
    """The node at ``path`` below ``root``, made if missing (heights are left to _measure)."""
    node = root
    for part in path.split("/"):
        child = node.get(part)
        if not isinstance(child, _Node):
            child = node[part] = _Node(child)
        node = child
    return node


def _children(nodes: list[_Node], level: _Part) -> list[_Child]:
    """The children of ``nodes`` that one part of a pattern matches."""
    if isinstance(level, _LiteralPart):
        return [child for node in nodes if (child := node.get(level.text)) is not None]
    if isinstance(level, _AnyPart):
        return [child for node in nodes for child in node.values()]
    return _matching_children(nodes, level)


def _measure(root: _Node) -> None:
    """Set every node's height and widest from its children, once per node."""
    # Parents before children; then each node, children first, raises its parent's bounds.
    nodes = [root]
    parents = [-1]
    for index, node in enumerate(nodes):
        inner = [child for child in node.values() if type(child) is _Node]
        nodes += inner
        parents += [index] * len(inner)
    for index in range(len(nodes) - 1, -1, -1):
        node = nodes[index]
        if node:
            node.widest = max(node.widest, max(map(len, node)))
            node.height = max(node.height, 1)
        up = parents[index]
        if up >= 0:
            parent = nodes[up]
            if parent.height <= node.height:
                parent.height = node.height + 1
            if parent.widest < node.widest:
                parent.widest = node.widest


def _matching_children(nodes: list[_Node], part: _GlobPart) -> list[_Child]:
    spellings = part.spellings
    least = part.min_width
    found: list[_Child] = []
    for node in nodes:
        if spellings is not None and len(spellings) <= len(node):
            # 'fader{1,2}': a lookup per spelling beats a test per name.
            found += [child for spelling in spellings if (child := node.get(spelling)) is not None]
        else:
            found += _children_named_like(node, part, least)
    return found


def _children_named_like(node: _Node, part: _GlobPart, least: int) -> list[_Child]:
    # The literal start and end of the part are tested in C first, and the
    # part itself only on the names that pass; at a wide node, the names
    # with that start or end are found in sorted order.
    prefix, suffix = part.prefix, part.suffix
    if (prefix or suffix) and len(node) >= _SORTED_FROM:
        names = _named_like(node, prefix, suffix)
        if names is not None:
            widest = part.max_width
            if widest is not None:
                names = [name for name in names if least <= len(name) <= widest]
            return [node[name] for name in names if part.match(name)]
    items: Iterable[tuple[str, _Child]] = node.items()
    if prefix and suffix:
        items = [(name, child) for name, child in items if name.startswith(prefix) and name.endswith(suffix)]
    elif suffix:
        items = [(name, child) for name, child in items if name.endswith(suffix)]
    elif prefix:
        items = [(name, child) for name, child in items if name.startswith(prefix)]
    if part.bare:  # 'fader*', '*07', 'a*b': start, end and width decide
        return [child for name, child in items if len(name) >= least]
    most = part.max_width
    if most is not None:  # no '*': '2?', '[ab]x'
        return [child for name, child in items if least <= len(name) <= most and part.match(name)]
    return [child for name, child in items if len(name) >= least and part.match(name)]


def _backwards(name: str) -> str:
    return name[::-1]


def _named_like(node: _Node, prefix: str, suffix: str) -> list[str] | None:
    """The names of a wide node's children that start with ``prefix`` (or,
    when it is the longer, end with ``suffix``); None when the names are
    to be tested one by one.

    The names are sorted the second time a glob needs them since the node
    last changed, so that a pattern mapped between every two addresses
    costs a pass over the names, as before, and no sort.
    """
    order = node.order
    if order is None or order is False:
        node.order = False if order is None else [None, None]
        if order is None:
            return None
        order = node.order
    assert isinstance(order, list)
    if len(prefix) >= len(suffix):
        names = order[0]
        if names is None:
            names = order[0] = sorted(node)
        width = len(prefix)
        key: Callable[[str], str] = lambda name: name[:width]
        start = prefix
    else:
        names = order[1]
        if names is None:
            names = order[1] = sorted(node, key=_backwards)
        width = len(suffix)
        key = lambda name: name[: -width - 1 : -1]
        start = suffix[::-1]
    # Cut to the first characters (or the last ones, backwards), the sorted
    # names stay sorted: the names with that start are one slice.
    low = bisect_left(names, start, key=key)
    high = bisect_right(names, start, low, key=key)
    return names[low:high]


class _Section:
    """The parts between a ``//`` and the next ``//`` (or the end), for _Walk.

    Bit ``o`` of a walk state set means "the first ``o`` parts matched the
    last ``o`` names", so one name advances every offset at once: shift the
    offsets whose part matches it.
    """

    __slots__ = ("count", "after", "wide_from", "any_bits", "literal_bits", "glob_bits", "globs", "_masks")

    def __init__(self, parts: tuple[_Part, ...], after: int, wide_after: int) -> None:
        self.count = len(parts)
        self.after = after  # the parts the later sections need, at least
        # wide_from[o]: the longest name that the parts from offset o on, and
        # those of the later sections, need at least.
        wide = [wide_after]
        for part in reversed(parts):
            wide.append(max(wide[-1], _least_name(part)))
        self.wide_from = wide[::-1]
        self.any_bits = 0
        self.literal_bits: dict[str, int] = {}
        globs: dict[str, tuple[_GlobPart, int]] = {}
        for offset, part in enumerate(parts):
            bit = 1 << offset
            if isinstance(part, _AnyPart):
                self.any_bits |= bit
            elif isinstance(part, _LiteralPart):
                self.literal_bits[part.text] = self.literal_bits.get(part.text, 0) | bit
            else:
                # Parts written alike are matched once per name.
                same = globs.get(part.text)
                globs[part.text] = (part, bit | (same[1] if same else 0))
        self.globs = tuple(globs.values())
        self.glob_bits = 0
        for _part, bits in self.globs:
            self.glob_bits |= bits
        self._masks: dict[str, int] = {}

    def offsets_matching(self, name: str) -> int:
        """The offsets whose part matches ``name``, as bits; worked out once per name."""
        mask = self._masks.get(name)
        if mask is None:
            mask = self.any_bits | self.literal_bits.get(name, 0)
            size = len(name)
            for part, bits in self.globs:
                if size >= part.min_width and part.match(name):
                    mask |= bits
            self._masks[name] = mask
        return mask


def _least_name(part: _Part) -> int:
    """The length of the shortest name a part matches."""
    if isinstance(part, _LiteralPart):
        return len(part.text)
    if isinstance(part, _GlobPart):
        return part.min_width
    return 0


class _State:
    """Where a pattern stands at a node below a ``//``: in which section, at
    which offsets; ``moves`` caches the state each child name leads to."""

    __slots__ = ("index", "bits", "need", "wide", "moves", "shortcut", "checked")

    def __init__(self, index: int, bits: int, need: int, wide: int) -> None:
        self.index = index
        self.bits = bits
        self.need = need  # parts still needed, at least; 0: the pattern matched here
        self.wide = wide  # a name at least this long is still needed below
        self.moves: dict[str, _State] = {}
        # (the state of any name, {name: state} for the few names that differ),
        # when no wildcard part other than '*' is at stake; None otherwise.
        self.shortcut: tuple[_State, dict[str, _State]] | None = None
        self.checked = False  # shortcut worked out


class _Walk:
    """The tree below the parts before the first ``//``, walked one depth at
    a time, an automaton over the names met on the way.

    Each ``//`` reaches every later place, so once the pattern is through a
    ``//`` nothing before it matters: a state is one section and its set of
    offsets, and every node is visited once, with one state. Two nodes in
    the same state whose children bear the same name share the work of that
    name. A branch whose height is less than the parts a state still needs
    is skipped, which ends long patterns against ordinary trees at once.
    """

    __slots__ = ("sections", "_states")

    def __init__(self, pattern: AddressPattern) -> None:
        runs = (*pattern._middle, pattern._tail or ())
        sections: list[_Section] = []
        after = wide = 0
        for run in reversed(runs):
            section = _Section(run, after, wide)
            sections.append(section)
            after += len(run)
            wide = section.wide_from[0]
        sections.reverse()
        self.sections = tuple(sections)
        self._states: dict[tuple[int, int], _State] = {}

    def state(self, index: int, bits: int) -> _State:
        key = (index, bits)
        state = self._states.get(key)
        if state is None:
            section = self.sections[index]
            # Only the furthest offset counts: the others need more.
            furthest = bits.bit_length() - 1
            need = section.count - furthest + section.after
            state = self._states[key] = _State(index, bits, need, section.wide_from[furthest])
        return state

    def step(self, state: _State, name: str) -> _State:
        """The state after a node named ``name``."""
        index = state.index
        section = self.sections[index]
        # Offset 0 stays set: every section starts after a '//', which can
        # take one more part.
        bits = (state.bits & section.offsets_matching(name)) << 1 | 1
        if bits >> section.count & 1 and index + 1 < len(self.sections):
            # Through the next '//': that reaches everything the offsets
            # still in this section could, so they are dropped.
            index, bits = index + 1, 1
        return self.state(index, bits)

    def shortcut(self, state: _State) -> tuple[_State, dict[str, _State]] | None:
        """When the state's offsets have only literal parts and '*' to match,
        every name leads to one state but the literal names: children are
        then sorted by a few lookups instead of a test each."""
        if not state.checked:
            state.checked = True
            section = self.sections[state.index]
            if not state.bits & section.glob_bits:
                names = [name for name, bits in section.literal_bits.items() if bits & state.bits]
                # No part is named "/": it stands for every name that no literal part bears.
                state.shortcut = (self.step(state, "/"), {name: self.step(state, name) for name in names})
        return state.shortcut

    def below(self, nodes: list[_Node]) -> list[str]:
        """The addresses matched below ``nodes``, where the first '//' begins."""
        start = self.state(0, 1)
        level: dict[_State, list[_Node]] = {
            start: [node for node in nodes if node.height >= start.need and node.widest >= start.wide]
        }
        found: list[str] = []
        while level:
            following: dict[_State, list[_Node]] = {}
            for state, group in level.items():
                shortcut = self.shortcut(state)
                if shortcut is not None:
                    self._sort_children(group, shortcut[0], shortcut[1], following, found)
                else:
                    self._test_children(state, group, following, found)
            level = following
        return found

    def _sort_children(self, group: list[_Node], anyname: _State, named: dict[str, _State],
                       following: dict[_State, list[_Node]], found: list[str]) -> None:
        # Comprehensions over the whole group: a few steps in C per child.
        need, wide = anyname.need, anyname.wide
        hits: list[tuple[str, _Child]] = []
        kept: list[_Child]
        if len(named) <= _FEW_NAMES:
            # A lookup per literal part at stake, then the rest in bulk.
            hits = [(name, child) for node in group for name in named
                    if (child := node.get(name)) is not None]
        else:
            hits = [(name, child) for node in group for name, child in node.items() if name in named]
        # A child is at most one part shorter than its parent, and no wider.
        group = [node for node in group if node.height > need and node.widest >= wide]
        # Where the pattern has matched (need 0, wide 0) every child is kept;
        # elsewhere an address without parts below (a str) never is.
        if hits:
            if need:
                kept = [child for node in group for name, child in node.items()
                        if type(child) is _Node and child.height >= need and child.widest >= wide
                        and name not in named]
            else:
                kept = [child for node in group for name, child in node.items() if name not in named]
            for name, child in hits:
                _reach(child, named[name], following, found)
        elif need:
            kept = [child for node in group for child in node.values()
                    if type(child) is _Node and child.height >= need and child.widest >= wide]
        else:
            kept = [child for node in group for child in node.values()]
        _keep(kept, anyname, following, found)

    def _test_children(self, state: _State, group: list[_Node],
                       following: dict[_State, list[_Node]], found: list[str]) -> None:
        # Each distinct name is tested once; then the children are sorted by
        # the state their name leads to, in bulk when those states are few.
        moves = state.moves
        names = {name for node in group for name in node}
        start = self.state(state.index, 1)
        bits, offsets_matching = state.bits, self.sections[state.index].offsets_matching
        for name in names:
            if name not in moves:
                # Most names match no part at stake: back to the section's start.
                moves[name] = self.step(state, name) if bits & offsets_matching(name) else start
        targets = {moves[name] for name in names}
        kept: list[_Child]
        if len(targets) <= _FEW_NAMES:
            for target in targets:
                need, wide = target.need, target.wide
                if need:
                    kept = [child for node in group if node.height > need and node.widest >= wide
                            for name, child in node.items() if moves[name] is target
                            and type(child) is _Node and child.height >= need and child.widest >= wide]
                else:
                    kept = [child for node in group for name, child in node.items() if moves[name] is target]
                _keep(kept, target, following, found)
            return
        for node in group:
            for name, child in node.items():
                _reach(child, moves[name], following, found)


def _keep(kept: list[_Node] | list[_Child], target: _State, following: dict[_State, list[_Node]],
          found: list[str]) -> None:
    """Children reached in the state ``target``, kept for the next depth
    (addresses without parts below only where the pattern matched)."""
    nodes: list[_Node]
    if target.need:
        nodes = kept  # type: ignore[assignment]  # no str gets past a need
    else:
        nodes = []
        for child in kept:
            if isinstance(child, str):
                found.append(child)
            else:
                nodes.append(child)
                if child.address is not None:
                    found.append(child.address)
    if not nodes:
        return
    bucket = following.get(target)
    if bucket is None:
        following[target] = nodes
    else:
        bucket += nodes


def _reach(child: _Child, target: _State, following: dict[_State, list[_Node]], found: list[str]) -> None:
    need = target.need
    if type(child) is not _Node:
        if not need:
            found.append(child)  # type: ignore[arg-type]
        return
    if child.height < need or child.widest < target.wide:
        return
    if not need and child.address is not None:
        found.append(child.address)
    bucket = following.get(target)
    if bucket is None:
        following[target] = [child]
    else:
        bucket.append(child)


# ---------------------------------------------------------------------------
# Registered patterns.


class _WildParts:
    """The wildcard parts that lead from one node of a PatternIndex, sorted
    so that a name tries few of them: a part of a few spellings
    (``{mute,pan}``) is looked up by each, a part with a literal start or
    end (``fader*``, ``*07``) by the longer of the two, and only the rest
    (``*``, ``?``, ``[ab]*``) is tried on every name."""

    __slots__ = ("by_text", "spelled", "starts", "ends", "anything", "others")

    def __init__(self) -> None:
        self.by_text: dict[str, tuple[_Part, _PatternNode]] = {}  # parts written alike share a node
        self.spelled: dict[str, list[_PatternNode]] = {}
        # {length: {text: [(part, node)]}}: one lookup per distinct length.
        self.starts: dict[int, dict[str, list[tuple[_Part, _PatternNode]]]] = {}
        self.ends: dict[int, dict[str, list[tuple[_Part, _PatternNode]]]] = {}
        self.anything: list[_PatternNode] = []  # '*'
        self.others: list[tuple[_Part, _PatternNode]] = []

    def __bool__(self) -> bool:
        return bool(self.by_text)

    def child(self, part: _Part, make: bool) -> _PatternNode | None:
        text = _wild_text(part)
        entry = self.by_text.get(text)
        if entry is None:
            if not make:
                return None
            entry = self.by_text[text] = (part, _PatternNode())
            self._file(entry, add=True)
        return entry[1]

    def remove(self, part: _Part) -> None:
        self._file(self.by_text.pop(_wild_text(part)), add=False)

    def _file(self, entry: tuple[_Part, _PatternNode], add: bool) -> None:
        part, node = entry
        if isinstance(part, _GlobPart) and part.spellings is not None:
            for spelling in part.spellings:
                nodes = self.spelled.setdefault(spelling, [])
                if add:
                    nodes.append(node)
                else:
                    nodes.remove(node)
                    if not nodes:
                        del self.spelled[spelling]
            return
        if isinstance(part, _GlobPart) and (part.prefix or part.suffix):
            text, table = ((part.prefix, self.starts) if len(part.prefix) >= len(part.suffix)
                           else (part.suffix, self.ends))
            by_text = table.setdefault(len(text), {})
            entries = by_text.setdefault(text, [])
            if add:
                entries.append(entry)
            else:
                entries.remove(entry)
                if not entries:
                    del by_text[text]
                    if not by_text:
                        del table[len(text)]
            return
        if isinstance(part, _AnyPart):
            if add:
                self.anything.append(node)
            else:
                self.anything.remove(node)
        elif add:
            self.others.append(entry)
        else:
            self.others.remove(entry)

    def reach(self, name: str, found: list[_PatternNode]) -> None:
        """Add to ``found`` the nodes whose part matches ``name``."""
        spelled = self.spelled.get(name)
        if spelled is not None:
            found += spelled
        for length, by_text in self.starts.items():
            entries = by_text.get(name[:length])
            if entries is not None:
                found += [node for part, node in entries if part.match(name)]
        for length, by_text in self.ends.items():
            entries = by_text.get(name[-length:])
            if entries is not None:
                found += [node for part, node in entries if part.match(name)]
        found += self.anything
        if self.others:
            found += [node for part, node in self.others if part.match(name)]


def _wild_text(part: _Part) -> str:
    return part.text if isinstance(part, _GlobPart) else "*"


class _PatternNode:
    """Where some patterns' parts lead: on by a literal part (``named``) or
    a wildcard part (``wild``); ``patterns`` are those whose parts end here,
    and ``deep`` is the index, from the last part backwards, of those whose
    first ``//`` comes next."""

    __slots__ = ("named", "wild", "patterns", "deep")

    def __init__(self) -> None:
        self.named: dict[str, _PatternNode] = {}
        self.wild: _WildParts | None = None  # made for the first wildcard part
        self.patterns: list[AddressPattern] = []
        self.deep: _PatternNode | None = None

    def empty(self) -> bool:
        return not (self.named or self.wild or self.patterns or self.deep)

    def child(self, part: _Part, make: bool) -> _PatternNode | None:
        if isinstance(part, _LiteralPart):
            child = self.named.get(part.text)
            if child is None and make:
                child = self.named[part.text] = _PatternNode()
            return child
        if self.wild is None:
            if not make:
                return None
            self.wild = _WildParts()
        return self.wild.child(part, make)

    def drop(self, part: _Part) -> None:
        if isinstance(part, _LiteralPart):
            del self.named[part.text]
        elif self.wild is not None:
            self.wild.remove(part)
            if not self.wild:
                self.wild = None


class PatternIndex:
    """Registered patterns, as trees of their parts, to find those that
    match a literal address without trying each.

    The parts before a pattern's first ``//`` lead from the root, and the
    parts after its last ``//`` lead backwards from where those end: both
    are pinned to the address's ends. A literal part is one lookup per name
    of the address; a wildcard part is tried only when the name could
    match it (see _WildParts). A pattern with ``//`` that both ends reach
    is then matched whole. ``pattern in index`` and ``len(index)`` work as
    for a set.
    """

    __slots__ = ("_root", "_count", "_walk")

    def __init__(self) -> None:
        self._root = _PatternNode()
        self._count = 0
        # The last address's walk up to its last name: addresses are often
        # mapped in order, so the next one shares it (see matching()).
        self._walk: tuple[str, list[_PatternNode], list[tuple[_PatternNode, int]]] | None = None

    def _path(self, pattern: AddressPattern, make: bool) -> list[tuple[_PatternNode, _Part]] | None:
        """The nodes the pattern's parts lead through, each with the part that
        leaves it, then the last node with None; None when one is missing."""
        parts: tuple[_Part, ...] = pattern._head
        path: list[tuple[_PatternNode, _Part | None]] = []
        node = self._root
        for part in parts:
            path.append((node, part))
            child = node.child(part, make)
            if child is None:
                return None
            node = child
        if pattern._tail is not None:
            if node.deep is None:
                if not make:
                    return None
                node.deep = _PatternNode()
            path.append((node, None))
            node = node.deep
            for part in reversed(pattern._tail):
                path.append((node, part))
                child = node.child(part, make)
                if child is None:
                    return None
                node = child
        path.append((node, None))
        return path  # type: ignore[return-value]

    def add(self, pattern: AddressPattern) -> None:
        """Register a pattern; adding it again changes nothing."""
        self._walk = None
        path = self._path(pattern, make=True)
        assert path is not None
        patterns = path[-1][0].patterns
        if pattern not in patterns:
            patterns.append(pattern)
            self._count += 1

    def discard(self, pattern: AddressPattern) -> None:
        """Unregister a pattern if it is registered; the branches it leaves
        empty are dropped."""
        self._walk = None
        path = self._path(pattern, make=False)
        if path is None or pattern not in path[-1][0].patterns:
            return
        path[-1][0].patterns.remove(pattern)
        self._count -= 1
        for (parent, part), (child, _) in zip(reversed(path[:-1]), reversed(path[1:])):
            if not child.empty():
                break
            if part is None:  # the step from a node to its index of deep patterns
                parent.deep = None
            else:
                parent.drop(part)

    def __contains__(self, pattern: object) -> bool:
        if not isinstance(pattern, AddressPattern):
            return False
        path = self._path(pattern, make=False)
        return path is not None and pattern in path[-1][0].patterns

    def __len__(self) -> int:
        return self._count

    def matching(self, address: str) -> list[AddressPattern]:
        """Return the registered patterns that match this literal address, each once.

        The cost is a lookup per name and node reached on the way, plus the
        wildcard parts that could match a name, plus the patterns with
        ``//`` reached from both ends, each matched whole. The walk up to the
        last name is kept for the next address: one in the same container
        (``/mixer/1/pan`` after ``/mixer/1/fader``) walks only its last name.
        """
        names = address.split("/")
        last = len(names) - 1
        container = address[: len(address) - len(names[last])]
        walk = self._walk
        if walk is None or walk[0] != container:
            walk = self._walk = (container, *self._walk_container(names, last))
        _container, nodes, deeps = walk
        last_deeps: list[tuple[_PatternNode, int]] = []
        reached = self._step(nodes, names[last], last, last_deeps) if nodes else nodes
        found: list[AddressPattern] = []
        for root, taken in (*deeps, *last_deeps):
            self._deep(root, names, taken, address, found)
        for node in reached:
            found += node.patterns
            if node.deep is not None:
                self._deep(node.deep, names, len(names), address, found)
        return found

    def _walk_container(
        self, names: list[str], last: int
    ) -> tuple[list[_PatternNode], list[tuple[_PatternNode, int]]]:
        """The nodes that the names before the last lead to, and the indexes
        of patterns with ``//`` met on the way, each with the names taken
        before it."""
        deeps: list[tuple[_PatternNode, int]] = []
        nodes = [self._root]
        for taken in range(last):
            nodes = self._step(nodes, names[taken], taken, deeps)
            if not nodes:
                break
        return nodes, deeps

    @staticmethod
    def _step(
        nodes: list[_PatternNode], name: str, taken: int, deeps: list[tuple[_PatternNode, int]]
    ) -> list[_PatternNode]:
        """The nodes ``name`` leads to from ``nodes``; the indexes of patterns
        with ``//`` met at ``nodes`` go to ``deeps``, with ``taken``."""
        reached: list[_PatternNode] = []
        for node in nodes:
            if node.deep is not None:
                deeps.append((node.deep, taken))
            child = node.named.get(name)
            if child is not None:
                reached.append(child)
            if node.wild is not None:
                node.wild.reach(name, reached)
        return reached

    @staticmethod
    def _deep(root: _PatternNode, names: list[str], taken: int, address: str, found: list[AddressPattern]) -> None:
        """The patterns with ``//`` below ``root``, whose first parts took
        ``taken`` names: their last parts take names from the end, and those
        reached are matched whole."""
        nodes = [root]
        for index in range(len(names) - 1, taken - 1, -1):
            for node in nodes:
                if node.patterns:
                    found += [pattern for pattern in node.patterns if pattern.match(address)]
            nodes = PatternIndex._step(nodes, names[index], index, [])  # a tail index has no '//' below it
            if not nodes:
                return
        for node in nodes:
            if node.patterns:
                found += [pattern for pattern in node.patterns if pattern.match(address)]


def addresses_match(a: str, b: str) -> bool:
    """Tell whether two addresses match, either of which may be a pattern.

    Equal strings match; else if exactly one of the two is a pattern, that
    pattern is matched against the other; two different patterns never match.
    A malformed pattern matches nothing (False).
    """
    if a == b:
        return True
    a_is_pattern, b_is_pattern = is_pattern(a), is_pattern(b)
    if a_is_pattern == b_is_pattern:
        return False
    pattern, address = (a, b) if a_is_pattern else (b, a)
    try:
        return AddressPattern(pattern).match(address)
    except PatternError:
        return False

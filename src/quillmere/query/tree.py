"""The OSC address space as OSCQuery describes it, bound to a Dispatcher.

An OscQueryTree holds nodes: methods (described where they are mapped, with
TYPE, ACCESS, VALUE, RANGE and the other attributes) and the containers
above them. Mapping a method maps a handler on the Dispatcher that keeps the
node's VALUE up to date and then calls the application's handler, so that a
value set by OSC is the value served; addresses that are not described cost
nothing more than before.

Serving the tree is a join of cached pieces: each node keeps the JSON text of
its fixed attributes (made when it is described or moved) and of its last
value (made when first served after a change), so a request costs work
proportional to the nodes it returns, and a value change costs one attribute
store.

No I/O here: quillmere.query.http answers HTTP requests from a tree, and
quillmere.query.listen streams its values to WebSocket clients.
"""

from __future__ import annotations

import json
import threading
from typing import Any, Callable, Iterator, Optional, Union

from ..dispatch import Dispatcher
from .typetags import Shape, format_types, parse_types, to_json, to_osc, type_of

__all__ = ["OscQueryTree", "OscNode", "Range", "ATTRIBUTES", "READ", "WRITE"]

READ = 1
WRITE = 2

ATTRIBUTES = frozenset(
    {
        "FULL_PATH", "CONTENTS", "TYPE", "ACCESS", "VALUE", "RANGE", "DESCRIPTION",
        "UNIT", "TAGS", "CLIPMODE", "CRITICAL", "EXTENDED_TYPE",
    }
)
"""The node attributes this package serves."""

# Characters OSC 1.0 does not allow in the name of a method or container.
_NOT_IN_NAMES = frozenset(" #*,/?[]{}\x00")
_CLIPMODES = frozenset({"none", "low", "high", "both"})
_ACCESS_WORDS = {"": 0, "none": 0, "r": 1, "w": 2, "rw": 3}

_dumps = json.JSONEncoder(separators=(",", ":"), allow_nan=False).encode

StructureListener = Callable[[str, Any], None]
ValueWatcher = Callable[["OscNode", tuple[Any, ...]], None]


class Range:
    """The range of one argument: a minimum, a maximum, or the only values allowed.

    Args:
        min: The smallest value expected (None: none given).
        max: The largest value expected (None: none given).
        vals: The only values the method takes (a menu's choices).
    """

    __slots__ = ("min", "max", "vals")

    def __init__(self, min: Any = None, max: Any = None, vals: Optional[list[Any]] = None) -> None:
        self.min = min
        self.max = max
        self.vals = None if vals is None else list(vals)

    def to_json(self) -> dict[str, Any]:
        """The range as the JSON object in RANGE."""
        out: dict[str, Any] = {}
        if self.min is not None:
            out["MIN"] = self.min
        if self.max is not None:
            out["MAX"] = self.max
        if self.vals is not None:
            out["VALS"] = self.vals
        return out

    @classmethod
    def from_json(cls, data: Any) -> Optional[Range]:
        """A Range from RANGE's JSON object (None for anything else)."""
        if not isinstance(data, dict):
            return None
        vals = data.get("VALS")
        return cls(data.get("MIN"), data.get("MAX"), vals if isinstance(vals, list) else None)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Range):
            return NotImplemented
        return (self.min, self.max, self.vals) == (other.min, other.max, other.vals)

    def __repr__(self) -> str:
        return f"Range(min={self.min!r}, max={self.max!r}, vals={self.vals!r})"


class OscNode:
    """One node of the address space: a method, a container, or both.

    Read its attributes; change them through the OscQueryTree.

    Attributes:
        name: The last part of the path ("" for the root).
        path: The full OSC address ("/" for the root).
        types: The TYPE string, or None (no arguments).
        access: ACCESS, 0 to 3 (1: readable, 2: writable).
        value: The current value, a tuple with one item per argument, or
            None before any.
        description: DESCRIPTION (None when not given, as the others).
        range: RANGE, Range objects (nested for arrays).
        unit: UNIT.
        tags: TAGS.
        clipmode: CLIPMODE.
        critical: CRITICAL.
        extended_type: EXTENDED_TYPE.
        children: The nodes below, by name.
    """

    __slots__ = (
        "tree", "name", "path", "parent", "children", "is_method", "explicit", "types", "shape", "access",
        "value", "description", "range", "unit", "tags", "clipmode", "critical", "extended_type",
        "handler", "route", "watchers", "_key", "_static", "_valued",
    )

    def __init__(self, tree: Optional[OscQueryTree], name: str, path: str, parent: Optional[OscNode]) -> None:
        self.tree = tree
        self.name = name
        self.path = path
        self.parent = parent
        self.children: dict[str, OscNode] = {}
        self.is_method = False
        self.explicit = False  # described by the application, not only made to hold others
        self.types: Optional[str] = None
        self.shape: Shape = ()
        self.access = 0
        self.value: Optional[tuple[Any, ...]] = None
        self.description: Optional[str] = None
        self.range: Optional[list[Any]] = None
        self.unit: Optional[list[Any]] = None
        self.tags: Optional[list[str]] = None
        self.clipmode: Optional[list[Any]] = None
        self.critical: Optional[bool] = None
        self.extended_type: Optional[list[Any]] = None
        self.handler: Optional[Callable[..., Any]] = None
        self.route: Any = None
        self.watchers: tuple[ValueWatcher, ...] = ()
        self._key = _dumps(name)
        self._static = ""
        self._valued: Optional[tuple[Any, str]] = None  # (value, its JSON)

    # -- JSON ----------------------------------------------------------------

    def attributes(self) -> dict[str, Any]:
        """The node's attributes as JSON values, without VALUE and CONTENTS."""
        out: dict[str, Any] = {"FULL_PATH": self.path}
        if self.description is not None:
            out["DESCRIPTION"] = self.description
        out["ACCESS"] = self.access
        if self.types is not None:
            out["TYPE"] = self.types
        if self.range is not None:
            out["RANGE"] = _range_json(self.range)
        if self.unit is not None:
            out["UNIT"] = self.unit
        if self.clipmode is not None:
            out["CLIPMODE"] = self.clipmode
        if self.extended_type is not None:
            out["EXTENDED_TYPE"] = self.extended_type
        if self.tags is not None:
            out["TAGS"] = self.tags
        if self.critical is not None:
            out["CRITICAL"] = self.critical
        return out

    def _refresh(self) -> None:
        self._static = _dumps(self.attributes())[1:-1]

    def value_json(self) -> str:
        """The JSON text of VALUE, made once per value."""
        value = self.value
        cached = self._valued
        if cached is not None and cached[0] is value:
            return cached[1]
        text = _one_number(self.shape, value) or _dumps(to_json(self.shape, value))
        self._valued = (value, text)
        return text

    def write_json(self, out: list[str]) -> None:
        """Append this node's JSON, with everything below it, to ``out``."""
        out.append("{")
        out.append(self._static)
        if self.value is not None and self.access & READ and self.is_method:
            out.append(',"VALUE":')
            out.append(self.value_json())
        children = self.children
        if children or not self.is_method:
            out.append(',"CONTENTS":{')
            first = True
            for child in children.values():
                if not first:
                    out.append(",")
                first = False
                out.append(child._key)
                out.append(":")
                child.write_json(out)
            out.append("}")
        out.append("}")

    def walk(self) -> Iterator[OscNode]:
        """This node and every node below it, parents first."""
        stack = [self]
        while stack:
            node = stack.pop()
            yield node
            stack.extend(reversed(node.children.values()))

    def __repr__(self) -> str:
        kind = "method" if self.is_method else "container"
        return f"<OscNode {self.path} {kind} TYPE={self.types!r} ACCESS={self.access} VALUE={self.value!r}>"


def _one_number(shape: Shape, value: Any) -> Optional[str]:
    """VALUE of the commonest method, one int or float, written without
    json's machinery (the same text: json writes floats with repr)."""
    if len(shape) != 1 or len(value) != 1:
        return None
    item = value[0]
    kind = type(item)
    if kind is float and shape[0] in ("f", "d") and item - item == 0.0:  # finite
        return f"[{float.__repr__(item)}]"
    if kind is int and shape[0] in ("i", "h", "f", "d"):
        return f"[{int.__repr__(item)}]"
    return None


def _range_json(items: list[Any]) -> list[Any]:
    return [
        _range_json(item) if isinstance(item, list) else (None if item is None else item.to_json())
        for item in items
    ]


def _check_path(path: str, *, root: bool = False) -> list[str]:
    if not isinstance(path, str):
        raise TypeError(f"OSC address must be a str, not {type(path).__name__}")
    if path == "/" and root:
        return []
    if not path.startswith("/") or path == "/":
        raise ValueError(f"an OSC address starts with '/' and names a method: {path!r}")
    parts = path[1:].split("/")
    for part in parts:
        if not part:
            raise ValueError(f"OSC address {path!r} has an empty part")
        bad = _NOT_IN_NAMES.intersection(part)
        if bad:
            raise ValueError(f"OSC address {path!r} holds {''.join(sorted(bad))!r}, not allowed in names")
    return parts


def _access(access: Union[int, str, None], default: int) -> int:
    if access is None:
        return default
    if isinstance(access, str):
        if access not in _ACCESS_WORDS:
            raise ValueError(f"access must be one of 'r', 'w', 'rw', '' or 0 to 3, not {access!r}")
        return _ACCESS_WORDS[access]
    if isinstance(access, bool) or not isinstance(access, int) or not 0 <= access <= 3:
        raise ValueError(f"access must be one of 'r', 'w', 'rw', '' or 0 to 3, not {access!r}")
    return access


def _per_argument(shape: Shape, given: Any, what: str, item: Callable[[Any], Any]) -> list[Any]:
    """One item per argument of ``shape``, nested as its arrays are: a list
    is taken as one item per argument; anything else applies to them all."""
    if not shape:
        raise ValueError(f"{what} needs a TYPE with arguments")
    if isinstance(given, list):
        if len(given) != len(shape):
            raise ValueError(f"{what} has {len(given)} items for {len(shape)} arguments ({format_types(shape)!r})")
        return [
            _per_argument(tag, part, what, item) if not isinstance(tag, str) else item(part)
            for tag, part in zip(shape, given)
        ]
    return [item(given) if isinstance(tag, str) else _per_argument(tag, given, what, item) for tag in shape]


def _range_item(given: Any) -> Optional[Range]:
    if given is None or isinstance(given, Range):
        return given
    if isinstance(given, dict):
        unknown = set(given) - {"MIN", "MAX", "VALS", "min", "max", "vals"}
        if unknown:
            raise ValueError(f"a range holds MIN, MAX and VALS, not {sorted(unknown)!r}")
        low = given.get("MIN", given.get("min"))
        high = given.get("MAX", given.get("max"))
        vals = given.get("VALS", given.get("vals"))
        return Range(low, high, vals)
    if isinstance(given, tuple) and len(given) == 2:
        return Range(given[0], given[1])
    raise TypeError(f"a range is a Range, a (min, max) tuple, a dict or None, not {given!r}")


def _str_item(what: str, allowed: Optional[frozenset[str]] = None) -> Callable[[Any], Any]:
    def item(given: Any) -> Any:
        if given is None:
            return None
        if not isinstance(given, str):
            raise TypeError(f"{what} must be a str, not {type(given).__name__}")
        if allowed is not None and given not in allowed:
            raise ValueError(f"{what} must be one of {sorted(allowed)}, not {given!r}")
        return given

    return item


class OscQueryTree:
    """The OSC address space of an application, described for OSCQuery.

    Args:
        dispatcher: The Dispatcher the described methods are mapped on (a
            new one when None).
        name: The NAME given in HOST_INFO.
        description: The root's DESCRIPTION.

    Thread safety: changing the tree and serving it hold a lock; a value set
    by OSC does not.
    """

    def __init__(
        self, dispatcher: Optional[Dispatcher] = None, *, name: str = "quillmere", description: Optional[str] = None
    ) -> None:
        self.dispatcher = Dispatcher() if dispatcher is None else dispatcher
        self.name = name
        self.lock = threading.RLock()
        self.root = OscNode(self, "", "/", None)
        self.root.explicit = True
        self.root.description = description
        self.root._refresh()
        self._nodes: dict[str, OscNode] = {"/": self.root}
        self._listeners: tuple[StructureListener, ...] = ()

    # -- reading -------------------------------------------------------------

    def node(self, path: str) -> Optional[OscNode]:
        """The node at ``path`` ("/" is the root), or None."""
        return self._nodes.get(path)

    def __contains__(self, path: object) -> bool:
        return path in self._nodes

    def __len__(self) -> int:
        """How many nodes, the root included."""
        return len(self._nodes)

    def value(self, path: str) -> Optional[tuple[Any, ...]]:
        """The value of the method at ``path`` (None before any).

        Raises:
            KeyError: If no method is described there.
        """
        return self._method(path).value

    def to_json(self, path: str = "/") -> str:
        """The JSON of the node at ``path`` and everything below it.

        Raises:
            KeyError: If there is no node there.
        """
        with self.lock:
            node = self._nodes.get(path)
            if node is None:
                raise KeyError(path)
            out: list[str] = []
            node.write_json(out)
        return "".join(out)

    def attribute_json(self, path: str, name: str) -> Optional[str]:
        """The JSON object ``{name: value}`` of one attribute of one node, or
        None when the node has not got that attribute.

        Raises:
            KeyError: If there is no node there.
            ValueError: If ``name`` is not an attribute this package serves.
        """
        if name not in ATTRIBUTES:
            raise ValueError(f"{name!r} is not an attribute served here")
        with self.lock:
            node = self._nodes.get(path)
            if node is None:
                raise KeyError(path)
            if name == "CONTENTS":
                if not node.children and node.is_method:
                    return None
                out = ['{"CONTENTS":{']
                first = True
                for child in node.children.values():
                    if not first:
                        out.append(",")
                    first = False
                    out.append(child._key)
                    out.append(":")
                    child.write_json(out)
                out.append("}}")
                return "".join(out)
            if name == "VALUE":
                if not node.is_method or not node.access & READ:
                    return None
                if node.value is None:
                    return "{}"  # readable, but no value yet: an empty object, as the proposal has it
                return '{"VALUE":' + node.value_json() + "}"
            value = node.attributes().get(name)
        return None if value is None else _dumps({name: value})

    # -- describing ----------------------------------------------------------

    def map(
        self,
        path: str,
        handler: Optional[Callable[..., Any]] = None,
        *,
        types: Optional[str] = None,
        access: Union[int, str, None] = None,
        value: Any = None,
        range: Any = None,
        description: Optional[str] = None,
        unit: Any = None,
        tags: Optional[list[str]] = None,
        clipmode: Any = None,
        critical: Optional[bool] = None,
        extended_type: Any = None,
    ) -> OscNode:
        """Describe the method at ``path`` and map it on the dispatcher.

        The handler mapped on the dispatcher sets the node's VALUE from each
        message whose argument count matches TYPE when ACCESS lets clients
        write it, tells the value's watchers (LISTEN streams), and then calls
        ``handler(address, *args)`` if given, returning what it returns.
        Mapping a path again describes it anew.

        Args:
            path: The method's address, literal (no pattern characters).
            handler: The application's handler, called for every message.
            types: TYPE, an OSC type tag string (``"f"``, ``"ii"``,
                ``"i[ff]"``); when None, the tag of ``value`` (one argument),
                or no arguments.
            access: ``"r"``, ``"w"``, ``"rw"``, ``""`` or 0 to 3 (default
                ``"rw"`` for a method with arguments, 0 without).
            value: The initial value: the argument itself when TYPE has one
                argument, else a sequence with one item per argument.
            range: Per argument, a Range, a ``(min, max)`` tuple, a dict with
                MIN/MAX/VALS, or None; a list gives one per argument (nested
                for arrays), anything else applies to every argument.
            description: DESCRIPTION.
            unit: UNIT, a str per argument (a list) or one for all.
            tags: TAGS, a list of str.
            clipmode: CLIPMODE, per argument or one for all: "none",
                "low", "high" or "both".
            critical: CRITICAL.
            extended_type: EXTENDED_TYPE, per argument or one for all.

        Returns:
            The node.

        Raises:
            ValueError, TypeError: If an attribute does not fit (an
                unknown tag, a value of the wrong kind or count, ...).
        """
        parts = _check_path(path)
        if types is None and value is not None:
            types = type_of(value)
        shape = parse_types(types) if types else ()
        types = format_types(shape) if shape else None
        access_bits = _access(access, 3 if shape else 0)
        values = None
        if value is not None:
            if not shape:
                raise ValueError(f"{path}: a value needs a TYPE with arguments")
            values = to_osc(shape, (value,) if len(shape) == 1 else value)
        attrs = {
            "range": None if range is None else _range_list(shape, range),
            "unit": None if unit is None else _per_argument(shape, unit, "unit", _str_item("unit")),
            "clipmode": None if clipmode is None else _per_argument(
                shape, clipmode, "clipmode", _str_item("clipmode", _CLIPMODES)),
            "extended_type": None if extended_type is None else _per_argument(
                shape, extended_type, "extended_type", _str_item("extended_type")),
        }
        if tags is not None and (not isinstance(tags, list) or not all(isinstance(t, str) for t in tags)):
            raise TypeError("tags must be a list of str")
        if description is not None and not isinstance(description, str):
            raise TypeError("description must be a str")
        if critical is not None and not isinstance(critical, bool):
            raise TypeError("critical must be True or False")
        if handler is not None and not callable(handler):
            raise TypeError(f"handler must be callable, not {type(handler).__name__}")
        try:  # every attribute must be writable as JSON before the tree changes
            _dumps([description, tags, critical, attrs["unit"], attrs["clipmode"], attrs["extended_type"],
                    None if attrs["range"] is None else _range_json(attrs["range"])])
        except (TypeError, ValueError) as error:
            raise ValueError(f"{path}: an attribute cannot be written as JSON: {error}") from None
        with self.lock:
            node, added = self._make(parts)
            if node.route is not None:
                self.dispatcher.unmap(node.path, node.route)
                node.route = None
            if values is None and node.value is not None and node.shape == shape:
                values = node.value  # described again with the same TYPE: the value stays
            node.is_method = True
            node.explicit = True
            node.types, node.shape, node.access, node.value = types, shape, access_bits, values
            node.description, node.tags, node.critical = description, tags, critical
            node.range, node.unit = attrs["range"], attrs["unit"]
            node.clipmode, node.extended_type = attrs["clipmode"], attrs["extended_type"]
            node.handler = handler
            node._refresh()
            node.route = self.dispatcher.map(path, _receiver(node, handler))
            if added is not None:
                self._announce("PATH_ADDED", added.path)
            else:
                self._announce("PATH_CHANGED", node.path)
        return node

    def container(self, path: str, *, description: Optional[str] = None, tags: Optional[list[str]] = None) -> OscNode:
        """Describe the container at ``path`` ("/" is the root).

        Returns:
            The node.
        """
        parts = _check_path(path, root=True)
        if tags is not None and (not isinstance(tags, list) or not all(isinstance(t, str) for t in tags)):
            raise TypeError("tags must be a list of str")
        with self.lock:
            node, added = self._make(parts)
            node.explicit = True
            node.description, node.tags = description, tags
            node._refresh()
            self._announce("PATH_ADDED" if added is not None else "PATH_CHANGED", (added or node).path)
        return node

    def set_value(self, path: str, *values: Any) -> None:
        """Set the value of the method at ``path``, as the application sees it.

        Whatever ACCESS says (it is what clients may do); LISTEN streams get
        the new value.

        Raises:
            KeyError: If no method is described there.
            TypeError, ValueError: If the values do not fit TYPE.
        """
        node = self._method(path)
        args = to_osc(node.shape, values)
        node.value = args
        for watcher in node.watchers:
            watcher(node, args)

    def remove(self, path: str) -> None:
        """Remove the node at ``path`` and everything below it, unmapping
        their handlers; containers left empty that the application never
        described go too.

        Raises:
            KeyError: If there is no node there.
            ValueError: For the root.
        """
        with self.lock:
            node = self._nodes.get(path)
            if node is None:
                raise KeyError(path)
            if node is self.root:
                raise ValueError("the root cannot be removed")
            top = self._prunable_top(node)
            self._detach(top)
            for gone in top.walk():
                del self._nodes[gone.path]
                if gone.route is not None:
                    self.dispatcher.unmap(gone.path, gone.route)
                    gone.route = None
                gone.tree = None
            self._announce("PATH_REMOVED", top.path)

    def unmap(self, path: str) -> None:
        """Stop describing the method at ``path`` and unmap its handler; the
        nodes below it stay (it becomes their container), and without any it
        goes as remove() would.

        Raises:
            KeyError: If no method is described there.
        """
        with self.lock:
            node = self._method(path)
            if not node.children:
                self.remove(path)
                return
            if node.route is not None:
                self.dispatcher.unmap(node.path, node.route)
                node.route = None
            node.is_method, node.explicit, node.handler = False, False, None
            node.types, node.shape, node.access, node.value = None, (), 0, None
            node.range = node.unit = node.clipmode = node.extended_type = None
            node.description, node.tags, node.critical = None, None, None
            node._refresh()
            self._announce("PATH_CHANGED", node.path)

    def rename(self, old: str, new: str) -> OscNode:
        """Move the node at ``old``, and everything below it, to ``new``.

        Handlers are mapped again under the new addresses; LISTEN streams
        follow the nodes.

        Raises:
            KeyError: If there is no node at ``old``.
            ValueError: If ``new`` is taken, lies below ``old``, or either is
                the root.
        """
        new_parts = _check_path(new)
        with self.lock:
            node = self._nodes.get(old)
            if node is None:
                raise KeyError(old)
            if node is self.root:
                raise ValueError("the root cannot be renamed")
            if new in self._nodes:
                raise ValueError(f"{new} is already in the address space")
            if new.startswith(old + "/"):
                raise ValueError(f"{old} cannot move below itself")
            top = self._prunable_top(node)
            self._detach(node)
            if top is not node:
                self._detach(top)
                for gone in top.walk():
                    self._nodes.pop(gone.path, None)
            moved = list(node.walk())
            for each in moved:
                del self._nodes[each.path]
                if each.route is not None:
                    self.dispatcher.unmap(each.path, each.route)
                    each.route = None
            parent, _ = self._make(new_parts[:-1])
            node.parent, node.name, node._key = parent, new_parts[-1], _dumps(new_parts[-1])
            parent.children[node.name] = node
            for each in moved:
                assert each.parent is not None
                each.path = each.parent.path.rstrip("/") + "/" + each.name
                self._nodes[each.path] = each
                each._refresh()
                if each.is_method:
                    each.route = self.dispatcher.map(each.path, _receiver(each, each.handler))
            self._announce("PATH_RENAMED", {"OLD": old, "NEW": new})
        return node

    # -- watching ------------------------------------------------------------

    def add_listener(self, listener: StructureListener) -> None:
        """Call ``listener(command, data)`` after each change of the tree's
        structure, with the command and DATA of the WebSocket message that
        tells clients: ``("PATH_ADDED", path)`` (the highest new node),
        ``("PATH_REMOVED", path)`` (the highest node gone),
        ``("PATH_RENAMED", {"OLD": old, "NEW": new})``, ``("PATH_CHANGED",
        path)`` (a node described anew). Called with the tree's lock held."""
        with self.lock:
            self._listeners = (*self._listeners, listener)

    def remove_listener(self, listener: StructureListener) -> None:
        """Stop calling a listener given to add_listener()."""
        with self.lock:
            self._listeners = tuple(item for item in self._listeners if item is not listener)

    def watch(self, path: str, watcher: ValueWatcher) -> OscNode:
        """Call ``watcher(node, values)`` whenever the value of the method at
        ``path`` is set, by OSC or by set_value(); the node keeps the watcher
        when renamed.

        Returns:
            The node.

        Raises:
            KeyError: If no method is described there.
        """
        with self.lock:
            node = self._method(path)
            node.watchers = (*node.watchers, watcher)
        return node

    def unwatch(self, node: OscNode, watcher: ValueWatcher) -> None:
        """Stop calling a watcher given to watch() for that node."""
        with self.lock:
            node.watchers = tuple(item for item in node.watchers if item is not watcher)

    # -- inside --------------------------------------------------------------

    def _method(self, path: str) -> OscNode:
        node = self._nodes.get(path)
        if node is None or not node.is_method:
            raise KeyError(f"no method is described at {path!r}")
        return node

    def _make(self, parts: list[str]) -> tuple[OscNode, Optional[OscNode]]:
        """The node at ``parts``, made with its missing containers; and the
        highest node made (None when it existed)."""
        node = self.root
        added = None
        path = ""
        for part in parts:
            path += "/" + part
            child = node.children.get(part)
            if child is None:
                child = OscNode(self, part, path, node)
                child._refresh()
                node.children[part] = child
                self._nodes[path] = child
                if added is None:
                    added = child
            node = child
        return node, added

    def _prunable_top(self, node: OscNode) -> OscNode:
        """The highest node that goes with ``node``: its ancestors that the
        application never described and that hold nothing else."""
        top = node
        while top.parent is not None and top.parent is not self.root and not top.parent.explicit \
                and len(top.parent.children) == 1:
            top = top.parent
        return top

    def _detach(self, node: OscNode) -> None:
        parent = node.parent
        if parent is not None and parent.children.get(node.name) is node:
            del parent.children[node.name]

    def _announce(self, command: str, data: Any) -> None:
        for listener in self._listeners:
            listener(command, data)


def _range_list(shape: Shape, given: Any) -> list[Any]:
    return _per_argument(shape, given, "range", _range_item)


def _receiver(node: OscNode, handler: Optional[Callable[..., Any]]) -> Callable[..., Any]:
    """The handler mapped on the dispatcher for a described method."""
    count = len(node.shape)
    writable = bool(node.access & WRITE) and count > 0

    if handler is None:

        def on_message(address: Any, *args: Any) -> Any:
            if writable and len(args) == count:
                node.value = args
                for watcher in node.watchers:
                    watcher(node, args)

    else:

        def on_message(address: Any, *args: Any) -> Any:
            if writable and len(args) == count:
                node.value = args
                for watcher in node.watchers:
                    watcher(node, args)
            return handler(address, *args)

    return on_message

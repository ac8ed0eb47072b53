"""Reads bridge/wire/bridge.schema into plain values for the writers of both halves."""

import dataclasses
import hashlib
import re

PRIMITIVES = {"i32", "i64", "u16", "u32", "u64", "f64", "bool", "string", "text", "bytes"}
GROUPS = ["mail", "ai", "calendar", "findtime"]


class SchemaError(Exception):
    pass


@dataclasses.dataclass
class Type:
    kind: str  # primitive, optional, list, record, enum, object, callback
    name: str = ""
    inner: "Type | None" = None

    def text(self):
        if self.kind == "optional":
            return f"optional<{self.inner.text()}>"
        if self.kind == "list":
            return f"list<{self.inner.text()}>"
        return self.name


@dataclasses.dataclass
class Field:
    name: str
    type: Type
    doc: list = dataclasses.field(default_factory=list)  # the comment lines just above it


@dataclasses.dataclass
class Case:
    name: str
    fields: list
    doc: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Decl:
    kind: str  # record, enum, error
    name: str
    fields: list = dataclasses.field(default_factory=list)  # records
    cases: list = dataclasses.field(default_factory=list)  # enums and errors
    doc: list = dataclasses.field(default_factory=list)

    def plain(self):
        """An enum none of whose cases has fields."""
        return self.kind == "enum" and all(not c.fields for c in self.cases)


@dataclasses.dataclass
class Method:
    kind: str  # method, constructor, function, callback
    owner: str  # the object or callback; "" for a function
    group: str
    name: str
    args: list
    result: "Type | None"
    throws: bool
    is_async: bool
    # The core writes the result's bytes itself (NAME_encoded) rather than lowering a value; the
    # wire, and so the checksum, are the same.
    encoded: bool = False
    doc: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Schema:
    contract: int
    objects: list
    decls: dict  # name -> Decl, in file order
    callbacks: dict  # name -> [Method]
    methods: list  # every method, constructor and function, in file order

    def checked_items(self):
        """The items of the start-up check, in the order the check compares them."""
        items = [m for m in self.methods if m.kind == "function"]
        core = [m for m in self.methods if m.kind == "method" and m.owner == "Core"]
        for group in GROUPS:
            items += sorted((m for m in core if m.group == group), key=lambda m: m.name.encode())
        items += self.callbacks.get("CoreListener", [])
        items += [m for m in self.methods if m.kind == "method" and m.owner == "SignIn"
                  and m.name == "finish"]
        items += [m for m in self.methods if m.kind == "method" and m.owner == "SignIn"
                  and m.name == "url"]
        items += self.callbacks.get("AiListener", [])
        items += [m for m in self.methods if m.kind == "method" and m.owner == "AiTask"]
        items += [m for m in self.methods if m.kind == "constructor"]
        return items

    def checksum(self, item):
        """16 bits of the SHA-256 of the item's signature and of every type it reaches, so that
        two halves built from different schemas disagree."""
        seen = []

        def reach(t):
            if t is None:
                return
            if t.kind in ("optional", "list"):
                reach(t.inner)
            elif t.kind in ("record", "enum") and t.name not in seen:
                seen.append(t.name)
                d = self.decls[t.name]
                for f in d.fields:
                    reach(f.type)
                for c in d.cases:
                    for f in c.fields:
                        reach(f.type)

        for a in item.args:
            reach(a.type)
        reach(item.result)
        if item.throws:
            reach(Type("enum", "CoreError"))
        text = signature(item)
        for name in seen:
            text += "\n" + describe(self.decls[name])
        digest = hashlib.sha256(text.encode()).digest()
        return int.from_bytes(digest[:2], "big")


def signature(m):
    args = ",".join(f"{a.name}:{a.type.text()}" for a in m.args)
    result = m.result.text() if m.result else "void"
    return (f"{m.kind} {m.owner}.{m.group}.{m.name}({args})->{result}"
            f"{' throws' if m.throws else ''}{' async' if m.is_async else ''}")


def describe(d):
    if d.kind == "record":
        return f"record {d.name}{{" + ",".join(f"{f.name}:{f.type.text()}" for f in d.fields) + "}"
    cases = ",".join(c.name + "(" + ",".join(f"{f.name}:{f.type.text()}" for f in c.fields) + ")"
                     for c in d.cases)
    return f"{d.kind} {d.name}{{{cases}}}"


IDENT = r"[A-Za-z_][A-Za-z0-9_]*"


def parse(text):
    contract = None
    objects = []
    decls = {}
    callbacks = {}
    methods = []
    pending_types = []  # (Type, line number) resolved once every name is known
    current = None  # the Decl or callback list that indented lines belong to

    def parse_type(s, line):
        s = s.strip()
        m = re.fullmatch(r"(optional|list)<(.*)>", s)
        if m:
            return Type(m.group(1), inner=parse_type(m.group(2), line))
        if s in PRIMITIVES:
            return Type("primitive", s)
        if not re.fullmatch(IDENT, s):
            raise SchemaError(f"line {line}: bad type {s!r}")
        t = Type("named", s)
        pending_types.append((t, line))
        return t

    def parse_args(s, line):
        s = s.strip()
        if not s:
            return []
        out = []
        depth, start = 0, 0
        parts = []
        for i, ch in enumerate(s):
            depth += ch == "<"
            depth -= ch == ">"
            if ch == "," and depth == 0:
                parts.append(s[start:i])
                start = i + 1
        parts.append(s[start:])
        for p in parts:
            m = re.fullmatch(rf"\s*({IDENT})\s*:\s*(.+?)\s*", p)
            if not m:
                raise SchemaError(f"line {line}: bad argument {p!r}")
            out.append(Field(m.group(1), parse_type(m.group(2), line)))
        return out

    # The comment lines right above a declaration, field, case or method, without a blank line in
    # between, are its description: the generated headers carry them over.
    doc = []
    for number, raw in enumerate(text.splitlines(), 1):
        if raw.strip().startswith("#"):
            doc.append(raw.strip()[1:].strip())
            continue
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            doc = []
            continue
        taken, doc = doc, []
        if line.startswith("  "):
            body = line.strip()
            if isinstance(current, Decl) and current.kind == "record":
                m = re.fullmatch(rf"({IDENT})\s*:\s*(.+)", body)
                if not m:
                    raise SchemaError(f"line {number}: bad field {body!r}")
                current.fields.append(Field(m.group(1), parse_type(m.group(2), number), taken))
            elif isinstance(current, Decl):
                m = re.fullmatch(rf"({IDENT})(?:\((.*)\))?", body)
                if not m:
                    raise SchemaError(f"line {number}: bad case {body!r}")
                current.cases.append(Case(m.group(1), parse_args(m.group(2) or "", number), taken))
            elif isinstance(current, tuple):
                owner, items = current
                m = re.fullmatch(rf"({IDENT})\((.*)\)", body)
                if not m:
                    raise SchemaError(f"line {number}: bad callback method {body!r}")
                items.append(Method("callback", owner, "", m.group(1),
                                    parse_args(m.group(2), number), None, False, False,
                                    doc=taken))
            else:
                raise SchemaError(f"line {number}: indented line outside a declaration")
            continue
        current = None
        words = line.split()
        if words[0] == "contract":
            contract = int(words[1])
        elif words[0] == "object":
            objects.append(words[1])
        elif words[0] in ("record", "enum", "error"):
            if words[1] in decls:
                raise SchemaError(f"line {number}: {words[1]} declared twice")
            current = decls[words[1]] = Decl(words[0], words[1], doc=taken)
        elif words[0] == "callback":
            callbacks[words[1]] = []
            current = (words[1], callbacks[words[1]])
        else:
            m = re.fullmatch(
                rf"(function|constructor|method)\s+(?:({IDENT})\.|({IDENT})\s+({IDENT})\s+)?"
                rf"({IDENT})\((.*?)\)\s*(?:->\s*(\S+))?\s*(throws)?\s*(async)?\s*(encoded)?\s*",
                line)
            if not m:
                raise SchemaError(f"line {number}: cannot read {line!r}")
            kind = m.group(1)
            owner = m.group(2) or m.group(3) or ""
            group = m.group(4) or ""
            if kind == "method" and group not in GROUPS + [""]:
                raise SchemaError(f"line {number}: unknown group {group!r}")
            result = parse_type(m.group(7), number) if m.group(7) else None
            encoded = bool(m.group(10))
            if encoded and (kind != "method" or m.group(9) or result is None
                            or result.kind not in ("list", "record", "enum", "optional")):
                raise SchemaError(f"line {number}: only a synchronous method with a record, enum, "
                                  "optional or list result can be encoded by the core")
            methods.append(Method(kind, owner, group, m.group(5), parse_args(m.group(6), number),
                                  result, bool(m.group(8)), bool(m.group(9)), encoded, taken))
    for t, number in pending_types:
        if t.name in decls:
            t.kind = decls[t.name].kind if decls[t.name].kind != "error" else "enum"
        elif t.name in objects:
            t.kind = "object"
        elif t.name in callbacks:
            t.kind = "callback"
        else:
            raise SchemaError(f"line {number}: unknown type {t.name!r}")
    if contract is None:
        raise SchemaError("the schema names no contract version")
    names = [(m.owner, m.name) for m in methods]
    if len(set(names)) != len(names):
        raise SchemaError("a method is declared twice")
    return Schema(contract, objects, decls, callbacks, methods)


def camel(name):
    """thread_id -> threadId; the front end's spelling of a field, argument or method."""
    head, *rest = name.split("_")
    return head + "".join(w[:1].upper() + w[1:] for w in rest)


def lower_camel(name):
    """StartTls -> startTls; the front end's spelling of a case."""
    return name[:1].lower() + name[1:]


def snake_entry(name):
    return name.lower()

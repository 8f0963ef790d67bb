"""Data sets in the binary, JSON and XML storage formats (docs/formats.md), read into Python values, and
change sets written in the JSON format for "ApplyUpdates"."""
import base64
import datetime
import decimal
import json
import math
import struct

from . import fieldtypes as ft
from .tpf0 import datetime_from_days, days_from_datetime

UNCHANGED, INSERTED, MODIFIED = "unchanged", "inserted", "modified"
_STATES = (UNCHANGED, INSERTED, MODIFIED)


class FormatError(ValueError):
    """A data-set stream that is truncated, forged or in no known format."""


class Field:
    def __init__(self, name, data_type, size=0, precision=0, scale=0, required=False, read_only=False,
                 auto_increment=False, key=False, origin="", children=()):
        self.name = name
        self.data_type = data_type
        self.size = size
        self.precision = precision
        self.scale = scale
        self.required = required
        self.read_only = read_only
        self.auto_increment = auto_increment
        self.key = key
        self.origin = origin
        self.children = list(children)

    @property
    def type_name(self):
        return ft.name(self.data_type)

    def __repr__(self):
        return "Field(%r, %s)" % (self.name, self.type_name)


class Rows:
    """A sequence of row dicts held in `self.rows`."""

    def __len__(self):
        return len(self.rows)

    def __iter__(self):
        return iter(self.rows)

    def __getitem__(self, index):
        return self.rows[index]


class DataSet(Rows):
    """One result set: `fields`, `rows` (dicts by field name, in order), `states` (one per row:
    "unchanged", "inserted" or "modified"), `originals` (row index -> original dict of modified rows)
    and `deleted` (the original dicts of deleted rows)."""

    def __init__(self, name="", fields=()):
        self.name = name
        self.fields = list(fields)
        self.rows = []
        self.states = []
        self.originals = {}
        self.deleted = []

    @property
    def field_names(self):
        return [f.name for f in self.fields]

    def _dict(self, values):
        return dict(zip(self.field_names, values))


def _python_value(field, kind, value):
    if value is None:
        return None
    if kind == ft.K_TEXT and field.data_type in ft.DECIMALS:
        try:
            return decimal.Decimal(value)
        except decimal.InvalidOperation:
            return value
    return value


# ---------------------------------------------------------------- binary

_I64 = struct.Struct("<q")
_F64 = struct.Struct("<d")
_U32 = struct.Struct("<I")


class _Bin:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def need(self, count, what):
        if count > len(self.data) - self.pos:
            raise FormatError("binary data set ends inside %s at offset %d" % (what, self.pos))

    def take(self, count, what):
        self.need(count, what)
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def num(self, fmt, what):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt), what))[0]

    def string(self, what):
        return self.take(self.num("<I", what), what)


def _field_bin(r, depth):
    if depth > 16:
        raise FormatError("binary data set nests field definitions deeper than 16 at offset %d" % r.pos)
    name = r.string("a field name").decode("utf-8", "replace")
    data_type = r.num("<B", "a field type")
    size, precision, scale = r.num("<i", "a field"), r.num("<i", "a field"), r.num("<i", "a field")
    flags = r.num("<B", "a field")
    origin = r.string("a field origin").decode("utf-8", "replace")
    count = r.num("<I", "a field")
    r.need(count, "nested fields")
    children = [_field_bin(r, depth + 1) for _ in range(count)]
    return Field(name, data_type, size, precision, scale, bool(flags & 1), bool(flags & 2), bool(flags & 4),
                 bool(flags & 8), origin, children)


def _cell_bin(r, field, expected):
    """One cell: its kind byte, then the payload. Hot path: reads the buffer directly."""
    data, pos = r.data, r.pos
    if pos >= len(data):
        raise FormatError("binary data set ends inside a cell at offset %d" % pos)
    kind = data[pos]
    pos += 1
    if kind == ft.K_NULL:
        r.pos = pos
        return None
    if expected is not None and kind != expected:
        raise FormatError("binary data set has a %s cell in field '%s' (%s) at offset %d"
                          % (ft.KIND_NAMES[kind] if kind < 8 else kind, field.name, field.type_name, pos - 1))
    if kind in (ft.K_TEXT, ft.K_BYTES):
        if pos + 4 > len(data):
            raise FormatError("binary data set ends inside a cell at offset %d" % pos)
        size = _U32.unpack_from(data, pos)[0]
        pos += 4
        if pos + size > len(data):
            raise FormatError("binary data set ends inside a %s cell at offset %d" % (ft.KIND_NAMES[kind], pos))
        raw = data[pos:pos + size]
        r.pos = pos + size
        if kind == ft.K_BYTES:
            return raw
        return _python_value(field, kind, raw.decode("utf-8", "replace"))
    if kind == ft.K_BOOL:
        if pos + 1 > len(data):
            raise FormatError("binary data set ends inside a cell at offset %d" % pos)
        r.pos = pos + 1
        return data[pos] != 0
    if kind in (ft.K_INT, ft.K_DOUBLE, ft.K_CURRENCY, ft.K_DATETIME):
        if pos + 8 > len(data):
            raise FormatError("binary data set ends inside a cell at offset %d" % pos)
        r.pos = pos + 8
        if kind == ft.K_INT:
            return _I64.unpack_from(data, pos)[0]
        if kind == ft.K_DOUBLE:
            return _F64.unpack_from(data, pos)[0]
        if kind == ft.K_CURRENCY:
            return decimal.Decimal(_I64.unpack_from(data, pos)[0]).scaleb(-4)
        return datetime_from_days(_F64.unpack_from(data, pos)[0])
    raise FormatError("binary data set has an unknown cell kind %d at offset %d" % (kind, pos - 1))


def load_binary(data, fields=None):
    """A binary data set ("DSET"). `fields` is needed for a stream written without meta."""
    r = _Bin(bytes(data))
    if bytes(r.take(4, "the signature")) != b"DSET":
        raise FormatError("binary data set has no DSET signature")
    version = r.num("<H", "the version")
    if version != 1:
        raise FormatError("binary data set has version %d, this client reads version 1" % version)
    items = r.num("<B", "the items")
    ds = DataSet(r.string("the name").decode("utf-8", "replace"))
    count = r.num("<I", "the field count")
    if items & 1:
        r.need(count, "the field definitions")
        ds.fields = [_field_bin(r, 0) for _ in range(count)]
    elif fields is not None and len(fields) == count:
        ds.fields = list(fields)
    else:
        raise FormatError("binary data set without field definitions has %d fields" % count)
    cell_kinds = [(f, ft.kind(f.data_type)) for f in ds.fields]
    rows = r.num("<I", "the row count")
    r.need(rows * (1 + count), "the rows")
    for _ in range(rows):
        state = r.num("<B", "a row state")
        if state > 2:
            raise FormatError("binary data set has an unknown row state %d at offset %d" % (state, r.pos - 1))
        if state:
            r.num("<I", "a change number")
        values = [_cell_bin(r, f, k) for f, k in cell_kinds]
        if state == 2:
            ds.originals[len(ds.rows)] = ds._dict([_cell_bin(r, f, k) for f, k in cell_kinds])
        ds.rows.append(ds._dict(values))
        ds.states.append(_STATES[state])
    deleted = r.num("<I", "the deleted row count")
    r.need(deleted * (8 + count), "the deleted rows")
    for _ in range(deleted):
        r.num("<I", "a change number")
        r.num("<I", "a position")
        ds.deleted.append(ds._dict([_cell_bin(r, f, k) for f, k in cell_kinds]))
    if r.pos != len(r.data):
        raise FormatError("binary data set has %d bytes after its end at offset %d" % (len(r.data) - r.pos, r.pos))
    return ds


# ---------------------------------------------------------------- JSON

def _iso_datetime(text):
    text = text.rstrip("Z")
    try:
        return datetime.datetime.fromisoformat(text)
    except ValueError:
        raise FormatError("JSON data set has a date-time %r that is not ISO text" % text) from None


_DOUBLE_WORDS = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


def _cell_json(field, value, kind=None):
    if kind is None:
        kind = ft.kind(field.data_type)
    if isinstance(value, dict):  # tagged value, or a text that is not valid UTF-8
        if "base64" in value:
            return base64.b64decode(value["base64"])
        kind = ft.KIND_NAMES.index(value.get("kind", "Null")) if value.get("kind") in ft.KIND_NAMES else None
        if kind is None:
            raise FormatError("JSON data set has a tagged value of unknown kind %r" % value.get("kind"))
        return _cell_json(field, value.get("value"), kind)
    if value is None:
        return None
    if kind == ft.K_DOUBLE:
        return _DOUBLE_WORDS[value] if isinstance(value, str) else float(value)
    if kind == ft.K_CURRENCY:
        return decimal.Decimal(str(value))
    if kind == ft.K_DATETIME:
        return _iso_datetime(value) if isinstance(value, str) else datetime_from_days(value)
    if kind == ft.K_BYTES:
        return base64.b64decode(value)
    return _python_value(field, kind, value)


def load_json(data, fields=None):
    """A JSON data set (text, bytes or an already parsed dict)."""
    doc = data if isinstance(data, dict) else json.loads(data.decode("utf-8") if isinstance(data, (bytes, bytearray)) else data,
                                                        parse_float=float)
    if doc.get("format") != "dataset":
        raise FormatError("JSON text is not a data set (its \"format\" is %r)" % doc.get("format"))
    if doc.get("version") != 1:
        raise FormatError("JSON data set has version %r, this client reads version 1" % doc.get("version"))
    ds = DataSet(doc.get("name", ""))

    def field(d):
        return Field(d["name"], ft.ordinal(d["type"]), d.get("size", 0), d.get("precision", 0), d.get("scale", 0),
                     d.get("required", False), d.get("readOnly", False), d.get("autoIncrement", False),
                     d.get("key", False), d.get("origin", ""), [field(c) for c in d.get("children", ())])

    if "fields" in doc:
        ds.fields = [field(d) for d in doc["fields"]]
    elif fields is not None and len(fields) == doc.get("fieldCount"):
        ds.fields = list(fields)
    else:
        raise FormatError("JSON data set without field definitions has %r fields" % doc.get("fieldCount"))

    def cells(values):
        if len(values) != len(ds.fields):
            raise FormatError("JSON data set row has %d values for %d fields" % (len(values), len(ds.fields)))
        return ds._dict([_cell_json(f, v) for f, v in zip(ds.fields, values)])

    for row in doc.get("rows", ()):
        state = row.get("state", UNCHANGED)
        if state not in _STATES:
            raise FormatError("JSON data set has an unknown row state %r" % state)
        if state == MODIFIED:
            ds.originals[len(ds.rows)] = cells(row["original"])
        ds.rows.append(cells(row["values"]))
        ds.states.append(state)
    ds.deleted = [cells(row["values"]) for row in doc.get("deleted", ())]
    return ds


# ---------------------------------------------------------------- XML

_XML_DOUBLE_WORDS = {"NaN": math.nan, "INF": math.inf, "-INF": -math.inf}


def _cell_xml(field, v):
    if v.get("null") == "true":
        return None
    text = v.text or ""
    if v.get("enc") == "base64":
        raw = base64.b64decode(text)
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            return raw
    kind = ft.kind(field.data_type)
    if v.get("kind") in ft.KIND_NAMES:
        kind = ft.KIND_NAMES.index(v.get("kind"))
    if kind == ft.K_NULL:
        return None
    if kind == ft.K_BOOL:
        return text == "true"
    if kind == ft.K_INT:
        return int(text)
    if kind == ft.K_DOUBLE:
        return _XML_DOUBLE_WORDS[text] if text in _XML_DOUBLE_WORDS else float(text)
    if kind == ft.K_CURRENCY:
        return decimal.Decimal(text)
    if kind == ft.K_DATETIME:
        return datetime_from_days(float(text)) if v.get("days") == "true" else _iso_datetime(text)
    if kind == ft.K_BYTES:
        return base64.b64decode(text)
    return _python_value(field, kind, text)


def load_xml(data, fields=None):
    """An XML data set (<dataset version="1" ...>; not the data packet of older clients)."""
    import xml.etree.ElementTree as ET
    if b"<!DOCTYPE" in data or b"<!ENTITY" in data:
        raise FormatError("XML data set has a document type declaration; entities are not read")
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        raise FormatError("XML data set is not well-formed: %s" % e) from None
    if root.tag != "dataset":
        raise FormatError("XML document is not a data set (its root is <%s>)" % root.tag)
    if root.get("version") != "1":
        raise FormatError("XML data set has version %r, this client reads version 1" % root.get("version"))
    ds = DataSet(root.get("name", ""))

    def flag(e, name):
        return e.get(name) == "true"

    def field(e):
        return Field(e.get("name"), ft.ordinal(e.get("type")), int(e.get("size", 0)), int(e.get("precision", 0)),
                     int(e.get("scale", 0)), flag(e, "required"), flag(e, "readOnly"), flag(e, "autoIncrement"),
                     flag(e, "key"), e.get("origin", ""), [field(c) for c in e.findall("field")])

    defs = root.find("fields")
    if defs is not None:
        ds.fields = [field(e) for e in defs.findall("field")]
    elif fields is not None and len(fields) == int(root.get("fieldCount", -1)):
        ds.fields = list(fields)
    else:
        raise FormatError("XML data set without field definitions has %s fields" % root.get("fieldCount"))

    def cells(e):
        values = e.findall("v")
        if len(values) != len(ds.fields):
            raise FormatError("XML data set row has %d values for %d fields" % (len(values), len(ds.fields)))
        return ds._dict([_cell_xml(f, v) for f, v in zip(ds.fields, values)])

    for row in root.find("rows") if root.find("rows") is not None else ():
        state = row.get("state", UNCHANGED)
        if state not in _STATES:
            raise FormatError("XML data set has an unknown row state %r" % state)
        if state == MODIFIED:
            original = row.find("original")
            if original is None:
                raise FormatError("XML data set has a modified row without <original>")
            ds.originals[len(ds.rows)] = cells(original)
        ds.rows.append(cells(row))
        ds.states.append(state)
    deleted = root.find("deleted")
    ds.deleted = [cells(row) for row in (deleted if deleted is not None else ())]
    return ds


def load(data, fields=None):
    """A data set in any of the storage formats the server writes: binary ("DSET"), JSON or XML."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    data = bytes(data)
    head = data[3:] if data[:3] == b"\xef\xbb\xbf" else data
    loader = (load_binary if data[:4] == b"DSET" else load_json if head.lstrip()[:1] == b"{"
              else load_xml if head.lstrip()[:1] == b"<" else None)
    if loader is None:
        raise FormatError("data set stream of %d bytes is in no known storage format" % len(data))
    try:
        return loader(data if loader is load_binary else head, fields)
    except FormatError:
        raise
    except (ValueError, KeyError, TypeError, IndexError, AttributeError) as e:
        raise FormatError("%s data set is malformed: %s: %s" % (
            {load_binary: "binary", load_json: "JSON", load_xml: "XML"}[loader], type(e).__name__, e)) from None


# ---------------------------------------------------------------- change sets (JSON)

def _json_value(kind, value):
    if value is None:
        return None
    if kind == ft.K_BOOL:
        return bool(value)
    if kind == ft.K_INT:
        return int(value)
    if kind == ft.K_DOUBLE:
        value = float(value)
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "Infinity" if value > 0 else "-Infinity"
        return value
    if kind == ft.K_CURRENCY:
        return str(decimal.Decimal(value).quantize(decimal.Decimal("0.0001")))
    if kind == ft.K_DATETIME:
        if isinstance(value, (int, float)):
            return value
        days = days_from_datetime(value)
        if isinstance(value, datetime.datetime) and value.microsecond % 1000 == 0:
            text = value.replace(tzinfo=None).isoformat(timespec="milliseconds")
            return text[:-4] if text.endswith(".000") else text
        if not isinstance(value, datetime.datetime):
            return value.isoformat() + "T00:00:00"
        return days
    if kind == ft.K_BYTES:
        if isinstance(value, str):
            value = value.encode("utf-8")
        return base64.b64encode(bytes(value)).decode("ascii")
    return str(value)


def _field_for(name, rows):
    sample = next((r[name] for r in rows if r.get(name) is not None), None)
    data_type = ft.for_value(sample)
    if data_type == ft.ftUnknown:  # only nulls (or a value without a field form): a text field
        data_type = ft.ftWideString
    elif data_type == ft.ftInteger:  # rows may hold larger numbers than the first one
        data_type = ft.ftLargeint
    return Field(name, data_type)


def change_set_json(table, inserted=(), changed=(), deleted=(), fields=None):
    """A change set ("delta" without data) in the JSON storage format.

    inserted: dicts of new rows; changed: (original, new) dict pairs; deleted: dicts of the rows as they
    were (at least the key fields). `fields` (a list of Field, e.g. from an OpenTable result) fixes the
    field types; without it they are chosen from the values.
    """
    changed = [(dict(o), dict(n)) for o, n in changed]
    all_rows = list(inserted) + [r for pair in changed for r in pair] + list(deleted)
    if fields is None:
        names = []
        for row in all_rows:
            for name in row:
                if name not in names:
                    names.append(name)
        fields = [_field_for(n, all_rows) for n in names]
    else:
        known = {f.name.lower() for f in fields}
        for row in all_rows:
            for name in row:
                if name.lower() not in known:
                    raise ValueError("change set row has field %r, which is not among the fields given" % name)
    kinds = [ft.kind(f.data_type) for f in fields]

    def values(row):
        lowered = {k.lower(): v for k, v in row.items()}
        return [_json_value(k if k is not None else ft.K_TEXT, lowered.get(f.name.lower()))
                for f, k in zip(fields, kinds)]

    seq = 0
    rows = []
    deleted_rows = []
    for row in inserted:
        seq += 1
        rows.append({"state": INSERTED, "seq": seq, "values": values(row)})
    for original, new in changed:
        seq += 1
        merged = dict(original)
        merged.update(new)
        rows.append({"state": MODIFIED, "seq": seq, "values": values(merged), "original": values(original)})
    for position, row in enumerate(deleted):
        seq += 1
        deleted_rows.append({"seq": seq, "position": position, "values": values(row)})
    doc = {
        "format": "dataset", "version": 1, "items": ["meta", "delta"], "name": table, "fieldCount": len(fields),
        "fields": [{"name": f.name, "type": ft.name(f.data_type), "size": f.size, "precision": f.precision,
                    "scale": f.scale, "required": False, "readOnly": bool(f.read_only),
                    "autoIncrement": bool(f.auto_increment), "key": bool(f.key), "origin": f.origin}
                   for f in fields],
        "rows": rows, "deleted": deleted_rows,
    }
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")

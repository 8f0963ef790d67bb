"""The TPF0 value encoding, the parameter stream and the option streams.

Byte layouts: docs/formats.md ("TPF0 value encoding", "Parameter stream", "Option streams"). The writer
makes the same bytes as the server's own writer; the reader accepts every form the server accepts and
checks each length against the bytes that remain.
"""
import datetime
import decimal
import math
import struct

from . import fieldtypes as ft

VA_NULL, VA_LIST, VA_INT8, VA_INT16, VA_INT32, VA_EXTENDED, VA_STRING, VA_IDENT = range(8)
VA_FALSE, VA_TRUE, VA_BINARY, VA_SET, VA_LSTRING, VA_NIL, VA_COLLECTION, VA_SINGLE = range(8, 16)
VA_CURRENCY, VA_DATE, VA_WSTRING, VA_INT64, VA_UTF8STRING, VA_DOUBLE = range(16, 22)

SIGNATURE = b"TPF0"
EPOCH = datetime.datetime(1899, 12, 30)

# Parameter kinds.
PT_UNKNOWN, PT_INPUT, PT_OUTPUT, PT_INPUT_OUTPUT, PT_RESULT = range(5)
PARAM_KIND_NAMES = ("ptUnknown", "ptInput", "ptOutput", "ptInputOutput", "ptResult")


class Tpf0Error(ValueError):
    """A stream that is truncated, forged or not of this format; the text names the offset."""


class Ident(str):
    """An identifier value (an enumeration member such as "fmAll") in an option stream."""


def days_from_datetime(value):
    """A datetime or date as the day count since 1899-12-30 (naive: the wall time as written)."""
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        value = value.astimezone().replace(tzinfo=None)
    days = (datetime.datetime(value.year, value.month, value.day) - EPOCH).days
    if not isinstance(value, datetime.datetime):
        return float(days)
    fraction = (value.hour * 3600 + value.minute * 60 + value.second + value.microsecond / 1e6) / 86400.0
    # Before the epoch the sign belongs to the day count only: 1899-12-29 06:00 is -1.25.
    return days + fraction if days >= 0 else days - fraction


def datetime_from_days(days):
    """The day count as a naive datetime, rounded to the millisecond. Before the epoch the fraction
    still counts forward as the time of day (-1.25 is 1899-12-29 06:00)."""
    try:
        whole = math.floor(days) if days >= 0 else math.ceil(days)
        fraction = abs(days - whole)
        return EPOCH + datetime.timedelta(days=whole, milliseconds=round(fraction * 86400000))
    except (OverflowError, ValueError):
        raise ValueError("date-time day count %r is not a date of the years 1 to 9999" % days) from None


class Writer:
    def __init__(self):
        self.out = bytearray()

    def bytes(self):
        return bytes(self.out)

    def tag(self, tag):
        self.out.append(tag)

    def short_string(self, text):
        data = text.encode("utf-8")
        if len(data) > 255:
            raise Tpf0Error("short string of %d bytes does not fit a length byte" % len(data))
        self.out.append(len(data))
        self.out += data

    def integer(self, value):
        if -128 <= value <= 127:
            self.out += struct.pack("<Bb", VA_INT8, value)
        elif -32768 <= value <= 32767:
            self.out += struct.pack("<Bh", VA_INT16, value)
        elif -2 ** 31 <= value < 2 ** 31:
            self.out += struct.pack("<Bi", VA_INT32, value)
        else:
            self.out += struct.pack("<Bq", VA_INT64, value)

    def boolean(self, value):
        self.tag(VA_TRUE if value else VA_FALSE)

    def string(self, text):
        """Short string or long string for ASCII, UTF-8 string for any other text."""
        data = text.encode("utf-8")
        if len(data) == len(text) and len(data) <= 255:
            self.out += bytes((VA_STRING, len(data))) + data
        elif len(data) == len(text):
            self.out += struct.pack("<BI", VA_LSTRING, len(data)) + data
        else:
            self.utf8_string(text)

    def utf8_string(self, text):
        data = text.encode("utf-8")
        self.out += struct.pack("<BI", VA_UTF8STRING, len(data)) + data

    def ident(self, name):
        self.tag(VA_IDENT)
        self.short_string(name)

    def set(self, members):
        self.tag(VA_SET)
        for member in members:
            self.short_string(member)
        self.out.append(0)

    def double(self, value):
        self.out += struct.pack("<Bd", VA_DOUBLE, value)

    def currency(self, scaled):
        self.out += struct.pack("<Bq", VA_CURRENCY, scaled)

    def date(self, days):
        self.out += struct.pack("<Bd", VA_DATE, days)

    def binary(self, data):
        self.out += struct.pack("<BI", VA_BINARY, len(data)) + bytes(data)

    def variant(self, value):
        """A Python value by its kind: None, bool, int, float, Decimal (its text), datetime/date, str,
        bytes."""
        if value is None:
            self.tag(VA_NULL)
        elif isinstance(value, bool):
            self.boolean(value)
        elif isinstance(value, int):
            if not -2 ** 63 <= value < 2 ** 63:
                raise Tpf0Error("integer %d does not fit 64 bits" % value)
            self.integer(value)
        elif isinstance(value, float):
            self.double(value)
        elif isinstance(value, decimal.Decimal):
            self.utf8_string(str(value))  # exact decimal text, as the server keeps BCD values
        elif isinstance(value, (datetime.datetime, datetime.date)):
            self.date(days_from_datetime(value))
        elif isinstance(value, str):
            self.utf8_string(value)
        elif isinstance(value, (bytes, bytearray, memoryview)):
            self.binary(bytes(value))
        else:
            raise Tpf0Error("no parameter value form for %s" % type(value).__name__)


class Reader:
    MAX_DEPTH = 64

    def __init__(self, data):
        self.data = memoryview(bytes(data))
        self.pos = 0

    def remaining(self):
        return len(self.data) - self.pos

    def at_end(self):
        return self.pos >= len(self.data)

    def need(self, count, what):
        if count > self.remaining():
            raise Tpf0Error("TPF0 stream ends inside %s at offset %d" % (what, self.pos))

    def raw(self, count, what):
        self.need(count, what)
        chunk = bytes(self.data[self.pos:self.pos + count])
        self.pos += count
        return chunk

    def unpack(self, fmt, what):
        size = struct.calcsize(fmt)
        return struct.unpack(fmt, self.raw(size, what))[0]

    def signature(self):
        if bytes(self.data[:4]) != SIGNATURE:
            raise Tpf0Error("TPF0 stream has no signature")
        self.pos = 4

    def peek(self):
        self.need(1, "a value tag")
        return self.data[self.pos]

    def read_tag(self):
        tag = self.peek()
        self.pos += 1
        return tag

    def unexpected(self, tag, wanted):
        raise Tpf0Error("TPF0 stream has tag %d where %s was expected at offset %d" % (tag, wanted, self.pos - 1))

    def expect(self, tag, wanted):
        got = self.read_tag()
        if got != tag:
            self.unexpected(got, wanted)

    def short_string(self):
        return self.raw(self.unpack("<B", "a length byte"), "a short string").decode("utf-8", "replace")

    def integer(self):
        tag = self.read_tag()
        if tag == VA_INT8:
            return self.unpack("<b", "an integer")
        if tag == VA_INT16:
            return self.unpack("<h", "an integer")
        if tag == VA_INT32:
            return self.unpack("<i", "an integer")
        if tag == VA_INT64:
            return self.unpack("<q", "an integer")
        self.unexpected(tag, "an integer")

    def string(self):
        tag = self.read_tag()
        if tag == VA_STRING:
            return self.raw(self.unpack("<B", "a short string"), "a short string").decode("utf-8", "replace")
        if tag in (VA_LSTRING, VA_UTF8STRING):
            return self.raw(self.unpack("<I", "a long string"), "a long string").decode("utf-8", "replace")
        if tag == VA_WSTRING:
            count = self.unpack("<I", "a wide string")
            self.need(2 * count, "a wide string")
            return self.raw(2 * count, "a wide string").decode("utf-16-le", "replace")
        self.unexpected(tag, "a string")

    def variant(self):
        """Any scalar value (strings and identifiers as str, currency as Decimal, dates as datetime)."""
        tag = self.peek()
        if tag in (VA_INT8, VA_INT16, VA_INT32, VA_INT64):
            return self.integer()
        if tag in (VA_STRING, VA_LSTRING, VA_UTF8STRING, VA_WSTRING):
            return self.string()
        self.pos += 1
        if tag in (VA_NULL, VA_NIL):
            return None
        if tag == VA_FALSE:
            return False
        if tag == VA_TRUE:
            return True
        if tag == VA_IDENT:
            return Ident(self.raw(self.unpack("<B", "an identifier"), "an identifier").decode("utf-8", "replace"))
        if tag == VA_DOUBLE:
            return self.unpack("<d", "a double")
        if tag == VA_SINGLE:
            return self.unpack("<f", "a single float")
        if tag == VA_EXTENDED:
            return extended_to_float(self.raw(10, "an extended float"))
        if tag == VA_CURRENCY:
            return decimal.Decimal(self.unpack("<q", "a currency")).scaleb(-4)
        if tag == VA_DATE:
            return datetime_from_days(self.unpack("<d", "a date-time"))
        if tag == VA_BINARY:
            return self.raw(self.unpack("<I", "a binary"), "a binary")
        if tag == VA_SET:
            members = []
            while True:
                name = self.short_string()
                if not name:
                    return members
                members.append(Ident(name))
        self.unexpected(tag, "a value")


def extended_to_float(raw):
    mantissa = int.from_bytes(raw[:8], "little")
    se = int.from_bytes(raw[8:10], "little")
    exponent = se & 0x7FFF
    if exponent == 0x7FFF:
        value = math.inf if (mantissa << 1) & (2 ** 64 - 1) == 0 else math.nan
    elif mantissa == 0:
        value = 0.0
    else:
        value = math.ldexp(mantissa, exponent - 16383 - 63)
    return -value if se & 0x8000 else value


# ---------------------------------------------------------------- parameters

class Param:
    """One statement parameter. `value` is one value, or a list of values for array execution
    (`array_size` is then its length). `data_type` is a field-type ordinal (nimbo_client.fieldtypes);
    None lets the client choose it from the value."""

    def __init__(self, name, value=None, kind=PT_INPUT, data_type=None, size=0, precision=0, scale=0,
                 array_size=None):
        self.name = name
        self.value = value
        self.kind = kind
        self.data_type = data_type
        self.size = size
        self.precision = precision
        self.scale = scale
        self.array_size = array_size
        self.native_type = 0
        self.stream_mode = 0
        self.case_sensitive = False
        self.position = 0

    def __repr__(self):
        return "Param(%r, %r, kind=%s, data_type=%s)" % (
            self.name, self.value, PARAM_KIND_NAMES[self.kind], ft.name(self.data_type or 0))


def _values(param):
    if param.array_size is not None and param.array_size >= 2:
        values = list(param.value if isinstance(param.value, (list, tuple)) else [param.value])
        if len(values) != param.array_size:  # never pad with nulls: rows would be written half empty
            raise Tpf0Error("parameter '%s' has %d values for an array size of %d"
                            % (param.name, len(values), param.array_size))
        return values
    return None


def encode_params(params):
    """Parameters as a parameter stream. `params` is a dict {name: value or Param} or a list of Param."""
    items = as_param_list(params)
    w = Writer()
    w.out += SIGNATURE
    w.tag(VA_LIST)
    for position, p in enumerate(items, 1):
        array = _values(p)
        array_size = len(array) if array is not None else 1
        sample = next((v for v in array if v is not None), None) if array is not None else p.value
        data_type = p.data_type if p.data_type is not None else ft.for_value(sample)
        for number in (data_type, p.kind, p.native_type, p.stream_mode, 1 if p.case_sensitive else 0,
                       p.position or position, array_size, p.precision, p.scale, p.size):
            w.integer(number)
        w.string(p.name)
        w.string(ft.name(data_type))
        if array is None and data_type in ft.LARGE_OBJECTS:
            data = p.value if p.value is not None else b""
            if isinstance(data, str):
                data = data.encode("utf-8")
            w.integer(len(data))
            w.out += bytes(data)
        else:
            for v in (array if array is not None else [p.value]):
                _write_value(w, data_type, v)
    w.tag(VA_NULL)
    return w.bytes()


def _write_value(w, data_type, value):
    if data_type == ft.ftCurrency and value is not None and not isinstance(value, bool):
        w.currency(int((decimal.Decimal(value) * 10000).to_integral_value(decimal.ROUND_HALF_EVEN)))
    else:
        w.variant(value)


def as_param_list(params):
    if params is None:
        return []
    if isinstance(params, dict):
        out = []
        for name, value in params.items():
            out.append(value if isinstance(value, Param) else Param(name, value))
        return out
    return list(params)


def decode_params(data):
    """A parameter stream as a list of Param (empty for an empty stream)."""
    if not data:
        return []
    r = Reader(data)
    r.signature()
    r.expect(VA_LIST, "a list")
    out = []
    while r.peek() != VA_NULL:
        numbers = [r.integer() for _ in range(10)]
        data_type, kind, native, stream_mode, case, position, array_size, precision, scale, size = numbers
        if kind < 0 or kind > 4:
            raise Tpf0Error("parameter stream has an unknown parameter kind %d" % kind)
        name = r.string()
        r.string()  # the type name: the number rules
        p = Param(name, None, kind, data_type, size, precision, scale)
        p.native_type, p.stream_mode, p.case_sensitive, p.position = native, stream_mode, bool(case), position
        if array_size < 2 and data_type in ft.LARGE_OBJECTS:
            count = r.integer()
            if count < 0:
                raise Tpf0Error("parameter '%s' has a negative byte count" % name)
            raw = r.raw(count, "a large-object parameter")
            if raw:
                p.value = raw.decode("utf-8", "replace") if data_type in ft.TEXT_LOBS else raw
        elif array_size < 2:
            p.value = r.variant()
        else:
            if array_size > r.remaining():
                raise Tpf0Error("TPF0 stream ends inside the %d values of parameter '%s' at offset %d"
                                % (array_size, name, r.pos))
            p.array_size = array_size
            p.value = [r.variant() for _ in range(array_size)]
        out.append(p)
    r.read_tag()
    if not r.at_end():
        raise Tpf0Error("parameter stream has %d bytes after its end at offset %d" % (r.remaining(), r.pos))
    return out


# ---------------------------------------------------------------- option streams

def encode_options(properties):
    """An option object as its component stream: `properties` maps property names (UpdateTableName,
    AutoClose, ...) to bool, int, str, Ident (an enumeration member) or a list/tuple/set of member
    names (a set property). Give only what differs from the defaults (docs/formats.md)."""
    w = Writer()
    w.out += SIGNATURE
    w.short_string("TPersistentStorage")
    w.short_string("")
    if properties:
        w.short_string("SaveObject.AssignedValues")
        w.set(["ev" + name for name in properties])
    for name, value in properties.items():
        w.short_string("SaveObject." + name)
        if isinstance(value, bool):
            w.boolean(value)
        elif isinstance(value, int):
            w.integer(value)
        elif isinstance(value, Ident):
            w.ident(value)
        elif isinstance(value, str):
            w.string(value)
        elif isinstance(value, (list, tuple, set, frozenset)):
            w.set(list(value))
        else:
            raise Tpf0Error("option %s: no stream form for %s" % (name, type(value).__name__))
    w.out += b"\x00\x00"
    return w.bytes()


def decode_options(data):
    """A component stream as {property: value} (without AssignedValues)."""
    r = Reader(data)
    r.signature()
    if r.peek() >= 0xF0:
        r.pos += 1
    r.short_string()  # class name
    r.short_string()  # component name
    out = {}
    while r.peek() != 0:
        name = r.short_string()
        value = r.variant()
        if name.startswith("SaveObject."):
            name = name[len("SaveObject."):]
        if name != "AssignedValues":
            out[name] = value
    return out

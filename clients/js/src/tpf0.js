// The TPF0 value encoding, the parameter stream and the option streams (docs/formats.md). The
// writer makes the same bytes as the server's own writer; the reader checks every length against
// the bytes that remain.
import { FieldType as T, LARGE_OBJECTS, TEXT_LOBS, typeForValue, typeForValues, typeName } from "./fieldtypes.js";
import { currencyText, dateFromDays, daysFromDate, fromUtf8, scaledCurrency, toBytes, utf8 } from "./bytes.js";

const VA_NULL = 0, VA_LIST = 1, VA_INT8 = 2, VA_INT16 = 3, VA_INT32 = 4, VA_EXTENDED = 5, VA_STRING = 6,
  VA_IDENT = 7, VA_FALSE = 8, VA_TRUE = 9, VA_BINARY = 10, VA_SET = 11, VA_LSTRING = 12, VA_NIL = 13,
  VA_SINGLE = 15, VA_CURRENCY = 16, VA_DATE = 17, VA_WSTRING = 18, VA_INT64 = 19, VA_UTF8STRING = 20,
  VA_DOUBLE = 21;

const SIGNATURE = [0x54, 0x50, 0x46, 0x30]; // "TPF0"

export const ParamKind = Object.freeze({ unknown: 0, input: 1, output: 2, inputOutput: 3, result: 4 });

export class Tpf0Error extends Error {
  constructor(message) {
    super(message);
    this.name = "Tpf0Error";
  }
}

/** An identifier value (an enumeration member such as "fmAll") in an option stream. */
export class Ident {
  constructor(name) {
    this.name = name;
  }
  toString() {
    return this.name;
  }
}

/** One statement parameter. `value` is one value, or an array of values for array execution.
 * `dataType` is a FieldType ordinal; left out, the client chooses it from the value. */
export class Param {
  constructor(name, value = null, { kind = ParamKind.input, dataType, size = 0, precision = 0, scale = 0,
    arraySize } = {}) {
    this.name = name;
    this.value = value;
    this.kind = kind;
    this.dataType = dataType;
    this.size = size;
    this.precision = precision;
    this.scale = scale;
    this.arraySize = arraySize;
    this.nativeType = 0;
    this.streamMode = 0;
    this.caseSensitive = false;
    this.position = 0;
  }
}

class Writer {
  constructor() {
    this.parts = [];
    this.size = 0;
  }
  push(bytes) {
    this.parts.push(bytes);
    this.size += bytes.length;
  }
  fixed(size, fill) {
    const b = new Uint8Array(size);
    fill(new DataView(b.buffer));
    this.push(b);
  }
  tag(t) {
    this.push(Uint8Array.of(t));
  }
  bytes() {
    const out = new Uint8Array(this.size);
    let at = 0;
    for (const p of this.parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
  shortString(text) {
    const data = utf8(text);
    if (data.length > 255) throw new Tpf0Error(`short string of ${data.length} bytes does not fit a length byte`);
    this.push(Uint8Array.of(data.length));
    this.push(data);
  }
  integer(value) {
    const v = BigInt(value);
    if (v >= -128n && v <= 127n) this.fixed(2, (d) => (d.setUint8(0, VA_INT8), d.setInt8(1, Number(v))));
    else if (v >= -32768n && v <= 32767n) this.fixed(3, (d) => (d.setUint8(0, VA_INT16), d.setInt16(1, Number(v), true)));
    else if (v >= -2147483648n && v <= 2147483647n)
      this.fixed(5, (d) => (d.setUint8(0, VA_INT32), d.setInt32(1, Number(v), true)));
    else if (v >= -(2n ** 63n) && v < 2n ** 63n) this.fixed(9, (d) => (d.setUint8(0, VA_INT64), d.setBigInt64(1, v, true)));
    else throw new Tpf0Error(`integer ${v} does not fit 64 bits`);
  }
  counted(tag, data) {
    this.fixed(5, (d) => (d.setUint8(0, tag), d.setUint32(1, data.length, true)));
    this.push(data);
  }
  string(text) {
    // Short or long string for ASCII, UTF-8 string for any other text.
    const data = utf8(text);
    if (data.length === text.length && data.length <= 255) {
      this.push(Uint8Array.of(VA_STRING, data.length));
      this.push(data);
    } else this.counted(data.length === text.length ? VA_LSTRING : VA_UTF8STRING, data);
  }
  set(members) {
    this.tag(VA_SET);
    for (const m of members) this.shortString(m);
    this.push(Uint8Array.of(0));
  }
  double(tag, value) {
    this.fixed(9, (d) => (d.setUint8(0, tag), d.setFloat64(1, value, true)));
  }
  variant(value) {
    if (value === null || value === undefined) this.tag(VA_NULL);
    else if (typeof value === "boolean") this.tag(value ? VA_TRUE : VA_FALSE);
    else if (typeof value === "bigint") this.integer(value);
    else if (typeof value === "number") {
      if (Number.isSafeInteger(value)) this.integer(value);
      else this.double(VA_DOUBLE, value);
    } else if (value instanceof Date) this.double(VA_DATE, daysFromDate(value));
    else if (typeof value === "string") this.counted(VA_UTF8STRING, utf8(value));
    else if (value instanceof Uint8Array || value instanceof ArrayBuffer || ArrayBuffer.isView(value))
      this.counted(VA_BINARY, toBytes(value));
    else throw new Tpf0Error(`no parameter value form for ${Object.prototype.toString.call(value)}`);
  }
}

class Reader {
  constructor(data) {
    this.data = toBytes(data);
    this.view = new DataView(this.data.buffer, this.data.byteOffset, this.data.byteLength);
    this.pos = 0;
  }
  remaining() {
    return this.data.length - this.pos;
  }
  need(count, what) {
    if (count > this.remaining()) throw new Tpf0Error(`TPF0 stream ends inside ${what} at offset ${this.pos}`);
  }
  raw(count, what) {
    this.need(count, what);
    const chunk = this.data.slice(this.pos, this.pos + count);
    this.pos += count;
    return chunk;
  }
  num(size, what, read) {
    this.need(size, what);
    const v = read(this.view, this.pos);
    this.pos += size;
    return v;
  }
  u8(what) {
    return this.num(1, what, (d, p) => d.getUint8(p));
  }
  u32(what) {
    return this.num(4, what, (d, p) => d.getUint32(p, true));
  }
  signature() {
    if (this.data.length < 4 || SIGNATURE.some((b, i) => this.data[i] !== b)) throw new Tpf0Error("TPF0 stream has no signature");
    this.pos = 4;
  }
  peek() {
    this.need(1, "a value tag");
    return this.data[this.pos];
  }
  tag() {
    const t = this.peek();
    this.pos++;
    return t;
  }
  unexpected(tag, wanted) {
    throw new Tpf0Error(`TPF0 stream has tag ${tag} where ${wanted} was expected at offset ${this.pos - 1}`);
  }
  shortString() {
    return fromUtf8(this.raw(this.u8("a length byte"), "a short string"));
  }
  integer() {
    const t = this.tag();
    if (t === VA_INT8) return this.num(1, "an integer", (d, p) => d.getInt8(p));
    if (t === VA_INT16) return this.num(2, "an integer", (d, p) => d.getInt16(p, true));
    if (t === VA_INT32) return this.num(4, "an integer", (d, p) => d.getInt32(p, true));
    if (t === VA_INT64) {
      const v = this.num(8, "an integer", (d, p) => d.getBigInt64(p, true));
      return v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v;
    }
    return this.unexpected(t, "an integer");
  }
  string() {
    const t = this.tag();
    if (t === VA_STRING) return fromUtf8(this.raw(this.u8("a short string"), "a short string"));
    if (t === VA_LSTRING || t === VA_UTF8STRING) return fromUtf8(this.raw(this.u32("a long string"), "a long string"));
    if (t === VA_WSTRING) {
      const count = this.u32("a wide string");
      return new TextDecoder("utf-16le").decode(this.raw(2 * count, "a wide string"));
    }
    return this.unexpected(t, "a string");
  }
  variant() {
    const t = this.peek();
    if (t === VA_INT8 || t === VA_INT16 || t === VA_INT32 || t === VA_INT64) return this.integer();
    if (t === VA_STRING || t === VA_LSTRING || t === VA_UTF8STRING || t === VA_WSTRING) return this.string();
    this.pos++;
    switch (t) {
      case VA_NULL: case VA_NIL: return null;
      case VA_FALSE: return false;
      case VA_TRUE: return true;
      case VA_IDENT: return new Ident(fromUtf8(this.raw(this.u8("an identifier"), "an identifier")));
      case VA_DOUBLE: return this.num(8, "a double", (d, p) => d.getFloat64(p, true));
      case VA_SINGLE: return this.num(4, "a single float", (d, p) => d.getFloat32(p, true));
      case VA_EXTENDED: return extendedToNumber(this.raw(10, "an extended float"));
      case VA_CURRENCY: return currencyText(this.num(8, "a currency", (d, p) => d.getBigInt64(p, true)));
      case VA_DATE: return dateFromDays(this.num(8, "a date-time", (d, p) => d.getFloat64(p, true)));
      case VA_BINARY: return this.raw(this.u32("a binary"), "a binary");
      case VA_SET: {
        const members = [];
        for (;;) {
          const name = this.shortString();
          if (!name) return members;
          members.push(new Ident(name));
        }
      }
      default: return this.unexpected(t, "a value");
    }
  }
}

function extendedToNumber(raw) {
  const d = new DataView(raw.buffer, raw.byteOffset, 10);
  const mantissa = d.getBigUint64(0, true);
  const se = d.getUint16(8, true);
  const exponent = se & 0x7fff;
  let value;
  if (exponent === 0x7fff) value = (mantissa << 1n) & (2n ** 64n - 1n) ? NaN : Infinity;
  else if (mantissa === 0n) value = 0;
  else value = Number(mantissa) * 2 ** (exponent - 16383 - 63);
  return se & 0x8000 ? -value : value;
}

/** Parameters as a list of Param: an object {name: value or Param} or an array of Param. */
export function paramList(params) {
  if (params === null || params === undefined) return [];
  if (Array.isArray(params)) return params;
  return Object.entries(params).map(([name, v]) => (v instanceof Param ? v : new Param(name, v)));
}

function arrayValues(p) {
  if (p.arraySize === undefined || p.arraySize === null || p.arraySize < 2) return null;
  const values = Array.isArray(p.value) ? p.value : [p.value];
  if (values.length !== p.arraySize) // never pad with nulls: rows would be written half empty
    throw new Tpf0Error(`parameter '${p.name}' has ${values.length} values for an array size of ${p.arraySize}`);
  return values;
}

function writeValue(w, dataType, value) {
  if (dataType === T.ftCurrency && value !== null && value !== undefined && typeof value !== "boolean")
    w.fixed(9, (d) => (d.setUint8(0, VA_CURRENCY), d.setBigInt64(1, scaledCurrency(value), true)));
  else if (dataType === T.ftFloat && typeof value === "number") w.double(VA_DOUBLE, value);
  else w.variant(value);
}

/** Parameters as a parameter stream (Uint8Array). */
export function encodeParams(params) {
  const w = new Writer();
  w.push(Uint8Array.from(SIGNATURE));
  w.tag(VA_LIST);
  paramList(params).forEach((p, index) => {
    const array = arrayValues(p);
    const dataType = p.dataType ?? (array ? typeForValues(array) : typeForValue(p.value ?? null));
    for (const n of [dataType, p.kind, p.nativeType, p.streamMode, p.caseSensitive ? 1 : 0, p.position || index + 1,
      array ? array.length : 1, p.precision, p.scale, p.size])
      w.integer(n);
    w.string(p.name);
    w.string(typeName(dataType));
    if (!array && LARGE_OBJECTS.has(dataType)) {
      const data = p.value === null || p.value === undefined ? new Uint8Array(0) : toBytes(p.value);
      w.integer(data.length);
      w.push(data);
    } else {
      for (const v of array ?? [p.value]) writeValue(w, dataType, v);
    }
  });
  w.tag(VA_NULL);
  return w.bytes();
}

/** A parameter stream as a list of Param (empty for an empty stream). */
export function decodeParams(data) {
  const r = new Reader(data);
  if (r.data.length === 0) return [];
  r.signature();
  if (r.tag() !== VA_LIST) r.unexpected(r.data[r.pos - 1], "a list");
  const out = [];
  while (r.peek() !== VA_NULL) {
    const [dataType, kind, nativeType, streamMode, caseSensitive, position, arraySize, precision, scale, size] =
      Array.from({ length: 10 }, () => r.integer());
    if (kind < 0 || kind > 4) throw new Tpf0Error(`parameter stream has an unknown parameter kind ${kind}`);
    const name = r.string();
    r.string(); // the type name: the number rules
    const p = new Param(name, null, { kind, dataType, size, precision, scale });
    Object.assign(p, { nativeType, streamMode, caseSensitive: Boolean(caseSensitive), position });
    if (arraySize < 2 && LARGE_OBJECTS.has(dataType)) {
      const count = r.integer();
      if (count < 0) throw new Tpf0Error(`parameter '${name}' has a negative byte count`);
      const raw = r.raw(Number(count), "a large-object parameter");
      if (raw.length) p.value = TEXT_LOBS.has(dataType) ? fromUtf8(raw) : raw;
    } else if (arraySize < 2) {
      p.value = r.variant();
    } else {
      if (arraySize > r.remaining())
        throw new Tpf0Error(`TPF0 stream ends inside the ${arraySize} values of parameter '${name}' at offset ${r.pos}`);
      p.arraySize = arraySize;
      p.value = Array.from({ length: arraySize }, () => r.variant());
    }
    out.push(p);
  }
  r.tag();
  if (r.remaining()) throw new Tpf0Error(`parameter stream has ${r.remaining()} bytes after its end at offset ${r.pos}`);
  return out;
}

/** An option object as its component stream: properties map names (UpdateTableName, AutoClose,
 * ...) to booleans, integers, strings, Ident (an enumeration member) or arrays of member names (a
 * set). Give only what differs from the defaults. */
export function encodeOptions(properties) {
  const w = new Writer();
  w.push(Uint8Array.from(SIGNATURE));
  w.shortString("TPersistentStorage");
  w.shortString("");
  const entries = Object.entries(properties || {});
  if (entries.length) {
    w.shortString("SaveObject.AssignedValues");
    w.set(entries.map(([name]) => "ev" + name));
  }
  for (const [name, value] of entries) {
    w.shortString("SaveObject." + name);
    if (typeof value === "boolean") w.tag(value ? VA_TRUE : VA_FALSE);
    else if (typeof value === "number" || typeof value === "bigint") w.integer(value);
    else if (value instanceof Ident) {
      w.tag(VA_IDENT);
      w.shortString(value.name);
    } else if (typeof value === "string") w.string(value);
    else if (Array.isArray(value) || value instanceof Set) w.set([...value].map(String));
    else throw new Tpf0Error(`option ${name}: no stream form for ${Object.prototype.toString.call(value)}`);
  }
  w.push(Uint8Array.of(0, 0));
  return w.bytes();
}

/** A component stream as {property: value} (without AssignedValues). */
export function decodeOptions(data) {
  const r = new Reader(data);
  r.signature();
  if (r.peek() >= 0xf0) r.pos++;
  r.shortString(); // class name
  r.shortString(); // component name
  const out = {};
  while (r.peek() !== 0) {
    let name = r.shortString();
    const value = r.variant();
    if (name.startsWith("SaveObject.")) name = name.slice("SaveObject.".length);
    if (name !== "AssignedValues") out[name] = value;
  }
  return out;
}

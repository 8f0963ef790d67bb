// Data sets in the binary and JSON storage formats (docs/formats.md) read into JavaScript values,
// and change sets written in the JSON format for ApplyUpdates.
import {
  K_BOOL, K_BYTES, K_CURRENCY, K_DATETIME, K_DOUBLE, K_INT, K_NULL, K_TEXT, KIND_NAMES, FieldType as T,
  kindOf, ordinal, typeForValues, typeName,
} from "./fieldtypes.js";
import {
  currencyText, dateFromDays, dateFromIso, fromBase64, fromUtf8, isoFromDate, scaledCurrency, toBase64, toBytes,
} from "./bytes.js";
import { parseJson, stringifyJson } from "./json.js";

export class FormatError extends Error {
  constructor(message) {
    super(message);
    this.name = "FormatError";
  }
}

const STATES = ["unchanged", "inserted", "modified"];

/** A field definition. */
export class Field {
  constructor(name, dataType, { size = 0, precision = 0, scale = 0, required = false, readOnly = false,
    autoIncrement = false, key = false, origin = "", children = [] } = {}) {
    Object.assign(this, { name, dataType, size, precision, scale, required, readOnly, autoIncrement, key, origin,
      children });
  }
  get typeName() {
    return typeName(this.dataType);
  }
}

/** One result set: fields, rows (objects by field name), states (one per row), originals (row
 * index to the original values of a modified row) and deleted (the rows as they were). */
export class DataSet {
  constructor(name = "", fields = []) {
    this.name = name;
    this.fields = fields;
    this.rows = [];
    this.states = [];
    this.originals = new Map();
    this.deleted = [];
  }
  row(values) {
    const row = {};
    this.fields.forEach((f, i) => {
      Object.defineProperty(row, f.name, { value: values[i], enumerable: true, writable: true, configurable: true });
    });
    return row;
  }
}

// ---------------------------------------------------------------- binary

class Bin {
  constructor(data) {
    this.data = data;
    this.view = new DataView(data.buffer, data.byteOffset, data.byteLength);
    this.pos = 0;
  }
  need(count, what) {
    if (count > this.data.length - this.pos) throw new FormatError(`binary data set ends inside ${what} at offset ${this.pos}`);
  }
  take(count, what) {
    this.need(count, what);
    const chunk = this.data.slice(this.pos, this.pos + count);
    this.pos += count;
    return chunk;
  }
  u8(what) {
    this.need(1, what);
    return this.data[this.pos++];
  }
  i32(what) {
    this.need(4, what);
    const v = this.view.getInt32(this.pos, true);
    this.pos += 4;
    return v;
  }
  u32(what) {
    this.need(4, what);
    const v = this.view.getUint32(this.pos, true);
    this.pos += 4;
    return v;
  }
  text(what) {
    return fromUtf8(this.take(this.u32(what), what));
  }
}

function fieldBin(r, depth) {
  if (depth > 16) throw new FormatError(`binary data set nests field definitions deeper than 16 at offset ${r.pos}`);
  const name = r.text("a field name");
  const dataType = r.u8("a field type");
  const size = r.i32("a field"), precision = r.i32("a field"), scale = r.i32("a field");
  const flags = r.u8("a field");
  const origin = r.text("a field origin");
  const count = r.u32("a field");
  r.need(count, "nested fields");
  const children = Array.from({ length: count }, () => fieldBin(r, depth + 1));
  return new Field(name, dataType, { size, precision, scale, required: !!(flags & 1), readOnly: !!(flags & 2),
    autoIncrement: !!(flags & 4), key: !!(flags & 8), origin, children });
}

function cellBin(r, field, expected) {
  const kind = r.u8("a cell");
  if (kind === K_NULL) return null;
  if (expected !== undefined && kind !== expected)
    throw new FormatError(`binary data set has a ${KIND_NAMES[kind] ?? kind} cell in field '${field.name}' ` +
      `(${field.typeName}) at offset ${r.pos - 1}`);
  switch (kind) {
    case K_TEXT: return r.text(`a ${KIND_NAMES[kind]} cell`);
    case K_BYTES: return r.take(r.u32("a Bytes cell"), "a Bytes cell");
    case K_BOOL: return r.u8("a cell") !== 0;
    case K_INT: {
      r.need(8, "a cell");
      const v = r.view.getBigInt64(r.pos, true);
      r.pos += 8;
      return v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v;
    }
    case K_DOUBLE: case K_DATETIME: {
      r.need(8, "a cell");
      const v = r.view.getFloat64(r.pos, true);
      r.pos += 8;
      return kind === K_DOUBLE ? v : dateFromDays(v);
    }
    case K_CURRENCY: {
      r.need(8, "a cell");
      const v = r.view.getBigInt64(r.pos, true);
      r.pos += 8;
      return currencyText(v);
    }
    default: throw new FormatError(`binary data set has an unknown cell kind ${kind} at offset ${r.pos - 1}`);
  }
}

export function loadBinary(data, fields) {
  const r = new Bin(toBytes(data));
  if (fromUtf8(r.take(4, "the signature")) !== "DSET") throw new FormatError("binary data set has no DSET signature");
  r.need(2, "the version");
  const version = r.view.getUint16(r.pos, true);
  r.pos += 2;
  if (version !== 1) throw new FormatError(`binary data set has version ${version}, this client reads version 1`);
  const items = r.u8("the items");
  const ds = new DataSet(r.text("the name"));
  const count = r.u32("the field count");
  if (items & 1) {
    r.need(count, "the field definitions");
    ds.fields = Array.from({ length: count }, () => fieldBin(r, 0));
  } else if (fields && fields.length === count) {
    ds.fields = fields;
  } else {
    throw new FormatError(`binary data set without field definitions has ${count} fields`);
  }
  const kinds = ds.fields.map((f) => kindOf(f.dataType));
  const cells = () => ds.fields.map((f, i) => cellBin(r, f, kinds[i]));
  const rows = r.u32("the row count");
  r.need(rows * (1 + count), "the rows");
  for (let i = 0; i < rows; i++) {
    const state = r.u8("a row state");
    if (state > 2) throw new FormatError(`binary data set has an unknown row state ${state} at offset ${r.pos - 1}`);
    if (state) r.u32("a change number");
    const values = cells();
    if (state === 2) ds.originals.set(ds.rows.length, ds.row(cells()));
    ds.rows.push(ds.row(values));
    ds.states.push(STATES[state]);
  }
  const deleted = r.u32("the deleted row count");
  r.need(deleted * (8 + count), "the deleted rows");
  for (let i = 0; i < deleted; i++) {
    r.u32("a change number");
    r.u32("a position");
    ds.deleted.push(ds.row(cells()));
  }
  if (r.pos !== r.data.length)
    throw new FormatError(`binary data set has ${r.data.length - r.pos} bytes after its end at offset ${r.pos}`);
  return ds;
}

// ---------------------------------------------------------------- JSON

const DOUBLE_WORDS = { NaN: NaN, Infinity: Infinity, "-Infinity": -Infinity };

function cellJson(field, value, kind = kindOf(field.dataType)) {
  if (value !== null && typeof value === "object") { // a tagged value, or a text that is not valid UTF-8
    if ("base64" in value) return fromBase64(value.base64);
    const tagged = KIND_NAMES.indexOf(value.kind);
    if (tagged < 0) throw new FormatError(`JSON data set has a tagged value of unknown kind "${value.kind}"`);
    return cellJson(field, value.value ?? null, tagged);
  }
  if (value === null) return null;
  switch (kind) {
    case K_DOUBLE: return typeof value === "string" ? DOUBLE_WORDS[value] : Number(value);
    case K_CURRENCY: return typeof value === "string" ? currencyText(scaledCurrency(value)) : String(value);
    case K_DATETIME: return typeof value === "string" ? dateFromIso(value) : dateFromDays(Number(value));
    case K_BYTES: return fromBase64(value);
    case K_INT:
      if (typeof value !== "number" && typeof value !== "bigint") throw new FormatError(`JSON data set has ${JSON.stringify(value)} in the integer field '${field.name}'`);
      return value;
    default: return value; // text; BCD values stay exact as their decimal text
  }
}

/** A JSON data set (text, bytes or the parsed object). */
export function loadJson(data, fields) {
  const doc = typeof data === "string" ? parseJson(data) : data instanceof Uint8Array ? parseJson(fromUtf8(data)) : data;
  if (doc === null || typeof doc !== "object" || doc.format !== "dataset")
    throw new FormatError(`JSON text is not a data set (its "format" is ${JSON.stringify(doc?.format)})`);
  if (doc.version !== 1) throw new FormatError(`JSON data set has version ${doc.version}, this client reads version 1`);
  const ds = new DataSet(doc.name ?? "");
  const field = (d) => new Field(d.name, ordinal(d.type), { size: d.size ?? 0, precision: d.precision ?? 0,
    scale: d.scale ?? 0, required: !!d.required, readOnly: !!d.readOnly, autoIncrement: !!d.autoIncrement,
    key: !!d.key, origin: d.origin ?? "", children: (d.children ?? []).map(field) });
  if (doc.fields) ds.fields = doc.fields.map(field);
  else if (fields && fields.length === doc.fieldCount) ds.fields = fields;
  else throw new FormatError(`JSON data set without field definitions has ${doc.fieldCount} fields`);
  const cells = (values) => {
    if (!Array.isArray(values) || values.length !== ds.fields.length)
      throw new FormatError(`JSON data set row has ${values?.length} values for ${ds.fields.length} fields`);
    return ds.row(ds.fields.map((f, i) => cellJson(f, values[i])));
  };
  for (const row of doc.rows ?? []) {
    const state = row.state ?? "unchanged";
    if (!STATES.includes(state)) throw new FormatError(`JSON data set has an unknown row state "${state}"`);
    if (state === "modified") ds.originals.set(ds.rows.length, cells(row.original));
    ds.rows.push(cells(row.values));
    ds.states.push(state);
  }
  ds.deleted = (doc.deleted ?? []).map((row) => cells(row.values));
  return ds;
}

/** A data set in the binary ("DSET") or JSON storage format. */
export function loadDataSet(data, fields) {
  let bytes = typeof data === "string" ? null : toBytes(data);
  let loader;
  if (bytes && bytes.length >= 4 && fromUtf8(bytes.subarray(0, 4)) === "DSET") loader = "binary";
  else {
    const text = (typeof data === "string" ? data : fromUtf8(bytes)).replace(/^\uFEFF/, "");
    if (/^\s*\{/.test(text)) {
      loader = "JSON";
      data = text;
    } else if (/^\s*</.test(text)) {
      throw new FormatError("XML data sets are not read by this client: ask for the JSON or binary storage format");
    } else {
      throw new FormatError(`data set stream of ${bytes ? bytes.length : data.length} bytes is in no known storage format`);
    }
  }
  try {
    return loader === "binary" ? loadBinary(bytes, fields) : loadJson(data, fields);
  } catch (e) {
    if (e instanceof FormatError) throw e;
    throw new FormatError(`${loader} data set is malformed: ${e.name}: ${e.message}`);
  }
}

// ---------------------------------------------------------------- change sets (JSON)

function jsonValue(kind, value) {
  if (value === null || value === undefined) return null;
  switch (kind) {
    case K_BOOL: return Boolean(value);
    case K_INT: return typeof value === "bigint" ? value : Math.trunc(Number(value));
    case K_DOUBLE: {
      const v = Number(value);
      if (Number.isNaN(v)) return "NaN";
      if (!Number.isFinite(v)) return v > 0 ? "Infinity" : "-Infinity";
      return v;
    }
    case K_CURRENCY: return currencyText(scaledCurrency(value));
    case K_DATETIME: return value instanceof Date ? isoFromDate(value) : value;
    case K_BYTES: return toBase64(toBytes(value));
    default: return value instanceof Date ? isoFromDate(value) : String(value);
  }
}

function fieldFor(name, rows) {
  let dataType = typeForValues(rows.map((r) => r[name]));
  if (dataType === T.ftUnknown) dataType = T.ftWideString; // only nulls: a text field
  else if (dataType === T.ftInteger) dataType = T.ftLargeint; // rows may hold larger numbers than the first
  return new Field(name, dataType);
}

function lowered(row) {
  const out = new Map();
  for (const [k, v] of Object.entries(row)) out.set(k.toLowerCase(), v);
  return out;
}

/** A change set (delta without data) in the JSON storage format, as text.
 * inserted: new rows; changed: [original, changes] pairs; deleted: the rows as they were (at least
 * their key fields). fields fixes the field types; without it they are chosen from the values. */
export function changeSetJson(table, { inserted = [], changed = [], deleted = [], fields } = {}) {
  const pairs = changed.map(([original, changes]) => [original, { ...original, ...changes }]);
  const all = [...inserted, ...pairs.flat(), ...deleted];
  if (!fields) {
    const names = [];
    for (const row of all) for (const n of Object.keys(row)) if (!names.includes(n)) names.push(n);
    fields = names.map((n) => fieldFor(n, all));
  } else {
    const known = new Set(fields.map((f) => f.name.toLowerCase()));
    for (const row of all)
      for (const n of Object.keys(row))
        if (!known.has(n.toLowerCase())) throw new TypeError(`change set row has field "${n}", which is not among the fields given`);
  }
  const kinds = fields.map((f) => kindOf(f.dataType) ?? K_TEXT);
  const values = (row) => {
    const m = lowered(row);
    return fields.map((f, i) => jsonValue(kinds[i], m.get(f.name.toLowerCase())));
  };
  let seq = 0;
  const rows = [];
  for (const row of inserted) rows.push({ state: "inserted", seq: ++seq, values: values(row) });
  for (const [original, merged] of pairs)
    rows.push({ state: "modified", seq: ++seq, values: values(merged), original: values(original) });
  const deletedRows = deleted.map((row, position) => ({ seq: ++seq, position, values: values(row) }));
  const doc = {
    format: "dataset", version: 1, items: ["meta", "delta"], name: table, fieldCount: fields.length,
    fields: fields.map((f) => ({ name: f.name, type: typeName(f.dataType), size: f.size, precision: f.precision,
      scale: f.scale, required: false, readOnly: !!f.readOnly, autoIncrement: !!f.autoIncrement, key: !!f.key,
      origin: f.origin })),
    rows, deleted: deletedRows,
  };
  return stringifyJson(doc);
}

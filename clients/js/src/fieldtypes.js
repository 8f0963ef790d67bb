// Field-type ordinals of the database layer and the kind of value each one holds.

export const NAMES = [
  "ftUnknown", "ftString", "ftSmallint", "ftInteger", "ftWord", "ftBoolean", "ftFloat", "ftCurrency",
  "ftBCD", "ftDate", "ftTime", "ftDateTime", "ftBytes", "ftVarBytes", "ftAutoInc", "ftBlob", "ftMemo",
  "ftGraphic", "ftFmtMemo", "ftParadoxOle", "ftDBaseOle", "ftTypedBinary", "ftCursor", "ftFixedChar",
  "ftWideString", "ftLargeint", "ftADT", "ftArray", "ftReference", "ftDataSet", "ftOraBlob", "ftOraClob",
  "ftVariant", "ftInterface", "ftIDispatch", "ftGuid", "ftTimeStamp", "ftFMTBcd", "ftFixedWideChar",
  "ftWideMemo", "ftOraTimeStamp", "ftOraInterval", "ftLongWord", "ftShortint", "ftByte", "ftExtended",
  "ftConnection", "ftParams", "ftStream", "ftTimeStampOffset", "ftObject", "ftSingle",
];

/** The ordinals by name: FieldType.ftWideString === 24. */
export const FieldType = Object.freeze(Object.fromEntries(NAMES.map((n, i) => [n, i])));

// Storage kinds of cells (the ordinals the binary format writes).
export const K_NULL = 0, K_BOOL = 1, K_INT = 2, K_DOUBLE = 3, K_CURRENCY = 4, K_DATETIME = 5, K_TEXT = 6,
  K_BYTES = 7;
export const KIND_NAMES = ["Null", "Bool", "Int", "Double", "Currency", "DateTime", "Text", "Bytes"];

const T = FieldType;
const KIND = new Map();
KIND.set(T.ftBoolean, K_BOOL);
for (const t of [T.ftSmallint, T.ftInteger, T.ftWord, T.ftAutoInc, T.ftLargeint, T.ftLongWord, T.ftShortint, T.ftByte])
  KIND.set(t, K_INT);
for (const t of [T.ftFloat, T.ftExtended, T.ftSingle]) KIND.set(t, K_DOUBLE);
KIND.set(T.ftCurrency, K_CURRENCY);
for (const t of [T.ftDate, T.ftTime, T.ftDateTime, T.ftTimeStamp, T.ftOraTimeStamp, T.ftTimeStampOffset])
  KIND.set(t, K_DATETIME);
for (const t of [T.ftString, T.ftFixedChar, T.ftWideString, T.ftFixedWideChar, T.ftMemo, T.ftWideMemo,
  T.ftFmtMemo, T.ftOraClob, T.ftGuid, T.ftOraInterval, T.ftBCD, T.ftFMTBcd])
  KIND.set(t, K_TEXT);
for (const t of [T.ftBytes, T.ftVarBytes, T.ftBlob, T.ftGraphic, T.ftTypedBinary, T.ftOraBlob, T.ftStream,
  T.ftParadoxOle, T.ftDBaseOle])
  KIND.set(t, K_BYTES);

export const DECIMALS = new Set([T.ftBCD, T.ftFMTBcd]);
export const LARGE_OBJECTS = new Set([T.ftBlob, T.ftGraphic, T.ftOraBlob, T.ftOraClob, T.ftStream]);
export const TEXT_LOBS = new Set([T.ftOraClob]);

export function typeName(ordinal) {
  return ordinal >= 0 && ordinal < NAMES.length ? NAMES[ordinal] : `ft${ordinal}`;
}

export function ordinal(name) {
  const i = NAMES.findIndex((n) => n.toLowerCase() === String(name).toLowerCase());
  if (i < 0) throw new TypeError(`unknown field type "${name}"`);
  return i;
}

/** The storage kind of a field type; undefined for types that hold any kind (ftVariant, ...). */
export function kindOf(ordinal) {
  return KIND.get(ordinal);
}

/** The field type the client gives a value it sends. */
export function typeForValue(value) {
  if (typeof value === "boolean") return T.ftBoolean;
  if (typeof value === "bigint") return T.ftLargeint;
  if (typeof value === "number") {
    if (!Number.isInteger(value)) return T.ftFloat;
    return value >= -2147483648 && value <= 2147483647 ? T.ftInteger : T.ftLargeint;
  }
  if (value instanceof Date) return T.ftDateTime;
  if (value instanceof Uint8Array || value instanceof ArrayBuffer) return T.ftBlob;
  if (typeof value === "string") return T.ftWideString;
  return T.ftUnknown;
}

/** The field type for a column of values (array parameters, change-set fields): numbers are
 * ftFloat when any of them has a fraction, ftLargeint when any passes 32 bits; otherwise the type of
 * the first value that is not null. JavaScript has one number type, so one value cannot tell. */
export function typeForValues(values) {
  const present = values.filter((v) => v !== null && v !== undefined);
  if (present.length && present.every((v) => typeof v === "number" || typeof v === "bigint")) {
    if (present.some((v) => typeof v === "number" && !Number.isInteger(v))) return T.ftFloat;
    return present.every((v) => typeForValue(v) === T.ftInteger) ? T.ftInteger : T.ftLargeint;
  }
  return typeForValue(present[0] ?? null);
}

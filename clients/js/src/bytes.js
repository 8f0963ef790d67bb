// Bytes, Base64, UTF-8 and the day-count dates shared by the codecs.

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8");

export const utf8 = (text) => encoder.encode(text);
export const fromUtf8 = (bytes) => decoder.decode(bytes);

export function toBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === "string") return utf8(value);
  throw new TypeError(`not a byte sequence: ${Object.prototype.toString.call(value)}`);
}

export function toBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function fromBase64(text) {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// Dates travel as the wall time they show (no zone): a Date stands for its local date and time.
const DAY_MS = 86400000;
const EPOCH_MS = Date.UTC(1899, 11, 30);

function wallMs(date) {
  const d = new Date(0);
  d.setUTCFullYear(date.getFullYear(), date.getMonth(), date.getDate());
  d.setUTCHours(date.getHours(), date.getMinutes(), date.getSeconds(), date.getMilliseconds());
  return d.getTime();
}

function fromWallMs(ms) {
  const u = new Date(ms);
  const d = new Date(0);
  d.setFullYear(u.getUTCFullYear(), u.getUTCMonth(), u.getUTCDate());
  d.setHours(u.getUTCHours(), u.getUTCMinutes(), u.getUTCSeconds(), u.getUTCMilliseconds());
  return d;
}

/** A Date as the day count since 1899-12-30 (the fraction is the time of day, counted forward
 * also before the epoch: 1899-12-29 06:00 is -1.25). */
export function daysFromDate(date) {
  const ms = wallMs(date) - EPOCH_MS;
  const days = Math.floor(ms / DAY_MS);
  const fraction = (ms - days * DAY_MS) / DAY_MS;
  return days >= 0 ? days + fraction : days - fraction;
}

export function dateFromDays(days) {
  if (!Number.isFinite(days) || Math.abs(days) > 3e6)
    throw new RangeError(`date-time day count ${days} is not a date of the years 1 to 9999`);
  const whole = days >= 0 ? Math.floor(days) : Math.ceil(days);
  const fraction = Math.abs(days - whole);
  return fromWallMs(EPOCH_MS + whole * DAY_MS + Math.round(fraction * DAY_MS));
}

/** "2020-01-02T03:04:05.006" (no zone) as the Date of that local wall time. */
export function dateFromIso(text) {
  const m = /^(-?\d{4,})-(\d\d)-(\d\d)(?:[T ](\d\d):(\d\d)(?::(\d\d)(?:\.(\d{1,9}))?)?)?Z?$/.exec(text);
  if (!m) throw new RangeError(`"${text}" is not an ISO date-time`);
  const ms = m[7] ? Math.round(Number("0." + m[7]) * 1000) : 0;
  const d = new Date(0);
  d.setUTCFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  d.setUTCHours(Number(m[4] || 0), Number(m[5] || 0), Number(m[6] || 0), ms);
  return fromWallMs(d.getTime());
}

/** A Date's wall time as "2020-01-02T03:04:05.006" (milliseconds only when not zero). */
export function isoFromDate(date) {
  const p = (n, w = 2) => String(n).padStart(w, "0");
  const text = `${p(date.getFullYear(), 4)}-${p(date.getMonth() + 1)}-${p(date.getDate())}T` +
    `${p(date.getHours())}:${p(date.getMinutes())}:${p(date.getSeconds())}`;
  return date.getMilliseconds() ? `${text}.${p(date.getMilliseconds(), 3)}` : text;
}

/** Currency: a value × 10000 as an exact decimal text without trailing zeros ("12.345"). */
export function currencyText(scaled) {
  const negative = scaled < 0n;
  const abs = negative ? -scaled : scaled;
  const whole = abs / 10000n;
  let fraction = (abs % 10000n).toString().padStart(4, "0").replace(/0+$/, "");
  return (negative ? "-" : "") + whole.toString() + (fraction ? "." + fraction : "");
}

/** A number or decimal text as currency × 10000 (halves rounded to even, as the server does). */
export function scaledCurrency(value) {
  const text = typeof value === "number" ? value.toFixed(6) : String(value).trim();
  const m = /^([+-]?)(\d*)(?:\.(\d*))?$/.exec(text);
  if (!m || (m[2] === "" && !m[3])) throw new RangeError(`"${value}" is not a decimal number`);
  const digits = (m[3] || "").padEnd(5, "0");
  let scaled = BigInt((m[2] || "0") + digits.slice(0, 4));
  const rest = digits.slice(4);
  const half = "5".padEnd(rest.length, "0");
  if (rest > half || (rest === half && scaled % 2n === 1n)) scaled += 1n;
  return m[1] === "-" ? -scaled : scaled;
}

// JSON text to values, as JSON.parse gives them, except that an integer beyond the exactly
// representable range of a double (2^53) becomes a BigInt instead of losing its low digits.

export class JsonError extends SyntaxError {}

const MAX_DEPTH = 512;

export function parseJson(text) {
  let pos = 0;
  const fail = (what) => {
    throw new JsonError(`JSON text: ${what} at offset ${pos}`);
  };
  const blanks = () => {
    for (;;) {
      const c = text.charCodeAt(pos);
      if (c === 32 || c === 10 || c === 13 || c === 9) pos++;
      else return;
    }
  };
  const string = () => {
    pos++; // the opening quote
    let out = "";
    let start = pos;
    for (;;) {
      const c = text.charCodeAt(pos);
      if (Number.isNaN(c)) fail("the text ends inside a string");
      if (c === 34) {
        out += text.slice(start, pos++);
        return out;
      }
      if (c < 32) fail("a control character inside a string");
      if (c !== 92) {
        pos++;
        continue;
      }
      out += text.slice(start, pos);
      const e = text[pos + 1];
      pos += 2;
      switch (e) {
        case '"': out += '"'; break;
        case "\\": out += "\\"; break;
        case "/": out += "/"; break;
        case "b": out += "\b"; break;
        case "f": out += "\f"; break;
        case "n": out += "\n"; break;
        case "r": out += "\r"; break;
        case "t": out += "\t"; break;
        case "u": {
          const hex = text.slice(pos, pos + 4);
          if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail("a bad \\u escape");
          out += String.fromCharCode(parseInt(hex, 16));
          pos += 4;
          break;
        }
        default: pos -= 2; fail("an unknown escape");
      }
      start = pos;
    }
  };
  const number = () => {
    const start = pos;
    if (text[pos] === "-") pos++;
    const digits = () => {
      const from = pos;
      while (text.charCodeAt(pos) >= 48 && text.charCodeAt(pos) <= 57) pos++;
      if (pos === from) fail("a number without digits");
    };
    if (text[pos] === "0") pos++;
    else digits();
    let integer = true;
    if (text[pos] === ".") {
      pos++;
      digits();
      integer = false;
    }
    if (text[pos] === "e" || text[pos] === "E") {
      pos++;
      if (text[pos] === "+" || text[pos] === "-") pos++;
      digits();
      integer = false;
    }
    const literal = text.slice(start, pos);
    const value = Number(literal);
    if (integer && !Number.isSafeInteger(value)) return BigInt(literal);
    return value;
  };
  const value = (depth) => {
    if (depth > MAX_DEPTH) fail("nesting deeper than " + MAX_DEPTH);
    blanks();
    const c = text[pos];
    if (c === "{") {
      pos++;
      const obj = {};
      blanks();
      if (text[pos] === "}") {
        pos++;
        return obj;
      }
      for (;;) {
        blanks();
        if (text[pos] !== '"') fail("a member name was expected");
        const key = string();
        blanks();
        if (text[pos] !== ":") fail("':' was expected");
        pos++;
        const v = value(depth + 1);
        if (key === "__proto__") Object.defineProperty(obj, key, { value: v, enumerable: true, writable: true, configurable: true });
        else obj[key] = v;
        blanks();
        if (text[pos] === ",") pos++;
        else if (text[pos] === "}") {
          pos++;
          return obj;
        } else fail("',' or '}' was expected");
      }
    }
    if (c === "[") {
      pos++;
      const arr = [];
      blanks();
      if (text[pos] === "]") {
        pos++;
        return arr;
      }
      for (;;) {
        arr.push(value(depth + 1));
        blanks();
        if (text[pos] === ",") pos++;
        else if (text[pos] === "]") {
          pos++;
          return arr;
        } else fail("',' or ']' was expected");
      }
    }
    if (c === '"') return string();
    if (c === "-" || (c >= "0" && c <= "9")) return number();
    for (const [word, v] of [["true", true], ["false", false], ["null", null]]) {
      if (text.startsWith(word, pos)) {
        pos += word.length;
        return v;
      }
    }
    return fail(c === undefined ? "the text ends where a value was expected" : "an unexpected character");
  };
  const result = value(0);
  blanks();
  if (pos < text.length) fail("text after the value");
  return result;
}

// Values to JSON text: BigInt as a JSON integer, Uint8Array as Base64 text (the form byte streams
// take in JSON-RPC calls), Date as its wall time in ISO form.
export function stringifyJson(value, bytesToText, dateToText) {
  const walk = (v) => {
    if (v === null || v === undefined) return "null";
    if (typeof v === "bigint") return v.toString();
    if (typeof v === "number") return Number.isFinite(v) ? JSON.stringify(v) : "null";
    if (typeof v === "string" || typeof v === "boolean") return JSON.stringify(v);
    if (v instanceof Uint8Array) return JSON.stringify(bytesToText(v));
    if (v instanceof ArrayBuffer) return JSON.stringify(bytesToText(new Uint8Array(v)));
    if (v instanceof Date) return JSON.stringify(dateToText(v));
    if (Array.isArray(v)) return "[" + v.map(walk).join(",") + "]";
    const parts = [];
    for (const [k, item] of Object.entries(v)) {
      if (item !== undefined) parts.push(JSON.stringify(k) + ":" + walk(item));
    }
    return "{" + parts.join(",") + "}";
  };
  return walk(value);
}

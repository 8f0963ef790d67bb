// The codecs against bytes written by the server's own encoders (the fixtures that
// clients/python/tests/fixtures/make_fixtures.sh makes from the C++ code).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import {
  FieldType as ft, FormatError, Ident, Param, ParamKind, Tpf0Error, changeSetJson, decodeOptions, decodeParams,
  encodeOptions, encodeParams, loadDataSet, parseJson,
} from "../src/index.js";

const fixtures = Object.fromEntries(Object.entries(JSON.parse(readFileSync(
  fileURLToPath(new URL("../../python/tests/fixtures/wire_fixtures.json", import.meta.url)), "utf8")))
  .map(([k, v]) => [k, Uint8Array.from(Buffer.from(v, "hex"))]));

const NOON = new Date(2020, 0, 1, 12, 0);

function sampleParams() { // what make_fixtures.cpp writes, as a JavaScript caller gives it
  return [
    new Param("NAME", "Grüße", { dataType: ft.ftWideString }),
    new Param("SHORT", "ab", { dataType: ft.ftWideString }),
    new Param("SMALL", -5, { dataType: ft.ftLargeint }),
    new Param("WIDE", 2 ** 40, { dataType: ft.ftLargeint }),
    new Param("MID", 70000n, { dataType: ft.ftLargeint }),
    new Param("RATE", 2.5, { dataType: ft.ftFloat }),
    new Param("FLAG", true, { dataType: ft.ftBoolean }),
    new Param("NOTHING", null, { dataType: ft.ftUnknown }),
    new Param("PHOTO", Uint8Array.of(0, 1, 255), { dataType: ft.ftBlob }),
    new Param("NOPHOTO", null, { dataType: ft.ftBlob }),
    new Param("WHEN", NOON, { dataType: ft.ftDateTime }),
    new Param("PRICE", "12.345", { dataType: ft.ftCurrency }),
    new Param("BYTES", new TextEncoder().encode("xyz"), { dataType: ft.ftVarBytes }),
    new Param("TOTAL", null, { kind: ParamKind.output, dataType: ft.ftInteger }),
    new Param("IDS", [1, null, 2], { dataType: ft.ftLargeint, arraySize: 3 }),
  ];
}

test("the parameter stream: the server's bytes, both ways", () => {
  assert.deepEqual(encodeParams({}), fixtures.empty_params);
  assert.deepEqual(decodeParams(new Uint8Array(0)), []);
  assert.deepEqual(encodeParams(sampleParams()), fixtures.params);
  const params = decodeParams(fixtures.params);
  assert.deepEqual(Object.fromEntries(params.map((p) => [p.name, p.value])), {
    NAME: "Grüße", SHORT: "ab", SMALL: -5, WIDE: 2 ** 40, MID: 70000, RATE: 2.5, FLAG: true, NOTHING: null,
    PHOTO: Uint8Array.of(0, 1, 255), NOPHOTO: null, WHEN: NOON, PRICE: "12.345",
    BYTES: new TextEncoder().encode("xyz"), TOTAL: null, IDS: [1, null, 2],
  });
  assert.equal(params[13].kind, ParamKind.output);
  assert.equal(params[14].arraySize, 3);
  assert.deepEqual(params.map((p) => p.position), Array.from({ length: 15 }, (_, i) => i + 1));
});

test("parameter values keep their kinds through a round trip", () => {
  const big = 2n ** 62n + 1n;
  const values = { s: "x".repeat(300), u: "ü".repeat(3), i: 2 ** 31, neg: -129, f: 0.1, b: false, n: null,
    big, blob: new Uint8Array(5), t: new Date(1899, 11, 29, 6), ms: new Date(2021, 5, 7, 8, 9, 10, 11) };
  const back = Object.fromEntries(decodeParams(encodeParams(values)).map((p) => [p.name, [p.value, p.dataType]]));
  assert.deepEqual(back, {
    s: [values.s, ft.ftWideString], u: [values.u, ft.ftWideString], i: [2 ** 31, ft.ftLargeint],
    neg: [-129, ft.ftInteger], f: [0.1, ft.ftFloat], b: [false, ft.ftBoolean], n: [null, ft.ftUnknown],
    big: [big, ft.ftLargeint], blob: [new Uint8Array(5), ft.ftBlob], t: [values.t, ft.ftDateTime],
    ms: [values.ms, ft.ftDateTime],
  });
});

test("an array parameter's type fits all of its numbers", () => {
  const types = (values) => decodeParams(encodeParams([new Param("A", values, { arraySize: values.length })]))[0];
  for (const [values, type] of [[[1, 2.5], ft.ftFloat], [[null, 3, 2 ** 40], ft.ftLargeint], [[1, 2n], ft.ftLargeint], [[1, -7], ft.ftInteger],
    [[1, 2n ** 40n], ft.ftLargeint], [[null, "a"], ft.ftWideString], [[null, null], ft.ftUnknown]]) {
    const p = types(values);
    assert.equal(p.dataType, type, JSON.stringify(values, (k, v) => (typeof v === "bigint" ? String(v) : v)));
    assert.deepEqual(p.value, values.map((v) => (typeof v === "bigint" && v < 2n ** 53n ? Number(v) : v)));
  }
  const ds = loadDataSet(changeSetJson("T", { inserted: [{ P: 1 }, { P: 2.5 }] }));
  assert.deepEqual([ds.fields[0].dataType, ds.rows.map((r) => r.P)], [ft.ftFloat, [1, 2.5]]);
});

test("truncated, forged and unequal parameter streams fail with the offset", () => {
  const whole = fixtures.params;
  for (const cut of [3, 5, 20, whole.length >> 1, whole.length - 1])
    assert.throws(() => decodeParams(whole.subarray(0, cut)), Tpf0Error, `cut at ${cut}`);
  const forged = Uint8Array.from([...Buffer.from("TPF0\x01", "latin1"), ...Array(6).fill([2, 0]).flat(),
    4, 0xff, 0xff, 0xff, 0x7f, ...Array(3).fill([2, 0]).flat(), 6, 1, 80, 6, 0]);
  assert.throws(() => decodeParams(forged), /values of parameter 'P' at offset/);
  for (const [values, size] of [[[1, 2, 3], 2], [[1, 2], 3]])
    assert.throws(() => encodeParams([new Param("A", values, { arraySize: size })]),
      new RegExp(`${values.length} values for an array size of ${size}`));
});

test("option streams: the server's bytes, both ways", () => {
  const update = { UpdateTableName: "ITEMS", KeyFields: "ID", EnableDelete: false };
  assert.deepEqual(encodeOptions(update), fixtures.update_options);
  assert.deepEqual(decodeOptions(fixtures.update_options), update);
  const fetch = decodeOptions(fixtures.fetch_options);
  assert.deepEqual(fetch, { Mode: new Ident("fmAll"), AutoClose: false });
  assert.deepEqual(encodeOptions(fetch), fixtures.fetch_options);
});

const EXPECTED_ROWS = [
  { ID: 1, NAME: "Grüße", PRICE: 2.5, PAID: true, AMOUNT: "12.345", MADE: NOON, PHOTO: Uint8Array.of(0, 1, 255),
    BIG: "12345678901234567.89" },
  { ID: 2, NAME: "new", PRICE: null, PAID: false, AMOUNT: null, MADE: null, PHOTO: null, BIG: null },
  { ID: 9, NAME: "added", PRICE: 1, PAID: true, AMOUNT: null, MADE: null, PHOTO: null, BIG: null },
];

test("binary and JSON data sets of the server read the same", () => {
  for (const name of ["dataset_binary", "dataset_json"]) {
    const ds = loadDataSet(fixtures[name]);
    assert.equal(ds.name, "ITEMS", name);
    assert.deepEqual(ds.fields.map((f) => f.name), ["ID", "NAME", "PRICE", "PAID", "AMOUNT", "MADE", "PHOTO", "BIG"]);
    const key = ds.fields[0];
    assert.deepEqual([key.dataType, key.key, key.readOnly, key.autoIncrement, key.origin],
      [ft.ftAutoInc, true, true, true, "ITEMS.ID"]);
    assert.deepEqual([ds.fields[1].size, ds.fields[7].precision, ds.fields[7].scale], [20, 20, 2]);
    assert.deepEqual(ds.rows, EXPECTED_ROWS, name);
    assert.deepEqual(ds.states, ["unchanged", "modified", "inserted"]);
    assert.equal(ds.originals.get(1).NAME, null);
    assert.deepEqual(ds.deleted, [{ ID: 3, NAME: "gone", PRICE: -0.125, PAID: null, AMOUNT: null,
      MADE: new Date(2020, 0, 1, 8), PHOTO: null, BIG: null }]);
  }
});

test("broken data sets fail clearly", () => {
  const whole = fixtures.dataset_binary;
  for (const cut of [6, 10, 60, whole.length - 3])
    assert.throws(() => loadDataSet(whole.subarray(0, cut)), /ends inside|after its end/);
  const at = Buffer.from(whole).indexOf(Buffer.from([3, 0, 0, 0, 0]), 200); // the visible row count 3
  const forged = Uint8Array.from(whole);
  forged.set([0xff, 0xff, 0xff, 0x0f], at);
  assert.throws(() => loadDataSet(forged), /ends inside the rows/);
  assert.throws(() => loadDataSet(new TextEncoder().encode("garbage")), /no known storage format/);
  for (const bad of ['{"format":"dataset","version":1,"fields":[{"name":"A","type":"ftInteger"}],"rows":[{}]}',
    '{"format":"dataset","version":1,"fields":[{"name":"A","type":"ftNoSuch"}]}',
    '{"format":"dataset","version":1,"fields":[{"name":"A","type":"ftInteger"}],"rows":[{"values":["x"]}]}',
    '{"format":"dataset", "version":1'])
    assert.throws(() => loadDataSet(bad), FormatError, bad);
  assert.throws(() => loadDataSet("<dataset version=\"1\"/>"), /XML data sets are not read/);
});

test("integers beyond 2^53 stay exact", () => {
  assert.deepEqual(parseJson('{"a":[9007199254740993,-9223372036854775808,9007199254740991,1.5e3,0]}'),
    { a: [9007199254740993n, -9223372036854775808n, 9007199254740991, 1500, 0] });
  const ds = loadDataSet('{"format":"dataset","version":1,"fields":[{"name":"N","type":"ftLargeint"}],' +
    '"rows":[{"values":[9223372036854775807]},{"values":[-7]}]}');
  assert.deepEqual(ds.rows, [{ N: 9223372036854775807n }, { N: -7 }]);
  for (const bad of ["{", "[1,]", '{"a" 1}', '"\\x"', "01", "1 2", "tru"])
    assert.throws(() => parseJson(bad), SyntaxError, bad);
});

test("a change set reads back as the server reads it", () => {
  const original = { ID: 2, NAME: "old", MADE: NOON };
  const text = changeSetJson("ITEMS", { inserted: [{ NAME: "n", PHOTO: Uint8Array.of(1), AMOUNT: 1.5 }],
    changed: [[original, { NAME: "new" }]], deleted: [{ ID: 3 }] });
  const ds = loadDataSet(text);
  assert.deepEqual(ds.states, ["inserted", "modified"]);
  assert.deepEqual(ds.rows[1], { NAME: "new", PHOTO: null, AMOUNT: null, ID: 2, MADE: NOON });
  assert.equal(ds.originals.get(1).NAME, "old");
  assert.deepEqual(ds.rows[0].PHOTO, Uint8Array.of(1));
  assert.equal(ds.deleted[0].ID, 3);
  assert.deepEqual(ds.fields.map((f) => f.dataType), [ft.ftWideString, ft.ftBlob, ft.ftFloat, ft.ftLargeint, ft.ftDateTime]);
});

// The package's TypeScript declarations: a typed program that uses every part of the client
// compiles under --strict (tsc from typescript, a test-only package), and mistakes are caught.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const PACKAGE = fileURLToPath(new URL("../../clients/js", import.meta.url));
const TSC = fileURLToPath(new URL("node_modules/typescript/bin/tsc", import.meta.url));

const GOOD = `
import { Client, FieldType, NimboError, Param, ParamKind, SessionRefused, UpdateError, type Row } from "nimbo-client";

export async function run(): Promise<number> {
  const db = new Client("http://127.0.0.1:8809/RemoteFunction", { definition: "ORVA", storageFormat: "binary", timeout: 5000 });
  await db.login("admin", "secret", { deviceId: "pc" });
  const stop = new AbortController();
  const page = await db.openTable("SELECT * FROM pets WHERE id > :low", { low: 1n }, { pageSize: 10, signal: stop.signal });
  const first: Row = page.rows[0];
  const name: string = page.fields[0].typeName;
  for await (const p of db.pages("SELECT 1", undefined, { pageSize: 5 })) void p.rowCount;
  for await (const row of db.rows("SELECT 1")) void row;
  const done = await db.execSQL("INSERT INTO t VALUES (:a)", { a: [1, 2, null] }, { transaction: true });
  const out = await db.execStoredProc("p", [new Param("total", null, { kind: ParamKind.output, dataType: FieldType.ftInteger })]);
  try {
    await db.applyUpdates("pets", { changed: [[first, { name: "Max" }]], fields: page.fields, keyFields: ["id"] });
  } catch (e) {
    if (e instanceof UpdateError) void e.rowErrors.join();
    else if (e instanceof SessionRefused || e instanceof NimboError) void e.code;
  }
  const file = await db.upload("a.bin", new Uint8Array(3), { onProgress: ({ loaded, total }) => void (loaded / total) });
  const bytes: Uint8Array = await db.download("Downloads/a.bin", { start: 0, end: 1 });
  const channel = db.subscribe({ onMessage: (m) => void (typeof m === "string" ? m.length : m.byteLength) });
  await channel.ready();
  for await (const m of channel) void m;
  channel.close();
  return done.rowsAffected + Number(out.params.total) + file.size + bytes.length + name.length;
}
`;
const BAD = `
import { Client } from "nimbo-client";
const db = new Client("http://x/RemoteFunction", { storageFormat: "xml" });
db.openTable(42);
`;

function compile(dir, source) {
  writeFileSync(join(dir, "main.ts"), source);
  return spawnSync(process.execPath, [TSC, "--noEmit", "--strict", "--module", "nodenext", "--moduleResolution", "nodenext",
    "--target", "es2022", "--lib", "es2022,dom,dom.asynciterable", "main.ts"], { cwd: dir, encoding: "utf8" });
}

test("the declarations type a whole program and refuse wrong calls", () => {
  const dir = mkdtempSync(join(tmpdir(), "nimbo-types-"));
  try {
    mkdirSync(join(dir, "node_modules"));
    symlinkSync(PACKAGE, join(dir, "node_modules", "nimbo-client"));
    writeFileSync(join(dir, "package.json"), JSON.stringify({ type: "module" }));
    const good = compile(dir, GOOD);
    assert.equal(good.status, 0, good.stdout + good.stderr);
    const bad = compile(dir, BAD);
    assert.notEqual(bad.status, 0);
    assert.match(bad.stdout, /"xml"/);
    assert.match(bad.stdout, /number.*not assignable.*string/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The client against a real NimboConsole: the database functions on SQLite and PostgreSQL (when
// scripts/test-services.sh runs one), in both storage formats, sessions, change sets, files,
// pushes, timeouts and aborts.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer } from "node:net";
import { fileURLToPath } from "node:url";
import {
  Client, FieldType as ft, LoginError, NimboError, Param, ParamKind, SessionRefused, TimeoutError, UpdateError,
} from "../src/index.js";
import { BINARY, Nimbo, definitions } from "./nimbo.js";

const skip = BINARY ? false : "NIMBO_CONSOLE does not name the built NimboConsole (run through ctest)";
const TAG = `js${process.pid}`; // table names of this run: the database servers are shared by parallel tests
const lower = (row) => Object.fromEntries(Object.entries(row).map(([k, v]) => [k.toLowerCase(), v]));

const ENGINES = {
  sqlite: { definition: "JS_SQLITE", autoinc: "INTEGER PRIMARY KEY AUTOINCREMENT", blob: "BLOB" },
  pg: { definition: "JS_PG", autoinc: "SERIAL PRIMARY KEY", blob: "BYTEA" },
};

let server;
let DEFS; // the connection definitions, their SQLite file in a folder of this run
before(async () => {
  if (skip) return;
  DEFS = definitions(mkdtempSync(join(tmpdir(), "nimbo-js-db-")));
  server = await Nimbo.start({ settings: { definition: DEFS } });
});
after(async () => {
  if (server) assert.equal(await server.stop(), 0, server.lines.join("\n"));
  if (DEFS) rmSync(/Database=([^;]*)\/js\.db/.exec(DEFS.JS_SQLITE)[1], { recursive: true, force: true });
});

for (const [engine, cfg] of Object.entries(ENGINES)) {
  for (const storageFormat of ["json", "binary"]) {
    const off = skip || (engine === "pg" && !process.env.NIMBO_PG_PORT && "no PostgreSQL (run through scripts/test-services.sh)");
    describe(`${engine} with ${storageFormat} data sets`, { skip: off }, () => {
      const items = `${TAG}_${engine}_${storageFormat}`;
      let db;
      const table = async (suffix, columns) => {
        const name = `${items}_${suffix}`;
        await db.execSQL(`DROP TABLE IF EXISTS ${name}`);
        await db.execSQL(`CREATE TABLE ${name} (${columns})`);
        return name;
      };
      const count = async (t) => Number(Object.values((await db.openTable(`SELECT COUNT(*) AS n FROM ${t}`)).rows[0])[0]);

      before(async () => {
        db = new Client(server.url(), { definition: cfg.definition, storageFormat });
        await db.execSQL(`DROP TABLE IF EXISTS ${items}`);
        await db.execSQL(`CREATE TABLE ${items} (id ${cfg.autoinc}, name VARCHAR(40) NOT NULL, price FLOAT, ` +
          `made TIMESTAMP, data ${cfg.blob}, big BIGINT)`);
        const ids = Array.from({ length: 50 }, (_, i) => i + 1);
        const done = await db.execSQL(`INSERT INTO ${items} (id, name, price, made, data, big) VALUES ` +
          "(:id, :name, :price, :made, :data, :big)", {
          id: ids, name: ids.map((i) => `item ${String(i).padStart(2, "0")}`), price: ids.map((i) => i * 1.5),
          made: ids.map((i) => new Date(2020, 0, 2 + i, 3, 4, 5)), data: ids.map((i) => Uint8Array.of(i, 0, 255)),
          big: ids.map((i) => 9007199254740993n + BigInt(i)),
        }, { transaction: true });
        assert.equal(done.rowsAffected, 50);
      });
      after(async () => {
        for (const suffix of ["", "_upd", "_arr", "_scr"]) await db.execSQL(`DROP TABLE IF EXISTS ${items}${suffix}`);
      });

      it("reads typed rows with parameters", async () => {
        const r = await db.openTable(`SELECT id, name, price, made, data, big FROM ${items} WHERE id = :id OR name = :name ORDER BY id`,
          { id: 7, name: "item 09" });
        assert.equal(r.rowCount, 2);
        assert.deepEqual(r.fields.map((f) => f.name.toLowerCase()), ["id", "name", "price", "made", "data", "big"]);
        const row = lower(r.rows[0]);
        assert.deepEqual([row.id, row.name, row.price, row.data, row.big], [7, "item 07", 10.5, Uint8Array.of(7, 0, 255), 9007199254741000n]);
        const made = typeof row.made === "string" ? new Date(row.made.replace(" ", "T")) : row.made; // SQLite keeps what it got
        assert.deepEqual(made, new Date(2020, 0, 9, 3, 4, 5));
      });

      it("pages, counts and iterates", async () => {
        const sql = `SELECT id, name FROM ${items} ORDER BY id`;
        const page = await db.openTable(sql, undefined, { pageIndex: 2, pageSize: 10, fetchKeyFields: true });
        assert.deepEqual(page.rows.map((r) => Object.values(r)[0]), Array.from({ length: 10 }, (_, i) => 21 + i));
        assert.equal(page.rowCount, 50);
        assert.deepEqual(page.keyFields.map((k) => k.toLowerCase()), ["id"]);
        const past = await db.openTable(sql, undefined, { pageIndex: 9, pageSize: 10 });
        assert.deepEqual([past.rows.length, past.rowCount], [0, 50]);
        const sizes = [];
        for await (const p of db.pages(sql, undefined, { pageSize: 15 })) sizes.push(p.rows.length);
        assert.deepEqual(sizes, [15, 15, 15, 5]);
        let n = 0;
        for await (const row of db.rows(sql, undefined, { pageSize: 20 })) assert.equal(Object.values(row)[0], ++n);
        assert.equal(n, 50);
      });

      it("runs arrays, transactions and reports the server's errors", async () => {
        const t = await table("arr", "id INTEGER PRIMARY KEY, name VARCHAR(20)");
        const insert = `INSERT INTO ${t} (id, name) VALUES (:id, :name)`;
        assert.equal((await db.execSQL(insert, { id: 1, name: "one" })).rowsAffected, 1);
        assert.equal((await db.execSQL(insert, { id: [2, 3, 4], name: ["b", "c", null] }, { transaction: true })).rowsAffected, 3);
        await assert.rejects(db.execSQL(insert, { id: [5, 6, 5], name: ["x", "y", "z"] }, { transaction: true }), NimboError);
        assert.equal(await count(t), 4);
        await assert.rejects(db.execSQL(insert, { id: [7, 8], name: ["x"] }), /'name' has 1 values for an array size of 2/);
        await assert.rejects(db.execSQL(`DELETE FROM ${t}_missing`), (e) => e instanceof NimboError && e.code < 0 &&
          /no such table|does not exist/.test(e.message));
        const [a, b] = await db.openDataSets([`SELECT name FROM ${t} WHERE id = 1`,
          { sql: `SELECT id FROM ${t} WHERE id > :lo ORDER BY id`, params: { lo: 1 }, pageSize: 2 }]);
        assert.deepEqual([Object.values(a.rows[0]), b.rows.map((r) => Object.values(r)[0]), b.rowCount], [["one"], [2, 3], 3]);
      });

      it("applies change sets and gives back the rows that failed", async () => {
        const t = await table("upd", `id ${cfg.autoinc}, name VARCHAR(20) NOT NULL, qty INTEGER`);
        const generated = await db.applyUpdates(t, { inserted: [{ name: "a", qty: 1 }, { name: "b", qty: 2 }] });
        const ids = generated.map((g) => Object.values(g)[0]);
        assert.equal(ids.length, 2);
        const read = await db.openTable(`SELECT id, name, qty FROM ${t} ORDER BY id`);
        const [first, second] = read.rows;
        assert.deepEqual(await db.applyUpdates(t, { changed: [[first, { qty: 10 }]], deleted: [second], fields: read.fields }), []);
        assert.deepEqual((await db.openTable(`SELECT id, name, qty FROM ${t} ORDER BY id`)).rows.map(lower),
          [{ id: ids[0], name: "a", qty: 10 }]);
        const refused = await db.applyUpdates(t, { inserted: [{ name: "c", qty: 3 }, { name: null, qty: 4 }, { qty: 5 }],
          changed: [[first, { name: null }]] }).catch((e) => e);
        assert.ok(refused instanceof UpdateError, String(refused));
        assert.ok(refused.rowErrors.length >= 1 && refused.rowErrors.every((text) => text.length > 0), refused.message);
        assert.equal(await count(t), 1);
      });

      it("runs scripts and reads metadata", async () => {
        const t = await table("scr", "id INTEGER PRIMARY KEY, name VARCHAR(20)");
        await db.executeScript(`INSERT INTO ${t} VALUES (1, 'a');\nINSERT INTO ${t} VALUES (2, 'b; c');\n`);
        await assert.rejects(db.executeScript(`INSERT INTO ${t} VALUES (3, 'x');\nINSERT INTO ${t} VALUES (1, 'dup');\n`));
        assert.equal(await count(t), 2);
        const tables = (await db.tableNames()).map((n) => n.toLowerCase().split(".").pop().replaceAll('"', ""));
        assert.ok(tables.includes(items.toLowerCase()), tables.join());
        assert.deepEqual((await db.fieldNames(items)).map((n) => n.toLowerCase()), ["id", "name", "price", "made", "data", "big"]);
        assert.deepEqual((await db.keyFieldNames(items)).map((n) => n.toLowerCase()), ["id"]);
        assert.deepEqual((await db.prepareSQL(`SELECT * FROM ${items} WHERE id = :id`, { id: 1 })).paramList.map((p) => p.name.toLowerCase()), ["id"]);
      });

      if (engine === "pg")
        it("calls stored procedures", async () => {
          const fn = `${TAG}_${storageFormat}_add`;
          await db.execSQL(`CREATE OR REPLACE FUNCTION ${fn}(a INTEGER, b INTEGER, OUT total INTEGER) AS $$ SELECT a + b $$ LANGUAGE SQL`);
          try {
            assert.equal((await db.prepareStoredProc(fn)).paramList.length, 3);
            const done = await db.execStoredProc(fn, [new Param("a", 2), new Param("b", 40),
              new Param("total", null, { kind: ParamKind.output, dataType: ft.ftInteger })]);
            assert.equal(done.params.total, 42);
            await db.execSQL(`CREATE OR REPLACE FUNCTION ${fn}_rows(n INTEGER) RETURNS TABLE(i INTEGER) AS ` +
              "$$ SELECT generate_series(1, n) $$ LANGUAGE SQL");
            const rows = await db.openStoredProc(`${fn}_rows`, [new Param("n", 3)]);
            assert.deepEqual(rows.rows.map((r) => r.i), [1, 2, 3]);
          } finally {
            await db.execSQL(`DROP FUNCTION IF EXISTS ${fn}(INTEGER, INTEGER)`);
            await db.execSQL(`DROP FUNCTION IF EXISTS ${fn}_rows(INTEGER)`);
          }
        });
    });
  }
}

describe("sessions", { skip }, () => {
  let guarded;
  const user = `${TAG}_admin`;
  before(async () => {
    const setup = new Client(server.url(), { definition: "JS_SQLITE" });
    const schema = readFileSync(fileURLToPath(new URL("../../../docs/schema/sqlite.sql", import.meta.url)), "utf8");
    await setup.executeScript(schema);
    await setup.execSQL("INSERT INTO Users (UserID, UserName, Password, Unavailable) VALUES (:id, :name, :pw, :gone)",
      { id: [user, `${TAG}_gone`], name: [user, `${TAG}_gone`], pw: ["secret", "x"], gone: [false, true] });
    guarded = await Nimbo.start({ settings: { general: { check_session: "1", global_connection_def_name: "JS_SQLITE" },
      definition: { JS_SQLITE: DEFS.JS_SQLITE } } });
  });
  after(async () => {
    if (guarded) assert.equal(await guarded.stop(), 0, guarded.lines.join("\n"));
  });

  it("refuses database calls without a session and keeps the token after a login", async () => {
    const db = new Client(guarded.url(), { definition: "JS_SQLITE" });
    await assert.rejects(db.openTable("SELECT 1 AS one"), SessionRefused);
    await assert.rejects(db.sendMessage("nobody hears this"), SessionRefused);
    for (const [name, password, state] of [["nobody", "x", 2], [user, "wrong", 3], [`${TAG}_gone`, "x", 4]])
      await assert.rejects(db.login(name, password), (e) => e instanceof LoginError && e.state === state);
    await db.login(user, "secret");
    assert.ok(await db.sessionExists());
    assert.equal(typeof (await db.sendMessage("from a session")), "number");
    await db.upload("mine.bin", Uint8Array.of(1, 2, 3)); // the session's token stands for the account
    await db.upload("theirs.bin", Uint8Array.of(4), { account: { user, password: "secret", definition: "JS_SQLITE" } });
    await assert.rejects(new Client(guarded.url()).upload("nobody.bin", Uint8Array.of(5)),
      (e) => e instanceof NimboError && e.code === 3 && e.stored === 0);
    assert.deepEqual((await db.openTable("SELECT UserID FROM Users WHERE UserName = :u", { u: user })).rows.map(lower),
      [{ userid: user }]);
    const token = db.token;
    await db.logout();
    assert.equal(await db.call("SessionExists", { Token: token }), -1);
    await assert.rejects(db.openTable("SELECT 1 AS one"), SessionRefused);
  });
});

describe("files", { skip }, () => {
  const data = Uint8Array.from({ length: 300001 }, (_, i) => (i * 7919) % 251);
  it("uploads in pieces with progress, resumes from an offset and downloads ranges", async () => {
    const db = new Client(server.url());
    const progress = [];
    const done = await db.upload("docs/big.bin", data, { chunkSize: 100000, onProgress: (p) => progress.push(p.loaded) });
    assert.deepEqual(progress, [100000, 200000, 300000, 300001]);
    assert.equal(done.size, data.length);
    assert.deepEqual(await db.download("docs/big.bin"), data);
    // An upload cut off after its first piece goes on from where the server is.
    const stop = new AbortController();
    const cut = await db.upload("docs/resumed.bin", data, { chunkSize: 120000, signal: stop.signal,
      onProgress: () => stop.abort() }).catch((e) => e);
    assert.equal(cut.name, "AbortError");
    assert.equal(cut.stored, 120000);
    const seen = [];
    await db.upload("docs/resumed.bin", data, { start: cut.stored, onProgress: (p) => seen.push(p), chunkSize: 1 << 20 });
    assert.deepEqual(seen, [{ loaded: data.length, total: data.length }]);
    assert.deepEqual(await db.download("docs/resumed.bin"), data);
    const loaded = [];
    assert.deepEqual(await db.download("docs/big.bin", { start: 10, end: 19, onProgress: (p) => loaded.push(p) }), data.subarray(10, 20));
    assert.deepEqual(loaded.at(-1), { loaded: 10, total: 10 });
    assert.deepEqual(await db.download("docs/big.bin", { start: 300000 }), data.subarray(300000));
    await assert.rejects(db.download("docs/missing.bin"), (e) => e instanceof NimboError && e.code === 404);
    await assert.rejects(db.upload("../outside.bin", data.subarray(0, 5)), /upload of "..\/outside.bin"/);
  });
});

describe("pushes", { skip }, () => {
  it("hears pushes, sends messages and reconnects after the server came back", async () => {
    const db = new Client(server.url());
    const heard = [];
    let wake;
    const channel = db.subscribe({ minDelay: 100, onMessage: (m) => (heard.push(m), wake?.()) });
    const waitFor = async (pred, what) => {
      const deadline = Date.now() + 15000;
      while (!heard.some(pred)) {
        if (Date.now() > deadline) throw new Error(`no ${what} among ${JSON.stringify(heard)}`);
        await new Promise((resolve) => ((wake = resolve), setTimeout(resolve, 200)));
      }
    };
    try {
      await channel.ready();
      await waitFor((m) => m === "Hello, Web Socket Client!", "greeting");
      assert.ok((await db.sendMessage("to everyone")) >= 1);
      await waitFor((m) => m === "to everyone", "push");
      const iterator = channel[Symbol.asyncIterator]();
      assert.equal((await iterator.next()).value, "Hello, Web Socket Client!");
      // The server goes away and comes back on the same port: the channel connects again by itself.
      const port = server.port;
      const folder = server.folder;
      assert.equal(await server.stop({ keepFolder: true }), 0);
      heard.length = 0;
      server = await Nimbo.start({ port, folder, ownFolder: true, settings: { definition: DEFS } });
      await waitFor((m) => m === "Hello, Web Socket Client!", "greeting after the restart");
      assert.ok(channel.reconnects >= 1);
    } finally {
      channel.close();
    }
  });
});

describe("timeouts and aborts", () => {
  it("a server that never answers fails the call after the timeout, and an abort ends it at once", async () => {
    const silent = createServer(() => {});
    await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
    try {
      const db = new Client(`http://127.0.0.1:${silent.address().port}/RemoteFunction`, { definition: "X", timeout: 300 });
      await assert.rejects(db.call("Connect"), (e) => e instanceof TimeoutError && /within 300 ms/.test(e.message));
      const stop = new AbortController();
      setTimeout(() => stop.abort(), 50);
      await assert.rejects(db.openTable("SELECT 1", undefined, { signal: stop.signal, timeout: 0 }), { name: "AbortError" });
    } finally {
      silent.close();
    }
  });

  it("refuses bad arguments before anything is sent", async () => {
    const db = new Client("http://127.0.0.1:9/RemoteFunction", { definition: "ANY" }); // nothing listens there
    await assert.rejects(db.execSQL("INSERT INTO t VALUES (:a, :b)", { a: [1, 2], b: "x" }), /'b' needs an array of values/);
    await assert.rejects(db.call("Connect"), (e) => e instanceof NimboError && /cannot reach/.test(e.message));
    assert.throws(() => new Client("ftp://x/RemoteFunction"), /must be http/);
  });
});

// examples/web in a real browser: Debian's chromium, headless, driven by playwright-core. The page
// comes from a running server's own static web server; the test logs in, pages and sorts the
// table, saves an edit, uploads and downloads a file, sees pushes, calls from another origin, and
// takes a screenshot (NIMBO_SCREENSHOT, default web-example.png in the build folder).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { Client } from "../../clients/js/src/index.js";
import { BINARY, Nimbo } from "../../clients/js/tests/nimbo.js";

const ROOT = fileURLToPath(new URL("../..", import.meta.url));
const CHROMIUM = process.env.NIMBO_CHROMIUM ?? "/usr/bin/chromium";
const SCREENSHOT = process.env.NIMBO_SCREENSHOT ?? join(process.env.NIMBO_BUILD ?? tmpdir(), "web-example.png");
const browserOptions = () => ({ executablePath: CHROMIUM, headless: true, args: FLAGS,
  chromiumSandbox: process.getuid() !== 0, viewport: { width: 1280, height: 860 } });
// The flags of an unattended browser that reaches nothing but the page's server.
const FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];

test("the web example works in chromium", { skip: !BINARY && "NIMBO_CONSOLE does not name the built NimboConsole" }, async () => {
  const work = mkdtempSync(join(tmpdir(), "nimbo-browser-"));
  const database = join(work, "web.db");
  // The Users table of docs/schema and one user, written before the server demands sessions.
  execFileSync("sqlite3", [database], { input: readFileSync(join(ROOT, "docs/schema/sqlite.sql"), "utf8") +
    "\nINSERT INTO Users (UserID, UserName, Password) VALUES ('web', 'web', 'secret');\n" });
  const port = await (await import("../../clients/js/tests/nimbo.js")).freePort();
  const otherOrigin = `http://localhost:${port}`;
  const server = await Nimbo.start({ port, settings: {
    general: { check_session: "1", global_connection_def_name: "ORVA" },
    http: { cors_allowed_origins: otherOrigin },
    definition: { ORVA: `DriverID=SQLite;Name=ORVA;Database=${database};JournalMode=WAL` },
    virtual_directories: { 0: `${join(ROOT, "examples/web")}|/example`, 1: `${join(ROOT, "clients/js/src")}|/nimbo-client` },
    index_pages: { 0: "index.html" },
    content_types: { 0: "html,htm=text/html", 1: "js=text/javascript", 2: "css=text/css" },
  } });
  const context = await chromium.launchPersistentContext(join(work, "profile"), browserOptions());
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const failures = [];
    page.on("pageerror", (e) => failures.push(e.message));
    await page.goto(`http://127.0.0.1:${port}/example/`);
    await page.locator("#grid-error", { hasText: "asks for a login first" }).waitFor();

    await page.fill("#login [name=user]", "web");
    await page.fill("#login [name=password]", "wrong");
    await page.click("#login button[type=submit]");
    await page.locator("#login-error", { hasText: "Login refused" }).waitFor();
    await page.fill("#login [name=password]", "secret");
    await page.click("#login button[type=submit]");
    await page.locator("#status", { hasText: "logged in as web" }).waitFor();

    // The table: sample rows, paging and sorting.
    await page.click("#seed");
    await page.locator("#page-info", { hasText: "page 1 of 5" }).waitFor();
    const ids = () => page.$$eval("#grid tbody tr", (rows) => rows.map((r) => Number(r.dataset.id)));
    assert.deepEqual(await ids(), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    await page.click("#next");
    await page.locator("#page-info", { hasText: "page 2 of 5" }).waitFor();
    assert.deepEqual(await ids(), [11, 12, 13, 14, 15, 16, 17, 18, 19, 20]);
    await page.click("th[data-column=id]");
    await page.locator("th.sorted.desc").waitFor();
    assert.equal((await ids())[0], 45);
    await page.click("th[data-column=name]");
    await page.locator("th.sorted[data-column=name]").waitFor();
    const names = await page.$$eval("#grid tbody tr td:nth-child(2)", (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(names, [...names].sort());

    // An edit saved as a change set, seen in the table and in the database.
    await page.click("th[data-column=id]");
    await page.locator("#grid tbody tr[data-id='1']").waitFor();
    await page.click("#grid tbody tr[data-id='3']");
    await page.fill("#editor [name=name]", "Edited in chromium");
    await page.click("#editor button[type=submit]");
    await page.locator("#save-result", { hasText: "saved 1 field(s)" }).waitFor();
    await page.locator("#grid tbody tr[data-id='3'] td", { hasText: "Edited in chromium" }).waitFor();
    const db = new Client(server.url(), { definition: "ORVA" });
    await db.login("web", "secret");
    assert.deepEqual((await db.openTable("SELECT name FROM web_pets WHERE id = 3")).rows, [{ name: "Edited in chromium" }]);

    // A file up with a progress bar, and down again.
    const file = randomBytes(300 * 1024 + 7);
    await page.setInputFiles("#file", { name: "photo.bin", mimeType: "application/octet-stream", buffer: file });
    await page.click("#upload");
    await page.locator("#upload-result", { hasText: `uploaded photo.bin: ${file.length} bytes` }).waitFor();
    assert.equal(await page.$eval("#upload-progress", (bar) => bar.value), 1);
    assert.deepEqual(readFileSync(join(server.folder, "www/Downloads/photo.bin")), file);
    await page.click("#download");
    await page.locator("#download-result", { hasText: `downloaded ${file.length} bytes, the same MD5` }).waitFor();

    // Pushes: one sent from the page, one from another client.
    await page.fill("#push-form [name=text]", "hello from the page");
    await page.click("#push-form button");
    await page.locator("#pushes li", { hasText: "hello from the page" }).waitFor();
    assert.ok((await db.sendMessage("hello from node")) >= 1);
    await page.locator("#pushes li", { hasText: "hello from node" }).waitFor();

    // A page of another origin that the server allows calls across origins (preflight and answer).
    const other = await context.newPage();
    await other.goto(`${otherOrigin}/example/`);
    const answer = await other.evaluate(async (url) => {
      const { Client: C } = await import("/nimbo-client/index.js");
      const c = new C(url, { definition: "ORVA" });
      await c.login("web", "secret");
      return (await c.openTable("SELECT COUNT(*) AS n FROM web_pets")).rows[0].n;
    }, server.url());
    assert.equal(answer, 45);
    await other.close();

    await page.click("#grid tbody tr[data-id='2']");
    await page.screenshot({ path: SCREENSHOT, fullPage: true });
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
    assert.equal(await server.stop(), 0, server.lines.join("\n"));
    rmSync(work, { recursive: true, force: true });
  }
});

test("the page session of docs/clients.md", { skip: !BINARY && "NIMBO_CONSOLE does not name the built NimboConsole" }, async () => {
  const doc = readFileSync(join(ROOT, "docs/clients.md"), "utf8");
  const snippet = /```html\n([\s\S]*?)```/.exec(doc.slice(doc.indexOf("## JavaScript")))[1];
  const work = mkdtempSync(join(tmpdir(), "nimbo-browser-doc-"));
  const server = await Nimbo.start({ settings: {
    definition: { ORVA: `DriverID=SQLite;Name=ORVA;Database=${join(work, "doc.db")};JournalMode=WAL` },
    virtual_directories: { 0: `${join(ROOT, "clients/js/src")}|/nimbo-client` },
    content_types: { 0: "html,htm=text/html", 1: "js=text/javascript" },
  } });
  const context = await chromium.launchPersistentContext(join(work, "profile"), browserOptions());
  try {
    const db = new Client(server.url(), { definition: "ORVA" });
    await db.execSQL("CREATE TABLE pets (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR(20))");
    await db.execSQL("INSERT INTO pets (name) VALUES (:name)", { name: ["Rex", "Tom"] });
    writeFileSync(join(server.folder, "www", "session.html"), snippet);
    const page = context.pages()[0] ?? (await context.newPage());
    const failures = [];
    page.on("pageerror", (e) => failures.push(e.message));
    const pushed = page.waitForEvent("console", { predicate: (m) => m.text() === "pushed: hello from the page" });
    await page.goto(`http://127.0.0.1:${server.port}/session.html`);
    await page.locator("#out", { hasText: "1 Rex" }).waitFor();
    assert.equal(await page.textContent("#out"), "1 Rex\n2 Tom");
    await pushed;
    assert.deepEqual(failures, []);
  } finally {
    await context.close();
    assert.equal(await server.stop(), 0, server.lines.join("\n"));
    rmSync(work, { recursive: true, force: true });
  }
});

// The Node session of docs/clients.md runs as written against a new server (its port put in place
// of 8809), with the package installed as a dependency of a fresh folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { BINARY, Nimbo } from "./nimbo.js";

const DOC = readFileSync(fileURLToPath(new URL("../../../docs/clients.md", import.meta.url)), "utf8");

test("the Node session of docs/clients.md", { skip: !BINARY && "NIMBO_CONSOLE does not name the built NimboConsole" }, async () => {
  const section = DOC.slice(DOC.indexOf("## JavaScript"));
  const session = /```js\n([\s\S]*?)```/.exec(section)[1];
  assert.ok(session.split("\n").filter(Boolean).length <= 12, session);
  const server = await Nimbo.start();
  const app = mkdtempSync(join(tmpdir(), "nimbo-js-doc-"));
  try {
    mkdirSync(join(app, "node_modules"));
    symlinkSync(fileURLToPath(new URL("..", import.meta.url)), join(app, "node_modules", "nimbo-client"));
    writeFileSync(join(app, "session.mjs"), session.replaceAll("127.0.0.1:8809", `127.0.0.1:${server.port}`));
    const out = execFileSync(process.execPath, ["session.mjs"], { cwd: app, encoding: "utf8", timeout: 60000 });
    assert.equal(out, "Rex 2\nMax\nTom\n");
  } finally {
    assert.equal(await server.stop(), 0, server.lines.join("\n"));
    rmSync(app, { recursive: true, force: true });
  }
});

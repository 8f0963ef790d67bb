// `npm pack` gives a package that installs into a fresh folder without the network and works there.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const PACKAGE = fileURLToPath(new URL("..", import.meta.url));

test("the packed package installs offline and imports with its declarations", () => {
  const work = mkdtempSync(join(tmpdir(), "nimbo-js-pack-"));
  try {
    const npm = (args, cwd) => execFileSync("npm", [...args, "--cache", join(work, "cache"), "--no-audit", "--no-fund",
      "--loglevel", "error"], { cwd, encoding: "utf8", env: { ...process.env, npm_config_offline: "true" } });
    const listing = JSON.parse(npm(["pack", "--json", "--pack-destination", work], PACKAGE));
    const files = listing[0].files.map((f) => f.path).sort();
    assert.ok(files.includes("src/index.d.ts") && files.includes("src/index.js") && files.includes("package.json"), files.join());
    assert.deepEqual(files.filter((f) => f.startsWith("tests/")), []);
    const app = join(work, "app");
    execFileSync("mkdir", [app]);
    writeFileSync(join(app, "package.json"), JSON.stringify({ name: "app", version: "1.0.0", type: "module", private: true }));
    npm(["install", "--offline", join(work, listing[0].filename)], app);
    assert.deepEqual(readdirSync(join(app, "node_modules")).filter((n) => !n.startsWith(".")), ["nimbo-client"]);
    writeFileSync(join(app, "use.js"), 'import { Client, encodeParams } from "nimbo-client";\n' +
      'const c = new Client("http://127.0.0.1:8809/RemoteFunction", { definition: "ORVA" });\n' +
      'console.log(c.url, Buffer.from(encodeParams({})).toString("latin1"));\n');
    assert.equal(execFileSync(process.execPath, ["use.js"], { cwd: app, encoding: "utf8" }).trim(),
      "http://127.0.0.1:8809/RemoteFunction TPF0\x01\x00");
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

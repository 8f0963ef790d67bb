// Starts a real NimboConsole (NIMBO_CONSOLE, set by ctest) in a private folder on a free loopback
// port, as tests/e2e/nimbo.py does for the Python tests.
import { spawn } from "node:child_process";
import { linkSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export const BINARY = process.env.NIMBO_CONSOLE ?? "";

/** A loopback port that nothing holds now, taken below the kernel's ephemeral range: a port that
 * listen(0) hands out comes from that range, and any outgoing connection's local end can take it
 * before the server binds it ("Address already in use" now and then). */
export async function freePort() {
  let high = 32000;
  try {
    high = Math.min(high, Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || high);
  } catch {}
  const low = Math.min(15000, high - 1000);
  for (let i = 0; i < 200; i++) {
    const port = low + Math.floor(Math.random() * (high - low));
    const free = await new Promise((resolve) => {
      const s = createServer();
      s.once("error", () => resolve(false));
      s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error(`no free loopback port in ${low}-${high}`);
}

/** The connection definitions of the engines that run here (PostgreSQL through
 * scripts/test-services.sh's NIMBO_PG_* variables). */
export function definitions(folder) {
  const defs = { JS_SQLITE: `DriverID=SQLite;Name=JS_SQLITE;Database=${join(folder, "js.db")};JournalMode=WAL` };
  const e = process.env;
  if (e.NIMBO_PG_PORT)
    defs.JS_PG = `DriverID=PG;Name=JS_PG;Server=${e.NIMBO_PG_HOST};Port=${e.NIMBO_PG_PORT};Database=${e.NIMBO_PG_DATABASE};` +
      `User_Name=${e.NIMBO_PG_USER};Password=${e.NIMBO_PG_PASSWORD};Pooled=True`;
  return defs;
}

export class Nimbo {
  /** settings: {section: {key: value}}; files: {path in the folder: text}; port: a fixed port;
   * folder: a folder to start in (a stopped server's, kept with keepFolder), removed by stop() only
   * when ownFolder says so. */
  static async start({ settings = {}, files = {}, port, folder, ownFolder = !folder } = {}) {
    const n = new Nimbo();
    n.folder = folder ?? mkdtempSync(join(tmpdir(), "nimbo-js-"));
    n.ownFolder = ownFolder;
    n.port = port ?? (await freePort());
    const program = join(n.folder, "NimboConsole");
    rmSync(program, { force: true });
    try {
      linkSync(BINARY, program);
    } catch {
      copyFileSync(BINARY, program);
    }
    for (const [relative, text] of Object.entries(files)) {
      mkdirSync(dirname(join(n.folder, relative)), { recursive: true });
      writeFileSync(join(n.folder, relative), text);
    }
    const ini = { general: { http_port: String(n.port) }, ...settings };
    ini.general = { http_port: String(n.port), ...(settings.general ?? {}) };
    writeFileSync(join(n.folder, "NimboConsole.ini"), Object.entries(ini)
      .map(([section, values]) => `[${section}]\n` + Object.entries(values).map(([k, v]) => `${k}=${v}\n`).join("")).join(""));
    n.lines = [];
    n.child = spawn(program, ["-s"], { cwd: n.folder, stdio: ["ignore", "pipe", "pipe"] });
    n.exited = new Promise((resolve) => n.child.once("exit", (code, signal) => resolve(code ?? signal)));
    let partial = "";
    const read = (chunk) => {
      partial += chunk.toString("utf8");
      const parts = partial.split("\n");
      partial = parts.pop();
      n.lines.push(...parts);
      for (const w of n.waiters.splice(0)) w();
    };
    n.waiters = [];
    n.child.stdout.on("data", read);
    n.child.stderr.on("data", read);
    await n.waitFor(`HTTP 服务已启动，端口 ${n.port}`);
    return n;
  }

  async waitFor(text, ms = 30000) {
    const deadline = Date.now() + ms;
    while (!this.lines.some((l) => l.includes(text))) {
      if (Date.now() > deadline || this.child.exitCode !== null)
        throw new Error(`no line with "${text}"; output:\n${this.lines.join("\n")}`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 200);
      });
    }
  }

  url(path = "/RemoteFunction") {
    return `http://127.0.0.1:${this.port}${path}`;
  }

  /** Ends the server (SIGTERM) and gives its exit code; keepFolder leaves the folder for a new start. */
  async stop({ keepFolder = false } = {}) {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 30000);
    const code = await this.exited;
    clearTimeout(timer);
    if (!keepFolder && this.ownFolder) rmSync(this.folder, { recursive: true, force: true });
    return code;
  }
}

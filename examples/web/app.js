// The example page: log in, a paged and sorted table with an editor that saves change sets, an
// upload with a progress bar and its download, and the server's WebSocket pushes.
import { Client, FieldType, LoginError, NimboError, Param, SessionRefused, md5Hex } from "/nimbo-client/index.js";

const TABLE = "web_pets";
const COLUMNS = ["id", "name", "price", "born"]; // the only names a sort may use
const PAGE_SIZE = 10;
const $ = (selector) => document.querySelector(selector);

const db = new Client("/RemoteFunction", { definition: "ORVA" });
const state = { page: 0, pages: 1, sort: "id", desc: false, fields: null, rows: [], editing: null, uploaded: null };

function show(selector, text, isError = false) {
  const el = $(selector);
  el.textContent = text;
  if (isError) el.classList.add("error");
}

function explain(error) {
  if (error instanceof SessionRefused) return "The server asks for a login first.";
  if (error instanceof LoginError) return `Login refused: ${error.message}`;
  return error instanceof NimboError ? error.message : String(error);
}

// ---- login

$("#login").addEventListener("submit", async (event) => {
  event.preventDefault();
  const form = new FormData(event.target);
  db.definition = form.get("definition");
  try {
    await db.login(form.get("user"), form.get("password"));
    show("#login-error", "");
    show("#status", `logged in as ${form.get("user")}`);
    $("#logout").disabled = false;
    await loadPage(0);
  } catch (error) {
    show("#login-error", explain(error));
  }
});

$("#logout").addEventListener("click", async () => {
  await db.logout();
  show("#status", "not logged in");
  $("#logout").disabled = true;
});

// ---- the table

function cell(value) {
  if (value === null) return "";
  if (value instanceof Date) return value.toLocaleDateString();
  return String(value);
}

function render() {
  const head = $("#grid thead");
  head.replaceChildren();
  const tr = document.createElement("tr");
  for (const name of COLUMNS) {
    const th = document.createElement("th");
    th.textContent = name;
    th.dataset.column = name;
    if (state.sort === name) th.className = state.desc ? "sorted desc" : "sorted";
    tr.append(th);
  }
  head.append(tr);
  const body = $("#grid tbody");
  body.replaceChildren();
  for (const row of state.rows) {
    const line = document.createElement("tr");
    line.dataset.id = row.id;
    if (state.editing === row) line.className = "selected";
    for (const name of COLUMNS) {
      const td = document.createElement("td");
      td.textContent = cell(row[name]);
      line.append(td);
    }
    body.append(line);
  }
  show("#page-info", `page ${state.page + 1} of ${state.pages}`);
  $("#prev").disabled = state.page === 0;
  $("#next").disabled = state.page + 1 >= state.pages;
}

async function loadPage(page) {
  const order = `${state.sort} ${state.desc ? "DESC" : "ASC"}`;
  try {
    const result = await db.openTable(`SELECT id, name, price, born FROM ${TABLE} ORDER BY ${order}`, undefined,
      { pageIndex: page, pageSize: PAGE_SIZE });
    state.page = page;
    state.pages = Math.max(1, Math.ceil(result.rowCount / PAGE_SIZE));
    state.fields = result.fields;
    state.rows = result.rows.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k.toLowerCase(), v])));
    show("#grid-error", "");
  } catch (error) {
    state.rows = [];
    show("#grid-error", explain(error));
  }
  render();
}

$("#grid thead").addEventListener("click", (event) => {
  const column = event.target.dataset?.column;
  if (!COLUMNS.includes(column)) return;
  state.desc = state.sort === column ? !state.desc : false;
  state.sort = column;
  loadPage(0);
});
$("#prev").addEventListener("click", () => loadPage(state.page - 1));
$("#next").addEventListener("click", () => loadPage(state.page + 1));

$("#seed").addEventListener("click", async () => {
  try {
    await db.execSQL(`CREATE TABLE IF NOT EXISTS ${TABLE} (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR(40) NOT NULL, ` +
      "price FLOAT, born TIMESTAMP)");
    const names = ["Rex", "Tom", "Kit", "Bo", "Max", "Luna", "Milo", "Nala", "Coco", "Oscar", "Lily", "Leo"];
    const count = 45;
    await db.execSQL(`INSERT INTO ${TABLE} (name, price, born) VALUES (:name, :price, :born)`, [
      new Param("name", Array.from({ length: count }, (_, i) => `${names[i % names.length]} ${i + 1}`)),
      new Param("price", Array.from({ length: count }, (_, i) => 10 + ((i * 37) % 90) + 0.5), { dataType: FieldType.ftFloat }),
      new Param("born", Array.from({ length: count }, (_, i) => new Date(2015 + (i % 9), i % 12, 1 + (i % 28)))),
    ], { transaction: true });
    await loadPage(0);
  } catch (error) {
    show("#grid-error", explain(error));
  }
});

// ---- editing a row: the difference goes out as a change set

$("#grid tbody").addEventListener("click", (event) => {
  const line = event.target.closest("tr");
  const row = state.rows.find((r) => String(r.id) === line?.dataset.id);
  if (!row) return;
  state.editing = row;
  const form = $("#editor");
  form.hidden = false;
  form.elements.name.value = row.name ?? "";
  form.elements.price.value = row.price ?? "";
  show("#edit-id", `#${row.id}`);
  show("#save-result", "");
  render();
});

$("#cancel").addEventListener("click", () => {
  state.editing = null;
  $("#editor").hidden = true;
  render();
});

$("#editor").addEventListener("submit", async (event) => {
  event.preventDefault();
  const row = state.editing;
  const form = event.target;
  const changes = {};
  if (form.elements.name.value !== row.name) changes.name = form.elements.name.value;
  const price = form.elements.price.value === "" ? null : Number(form.elements.price.value);
  if (price !== row.price) changes.price = price;
  try {
    await db.applyUpdates(TABLE, { changed: [[row, changes]], keyFields: ["id"] });
    show("#save-result", `saved ${Object.keys(changes).length} field(s)`);
    state.editing = null;
    form.hidden = true;
    await loadPage(state.page);
  } catch (error) {
    show("#save-result", explain(error), true);
  }
});

// ---- files

$("#file").addEventListener("change", () => {
  $("#upload").disabled = !$("#file").files.length;
});

$("#upload").addEventListener("click", async () => {
  const file = $("#file").files[0];
  const bytes = new Uint8Array(await file.arrayBuffer());
  const name = file.name.replace(/[^\w.-]+/g, "_");
  const bar = $("#upload-progress");
  bar.value = 0;
  try {
    const done = await db.upload(name, bytes, { chunkSize: 64 * 1024,
      onProgress: ({ loaded, total }) => (bar.value = loaded / total) });
    state.uploaded = { name, md5: done.md5, size: done.size };
    show("#upload-result", `uploaded ${name}: ${done.size} bytes, MD5 ${done.md5}`);
    $("#download").disabled = false;
  } catch (error) {
    show("#upload-result", `${explain(error)} (${error.stored ?? 0} bytes stored)`, true);
  }
});

$("#download").addEventListener("click", async () => {
  const { name, md5 } = state.uploaded;
  const bar = $("#download-progress");
  bar.value = 0;
  try {
    const bytes = await db.download(`Downloads/${name}`, { onProgress: ({ loaded, total }) => (bar.value = loaded / total) });
    const same = md5Hex(bytes) === md5;
    show("#download-result", `downloaded ${bytes.length} bytes, ${same ? "the same MD5" : "a different MD5!"}`);
  } catch (error) {
    show("#download-result", explain(error), true);
  }
});

// ---- live pushes

const pushes = db.subscribe({
  onMessage: (message) => {
    const li = document.createElement("li");
    li.textContent = `${new Date().toLocaleTimeString()}  ${typeof message === "string" ? message : `${message.length} bytes`}`;
    $("#pushes").prepend(li);
  },
  onClose: ({ willReconnect }) => willReconnect && show("#status", `${$("#status").textContent.split(" (")[0]} (reconnecting)`),
  onOpen: () => show("#status", $("#status").textContent.split(" (")[0]),
});

$("#push-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const input = event.target.elements.text;
  try {
    await db.sendMessage(input.value);
    input.value = "";
  } catch (error) {
    show("#login-error", explain(error));
  }
});

window.nimboExample = { db, pushes, state };
loadPage(0);

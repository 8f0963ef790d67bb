// The client: remote-function calls over JSON-RPC 2.0 (fetch), uploads and downloads over the file
// provider, and WebSocket pushes. The same code runs in Node 20+ and in browsers.
import { fromBase64, isoFromDate, toBase64, toBytes } from "./bytes.js";
import { changeSetJson, DataSet, loadDataSet } from "./dataset.js";
import { LoginError, NimboError, SessionRefused, TimeoutError, UpdateError } from "./errors.js";
import { parseJson, stringifyJson } from "./json.js";
import { Md5 } from "./md5.js";
import { PushChannel } from "./push.js";
import { decodeParams, encodeOptions, encodeParams, paramList } from "./tpf0.js";

const LS_SUCCEED = 1;

/** What OpenTable, OpenStoredProc and each query of OpenDataSets give. */
export class QueryResult {
  constructor(dataSets, rowCount, keyFields, params) {
    const first = dataSets[0] ?? new DataSet();
    this.dataSets = dataSets;
    this.rows = first.rows;
    this.fields = first.fields;
    this.rowCount = rowCount ?? this.rows.length;
    this.keyFields = keyFields ?? [];
    this.params = params ?? {};
  }
}

/** ExecSQL, ExecStoredProc, PrepareSQL, PrepareStoredProc: rows affected and the parameters. */
export class ExecResult {
  constructor(rowsAffected, paramList) {
    this.rowsAffected = rowsAffected;
    this.paramList = paramList;
    this.params = Object.fromEntries(paramList.map((p) => [p.name, p.value]));
  }
}

// A member looked up without regard to case (the server's names compare that way).
function member(record, name) {
  if (!record || typeof record !== "object") return undefined;
  if (name in record) return record[name];
  const lower = name.toLowerCase();
  for (const [k, v] of Object.entries(record)) if (k.toLowerCase() === lower) return v;
  return undefined;
}

// The values of a record with members "0", "1", ... in number order.
function numbered(record) {
  if (!record) return [];
  if (Array.isArray(record)) return record;
  return Object.keys(record).sort((a, b) => Number(a) - Number(b)).map((k) => record[k]);
}

// A byte-stream member of an answer (Base64 text, or a JSON data set sent as text).
function stream(value) {
  if (value === null || value === undefined) return new Uint8Array(0);
  if (typeof value !== "string") return toBytes(value);
  return value.startsWith("{") || value.startsWith("<") ? value : fromBase64(value);
}

function toJsonText(value) {
  return stringifyJson(value, toBase64, isoFromDate);
}

/**
 * One connection to a Nimbo server.
 * url: the module path ("http://127.0.0.1:8809/RemoteFunction"); options: definition (the
 * connection definition of database calls), storageFormat ("json" or "binary": how the server
 * writes result data sets), timeout (ms per call, 0 none), fetch (another fetch function),
 * WebSocket (another WebSocket class), webSocketUrl (default: ws://host/WebSocket).
 */
export class Client {
  constructor(url, { definition, storageFormat = "json", timeout = 60000, fetch: fetchImpl, WebSocket: wsImpl,
    webSocketUrl } = {}) {
    const base = new URL(url, globalThis.location?.href);
    if (base.protocol !== "http:" && base.protocol !== "https:")
      throw new TypeError(`the server URL must be http:// or https://, not "${url}"`);
    if (storageFormat !== "json" && storageFormat !== "binary")
      throw new TypeError(`storageFormat is "json" or "binary", not "${storageFormat}"`);
    this.url = base.href;
    this.definition = definition;
    this.storageFormat = storageFormat;
    this.timeout = timeout;
    this.token = null;
    this.dbAccessMode = null;
    this.fetch = fetchImpl ?? globalThis.fetch.bind(globalThis);
    this.WebSocket = wsImpl;
    this.webSocketUrl = webSocketUrl ?? new URL("/WebSocket", base).href.replace(/^http/, "ws");
    this.ids = 0;
  }

  // ---- transport

  /** One fetch with the client's timeout and the caller's AbortSignal. */
  async request(what, target, init = {}, { signal, timeout = this.timeout } = {}) {
    const signals = [signal, timeout > 0 ? AbortSignal.timeout(timeout) : null].filter(Boolean);
    const joined = signals.length > 1 ? AbortSignal.any(signals) : signals[0];
    try {
      return await this.fetch(target, { ...init, signal: joined });
    } catch (e) {
      if (signal?.aborted) throw signal.reason;
      if (e?.name === "TimeoutError" || joined?.reason?.name === "TimeoutError")
        throw new TimeoutError(`${what}: no answer from ${target} within ${timeout} ms`, { method: what });
      throw new NimboError(`${what}: cannot reach ${target}: ${e?.cause?.message ?? e?.message ?? e}`, { method: what, cause: e });
    }
  }

  /** Any remote function: the named parameters plus the session token; the raw result. */
  async call(method, params = {}, { signal, timeout } = {}) {
    const sent = { ...params };
    if (this.token && !("Token" in sent)) sent.Token = this.token;
    const body = toJsonText({ jsonrpc: "2.0", method, params: sent, id: ++this.ids });
    const answer = await this.request(method, this.url, {
      method: "POST", body, headers: { "Content-Type": "application/json", Accept: "application/json" },
    }, { signal, timeout });
    let text;
    try {
      text = await answer.text();
    } catch (e) {
      if (signal?.aborted) throw signal.reason;
      throw new NimboError(`${method}: the answer from ${this.url} broke off: ${e.message}`, { method, cause: e });
    }
    if (answer.status !== 200) throw new NimboError(`${method}: HTTP ${answer.status} ${answer.statusText}`, { method, code: answer.status });
    let doc;
    try {
      doc = parseJson(text);
    } catch (e) {
      throw new NimboError(`${method}: the answer is not JSON: ${e.message}`, { method });
    }
    if (doc.error) throw new NimboError(doc.error.message ?? "unknown error", { code: doc.error.code, method });
    return doc.result;
  }

  async dbCall(method, params, { definition, signal, timeout } = {}) {
    const name = params.ConnectionDefName ?? definition ?? this.definition;
    if (!name) throw new TypeError(`${method} needs a connection definition: give definition here or to the Client`);
    const result = await this.call(method, { ConnectionDefName: name, StorageFormat: this.storageFormat, ...params },
      { signal, timeout });
    if (result === false) throw new SessionRefused(method);
    return result;
  }

  // ---- sessions

  /** Logs in against the Users table of the definition and keeps the token for later calls;
   * LoginError with the LoginState when the server refuses. */
  async login(user, password, { definition, deviceId = "", signal } = {}) {
    const result = await this.call("Login", { ConnectionDefName: definition ?? this.definition, UserName: user,
      Password: password, DeviceID: deviceId, Token: undefined }, { signal });
    const state = member(result, "LoginState");
    if (state !== LS_SUCCEED) throw new LoginError(typeof state === "number" ? state : -1);
    this.token = member(result, "token");
    this.dbAccessMode = member(result, "DBAccessMode");
    if (definition && !this.definition) this.definition = definition;
    return result;
  }

  async logout({ signal } = {}) {
    if (!this.token) return;
    const token = this.token;
    this.token = null;
    await this.call("Logout", { Token: token }, { signal });
  }

  async sessionExists({ signal } = {}) {
    return Boolean(this.token) && (await this.call("SessionExists", { Token: this.token }, { signal })) === 0;
  }

  /** The server's "Connect": the definitions, whether a login is required, the upload limit. */
  connect(options) {
    return this.call("Connect", {}, options);
  }

  // ---- decoding

  decodeParamsOf(result) {
    const raw = member(result, "Params");
    if (raw === undefined || raw === null) return [];
    if (Array.isArray(raw)) return raw.map((r) => ({ name: r.name, value: r.value }));
    return decodeParams(stream(raw));
  }

  queryResult(result) {
    const sets = numbered(member(result, "DataSet")).map((s) => loadDataSet(stream(s)));
    let keys = member(result, "KeyFields");
    keys = typeof keys === "string" ? keys.split(";").filter(Boolean) : numbered(keys);
    const params = Object.fromEntries(this.decodeParamsOf(result).map((p) => [p.name, p.value]));
    return new QueryResult(sets, member(result, "RowCount"), keys, params);
  }

  execResult(result) {
    return new ExecResult(member(result, "RowsAffected") ?? 0, this.decodeParamsOf(result));
  }

  // ---- queries

  static queryParams(sql, params, { pageIndex = 0, pageSize = 0, fetchKeyFields = false, multiple = false,
    options = {} } = {}) {
    const call = { SQL: sql, Params: encodeParams(params), PageIndex: pageIndex, PageSize: pageSize };
    if (fetchKeyFields) call.FetchKeyFields = true;
    const fetchOptions = { ...(options.FetchOptions ?? {}) };
    if (multiple) {
      call.IsMultiRecordSet = true;
      fetchOptions.AutoClose ??= false;
    }
    for (const [kind, props] of Object.entries(options))
      if (kind !== "FetchOptions" && props && Object.keys(props).length) call[kind] = encodeOptions(props);
    if (Object.keys(fetchOptions).length) call.FetchOptions = encodeOptions(fetchOptions);
    return call;
  }

  /** Runs a query: a QueryResult (rows as objects by field name, rowCount the total when paged).
   * options: pageIndex, pageSize, fetchKeyFields, multiple, definition, options (option streams by
   * kind: {FetchOptions: {...}}), signal, timeout. */
  async openTable(sql, params, options = {}) {
    return this.queryResult(await this.dbCall("OpenTable", Client.queryParams(sql, params, options), options));
  }

  /** The pages of a query one after another (pageSize rows each, from startPage):
   * for await (const page of db.pages(sql, params, {pageSize: 50})) ... */
  async *pages(sql, params, { pageSize = 100, startPage = 0, ...options } = {}) {
    if (!(pageSize > 0)) throw new RangeError("pages needs a pageSize above 0");
    for (let pageIndex = startPage; ; pageIndex++) {
      const page = await this.openTable(sql, params, { ...options, pageIndex, pageSize });
      if (page.rows.length) yield page;
      if (page.rows.length < pageSize || (pageIndex + 1) * pageSize >= page.rowCount) return;
    }
  }

  /** Every row of a query, read a page at a time. */
  async *rows(sql, params, options = {}) {
    for await (const page of this.pages(sql, params, options)) yield* page.rows;
  }

  /** Several queries in one call: SQL texts or {sql, params, pageIndex, pageSize, fetchKeyFields,
   * multiple, options}. */
  async openDataSets(queries, options = {}) {
    const call = { Count: queries.length };
    queries.forEach((q, i) => {
      const { sql, params, ...rest } = typeof q === "string" ? { sql: q } : q;
      call[String(i)] = { ...Client.queryParams(sql, params, rest), StorageFormat: this.storageFormat };
    });
    return numbered(await this.dbCall("OpenDataSets", call, options)).map((r) => this.queryResult(r));
  }

  async prepareSQL(sql, params, options = {}) {
    return this.execResult(await this.dbCall("PrepareSQL", { SQL: sql, Params: encodeParams(params) }, options));
  }

  /** Executes a statement: ExecResult (rowsAffected, params with OUT values). For array execution
   * give each parameter an array of values, one per row, all of one length. options: arraySize,
   * transaction (rolled back as a whole when it fails), definition, options, signal, timeout. */
  async execSQL(sql, params, { arraySize, transaction = false, options = {}, ...rest } = {}) {
    const list = paramList(params);
    const arrays = list.filter((p) => Array.isArray(p.value));
    const size = arraySize ?? Math.max(1, ...arrays.map((p) => p.value.length));
    const sent = list.map((p) => {
      const copy = Object.assign(Object.create(Object.getPrototypeOf(p)), p);
      if (size >= 2) {
        if (!Array.isArray(p.value)) throw new RangeError(`execSQL with arraySize ${size}: parameter '${p.name}' needs an array of values`);
        copy.arraySize = size;
      } else if (Array.isArray(p.value)) {
        if (p.value.length !== 1) throw new RangeError(`execSQL with arraySize 1: parameter '${p.name}' has ${p.value.length} values`);
        copy.value = p.value[0];
      }
      return copy;
    });
    const call = { SQL: sql, Params: encodeParams(sent), ArraySize: size, WithTransaction: Boolean(transaction) };
    for (const [kind, props] of Object.entries(options)) call[kind] = encodeOptions(props);
    return this.execResult(await this.dbCall("ExecSQL", call, rest));
  }

  // ---- change sets

  async delta(table, { inserted = [], changed = [], deleted = [], keyFields, fields }, options) {
    // The table's own fields (types, generated keys), as a holder of an opened data set has them.
    fields ??= (await this.openTable(`SELECT * FROM ${table} WHERE 1=0`, undefined, options)).fields;
    const update = { UpdateTableName: table };
    if (keyFields) update.KeyFields = Array.isArray(keyFields) ? keyFields.join(";") : keyFields;
    return { UpdateOptions: encodeOptions(update), Delta: changeSetJson(table, { inserted, changed, deleted, fields }) };
  }

  /** Applies a change set to one table in one transaction. changes: inserted (new rows), changed
   * ([row as read, new values] pairs: only what differs is written), deleted (rows holding at least
   * their keys), keyFields (default: the primary key), fields (e.g. an earlier result's fields).
   * Gives the values the database generated for the inserted rows. A refused change set raises
   * UpdateError with the server's texts of the failing rows. */
  async applyUpdates(table, changes = {}, options = {}) {
    const call = await this.delta(table, changes, options);
    let result;
    try {
      result = await this.dbCall("ApplyUpdates", call, options);
    } catch (e) {
      if (e instanceof NimboError && !(e instanceof SessionRefused) && e.code < 0)
        throw new UpdateError(e.message, { code: e.code, method: "ApplyUpdates" });
      throw e;
    }
    const generated = member(result, "DataSet");
    return generated ? loadDataSet(stream(generated)).rows.slice(0, (changes.inserted ?? []).length) : [];
  }

  /** Change sets of several tables (and optionally one more statement) in one transaction:
   * [{table, inserted, changed, deleted, keyFields, fields}, ...]. */
  async multiTableUpdates(changes, { sql, ...options } = {}) {
    const deltas = {};
    for (const [i, c] of changes.entries()) deltas[String(i)] = await this.delta(c.table, c, options);
    const call = { Deltas: deltas };
    if (sql) call.SQL = sql;
    await this.dbCall("MultiTableUpdates", call, options);
  }

  // ---- stored procedures and scripts

  static procParams(name, params, { packageName, overload, options = {} } = {}) {
    const call = { StoredProcName: name, Params: encodeParams(params) };
    if (packageName) call.PackageName = packageName;
    if (overload) call.Overload = overload;
    for (const [kind, props] of Object.entries(options)) call[kind] = encodeOptions(props);
    return call;
  }

  async prepareStoredProc(name, options = {}) {
    return this.execResult(await this.dbCall("PrepareStoredProc", Client.procParams(name, undefined, options), options));
  }

  /** Runs a procedure; ExecResult.params holds its OUT values (give OUT parameters as
   * new Param(name, null, {kind: ParamKind.output, dataType})). */
  async execStoredProc(name, params, options = {}) {
    return this.execResult(await this.dbCall("ExecStoredProc", Client.procParams(name, params, options), options));
  }

  /** Runs a procedure that returns rows: a QueryResult. */
  async openStoredProc(name, params, { multiple = false, options = {}, ...rest } = {}) {
    const opts = { ...options };
    if (multiple) opts.FetchOptions = { AutoClose: false, ...(opts.FetchOptions ?? {}) };
    const call = Client.procParams(name, params, { ...rest, options: opts });
    if (multiple) call.IsMultiRecordSet = true;
    return this.queryResult(await this.dbCall("OpenStoredProc", call, rest));
  }

  /** Runs a multi-statement script in one transaction; the script parameters after it. */
  async executeScript(script, params, options = {}) {
    const result = await this.dbCall("ExecuteScript", { Script: script, Params: encodeParams(params) }, options);
    return Object.fromEntries(this.decodeParamsOf(result).map((p) => [p.name, p.value]));
  }

  // ---- metadata

  async names(method, params, options) {
    return numbered(await this.dbCall(method, params, options)).map(String);
  }

  tableNames(pattern = "", { catalog = "", schema = "", ...options } = {}) {
    return this.names("GetTableNames", { CatalogName: catalog, SchemaName: schema, Pattern: pattern }, options);
  }

  fieldNames(table, { pattern = "", catalog = "", schema = "", ...options } = {}) {
    return this.names("GetFieldNames", { CatalogName: catalog, SchemaName: schema, TableName: table, Pattern: pattern },
      options);
  }

  keyFieldNames(table, { catalog = "", schema = "", ...options } = {}) {
    return this.names("GetKeyFieldNames", { CatalogName: catalog, SchemaName: schema, TableName: table }, options);
  }

  // ---- files

  fileUrl(path, query) {
    const target = new URL(path.split("/").map(encodeURIComponent).join("/").replace(/^\/?/, "/"), this.url);
    for (const [k, v] of Object.entries(query ?? {})) if (v !== undefined && v !== null) target.searchParams.set(k, String(v));
    return target.href;
  }

  /**
   * Uploads bytes to the file provider (POST /upload): a plain name lands in the upload folder, a
   * name with "/" below the document root. The bytes go in pieces of chunkSize; each stored piece
   * is reported to onProgress({loaded, total}). start resumes an upload whose first start bytes
   * the server already holds (an UploadError says how far a failed upload got: error.stored).
   * The server's MD5 of the whole stored file is checked against the bytes. Where the server checks
   * sessions the login's token goes along (X-Session-Id); account: {user, password, definition}
   * names a user of the Users table instead.
   */
  async upload(name, data, { start = 0, chunkSize = 1 << 20, onProgress, signal, timeout, account } = {}) {
    const bytes = toBytes(data);
    if (!(start >= 0 && start <= bytes.length)) throw new RangeError(`upload start ${start} is outside the ${bytes.length} bytes`);
    const md5 = new Md5().update(bytes);
    let stored = start;
    let answer;
    const auth = account ? { user: account.user, password: account.password, db_name: account.definition } : {};
    const headers = { "Content-Type": "application/octet-stream" };
    if (this.token && !account) headers["X-Session-Id"] = this.token;
    do {
      const piece = bytes.subarray(stored, Math.min(bytes.length, stored + chunkSize));
      const last = stored + piece.length >= bytes.length;
      const target = this.fileUrl("upload", { file: name, start: stored, md5: last ? 1 : undefined, ...auth });
      const response = await this.request("upload", target, {
        method: "POST", body: piece, headers,
      }, { signal, timeout }).catch((e) => {
        throw Object.assign(e, { stored });
      });
      const text = await response.text();
      try {
        answer = parseJson(text);
      } catch {
        answer = { status: response.status, message: text.trim() || response.statusText };
      }
      if (response.status !== 200 || answer.status !== 0)
        throw Object.assign(new NimboError(`upload of "${name}": ${answer.message} (status ${answer.status})`,
          { code: answer.status, method: "upload" }), { stored });
      stored += piece.length;
      onProgress?.({ loaded: stored, total: bytes.length });
    } while (stored < bytes.length);
    const expected = md5.hex();
    if (answer.md5 !== expected)
      throw Object.assign(new NimboError(`upload of "${name}": the server holds MD5 ${answer.md5}, the bytes sent have ${expected}`,
        { method: "upload" }), { stored: 0 });
    return { size: bytes.length, md5: expected };
  }

  /**
   * Downloads a file below the document root ("Downloads/a.bin"): its bytes (Uint8Array), or those
   * of the range start..end (end inclusive, as HTTP counts). onProgress({loaded, total}) follows
   * the bytes as they arrive.
   */
  async download(path, { start, end, onProgress, signal, timeout } = {}) {
    const headers = {};
    if (start !== undefined || end !== undefined) headers.Range = `bytes=${start ?? 0}-${end ?? ""}`;
    const target = this.fileUrl(path);
    const response = await this.request("download", target, { headers }, { signal, timeout });
    if (response.status !== 200 && response.status !== 206)
      throw new NimboError(`download of "${path}": HTTP ${response.status} ${response.statusText}`, { code: response.status, method: "download" });
    const total = Number(response.headers.get("Content-Length") ?? NaN);
    const parts = [];
    let loaded = 0;
    try {
      const reader = response.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parts.push(value);
        loaded += value.length;
        onProgress?.({ loaded, total });
      }
    } catch (e) {
      if (signal?.aborted) throw signal.reason;
      throw new NimboError(`download of "${path}" broke off after ${loaded} bytes: ${e.message}`, { method: "download", cause: e });
    }
    if (Number.isFinite(total) && loaded !== total)
      throw new NimboError(`download of "${path}" ended after ${loaded} of ${total} bytes`, { method: "download" });
    const out = new Uint8Array(loaded);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  // ---- pushes

  /** Opens the server's WebSocket and keeps it open (reconnecting with growing delays) until
   * close(). onMessage gets every text (string) and file (Uint8Array); the channel is also an
   * async iterable of them. */
  subscribe(options = {}) {
    return new PushChannel(options.url ?? this.webSocketUrl, { WebSocket: this.WebSocket, ...options });
  }

  /** A text to every WebSocket client (the count reached), or to one client by its id.
   * SessionRefused when the server demands a session and has none for the call. */
  async sendMessage(text, { clientId, signal } = {}) {
    const params = { Message: text };
    if (clientId !== undefined) params.ClientID = clientId;
    const result = await this.call("SendMessage", params, { signal });
    if (result === false) throw new SessionRefused("SendMessage");
    return result;
  }
}

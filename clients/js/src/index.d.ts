// Type declarations of the Nimbo client (docs/clients.md).

/** A cell or parameter value as the client reads and writes it. Currency and BCD values are their
 * exact decimal text; integers beyond 2^53 are BigInt; dates are the wall time they show. */
export type Value = null | boolean | number | bigint | string | Date | Uint8Array;
export type Row = Record<string, Value>;
export type Params = Record<string, Value | Value[] | Param> | Param[];

export declare const FieldType: Readonly<Record<string, number>> & {
  readonly ftUnknown: 0; readonly ftString: 1; readonly ftSmallint: 2; readonly ftInteger: 3; readonly ftBoolean: 5;
  readonly ftFloat: 6; readonly ftCurrency: 7; readonly ftBCD: 8; readonly ftDate: 9; readonly ftTime: 10;
  readonly ftDateTime: 11; readonly ftBytes: 12; readonly ftVarBytes: 13; readonly ftAutoInc: 14; readonly ftBlob: 15;
  readonly ftMemo: 16; readonly ftWideString: 24; readonly ftLargeint: 25; readonly ftTimeStamp: 36;
  readonly ftFMTBcd: 37; readonly ftWideMemo: 39;
};
export declare function typeName(ordinal: number): string;

export declare const ParamKind: Readonly<{ unknown: 0; input: 1; output: 2; inputOutput: 3; result: 4 }>;

export declare class Param {
  constructor(name: string, value?: Value | Value[], options?: {
    kind?: number; dataType?: number; size?: number; precision?: number; scale?: number; arraySize?: number;
  });
  name: string;
  value: Value | Value[];
  kind: number;
  dataType?: number;
  size: number;
  precision: number;
  scale: number;
  arraySize?: number;
  position: number;
}

export declare class Ident {
  constructor(name: string);
  name: string;
}

export declare class Field {
  constructor(name: string, dataType: number, options?: Partial<Omit<Field, "name" | "dataType" | "typeName">>);
  name: string;
  dataType: number;
  readonly typeName: string;
  size: number;
  precision: number;
  scale: number;
  required: boolean;
  readOnly: boolean;
  autoIncrement: boolean;
  key: boolean;
  origin: string;
  children: Field[];
}

export declare class DataSet {
  name: string;
  fields: Field[];
  rows: Row[];
  states: Array<"unchanged" | "inserted" | "modified">;
  originals: Map<number, Row>;
  deleted: Row[];
}

export declare class QueryResult {
  dataSets: DataSet[];
  rows: Row[];
  fields: Field[];
  /** The total row count when the query was paged, otherwise the rows returned. */
  rowCount: number;
  keyFields: string[];
  params: Record<string, Value | Value[]>;
}

export declare class ExecResult {
  rowsAffected: number;
  params: Record<string, Value | Value[]>;
  paramList: Param[];
}

export declare class NimboError extends Error {
  constructor(message: string, options?: { code?: number; method?: string; cause?: unknown });
  /** The JSON-RPC error code (negative), an HTTP status or an upload status; undefined for a transport failure. */
  code?: number;
  method?: string;
  /** Uploads: the bytes the server holds, to resume from. */
  stored?: number;
}
export declare class LoginError extends NimboError {
  state: number;
}
export declare class SessionRefused extends NimboError {}
export declare class UpdateError extends NimboError {
  rowErrors: string[];
}
export declare class TimeoutError extends NimboError {}
export declare class FormatError extends Error {}
export declare class Tpf0Error extends Error {}
export declare const LOGIN_STATES: string[];

export interface CallOptions {
  signal?: AbortSignal;
  /** Milliseconds; 0: none. Default: the client's. */
  timeout?: number;
}
export interface DbOptions extends CallOptions {
  definition?: string;
}
export type OptionStreams = Partial<Record<"FetchOptions" | "FormatOptions" | "ResourceOptions" | "UpdateOptions",
  Record<string, boolean | number | string | Ident | string[]>>>;
export interface QueryOptions extends DbOptions {
  pageIndex?: number;
  pageSize?: number;
  fetchKeyFields?: boolean;
  multiple?: boolean;
  options?: OptionStreams;
}
export interface Changes {
  inserted?: Row[];
  /** [the row as read, the new values] */
  changed?: Array<[Row, Row]>;
  deleted?: Row[];
  keyFields?: string[] | string;
  fields?: Field[];
}
export interface Progress {
  loaded: number;
  total: number;
}

export interface ClientOptions {
  definition?: string;
  storageFormat?: "json" | "binary";
  timeout?: number;
  fetch?: typeof fetch;
  WebSocket?: typeof WebSocket;
  webSocketUrl?: string;
}

export declare class Client {
  constructor(url: string, options?: ClientOptions);
  readonly url: string;
  definition?: string;
  token: string | null;
  dbAccessMode: number | null;

  call(method: string, params?: Record<string, unknown>, options?: CallOptions): Promise<any>;
  login(user: string, password: string, options?: { definition?: string; deviceId?: string; signal?: AbortSignal }): Promise<any>;
  logout(options?: { signal?: AbortSignal }): Promise<void>;
  sessionExists(options?: { signal?: AbortSignal }): Promise<boolean>;
  connect(options?: CallOptions): Promise<any>;

  openTable(sql: string, params?: Params, options?: QueryOptions): Promise<QueryResult>;
  pages(sql: string, params?: Params, options?: QueryOptions & { startPage?: number }): AsyncGenerator<QueryResult>;
  rows(sql: string, params?: Params, options?: QueryOptions): AsyncGenerator<Row>;
  openDataSets(queries: Array<string | ({ sql: string; params?: Params } & QueryOptions)>, options?: DbOptions): Promise<QueryResult[]>;
  prepareSQL(sql: string, params?: Params, options?: DbOptions): Promise<ExecResult>;
  execSQL(sql: string, params?: Params, options?: DbOptions & { arraySize?: number; transaction?: boolean; options?: OptionStreams }): Promise<ExecResult>;

  applyUpdates(table: string, changes: Changes, options?: DbOptions): Promise<Row[]>;
  multiTableUpdates(changes: Array<Changes & { table: string }>, options?: DbOptions & { sql?: string }): Promise<void>;

  prepareStoredProc(name: string, options?: DbOptions & { packageName?: string; overload?: number }): Promise<ExecResult>;
  execStoredProc(name: string, params?: Params, options?: DbOptions & { packageName?: string; overload?: number; options?: OptionStreams }): Promise<ExecResult>;
  openStoredProc(name: string, params?: Params, options?: DbOptions & { packageName?: string; overload?: number; multiple?: boolean; options?: OptionStreams }): Promise<QueryResult>;
  executeScript(script: string, params?: Params, options?: DbOptions): Promise<Record<string, Value | Value[]>>;

  tableNames(pattern?: string, options?: DbOptions & { catalog?: string; schema?: string }): Promise<string[]>;
  fieldNames(table: string, options?: DbOptions & { pattern?: string; catalog?: string; schema?: string }): Promise<string[]>;
  keyFieldNames(table: string, options?: DbOptions & { catalog?: string; schema?: string }): Promise<string[]>;

  upload(name: string, data: Uint8Array | ArrayBuffer | string, options?: CallOptions & {
    start?: number; chunkSize?: number; onProgress?: (p: Progress) => void;
    account?: { user: string; password: string; definition?: string };
  }): Promise<{ size: number; md5: string }>;
  download(path: string, options?: CallOptions & { start?: number; end?: number; onProgress?: (p: Progress) => void }): Promise<Uint8Array>;

  subscribe(options?: PushOptions & { url?: string }): PushChannel;
  sendMessage(text: string, options?: { clientId?: string; signal?: AbortSignal }): Promise<any>;
}

export interface PushOptions {
  WebSocket?: typeof WebSocket;
  onMessage?: (data: string | Uint8Array) => void;
  onOpen?: () => void;
  onClose?: (event: { code: number; reason: string; willReconnect: boolean }) => void;
  minDelay?: number;
  maxDelay?: number;
}

export declare class PushChannel implements AsyncIterable<string | Uint8Array> {
  constructor(url: string, options?: PushOptions);
  readonly reconnects: number;
  ready(): Promise<void>;
  send(text: string): boolean;
  close(): void;
  [Symbol.asyncIterator](): AsyncIterator<string | Uint8Array>;
}

export declare function encodeParams(params?: Params): Uint8Array;
export declare function decodeParams(data: Uint8Array): Param[];
export declare function encodeOptions(properties: Record<string, boolean | number | bigint | string | Ident | string[]>): Uint8Array;
export declare function decodeOptions(data: Uint8Array): Record<string, Value | Ident | Ident[]>;
export declare function loadDataSet(data: Uint8Array | string, fields?: Field[]): DataSet;
export declare function changeSetJson(table: string, changes: Omit<Changes, "keyFields">): string;
export declare function md5Hex(data: Uint8Array): string;
export declare function parseJson(text: string): any;

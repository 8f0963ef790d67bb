// The JavaScript client of the Nimbo application server (docs/clients.md).
export { Client, ExecResult, QueryResult } from "./client.js";
export { LoginError, NimboError, SessionRefused, TimeoutError, UpdateError, LOGIN_STATES } from "./errors.js";
export { DataSet, Field, FormatError, changeSetJson, loadDataSet } from "./dataset.js";
export { Ident, Param, ParamKind, Tpf0Error, decodeOptions, decodeParams, encodeOptions, encodeParams } from "./tpf0.js";
export { FieldType, typeName } from "./fieldtypes.js";
export { PushChannel } from "./push.js";
export { md5Hex } from "./md5.js";
export { parseJson } from "./json.js";

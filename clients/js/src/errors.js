// The errors the client raises.

export const LOGIN_STATES = ["未登录", "登录成功", "用户不存在", "密码错误", "帐号已停用", "当前设备禁止登录", "重复登录"];

/** A call the server answered with an error (code: the JSON-RPC code), or a transport failure
 * (code undefined). message is the server's own text. */
export class NimboError extends Error {
  constructor(message, { code, method, cause } = {}) {
    super(message, cause ? { cause } : undefined);
    this.name = "NimboError";
    this.code = code;
    this.method = method;
  }
}

/** The server refused the login; state is the LoginState. */
export class LoginError extends NimboError {
  constructor(state) {
    const text = LOGIN_STATES[state] ?? `LoginState ${state}`;
    super(`login failed: ${text} (LoginState ${state})`, { method: "Login" });
    this.name = "LoginError";
    this.state = state;
  }
}

/** The server demands a session and the call's token names none (the function answered false). */
export class SessionRefused extends NimboError {
  constructor(method) {
    super(`${method}: the server demands a session; log in first`, { method });
    this.name = "SessionRefused";
  }
}

/** A change set the server did not apply (nothing of it was written); rowErrors holds the texts of
 * the failing rows as the server gave them. */
export class UpdateError extends NimboError {
  constructor(message, options) {
    super(message, options);
    this.name = "UpdateError";
    this.rowErrors = message.split(";").map((t) => t.trim()).filter(Boolean);
  }
}

/** No answer within the call's timeout. */
export class TimeoutError extends NimboError {
  constructor(message, options) {
    super(message, options);
    this.name = "TimeoutError";
  }
}

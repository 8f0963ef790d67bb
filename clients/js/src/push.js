// A WebSocket that stays open: reconnects with growing delays after the connection is lost, and
// hands every message to a callback and to async iteration.

export class PushChannel {
  /** options: WebSocket (the class; default the runtime's), onMessage(data), onOpen(), onClose({code,
   * reason, willReconnect}), minDelay and maxDelay (ms between reconnects: doubling from min to max,
   * back to min after a connection that opened). */
  constructor(url, { WebSocket: impl, onMessage, onOpen, onClose, minDelay = 250, maxDelay = 30000 } = {}) {
    this.WebSocketClass = impl ?? globalThis.WebSocket;
    if (!this.WebSocketClass)
      throw new TypeError("this runtime has no WebSocket: Node 20 needs --experimental-websocket (Node 22 has it), " +
        "or give the WebSocket class in the options");
    Object.assign(this, { url, onMessage, onOpen, onClose, minDelay, maxDelay });
    this.delay = minDelay;
    this.closed = false;
    this.queue = [];
    this.waiting = [];
    this.reconnects = 0;
    this.opened = new Promise((resolve) => (this.resolveOpened = resolve));
    this.open();
  }

  open() {
    const ws = new this.WebSocketClass(this.url);
    ws.binaryType = "arraybuffer";
    this.socket = ws;
    ws.onopen = () => {
      this.delay = this.minDelay;
      this.resolveOpened();
      this.onOpen?.();
    };
    ws.onmessage = (event) => {
      const data = typeof event.data === "string" ? event.data : new Uint8Array(event.data);
      this.onMessage?.(data);
      const next = this.waiting.shift();
      if (next) next({ value: data, done: false });
      else this.queue.push(data);
    };
    let lost = false;
    const gone = (code, reason) => {
      if (lost || this.socket !== ws) return;
      lost = true;
      const willReconnect = !this.closed;
      this.onClose?.({ code, reason, willReconnect });
      if (!willReconnect) return;
      const wait = this.delay;
      this.delay = Math.min(this.maxDelay, this.delay * 2);
      this.timer = setTimeout(() => {
        this.timer = undefined;
        if (this.closed) return;
        this.reconnects++;
        this.opened = new Promise((resolve) => (this.resolveOpened = resolve));
        this.open();
      }, wait);
    };
    ws.onclose = (event) => gone(event.code, event.reason);
    // Some runtimes (Node 20's WebSocket) report a refused connection only as an error, without a
    // close event: a connection that never opened counts as lost then.
    ws.onerror = () => {
      if (ws.readyState !== 1) {
        gone(1006, "the connection failed");
        try {
          ws.close();
        } catch {
          // not open: nothing to close
        }
      }
    };
  }

  /** Resolves once the current connection is open. */
  ready() {
    return this.opened;
  }

  /** Sends a text on the open connection (false when it is not open). */
  send(text) {
    if (this.socket?.readyState !== 1) return false;
    this.socket.send(text);
    return true;
  }

  /** Closes the connection for good; async iteration ends. */
  close() {
    this.closed = true;
    clearTimeout(this.timer);
    this.socket?.close(1000);
    for (const w of this.waiting.splice(0)) w({ value: undefined, done: true });
  }

  [Symbol.asyncIterator]() {
    return {
      next: () => {
        if (this.queue.length) return Promise.resolve({ value: this.queue.shift(), done: false });
        if (this.closed) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve) => this.waiting.push(resolve));
      },
      return: () => {
        this.close();
        return Promise.resolve({ value: undefined, done: true });
      },
    };
  }
}

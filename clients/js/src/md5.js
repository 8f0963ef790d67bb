// MD5 of bytes as lower-case hex: the check the server's uploads answer with (Web Crypto has no MD5).

const S = [7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
  5, 9, 14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10,
  15, 21, 6, 10, 15, 21];
const K = Array.from({ length: 64 }, (_, i) => Math.floor(Math.abs(Math.sin(i + 1)) * 2 ** 32) >>> 0);

/** Incremental MD5: update(bytes) as often as needed, then hex(). */
export class Md5 {
  constructor() {
    this.h = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476];
    this.block = new Uint8Array(64);
    this.used = 0;
    this.length = 0;
  }
  update(bytes) {
    this.length += bytes.length;
    let i = 0;
    if (this.used) {
      const take = Math.min(64 - this.used, bytes.length);
      this.block.set(bytes.subarray(0, take), this.used);
      this.used += take;
      i = take;
      if (this.used < 64) return this;
      this.compress(this.block, 0);
      this.used = 0;
    }
    for (; i + 64 <= bytes.length; i += 64) this.compress(bytes, i);
    this.block.set(bytes.subarray(i), 0);
    this.used = bytes.length - i;
    return this;
  }
  compress(b, at) {
    const m = new Array(16);
    for (let j = 0; j < 16; j++) {
      const o = at + j * 4;
      m[j] = b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (b[o + 3] << 24);
    }
    let [a, bb, c, d] = this.h;
    for (let j = 0; j < 64; j++) {
      let f, g;
      if (j < 16) [f, g] = [(bb & c) | (~bb & d), j];
      else if (j < 32) [f, g] = [(d & bb) | (~d & c), (5 * j + 1) % 16];
      else if (j < 48) [f, g] = [bb ^ c ^ d, (3 * j + 5) % 16];
      else [f, g] = [c ^ (bb | ~d), (7 * j) % 16];
      const t = d;
      d = c;
      c = bb;
      const x = (a + f + K[j] + m[g]) | 0;
      bb = (bb + ((x << S[j]) | (x >>> (32 - S[j])))) | 0;
      a = t;
    }
    this.h = [(this.h[0] + a) | 0, (this.h[1] + bb) | 0, (this.h[2] + c) | 0, (this.h[3] + d) | 0];
  }
  hex() {
    const bits = this.length * 8;
    const tail = new Uint8Array(((this.used + 8) >> 6 << 6) + 64 - this.used);
    tail[0] = 0x80;
    const view = new DataView(tail.buffer);
    view.setUint32(tail.length - 8, bits >>> 0, true);
    view.setUint32(tail.length - 4, Math.floor(bits / 2 ** 32), true);
    const saved = this.length;
    this.update(tail);
    this.length = saved;
    return this.h.map((w) => Array.from({ length: 4 }, (_, k) => ((w >>> (8 * k)) & 255).toString(16).padStart(2, "0")).join("")).join("");
  }
}

export const md5Hex = (bytes) => new Md5().update(bytes).hex();

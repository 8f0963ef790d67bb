// WebSocket clients for the fan-out benchmarks, on node `ws`; several of these processes share the
// load of many clients. node ws_clients.js URL COUNT START_AT
//   At START_AT (Unix time in milliseconds) opens COUNT clients to URL, 50 at a time, and prints
//   "open <ms>" (Unix milliseconds) once every one has its greeting. Then "notices <n>" whenever the
//   number of "New Client" notices its clients received has changed (at most every 200 ms), and
//   "got <text> <ms>" once every client has received a message starting with "broadcast".
//   Ends when its standard input closes.
'use strict';
const WebSocket = require('ws');
const [url, count, startAt] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];

const clock = () => performance.timeOrigin + performance.now();
let greeted = 0, notices = 0, shown = -1;
const broadcasts = new Map();
const clients = [];

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.on('message', (data) => {
      const text = data.toString();
      if (text.startsWith('Hello')) {
        greeted++;
        resolve(ws);
      } else if (text.startsWith('New Client')) {
        notices++;
      } else if (text.startsWith('broadcast')) {
        const n = (broadcasts.get(text) || 0) + 1;
        broadcasts.set(text, n);
        if (n === count) console.log(`got ${text.replace(/ /g, '_')} ${clock().toFixed(2)}`);
      }
    });
    ws.on('error', reject);
  });
}

async function main() {
  await new Promise((resolve) => setTimeout(resolve, Math.max(0, startAt - clock())));
  for (let i = 0; i < count; i += 50) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 50); j++) batch.push(open());
    clients.push(...(await Promise.all(batch)));
  }
  console.log(`open ${clock().toFixed(2)}`);
  setInterval(() => {
    if (notices !== shown) console.log(`notices ${(shown = notices)}`);
  }, 200);
  process.stdin.resume();
  process.stdin.on('end', () => {
    for (const ws of clients) ws.terminate();
    process.exit(0);
  });
}
main().catch((e) => {
  console.log(`error ${e.message}`);
  process.exit(1);
});

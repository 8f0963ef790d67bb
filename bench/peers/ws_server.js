// A WebSocket server on node `ws` doing what the WebSocket service does for the benchmarks: at
// /WebSocket it greets a new client and tells every other one "New Client from ... Connected!";
// POST /broadcast sends its body to every client and answers how many it reached.
// node ws_server.js PORT
'use strict';
const http = require('node:http');
const { WebSocketServer, WebSocket } = require('ws');
const port = Number(process.argv[2]);

const server = http.createServer((req, res) => {
  if (req.method !== 'POST' || req.url !== '/broadcast') {
    res.writeHead(404).end();
    return;
  }
  const parts = [];
  req.on('data', (d) => parts.push(d));
  req.on('end', () => {
    const text = Buffer.concat(parts).toString();
    let reached = 0;
    for (const client of wss.clients)
      if (client.readyState === WebSocket.OPEN) {
        client.send(text);
        reached++;
      }
    res.end(String(reached));
  });
});
const wss = new WebSocketServer({ server, path: '/WebSocket' });
wss.on('connection', (ws, req) => {
  ws.send('Hello, Web Socket Client!');
  const news = `New Client from ${req.socket.remoteAddress}:${req.socket.remotePort} Connected!`;
  for (const client of wss.clients)
    if (client !== ws && client.readyState === WebSocket.OPEN) client.send(news);
});
process.on('SIGTERM', () => process.exit(0));
server.listen(port, '127.0.0.1');

// GET /systime: the server's local date and time as JSON, from express in WORKERS cluster workers.
// node systime_express.js PORT WORKERS
'use strict';
const cluster = require('node:cluster');
const [port, workers] = [Number(process.argv[2]), Number(process.argv[3] || 2)];

if (cluster.isPrimary) {
  for (let i = 0; i < workers; i++) cluster.fork();
  process.on('SIGTERM', () => {
    for (const id in cluster.workers) cluster.workers[id].kill('SIGTERM');
    process.exit(0);
  });
} else {
  const express = require('express');
  const app = express();
  app.get('/systime', (req, res) => {
    const d = new Date();
    const pad = (n, w = 2) => String(n).padStart(w, '0');
    res.json({
      result: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:` +
        `${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`,
    });
  });
  app.listen(port, '127.0.0.1');
}

// The peer of the OpenTable benchmark: express + better-sqlite3 answering the same rows as JSON.
// node sqlite_express.js PORT DATABASE WORKERS
// GET /rows?limit=N answers the first N rows of "items" (blobs as Base64, as the server writes them).
const cluster = require('node:cluster');

const [port, database, workers] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4] || 2)];

if (cluster.isPrimary) {
  for (let i = 0; i < workers; i++) cluster.fork();
  cluster.on('exit', (worker, code) => {
    console.error(`worker ${worker.process.pid} ended with ${code}`);
    process.exit(1);
  });
  process.on('SIGTERM', () => {
    for (const id in cluster.workers) cluster.workers[id].kill('SIGTERM');
    process.exit(0);
  });
} else {
  const express = require('express');
  const Database = require('better-sqlite3');
  const db = new Database(database, { readonly: true });
  const query = db.prepare('SELECT * FROM items ORDER BY id LIMIT ?');
  const app = express();
  app.disable('x-powered-by');
  app.disable('etag');
  app.get('/rows', (req, res) => {
    const rows = query.all(Number(req.query.limit || 100));
    for (const row of rows) row.data = row.data ? row.data.toString('base64') : null;
    res.json(rows);
  });
  app.listen(port, '127.0.0.1');
}

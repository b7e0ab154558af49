'use strict';
// Serves the viewer page's files (this folder) for the local signalling service's HTTP hook.

const fs = require('node:fs');
const path = require('node:path');

const FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  '/viewer.js': ['viewer.js', 'text/javascript; charset=utf-8'],
  '/viewer.css': ['viewer.css', 'text/css; charset=utf-8'],
};

// Returns true when it answered the request.
function viewerHandler(req, res) {
  if (req.method !== 'GET' && req.method !== 'HEAD') return false;
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/favicon.ico') {
    res.writeHead(204);
    res.end();
    return true;
  }
  const entry = FILES[url.pathname];
  if (!entry) return false;
  let body;
  try {
    body = fs.readFileSync(path.join(__dirname, entry[0]));
  } catch {
    res.writeHead(500);
    res.end();
    return true;
  }
  res.writeHead(200, { 'Content-Type': entry[1], 'Cache-Control': 'no-store' });
  res.end(req.method === 'HEAD' ? undefined : body);
  return true;
}

module.exports = { viewerHandler };

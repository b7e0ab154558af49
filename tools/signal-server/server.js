'use strict';
// A local signalling service for development and tests. It speaks the service side of the
// session protocol: it creates sessions (code, token, WebSocket address), checks the client's
// token, confirms the client, asks it to approve a technician who joins with the session code,
// and relays signalling, chat and call messages between the client and the technician's
// viewer. Tests drive it directly: they script messages, drop or refuse connections and read
// what the client sent.
//
//   POST /api/v1/sessions              -> {code, token, ui_token, ui_url, ws_url, ice_servers}
//   WS   /ws/client?session=<code>&token=<token>   the desktop client
//   WS   /ws/viewer?code=<code>&name=<n>&email=<e> the technician's viewer
//
// Everything listens on 127.0.0.1 only.

const http = require('node:http');
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');

function randomDigits(n) {
  let s = '';
  while (s.length < n) s += crypto.randomInt(0, 10);
  return s;
}

class Session {
  constructor(server, code, token) {
    this.server = server;
    this.code = code;
    this.token = token;
    this.client = null;        // the client's WebSocket
    this.viewer = null;        // the viewer's WebSocket
    this.approved = false;
    this.ended = false;
    this.fromClient = [];      // every message the client sent, parsed
    this.clientConnections = 0;
    this.waiters = [];
  }

  // Sends a message to the client; false when it is not connected.
  sendToClient(msg) {
    if (!this.client || this.client.readyState !== 1) return false;
    this.client.send(JSON.stringify(msg));
    return true;
  }

  sendToViewer(msg) {
    if (!this.viewer || this.viewer.readyState !== 1) return false;
    this.viewer.send(JSON.stringify(msg));
    return true;
  }

  // Closes the client's connection abruptly (no closing handshake).
  dropClient() {
    if (this.client) this.client.terminate();
  }

  // Sends text (or, with `binary`, a binary frame) to the client as it is, without encoding.
  sendRawToClient(data, { binary = false } = {}) {
    if (!this.client || this.client.readyState !== 1) return false;
    this.client.send(data, { binary });
    return true;
  }

  // Stops reading the client's connection and answering it while keeping it open, as a
  // service that hangs does; `resume` undoes it.
  stallClient() {
    if (this.client) this.client.pause();
  }

  resumeClient() {
    if (this.client) this.client.resume();
  }

  // Resolves with the first client message (already received or future) for which `pred`
  // holds; rejects after `timeoutMs`.
  waitForClient(pred, timeoutMs = 5000) {
    const found = this.fromClient.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      this.waiters.push(w);
      setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error('no such client message within ' + timeoutMs + ' ms'));
      }, timeoutMs).unref();
    });
  }

  onClientMessage(msg) {
    this.fromClient.push(msg);
    for (const w of [...this.waiters]) {
      if (w.pred(msg)) {
        this.waiters = this.waiters.filter((x) => x !== w);
        w.resolve(msg);
      }
    }
    switch (msg.type) {
      case 'session.approve':
        this.approved = true;
        this.sendToClient({ type: 'session.approved', code: this.code });
        this.sendToViewer({ type: 'session.approved', code: this.code });
        break;
      case 'session.reject':
        this.sendToViewer({ type: 'session.rejected', code: this.code });
        break;
      case 'session.end':
        this.end();
        break;
      case 'heartbeat':
        break;
      default:
        if (this.approved) this.sendToViewer(msg);
    }
  }

  onViewerMessage(msg) {
    if (!this.approved) return;
    if (['webrtc.offer', 'webrtc.ice_candidate', 'chat.message'].includes(msg.type) ||
        msg.type.startsWith('voice.') || msg.type.startsWith('video.')) {
      this.sendToClient({ ...msg, code: this.code });
    }
  }

  end() {
    if (this.ended) return;
    this.ended = true;
    this.sendToClient({ type: 'session.ended', code: this.code });
    this.sendToViewer({ type: 'session.ended', code: this.code });
    if (this.viewer) this.viewer.close();
  }
}

function startSignalServer(options = {}) {
  const sessions = new Map();
  const created = [];
  const state = {
    refuseCreates: 0,         // the next n creation requests fail with 503
    refuseClientDials: false, // refuse client WebSocket handshakes
    stallCreates: 0,          // the next n creation requests are never answered
    stallClientDials: false,  // client WebSocket handshakes are never answered
    autoConfirm: true,        // send session.client_connected when the client connects
    wsQuery: '',              // extra query text for ws_url (for tests of token replacement)
    createReply: null,        // (n) => {status, body}: replaces the n-th creation reply if status is set
    iceServers: options.iceServers || [],
    requests: [],             // creation requests: {url, headers, body}
    clientDials: [],          // client handshake URLs
  };
  let createWaiters = [];
  const stalled = [];         // sockets of requests left unanswered on purpose

  const httpServer = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (req.method === 'POST' && req.url === '/api/v1/sessions') {
        state.requests.push({ url: req.url, headers: req.headers, body });
        if (state.refuseCreates > 0) {
          state.refuseCreates--;
          res.writeHead(503, { 'Content-Type': 'text/plain' });
          res.end('service unavailable');
          return;
        }
        if (state.stallCreates > 0) {
          state.stallCreates--;
          stalled.push(req.socket);
          return;
        }
        if (state.createReply) {
          // A scripted reply: {status, body} (the body sent as it is).
          const { status, body: text } = state.createReply(state.requests.length);
          if (status) {
            res.writeHead(status, { 'Content-Type': 'application/json' });
            res.end(text);
            return;
          }
        }
        const code = randomDigits(9);
        const token = crypto.randomBytes(16).toString('hex');
        const session = new Session(api, code, token);
        sessions.set(code, session);
        created.push(session);
        const port = api.port;
        const reply = {
          code,
          token,
          ui_token: 'ui-' + token,
          ui_url: `http://127.0.0.1:${port}/ui`,
          ws_url: `ws://127.0.0.1:${port}/ws/client?session=${code}${state.wsQuery}`,
          ice_servers: state.iceServers,
        };
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(reply));
        for (const w of createWaiters) w(session);
        createWaiters = [];
        return;
      }
      if (options.onHttp && options.onHttp(req, res, body)) return;
      res.writeHead(404);
      res.end();
    });
  });

  const wss = new WebSocketServer({ noServer: true, maxPayload: 8 << 20 });
  httpServer.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const refuse = (status) => {
      socket.write(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\n\r\n`);
      socket.destroy();
    };
    if (url.pathname === '/ws/client') {
      state.clientDials.push(req.url);
      const session = sessions.get(url.searchParams.get('session'));
      if (state.refuseClientDials) return refuse(503);
      if (state.stallClientDials) {
        stalled.push(socket);
        return;
      }
      if (!session || session.ended || url.searchParams.get('token') !== session.token) {
        return refuse(401);
      }
      wss.handleUpgrade(req, socket, head, (ws) => {
        if (session.client) session.client.terminate();
        session.client = ws;
        session.clientConnections++;
        ws.on('message', (data, isBinary) => {
          if (isBinary) return;
          let msg;
          try { msg = JSON.parse(data.toString()); } catch { return; }
          if (msg && typeof msg.type === 'string') session.onClientMessage(msg);
        });
        ws.on('close', () => { if (session.client === ws) session.client = null; });
        if (state.autoConfirm) session.sendToClient({ type: 'session.client_connected', code: session.code });
      });
      return;
    }
    if (url.pathname === '/ws/viewer') {
      const session = sessions.get(url.searchParams.get('code'));
      if (!session || session.ended) return refuse(404);
      wss.handleUpgrade(req, socket, head, (ws) => {
        if (session.viewer) session.viewer.close();
        session.viewer = ws;
        ws.on('message', (data, isBinary) => {
          if (isBinary) return;
          let msg;
          try { msg = JSON.parse(data.toString()); } catch { return; }
          if (msg && typeof msg.type === 'string') session.onViewerMessage(msg);
        });
        ws.on('close', () => {
          if (session.viewer !== ws) return;
          session.viewer = null;
          if (!session.ended) session.sendToClient({ type: 'session.support_disconnected', code: session.code });
        });
        session.approved = false;
        session.sendToClient({
          type: 'session.approval_required',
          code: session.code,
          data: {
            tech_name: url.searchParams.get('name') || 'Técnico',
            tech_email: url.searchParams.get('email') || 'tecnico@example.test',
            tech_avatar: null,
          },
        });
      });
      return;
    }
    refuse(404);
  });

  const api = {
    state,
    sessions,
    created,
    port: 0,
    origin: '',
    // Resolves with the next session created (or the latest one if `existing` and there is one).
    nextSession(timeoutMs = 10000) {
      return new Promise((resolve, reject) => {
        createWaiters.push(resolve);
        setTimeout(() => reject(new Error('no session created')), timeoutMs).unref();
      });
    },
    latest() { return created[created.length - 1]; },
    close() {
      for (const socket of stalled) socket.destroy();
      for (const s of sessions.values()) {
        if (s.client) s.client.terminate();
        if (s.viewer) s.viewer.terminate();
      }
      wss.close();
      // A browser keeps its page's connection open; the service's end closes it.
      httpServer.closeAllConnections();
      return new Promise((resolve) => httpServer.close(() => resolve()));
    },
  };

  return new Promise((resolve) => {
    httpServer.listen(options.port || 0, '127.0.0.1', () => {
      api.port = httpServer.address().port;
      api.origin = `http://127.0.0.1:${api.port}`;
      resolve(api);
    });
  });
}

module.exports = { startSignalServer };

if (require.main === module) {
  const port = Number(process.argv[2] || 8790);
  startSignalServer({ port }).then((s) => {
    process.stdout.write(`signalling service on ${s.origin}\n`);
  });
}

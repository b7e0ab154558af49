'use strict';
// The technician's viewer: joins a session by its code on the signalling service, offers a
// receive-only video and the "control" data channel, shows the user's screen and sends mouse,
// wheel, keyboard and text input, clipboard requests and files on "control".
//
// Query parameters: code (fills the form), join=1 (joins at once), name, email, gum=1 (asks
// for a camera first, which lets a browser without other addresses gather loopback candidates).

(() => {
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const CHUNK = 65536;
  const CLIP_CHUNK = 16384;

  // Everything a test may want to read back.
  const k = {
    status: 'Desconectado',
    ws: null,
    pc: null,
    dc: null,
    approved: false,
    controlOpen: false,
    received: [],          // every control message, parsed
    chat: [],              // {mine, text}
    monitors: [],
    selected: null,
    screenInfo: null,      // {w, h} of the selected monitor
    frame: null,           // {w, h} of the encoded frames
    encoder: null,         // last "video.encoder" report
    stats: [],             // {t, kbps, fps, framesDecoded, frameWidth, frameHeight, rttMs}
    files: {},             // transfer id -> {name, state, code}
    clipboard: null,       // last clipboard reply
    errors: [],
  };
  window.kelto = k;

  const setStatus = (s) => { k.status = s; $('status').textContent = s; };
  const note = (e) => { k.errors.push(String(e)); console.warn(e); };

  // ---- signalling -------------------------------------------------------------------------

  function signal(msg) {
    if (k.ws && k.ws.readyState === WebSocket.OPEN) k.ws.send(JSON.stringify(msg));
  }

  function join(code, name, email) {
    leave();
    code = code.replace(/\s+/g, '');
    const q = new URLSearchParams({ code, name, email });
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${proto}//${location.host}/ws/viewer?${q}`);
    k.ws = ws;
    setStatus('Conectando...');
    ws.onopen = () => setStatus('Aguardando aprovação do usuário...');
    ws.onerror = () => setStatus('Código inválido ou serviço indisponível');
    ws.onclose = () => {
      if (k.ws !== ws) return;
      if (!k.status.startsWith('Sessão encerrada') && !k.status.startsWith('Recusado')) setStatus('Desconectado');
      teardown();
      enable(false);
    };
    ws.onmessage = (ev) => {
      let m;
      try { m = JSON.parse(ev.data); } catch { return; }
      onSignal(m).catch(note);
    };
    $('leave-btn').disabled = false;
  }

  function leave() {
    teardown();
    if (k.ws) {
      const ws = k.ws;
      k.ws = null;
      ws.close();
    }
    $('leave-btn').disabled = true;
  }

  async function onSignal(m) {
    switch (m.type) {
      case 'session.approved':
        k.approved = true;
        setStatus('Aprovado, conectando...');
        await startPeer();
        break;
      case 'session.rejected':
        setStatus('Recusado pelo usuário');
        break;
      case 'session.ended':
        setStatus('Sessão encerrada');
        teardown();
        enable(false);
        break;
      case 'webrtc.answer':
        if (k.pc) await k.pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
        break;
      case 'webrtc.ice_candidate':
        if (k.pc && m.candidate && m.candidate.candidate) {
          await k.pc.addIceCandidate(m.candidate).catch(note);
        }
        break;
      case 'chat.message':
        if (m.data) addChat(false, m.data);
        break;
      case 'error':
        note('signal error: ' + m.error);
        break;
      default:
        break;
    }
  }

  async function startPeer() {
    teardown();
    if (params.get('gum') === '1' && navigator.mediaDevices) {
      try {
        (await navigator.mediaDevices.getUserMedia({ video: true })).getTracks().forEach((t) => t.stop());
      } catch (e) { note('getUserMedia: ' + e); }
    }
    const pc = new RTCPeerConnection({ iceServers: [] });
    k.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    const dc = pc.createDataChannel('control');
    dc.binaryType = 'arraybuffer';
    dc.bufferedAmountLowThreshold = 1 << 20;
    k.dc = dc;
    dc.onopen = () => {
      k.controlOpen = true;
      setStatus('Conectado');
      enable(true);
    };
    dc.onclose = () => {
      k.controlOpen = false;
      enable(false);
    };
    dc.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let m;
      try { m = JSON.parse(ev.data); } catch { return; }
      k.received.push(m);
      onControl(m);
    };
    pc.ontrack = (ev) => {
      const video = $('screen');
      video.srcObject = ev.streams[0] || new MediaStream([ev.track]);
      video.play().catch(() => {});
    };
    pc.onicecandidate = (ev) => {
      if (ev.candidate) signal({ type: 'webrtc.ice_candidate', candidate: ev.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed') setStatus('Falha na conexão');
    };
    await pc.setLocalDescription(await pc.createOffer());
    signal({ type: 'webrtc.offer', sdp: pc.localDescription.sdp });
  }

  function teardown() {
    if (k.dc) { try { k.dc.close(); } catch { /* closed */ } }
    if (k.pc) { try { k.pc.close(); } catch { /* closed */ } }
    k.dc = null;
    k.pc = null;
    k.controlOpen = false;
    k.approved = false;
  }

  // ---- the control channel ------------------------------------------------------------------

  function control(msg) {
    if (k.dc && k.dc.readyState === 'open') k.dc.send(JSON.stringify(msg));
  }

  function onControl(m) {
    switch (m.type) {
      case 'screen.monitors':
        k.monitors = (m.data && m.data.monitors) || [];
        k.selected = (m.data && m.data.selected) || null;
        renderMonitors();
        break;
      case 'screen.info':
        k.screenInfo = { w: m.w || 0, h: m.h || 0 };
        break;
      case 'screen.frame':
        k.frame = { w: m.w || 0, h: m.h || 0 };
        $('frame-size').textContent = `${k.frame.w}×${k.frame.h}`;
        break;
      case 'screen.error':
        note('screen.error ' + JSON.stringify(m.data));
        break;
      case 'video.encoder':
        k.encoder = m.data;
        $('encoder').textContent = JSON.stringify(m.data, null, 1);
        break;
      case 'file.accept':
        sendFileData(m.data.id).catch(note);
        break;
      case 'file.done':
        fileState(m.data.id, 'concluído');
        break;
      case 'file.error':
        fileState(m.data.id, 'erro: ' + m.data.code, m.data.code);
        break;
      case 'clipboard.text':
        k.clipboard = { text: m.text || '', revision: m.data && m.data.revision };
        $('clip-text').value = m.text || '';
        $('clip-files').textContent = '';
        break;
      case 'clipboard.files':
        k.clipboard = { files: m.data.files, manifest: m.data.manifest_id, revision: m.data.revision };
        renderClipFiles(m.data);
        break;
      case 'clipboard.unchanged':
      case 'clipboard.applied':
        k.clipboard = { ...(k.clipboard || {}), reply: m.type, revision: m.data && m.data.revision };
        break;
      case 'clipboard.error':
        k.clipboard = { error: m.data && m.data.code };
        note('clipboard.error ' + JSON.stringify(m.data));
        break;
      default:
        break;
    }
    const waiters = pendingControl.splice(0);
    for (const w of waiters) if (!w(m)) pendingControl.push(w);
  }

  const pendingControl = [];
  function nextControl(pred, ms = 15000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no reply on control')), ms);
      pendingControl.push((m) => {
        if (!pred(m)) return false;
        clearTimeout(timer);
        resolve(m);
        return true;
      });
    });
  }

  function renderMonitors() {
    const sel = $('monitors');
    sel.textContent = '';
    k.monitors.forEach((mon) => {
      const o = document.createElement('option');
      o.value = String(mon.index);
      o.textContent = `${mon.name || mon.id} (${mon.w}×${mon.h})${mon.primary ? ' principal' : ''}`;
      if (k.selected && k.selected.index === mon.index) o.selected = true;
      sel.appendChild(o);
    });
  }

  // ---- input --------------------------------------------------------------------------------

  // The picture the technician points at: the encoded frame size when known, else the size of
  // the decoded video, else the monitor's size.
  function pictureSize() {
    const v = $('screen');
    if (k.frame && k.frame.w > 1 && k.frame.h > 1) return k.frame;
    if (v.videoWidth > 1 && v.videoHeight > 1) return { w: v.videoWidth, h: v.videoHeight };
    if (k.screenInfo && k.screenInfo.w > 1) return k.screenInfo;
    return null;
  }

  function pointer(ev) {
    const size = pictureSize();
    const v = $('screen');
    const r = v.getBoundingClientRect();
    if (!size || r.width < 1 || r.height < 1) return null;
    const clamp = (n, max) => Math.max(0, Math.min(max - 1, n));
    return {
      x: clamp(Math.floor(((ev.clientX - r.left) / r.width) * size.w), size.w),
      y: clamp(Math.floor(((ev.clientY - r.top) / r.height) * size.h), size.h),
      w: size.w,
      h: size.h,
    };
  }

  const BUTTONS = { 0: 1, 1: 2, 2: 3 };
  let lastMove = 0;
  let moveTimer = null;

  function bindInput() {
    const v = $('screen');
    v.addEventListener('contextmenu', (ev) => ev.preventDefault());
    v.addEventListener('mousemove', (ev) => {
      const p = pointer(ev);
      if (!p) return;
      const send = () => { lastMove = performance.now(); control({ type: 'mouse', event: 'move', ...p }); };
      clearTimeout(moveTimer);
      if (performance.now() - lastMove >= 16) send();
      else moveTimer = setTimeout(send, 16);
    });
    for (const [kind, event] of [['mousedown', 'down'], ['mouseup', 'up']]) {
      v.addEventListener(kind, (ev) => {
        const p = pointer(ev);
        const button = BUTTONS[ev.button];
        if (!p || !button) return;
        ev.preventDefault();
        if (event === 'down') v.focus();
        clearTimeout(moveTimer);
        control({ type: 'mouse', event, button, ...p });
      });
    }
    v.addEventListener('wheel', (ev) => {
      const p = pointer(ev);
      if (!p) return;
      ev.preventDefault();
      const steps = (d) => (d === 0 ? 0 : Math.sign(d) * Math.max(1, Math.min(20, Math.round(Math.abs(d) / 100))));
      const dx = steps(ev.deltaX);
      const dy = steps(ev.deltaY);
      if (dx || dy) control({ type: 'mouse', event: 'wheel', dx, dy, ...p });
    }, { passive: false });
    // Keys held when the picture loses the focus are released, so none stays pressed remotely.
    const held = new Set();
    for (const [kind, event] of [['keydown', 'down'], ['keyup', 'up']]) {
      v.addEventListener(kind, (ev) => {
        if (!ev.keyCode) return;
        ev.preventDefault();
        if (event === 'down') held.add(ev.keyCode); else held.delete(ev.keyCode);
        control({ type: 'key', event, vk: ev.keyCode });
      });
    }
    v.addEventListener('blur', () => {
      for (const vk of held) control({ type: 'key', event: 'up', vk });
      held.clear();
    });
    $('text-send').addEventListener('click', () => {
      const text = $('text-input').value;
      if (text) control({ type: 'text', text });
      $('text-input').value = '';
    });
    $('text-input').addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') $('text-send').click();
    });
    $('monitors').addEventListener('change', () => {
      const index = Number($('monitors').value);
      const mon = k.monitors.find((m) => m.index === index);
      control({ type: 'screen.select', data: { index, id: mon ? String(mon.id) : '' } });
    });
  }

  // ---- chat ---------------------------------------------------------------------------------

  function addChat(mine, data) {
    const text = data.kind === 'text' || !data.kind ? data.text : `[${data.kind}]`;
    k.chat.push({ mine, text });
    const p = document.createElement('div');
    if (mine) p.className = 'mine';
    p.textContent = `${mine ? 'Você' : (data.from_name || 'Usuário')}: ${text}`;
    $('chat-log').appendChild(p);
    $('chat-log').scrollTop = $('chat-log').scrollHeight;
  }

  function sendChat(text) {
    const data = { kind: 'text', text, from_role: 'support', from_name: $('name').value, at: new Date().toISOString() };
    signal({ type: 'chat.message', data });
    addChat(true, data);
  }

  // ---- clipboard ----------------------------------------------------------------------------

  let requestSeq = 0;
  const requestId = () => `r${++requestSeq}`;

  function clipboardGet() {
    control({ type: 'clipboard.get', data: { request_id: requestId(), files: true } });
  }

  function clipboardSet(text) {
    control({ type: 'clipboard.set', text, data: { request_id: requestId() } });
  }

  function renderClipFiles(data) {
    const ul = $('clip-files');
    ul.textContent = '';
    for (const f of data.files || []) {
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.href = '#';
      a.textContent = `${f.name} (${f.size} bytes)`;
      a.onclick = (ev) => {
        ev.preventDefault();
        downloadClipFile(data.manifest_id, f).catch(note);
      };
      li.appendChild(a);
      ul.appendChild(li);
    }
  }

  // Reads one file of the user's clipboard in chunks and hands it to the browser as a download.
  async function downloadClipFile(manifest, file) {
    const parts = [];
    let offset = 0;
    for (;;) {
      const rid = requestId();
      control({ type: 'clipboard.file.read', data: { request_id: rid, manifest_id: manifest, id: file.id, offset, length: CLIP_CHUNK } });
      const m = await nextControl((x) => x.data && x.data.request_id === rid);
      if (m.type !== 'clipboard.file.chunk') throw new Error('clipboard: ' + JSON.stringify(m.data));
      const bytes = Uint8Array.from(atob(m.data.base64), (c) => c.charCodeAt(0));
      parts.push(bytes);
      offset += bytes.length;
      if (m.data.eof || bytes.length === 0) break;
    }
    const blob = new Blob(parts);
    k.lastDownload = { name: file.name, size: blob.size, text: await blob.text() };
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = file.name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  // ---- files to the user ------------------------------------------------------------------

  let fileSeq = 0;
  const outgoing = new Map(); // id -> File or Blob with a name

  function fileState(id, state, code) {
    const f = k.files[id] || (k.files[id] = {});
    f.state = state;
    if (code) f.code = code;
    const li = document.getElementById('file-' + id);
    if (li) li.textContent = `${f.name}: ${state}`;
    if (state !== 'enviando') outgoing.delete(id);
  }

  function offerFile(file, clipboard) {
    const id = ++fileSeq;
    outgoing.set(id, file);
    k.files[id] = { name: file.name, size: file.size, state: 'oferecido' };
    const li = document.createElement('li');
    li.id = 'file-' + id;
    li.textContent = `${file.name}: oferecido`;
    $('file-log').appendChild(li);
    control({ type: 'file.offer', data: { id, name: file.name, size: file.size, mime: file.type || 'application/octet-stream', clipboard: !!clipboard } });
    return id;
  }

  function waitBuffered(dc) {
    if (dc.bufferedAmount <= dc.bufferedAmountLowThreshold) return Promise.resolve();
    return new Promise((resolve) => dc.addEventListener('bufferedamountlow', resolve, { once: true }));
  }

  async function sendFileData(id) {
    const file = outgoing.get(id);
    const dc = k.dc;
    if (!file || !dc) return;
    fileState(id, 'enviando');
    let seq = 0;
    for (let off = 0; off < file.size; off += CHUNK) {
      const data = new Uint8Array(await file.slice(off, off + CHUNK).arrayBuffer());
      const msg = new Uint8Array(9 + data.length);
      const view = new DataView(msg.buffer);
      view.setUint8(0, 1);
      view.setUint32(1, id, true);
      view.setUint32(5, seq++, true);
      msg.set(data, 9);
      await waitBuffered(dc);
      if (dc.readyState !== 'open') return;
      dc.send(msg);
    }
    const end = new Uint8Array(9);
    const view = new DataView(end.buffer);
    view.setUint8(0, 2);
    view.setUint32(1, id, true);
    view.setUint32(5, seq, true);
    dc.send(end);
  }

  // ---- statistics ---------------------------------------------------------------------------

  let prev = null;
  async function sampleStats() {
    const pc = k.pc;
    if (!pc) { prev = null; return; }
    const report = await pc.getStats();
    let inbound = null;
    let rtt = null;
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' && s.currentRoundTripTime !== undefined) {
        rtt = s.currentRoundTripTime * 1000;
      }
    });
    if (!inbound) return;
    const now = performance.now();
    const sample = {
      t: Date.now(),
      framesDecoded: inbound.framesDecoded || 0,
      frameWidth: inbound.frameWidth || 0,
      frameHeight: inbound.frameHeight || 0,
      bytesReceived: inbound.bytesReceived || 0,
      framesDropped: inbound.framesDropped || 0,
      nackCount: inbound.nackCount || 0,
      pliCount: inbound.pliCount || 0,
      kbps: 0,
      fps: 0,
      rttMs: rtt,
    };
    if (prev) {
      const dt = (now - prev.at) / 1000;
      if (dt > 0) {
        sample.kbps = Math.max(0, ((sample.bytesReceived - prev.s.bytesReceived) * 8) / 1000 / dt);
        sample.fps = Math.max(0, (sample.framesDecoded - prev.s.framesDecoded) / dt);
      }
    }
    prev = { at: now, s: sample };
    k.stats.push(sample);
    if (k.stats.length > 120) k.stats.splice(0, k.stats.length - 120);
    $('stats-text').textContent =
      `${Math.round(sample.kbps)} kbit/s · ${sample.fps.toFixed(1)} q/s · ${sample.frameWidth}×${sample.frameHeight}` +
      (rtt !== null ? ` · RTT ${rtt.toFixed(1)} ms` : '') + ` · perdidos ${sample.framesDropped} · NACK ${sample.nackCount}`;
    drawChart();
  }

  function drawChart() {
    const c = $('chart');
    const g = c.getContext('2d');
    const pts = k.stats.slice(-60);
    g.clearRect(0, 0, c.width, c.height);
    g.fillStyle = '#f9fafb';
    g.fillRect(0, 0, c.width, c.height);
    const line = (key, color) => {
      const max = Math.max(1, ...pts.map((p) => p[key])) * 1.1;
      g.strokeStyle = color;
      g.beginPath();
      pts.forEach((p, i) => {
        const x = (i / 59) * (c.width - 1);
        const y = c.height - 14 - (p[key] / max) * (c.height - 20);
        if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
      });
      g.stroke();
      return max / 1.1;
    };
    const kb = line('kbps', '#2563eb');
    const fps = line('fps', '#16a34a');
    g.fillStyle = '#374151';
    g.font = '10px sans-serif';
    g.fillText(`kbit/s (máx ${Math.round(kb)})`, 4, c.height - 3);
    g.fillStyle = '#16a34a';
    g.fillText(`q/s (máx ${fps.toFixed(0)})`, 150, c.height - 3);
  }

  // ---- page ---------------------------------------------------------------------------------

  function enable(on) {
    for (const id of ['monitors', 'text-input', 'text-send', 'chat-input', 'chat-send', 'clip-get', 'clip-set', 'file-input']) {
      $(id).disabled = !on;
    }
    // Chat goes through the signalling service and works as soon as the session is approved.
    if (k.ws && k.approved) { $('chat-input').disabled = false; $('chat-send').disabled = false; }
  }

  $('join').addEventListener('submit', (ev) => {
    ev.preventDefault();
    join($('code').value, $('name').value, $('email').value);
  });
  $('leave-btn').addEventListener('click', () => { leave(); setStatus('Desconectado'); enable(false); });
  $('chat-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const text = $('chat-input').value.trim();
    if (text) sendChat(text);
    $('chat-input').value = '';
  });
  $('clip-get').addEventListener('click', clipboardGet);
  $('clip-set').addEventListener('click', () => clipboardSet($('clip-text').value));
  $('file-input').addEventListener('change', () => {
    for (const f of $('file-input').files) offerFile(f, $('file-clipboard').checked);
    $('file-input').value = '';
  });
  bindInput();
  setInterval(() => { sampleStats().catch(note); }, 1000);

  // Operations for scripts and tests, the same the buttons use.
  Object.assign(k, {
    join: (code, name = 'Técnico', email = 'tecnico@example.test') => join(code, name, email),
    leave,
    sendChat,
    clipboardGet,
    clipboardSet,
    control,
    readClipboardFile: (index) => downloadClipFile(k.clipboard.manifest, k.clipboard.files[index]),
    offerFile: (name, text, clipboard = false) => offerFile(new File([text], name, { type: 'text/plain' }), clipboard),
  });

  for (const key of ['code', 'name', 'email']) if (params.get(key)) $(key).value = params.get(key);
  if (params.get('join') === '1' && params.get('code')) join($('code').value, $('name').value, $('email').value);
})();

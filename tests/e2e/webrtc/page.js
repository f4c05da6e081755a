// The page headless Chromium runs for the WebRTC end-to-end tests and benchmark. Two roles, chosen
// by the query string:
//
//   ?role=offer   (default) the browser end of a session. Gets {type:"setup"} from the server over
//                 the WebSocket, creates its channels, sends its offer and trickled candidates,
//                 applies the answer and the answerer's candidates, reports what happens by POSTing
//                 to /report and runs the commands ({type:"cmd"}) the test sends.
//   ?role=answer  the stand-in answerer: speaks the rig line protocol (one JSON object per WebSocket
//                 message, relayed to and from stdio by standin-rig.mjs) with a second
//                 RTCPeerConnection, so that the harness can be checked against Chromium itself.

const params = new URLSearchParams(location.search);
const ws = new WebSocket(`ws://${location.host}/ws`);
const send = (obj) => ws.send(JSON.stringify(obj));

// Reports go out one after another so that the server sees them in the order they happened.
let reportChain = Promise.resolve();
let reportSeq = 0;
function report(obj) {
  const body = JSON.stringify({ seq: reportSeq++, at: performance.now(), ...obj });
  reportChain = reportChain.then(() =>
    fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' }, body }).catch(() => {}),
  );
  return reportChain;
}

const MiB = 1 << 20;

function randomBytes(n) {
  const out = new Uint8Array(n);
  // getRandomValues fills at most 65,536 bytes per call.
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(out.subarray(i, Math.min(n, i + 65536)));
  return out;
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

const withTimeout = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: tempo esgotado`)), ms))]);

// The selected pair's local candidate type ("host", "srflx", "prflx", "relay"), or null.
async function localCandidateType(pc) {
  const stats = await pc.getStats();
  let pairId = null;
  stats.forEach((s) => {
    if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId;
  });
  if (!pairId) {
    stats.forEach((s) => {
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pairId ??= s.id;
    });
  }
  const pair = pairId && stats.get(pairId);
  const local = pair && stats.get(pair.localCandidateId);
  return local ? local.candidateType : null;
}

// ---------------------------------------------------------------------------------------------
// The offerer.

async function runOffer(setup) {
  const pc = new RTCPeerConnection({
    iceServers: setup.iceServers ?? [],
    iceTransportPolicy: setup.iceTransportPolicy ?? 'all',
  });
  const channels = new Map();
  const waiting = new Map(); // label -> resolve of the next message
  const inbox = new Map(); // label -> messages nobody waited for yet
  let sink = null; // the bench channel's counter while a blast runs
  let t0 = 0;
  const since = () => Math.round((performance.now() - t0) * 10) / 10;

  for (const label of setup.channels) {
    const dc = pc.createDataChannel(label);
    dc.binaryType = 'arraybuffer';
    channels.set(label, dc);
    inbox.set(label, []);
    dc.onopen = () => report({ event: 'open', label, ms: since() });
    dc.onclose = () => report({ event: 'closed', label, ms: since() });
    dc.onerror = (e) => report({ event: 'channel-error', label, message: String(e.error?.message ?? e) });
    dc.onmessage = ({ data }) => {
      if (sink && label === sink.label) return sink.take(data);
      const resolve = waiting.get(label);
      if (resolve) {
        waiting.delete(label);
        resolve(data);
      } else {
        inbox.get(label).push(data);
      }
    };
  }
  const nextMessage = (label) => {
    const queued = inbox.get(label);
    if (queued.length) return Promise.resolve(queued.shift());
    return new Promise((resolve) => waiting.set(label, resolve));
  };

  pc.onconnectionstatechange = () => report({ event: 'state', state: pc.connectionState, ms: since() });
  pc.onicecandidate = ({ candidate }) => {
    if (candidate && candidate.candidate && !setup.dropCandidates) send({ type: 'signal', data: { candidate: candidate.toJSON() } });
  };

  ws.onmessage = async ({ data }) => {
    const msg = JSON.parse(data);
    try {
      if (msg.type === 'signal' && msg.data.sdp) {
        await pc.setRemoteDescription(msg.data.sdp);
        const m = /^a=max-message-size:(\d+)/m.exec(msg.data.sdp.sdp);
        report({
          event: 'answer',
          // Without the attribute the far end takes 64 KiB.
          maxMessageSize: m ? Number(m[1]) : 65536,
          sctpMaxMessageSize: pc.sctp?.maxMessageSize ?? null,
        });
      } else if (msg.type === 'signal' && msg.data.candidate) {
        if (!setup.dropCandidates) await pc.addIceCandidate(msg.data.candidate);
      } else if (msg.type === 'cmd') {
        const result = await command(msg);
        report({ event: 'result', id: msg.id, ...result });
      }
    } catch (err) {
      report({ event: 'error', id: msg.id, message: String(err?.message ?? err) });
    }
  };

  async function command(msg) {
    if (msg.cmd === 'echo') {
      const dc = channels.get(msg.channel);
      const payload = msg.kind === 'text' ? msg.text : randomBytes(msg.size);
      const started = performance.now();
      dc.send(payload);
      const reply = await withTimeout(nextMessage(msg.channel), msg.timeout ?? 10000, 'eco');
      const ms = performance.now() - started;
      if (msg.kind === 'text') {
        if (typeof reply !== 'string') return { ok: false, detail: `voltou binário (${reply.byteLength} bytes)` };
        return { ok: reply === payload, detail: reply === payload ? '' : `voltou ${JSON.stringify(reply.slice(0, 80))}`, ms };
      }
      if (typeof reply === 'string') return { ok: false, detail: `voltou texto (${reply.length} caracteres)` };
      const got = new Uint8Array(reply);
      return { ok: sameBytes(got, payload), detail: `${got.length} bytes de volta`, ms };
    }
    if (msg.cmd === 'blast') {
      // The answerer sends `bytes` in binary messages; count them until its closing text.
      const dc = channels.get('bench');
      let received = 0;
      let messages = 0;
      const started = performance.now();
      const done = new Promise((resolve, reject) => {
        sink = {
          label: 'bench',
          take(data) {
            if (typeof data === 'string') {
              sink = null;
              return JSON.parse(data).done ? resolve() : reject(new Error(`texto inesperado: ${data}`));
            }
            received += data.byteLength;
            messages++;
          },
        };
      });
      dc.send(JSON.stringify({ cmd: 'blast', bytes: msg.bytes, size: msg.size }));
      await withTimeout(done, msg.timeout ?? 120000, 'rajada');
      const ms = performance.now() - started;
      return { ok: received === msg.bytes, bytes: received, messages, ms };
    }
    if (msg.cmd === 'close') {
      pc.close();
      // close() fires no state event of its own.
      report({ event: 'state', state: 'closed', ms: since() });
      return { ok: true };
    }
    throw new Error(`comando desconhecido: ${msg.cmd}`);
  }

  t0 = performance.now();
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  send({ type: 'signal', data: { sdp: { type: 'offer', sdp: offer.sdp } } });
  report({ event: 'offer-sent', ms: since() });
}

// ---------------------------------------------------------------------------------------------
// The stand-in answerer (rig line protocol).

function runAnswer() {
  const out = (obj) => send(obj);
  const channels = new Set();
  let pc = null;
  let config = {};
  let connected = false;
  let ended = false;
  let connectTimer = null;

  function end(state) {
    if (ended) return;
    ended = true;
    clearTimeout(connectTimer);
    for (const dc of channels) out({ type: 'channel-closed', label: dc.label });
    channels.clear();
    pc?.close();
    out({ type: 'state', state });
  }

  function start(cfg) {
    config = cfg;
    pc = new RTCPeerConnection({ iceServers: cfg.iceServers ?? [], iceTransportPolicy: cfg.iceTransportPolicy ?? 'all' });
    pc.onicecandidate = ({ candidate }) => {
      if (candidate && candidate.candidate) out({ type: 'signal', data: { candidate: candidate.toJSON() } });
    };
    pc.onconnectionstatechange = async () => {
      const state = pc.connectionState;
      if (ended) return;
      if (state === 'failed' || state === 'closed') return end(state);
      out({ type: 'state', state });
      if (state === 'connected' && !connected) {
        connected = true;
        clearTimeout(connectTimer);
        out({ type: 'path', candidateType: await localCandidateType(pc) });
        // The far end's close (DTLS close_notify) ends the transport here; say so as the end
        // of the connection rather than waiting for consent to lapse.
        const dtls = pc.sctp?.transport;
        if (dtls) dtls.onstatechange = () => dtls.state === 'closed' && end('closed');
      }
    };
    pc.ondatachannel = ({ channel: dc }) => {
      dc.binaryType = 'arraybuffer';
      const opened = () => {
        channels.add(dc);
        out({ type: 'channel', label: dc.label });
      };
      if (dc.readyState === 'open') opened();
      else dc.onopen = opened;
      dc.onclose = () => {
        if (channels.delete(dc)) out({ type: 'channel-closed', label: dc.label });
      };
      dc.onmessage = ({ data }) => {
        if (dc.label === 'bench' && typeof data === 'string' && data.startsWith('{')) {
          let cmd = null;
          try {
            cmd = JSON.parse(data);
          } catch {}
          if (cmd?.cmd === 'blast') return blast(dc, cmd.bytes, cmd.size);
        }
        dc.send(data);
      };
    };
  }

  async function blast(dc, bytes, size) {
    dc.bufferedAmountLowThreshold = MiB;
    const chunk = new Uint8Array(size);
    try {
      for (let sent = 0; sent < bytes; ) {
        if (dc.bufferedAmount + size > 4 * MiB) {
          await new Promise((resolve) => dc.addEventListener('bufferedamountlow', resolve, { once: true }));
        }
        const n = Math.min(size, bytes - sent);
        dc.send(n === size ? chunk : chunk.subarray(0, n));
        sent += n;
      }
      dc.send(JSON.stringify({ done: true }));
    } catch (err) {
      out({ type: 'error', message: `rajada: ${err.message}` });
    }
  }

  ws.onmessage = async ({ data }) => {
    const msg = JSON.parse(data);
    try {
      if (msg.type === 'config') {
        start(msg);
      } else if (msg.type === 'signal' && msg.data.sdp) {
        await pc.setRemoteDescription(msg.data.sdp);
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        out({ type: 'signal', data: { sdp: { type: 'answer', sdp: answer.sdp } } });
        connectTimer = setTimeout(() => connected || end('failed'), config.connectTimeout ?? 20000);
      } else if (msg.type === 'signal' && msg.data.candidate) {
        await pc.addIceCandidate(msg.data.candidate);
      } else if (msg.type === 'close') {
        end('closed');
        out({ type: '_exit' });
      }
    } catch (err) {
      out({ type: 'error', message: String(err?.message ?? err) });
    }
  };
  ws.onopen = () => out({ type: '_page' });
}

if (params.get('role') === 'answer') {
  runAnswer();
} else {
  ws.onmessage = ({ data }) => {
    const msg = JSON.parse(data);
    if (msg.type === 'setup') runOffer(msg).catch((err) => report({ event: 'error', message: String(err?.message ?? err) }));
  };
  ws.onopen = () => report({ event: 'loaded' });
}

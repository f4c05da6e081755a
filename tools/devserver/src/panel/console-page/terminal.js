// The technician's terminal: a WebRTC offerer whose data channel "terminal" carries the shell's
// bytes both ways (binary) and the terminal's size (text, {"t":"resize","cols","rows"}). The
// signalling goes through the panel's /console/ws. window.wmTerm lets tests drive it.
(() => {
  const params = new URLSearchParams(location.search);
  const machine = params.get('machine') ?? '';
  const viewer = params.get('viewer') ?? '';
  const stateEl = document.getElementById('estado');
  const endButton = document.getElementById('encerrar');
  document.getElementById('titulo').textContent = `Terminal remoto — máquina ${machine}`;

  // starting -> accepted -> open -> ended, or rejected / failed; error when the panel cannot help.
  let state = 'starting';
  let reason = '';
  let sessionId = '';
  let pc = null;
  let channel = null;
  let output = '';
  const decoder = new TextDecoder();
  const encoder = new TextEncoder();
  const events = [];

  function show(text, isError = false) {
    stateEl.textContent = text;
    stateEl.className = isError ? 'erro' : '';
  }
  function setState(next, why = '') {
    state = next;
    if (why) reason = why;
    events.push({ state: next, reason: why });
    const labels = {
      starting: 'pedindo o terminal à máquina…',
      accepted: 'a máquina aceitou; conectando…',
      open: 'conectado',
      rejected: `recusado: ${why}`,
      ended: `sessão encerrada: ${why}`,
      failed: `falha: ${why}`,
      error: `erro: ${why}`,
    };
    show(labels[next] ?? next, ['rejected', 'failed', 'error'].includes(next));
    endButton.disabled = !['accepted', 'open'].includes(next);
  }
  const over = () => ['rejected', 'ended', 'failed', 'error'].includes(state);

  const Terminal = window.Terminal;
  const term = Terminal ? new Terminal({ cols: 80, rows: 24, convertEol: false, scrollback: 5000 }) : null;
  if (term) term.open(document.getElementById('terminal'));

  const wsQuery = new URLSearchParams({ machine });
  if (params.get('ice_servers')) wsQuery.set('ice_servers', params.get('ice_servers'));
  const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/console/ws?${wsQuery}`);
  const toPanel = (obj) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
  };

  function closePeer() {
    if (channel) channel.close();
    if (pc) pc.close();
  }

  // Sends on the terminal channel; false when it is not open.
  function toChannel(data) {
    if (!channel || channel.readyState !== 'open') return false;
    channel.send(data);
    return true;
  }

  const sendResize = (cols, rows) => toChannel(JSON.stringify({ t: 'resize', cols, rows }));

  async function connect(iceServers) {
    pc = new RTCPeerConnection({ iceServers });
    channel = pc.createDataChannel('terminal');
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => {
      if (over()) return;
      setState('open');
      // The shell starts at 80x24; a terminal already resized says so at once.
      if (term && (term.cols !== 80 || term.rows !== 24)) sendResize(term.cols, term.rows);
      term?.focus();
    };
    channel.onmessage = (e) => {
      if (typeof e.data === 'string') return; // the machine sends bytes only
      const bytes = new Uint8Array(e.data);
      output += decoder.decode(bytes, { stream: true });
      term?.write(bytes);
    };
    channel.onclose = () => {
      if (!over()) setState('ended', 'canal do terminal fechado');
    };
    pc.onicecandidate = (e) => {
      if (e.candidate) toPanel({ type: 'signal', data: { candidate: e.candidate.toJSON() } });
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed' && !over()) setState('failed', 'falha na conexão WebRTC');
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    toPanel({ type: 'signal', data: { sdp: { type: pc.localDescription.type, sdp: pc.localDescription.sdp } } });
  }

  async function onSignal(data) {
    if (!pc || !data) return;
    if (data.sdp) await pc.setRemoteDescription(data.sdp);
    if (data.candidate) await pc.addIceCandidate(data.candidate);
  }

  ws.onopen = () => {
    if (!term) {
      setState('error', 'xterm.js não está instalado no servidor (npm ci em tools/devserver)');
      return;
    }
    setState('starting');
    toPanel({ type: 'start', viewer });
  };
  ws.onclose = () => {
    if (!over() && state !== 'open') setState('error', 'conexão com o painel perdida');
  };
  ws.onmessage = (e) => {
    let msg;
    try {
      msg = JSON.parse(e.data);
    } catch {
      return;
    }
    switch (msg.type) {
      case 'started':
        sessionId = msg.session_id;
        window.wmTerm.iceServers = msg.ice_servers;
        break;
      case 'remote.accepted':
        if (state !== 'starting') break;
        setState('accepted');
        connect(window.wmTerm.iceServers ?? []).catch((err) => setState('failed', String(err)));
        break;
      case 'signal':
        onSignal(msg.data).catch((err) => console.warn('sinal', err));
        break;
      case 'remote.rejected':
        setState('rejected', msg.reason ?? '');
        closePeer();
        break;
      case 'remote.ended':
        // The channel may still deliver the shell's last bytes: close only after they were read.
        setState('ended', msg.reason ?? '');
        setTimeout(closePeer, 1000);
        break;
      case 'error':
        if (state === 'starting') setState('error', msg.reason ?? '');
        else console.warn('painel:', msg.reason);
        break;
    }
  };

  function end() {
    if (over()) return;
    toPanel({ type: 'end' });
  }
  endButton.onclick = end;

  if (term) {
    term.onData((d) => toChannel(encoder.encode(d)));
    term.onBinary((d) => toChannel(Uint8Array.from(d, (c) => c.charCodeAt(0) & 0xff)));
    term.onResize(({ cols, rows }) => sendResize(cols, rows));
  }

  // The screen as text, one line per row of the visible buffer (the scrollback included).
  function screen() {
    if (!term) return '';
    const buf = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? '');
    return lines.join('\n').replace(/\n+$/, '');
  }

  window.wmTerm = {
    state: () => state,
    reason: () => reason,
    sessionId: () => sessionId,
    events: () => events.slice(),
    // Raw bytes from the machine so far, decoded as UTF-8.
    output: () => output,
    screen,
    // As if typed: goes to the shell unchanged.
    send: (text) => toChannel(encoder.encode(text)),
    resize(cols, rows) {
      term?.resize(cols, rows);
    },
    end,
    iceServers: null,
  };
})();

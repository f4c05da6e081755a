// What the console's pages share: the socket to the panel (/console/ws), the session's states and
// the WebRTC offerer. The page names its kind, creates its data channels in `setup(pc)` and marks
// the session open when they are; the technician is always the offerer, and the offer goes out
// only after "remote.accepted" (a signal before it finds no session on the machine).
//
// States: starting -> accepted -> open -> ended, or rejected / failed; error when the panel cannot
// help.
export const OVER = ['rejected', 'ended', 'failed', 'error'];

// The status line's text for each state.
function statusText(state, why, starting) {
  return {
    starting,
    accepted: 'a máquina aceitou; conectando…',
    open: 'conectado',
    rejected: `recusado: ${why}`,
    ended: `sessão encerrada: ${why}`,
    failed: `falha: ${why}`,
    error: `erro: ${why}`,
  }[state];
}

// `kind`: "terminal" or "desktop"; `params`: the page's URL parameters (machine, viewer, mode,
// ice_servers); `starting`: the status line while the machine is asked; `precheck()`: why the
// page cannot start, or null; `setup(pc)`: creates the data channels; `lingerMs`: how long the
// peer stays after "remote.ended" (so that the last messages on the channels are still read).
export function openSession({ kind, params, starting, precheck = () => null, setup, lingerMs = 1000 }) {
  // How long a closed channel waits for the machine's "remote.ended" and its reason.
  const reasonGraceMs = 2000;
  const stateEl = document.getElementById('estado');
  const endButton = document.getElementById('encerrar');
  const machine = params.get('machine') ?? '';
  const viewer = params.get('viewer') ?? '';
  const mode = params.get('mode') ?? '';

  let state = 'starting';
  let reason = '';
  let sessionId = '';
  let iceServers = null;
  let pc = null;
  const events = [];
  const listeners = [];

  const over = () => OVER.includes(state);

  function setState(next, why = '') {
    state = next;
    if (why) reason = why;
    events.push({ state: next, reason: why });
    stateEl.textContent = statusText(next, why, starting) ?? next;
    stateEl.className = ['rejected', 'failed', 'error'].includes(next) ? 'erro' : '';
    endButton.disabled = !['accepted', 'open'].includes(next);
    for (const fn of listeners) fn(next, why);
  }

  const wsQuery = new URLSearchParams({ machine });
  if (params.get('ice_servers')) wsQuery.set('ice_servers', params.get('ice_servers'));
  const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/console/ws?${wsQuery}`);
  const toPanel = (obj) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
  };

  function closePeer() {
    if (pc) pc.close();
  }

  async function connect() {
    pc = new RTCPeerConnection({ iceServers: iceServers ?? [] });
    setup(pc);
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
    const why = precheck();
    if (why) {
      setState('error', why);
      return;
    }
    setState('starting');
    const start = { type: 'start', viewer, kind };
    if (mode) start.mode = mode;
    toPanel(start);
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
        iceServers = msg.ice_servers;
        break;
      case 'remote.accepted':
        if (state !== 'starting') break;
        setState('accepted');
        connect().catch((err) => setState('failed', String(err)));
        break;
      case 'signal':
        onSignal(msg.data).catch((err) => console.warn('sinal', err));
        break;
      case 'remote.rejected':
        setState('rejected', msg.reason ?? '');
        closePeer();
        break;
      case 'remote.ended':
        setState('ended', msg.reason ?? '');
        setTimeout(closePeer, lingerMs);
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

  return {
    state: () => state,
    reason: () => reason,
    sessionId: () => sessionId,
    events: () => events.slice(),
    over,
    // Called by the page when its channels are up; ignored once the session is over.
    opened() {
      if (!over()) setState('open');
    },
    // A channel closed while the session was going. The machine closes its channels before it
    // tells the panel why, and the panel relays that later than the channel's own close arrives:
    // the reason gets a moment to come before the channel's close stands for it.
    lost(why) {
      setTimeout(() => {
        if (!over()) setState('ended', why);
      }, reasonGraceMs);
    },
    onState: (fn) => listeners.push(fn),
    end,
  };
}

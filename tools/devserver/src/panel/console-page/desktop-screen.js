// The remote-desktop page's logic without the browser: the "screen" channel's messages, the
// painter that keeps them in order while JPEG decoding runs in parallel, and the mapping of the
// pointer and the wheel onto the "input" channel's events. Loaded by desktop.js in the page and by
// the devserver's tests in Node.

export const SIZE_MSG = 0x01;
export const TILE_MSG = 0x02;
export const FRAME_END_MSG = 0x03;
const TILE_HEADER = 9;

// One "screen" message (an ArrayBuffer or a typed array): {type: 'size', width, height},
// {type: 'tile', x, y, width, height, jpeg} (jpeg: a Uint8Array view into the message),
// {type: 'frame-end', frame, ms}, or null when it is not one of those.
export function parseScreenMessage(data) {
  const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (bytes.length === 0) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  switch (bytes[0]) {
    case SIZE_MSG:
      if (bytes.length !== 5) return null;
      return { type: 'size', width: view.getUint16(1), height: view.getUint16(3) };
    case TILE_MSG:
      if (bytes.length <= TILE_HEADER) return null;
      return {
        type: 'tile',
        x: view.getUint16(1),
        y: view.getUint16(3),
        width: view.getUint16(5),
        height: view.getUint16(7),
        jpeg: bytes.subarray(TILE_HEADER),
      };
    case FRAME_END_MSG:
      if (bytes.length !== 9) return null;
      return { type: 'frame-end', frame: view.getUint32(1), ms: view.getUint32(5) };
    default:
      return null;
  }
}

// Applies "screen" messages to a surface in the order they arrived. Decoding of a tile starts as
// soon as it arrives (several at once), but its drawing, a resize and a frame end wait for
// everything before them: a later tile of the same rectangle never lands under an earlier one, and
// a frame counts as shown only once all its tiles are drawn.
//
// `surface`: decode(jpeg) -> Promise<image>, resize(width, height), draw(image, x, y),
// frameEnd(frame, ms); all but decode run one at a time, in message order.
export class ScreenPainter {
  constructor(surface) {
    this.surface = surface;
    this.chain = Promise.resolve();
    this.width = 0;
    this.height = 0;
    this.frames = 0; // frame ends applied
    this.lastFrame = 0; // the number the last one carried
    this.tiles = 0; // tiles drawn
    this.errors = []; // messages that could not be applied, with why
  }

  push(data) {
    const msg = parseScreenMessage(data);
    if (!msg) {
      this.errors.push('mensagem de tela inválida');
      return;
    }
    let step;
    if (msg.type === 'size') {
      step = () => {
        this.width = msg.width;
        this.height = msg.height;
        this.surface.resize(msg.width, msg.height);
      };
    } else if (msg.type === 'tile') {
      const decoded = this.surface.decode(msg.jpeg);
      decoded.catch(() => {}); // seen in its turn below
      step = async () => {
        let image;
        try {
          image = await decoded;
        } catch (err) {
          this.errors.push(`ladrilho em ${msg.x},${msg.y}: ${err?.message ?? err}`);
          return;
        }
        this.surface.draw(image, msg.x, msg.y);
        this.tiles++;
      };
    } else {
      step = () => {
        this.frames++;
        this.lastFrame = msg.frame;
        this.surface.frameEnd(msg.frame, msg.ms);
      };
    }
    this.chain = this.chain.then(step).catch((err) => {
      this.errors.push(String(err?.message ?? err));
    });
  }

  // Resolves once everything pushed so far has been applied.
  idle() {
    return this.chain;
  }
}

export const WIRE_MAX = 65535;

// The pixel of a screen `size` pixels across under an offset of `offset` within an element
// `extent` CSS pixels across, mapped onto 0..65535 (0 the first pixel, 65535 the last): the machine
// maps it back onto its own pixels, and the round trip lands on the same pixel.
export function toWireAxis(offset, extent, size) {
  if (size <= 1 || extent <= 0) return 0;
  const pixel = Math.min(size - 1, Math.max(0, Math.floor((offset * size) / extent)));
  return Math.round((pixel * WIRE_MAX) / (size - 1));
}

// A pointer at (clientX, clientY) over an element at `rect` (left, top, width, height) showing a
// screen of width x height pixels: {x, y} on the wire.
export function pointerToWire(clientX, clientY, rect, width, height) {
  return {
    x: toWireAxis(clientX - rect.left, rect.width, width),
    y: toWireAxis(clientY - rect.top, rect.height, height),
  };
}

// The browser's wheel deltas as wheel amounts on the wire: 120 per notch, a positive dy scrolls up
// (the browser's positive deltaY scrolls down), a positive dx to the right. A notch is 100 pixels,
// 3 lines or a page.
const NOTCH = [100, 3, 1]; // per deltaMode: pixels, lines, pages
export function wheelToWire(deltaX, deltaY, deltaMode) {
  const notch = NOTCH[deltaMode] ?? NOTCH[0];
  return { dx: Math.round((deltaX * 120) / notch) || 0, dy: -Math.round((deltaY * 120) / notch) || 0 };
}

// A mouse button of the browser (MouseEvent.button) as the wire's `b`, or null for one the machine
// does not know (back, forward).
export function buttonToWire(button) {
  return button >= 0 && button <= 2 ? button : null;
}

export { CMD, CMD_NAMES, DEFAULTS, HEADER_SIZE, VERSION, FrameDecoder, ProtocolError, checkHeader, encodeFrame, encodeUpd } from './frame.js';
export { KeepaliveTimeoutError, Session } from './session.js';
export { MuxStream } from './stream.js';
export { TextMessageError, sessionOverWebSocket } from './websocket.js';

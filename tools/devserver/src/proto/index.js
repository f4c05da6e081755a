export { MAX_MESSAGE, MessageError, encodeMessage, readMessage, writeMessage } from './messages.js';
export {
  RECORDS,
  RecordError,
  decodeHello,
  decodeStreamHeader,
  decodeWelcome,
  encodeHello,
  encodeStreamHeader,
  encodeWelcome,
  fromWire,
  toWire,
} from './records.js';

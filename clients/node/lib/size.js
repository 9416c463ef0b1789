'use strict';
// Terminal sizes: {columns, rows}, written "COLSxROWS", each 1 to 10000.

const protocol = require('./protocol');
const { ClientError, shown } = require('./errors');

const inRange = (n) =>
  Number.isInteger(n) && n >= protocol.WINDOW_SIDE_MIN && n <= protocol.WINDOW_SIDE_MAX;

function parseDimension(text) {
  if (!/^[0-9]+$/.test(text)) return null;
  const value = Number(text);
  return inRange(value) ? value : null;
}

// Reads "COLSxROWS" (decimal, each 1 to 10000, nothing else around it); null
// when it is not one.
function parseSize(text) {
  const x = String(text).indexOf('x');
  if (x < 0) return null;
  const columns = parseDimension(text.slice(0, x));
  const rows = parseDimension(text.slice(x + 1));
  return columns === null || rows === null ? null : { columns, rows };
}

function formatSize({ columns, rows }) {
  return `${columns}x${rows}`;
}

// A checked {columns, rows} from such an object, a [columns, rows] pair or
// "COLSxROWS"; a ClientError for a size out of range.
function checkSize(size) {
  const limits = `columns and rows are ${protocol.WINDOW_SIDE_MIN}..${protocol.WINDOW_SIDE_MAX}`;
  if (typeof size === 'string') {
    const parsed = parseSize(size);
    if (parsed === null) throw new ClientError(`bad terminal size ${shown(size)}: ${limits}`);
    return parsed;
  }
  const [columns, rows] = Array.isArray(size) ? size : [size?.columns, size?.rows];
  if (!inRange(columns) || !inRange(rows))
    throw new ClientError(`bad terminal size ${shown(`${columns}x${rows}`)}: ${limits}`);
  return { columns, rows };
}

module.exports = { parseSize, formatSize, checkSize };

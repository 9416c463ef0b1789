'use strict';
// Reads a request body, refusing one larger than a limit before it is stored.

class BodyTooLargeError extends Error {}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (declared > limit) return reject(new BodyTooLargeError(`body larger than ${limit} bytes`));
    const chunks = [];
    let size = 0;
    const onData = (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.off('data', onData);
        req.resume(); // let the rest pass unread; the response closes the connection
        return reject(new BodyTooLargeError(`body larger than ${limit} bytes`));
      }
      chunks.push(chunk);
    };
    req.on('data', onData);
    req.once('end', () => resolve(Buffer.concat(chunks)));
    req.once('error', reject);
  });
}

module.exports = { readBody, BodyTooLargeError };

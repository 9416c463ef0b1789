'use strict';
// The qorvel client for Node.js: everything a Node front-end needs to speak to a
// session through its files, and nothing of the session program's insides.
// Every call returns a promise, none waits without a deadline, every descriptor
// is close-on-exec and no name is followed when it is a symbolic link. Failures
// the user can cause or act on reject with a ClientError of one line; expected
// outcomes of talking to a session that may end at any moment (it is gone, a
// deadline passed) are resolved values. No native code; Linux only.

const protocol = require('./lib/protocol');
const { ClientError } = require('./lib/errors');
const {
  SessionPaths,
  userSessionDirPath,
  ensureUserSessionDir,
  locateSession,
  newSessionId,
} = require('./lib/paths');
const { parseSize, formatSize } = require('./lib/size');
const { fetchBatch, typeBytes, openInput, sendSize, SpareDescriptor } = require('./lib/fifo');
const {
  readSessionPid,
  processStat,
  sessionAlive,
  sessionReady,
  waitUntilReady,
  checkSessionFiles,
} = require('./lib/liveness');
const { listSessions } = require('./lib/listing');
const { follow, Follower } = require('./lib/follow');
const { KeepAlive } = require('./lib/keepalive');
const { Transcript } = require('./lib/transcript');
const { makePrivateSessionPaths, removeSessionFiles } = require('./lib/cleanup');
const { startSession, Session, parseBufLimit, resolveProgram } = require('./lib/start');
const { readTiming, readTimingFrom, openTiming, parseTiming } = require('./lib/timing');
const { AsciicastWriter, exportAsciicast, exportSession } = require('./lib/asciicast');

module.exports = {
  protocol,
  ClientError,
  SessionPaths,
  userSessionDirPath,
  ensureUserSessionDir,
  locateSession,
  newSessionId,
  makePrivateSessionPaths,
  removeSessionFiles,
  parseSize,
  formatSize,
  startSession,
  Session,
  parseBufLimit,
  resolveProgram,
  waitUntilReady,
  sessionReady,
  sessionAlive,
  readSessionPid,
  processStat,
  checkSessionFiles,
  listSessions,
  fetchBatch,
  typeBytes,
  openInput,
  sendSize,
  SpareDescriptor,
  follow,
  Follower,
  KeepAlive,
  Transcript,
  readTiming,
  readTimingFrom,
  openTiming,
  parseTiming,
  AsciicastWriter,
  exportAsciicast,
  exportSession,
};

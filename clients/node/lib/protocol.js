'use strict';
// The protocol facts this client relies on: the session files' names, bounds and
// times. This is the Node client's copy of facts whose one home is the session
// program's protocol header; check-facts.js compares facts() with the JSON the
// facts dumper prints, so a change there cannot pass unnoticed here.

// The session files' suffixes in the order the session makes them; `_time` only
// exists when the session keeps a timing file. `<id>_in` is the last to appear.
const SUFFIXES = Object.freeze(['_pid', '_buf', '_time', '_out', '_ctl', '_in']);
// The order the session removes them at its end.
const REMOVAL_ORDER = Object.freeze(['_buf', '_time', '_in', '_ctl', '_out', '_pid']);

// Most bytes one fetch of `<id>_out` returns.
const BATCH_MAX = 1000;
// Columns and rows of a terminal size each lie in this range.
const WINDOW_SIDE_MIN = 1;
const WINDOW_SIDE_MAX = 10000;
const DEFAULT_SIZE = Object.freeze({ columns: 80, rows: 24 });
// Longest line `<id>_ctl` takes, newline included; longer ones are dropped whole.
const CONTROL_LINE_MAX = 64;
// The one control command: `size COLSxROWS\n`.
const SIZE_COMMAND = 'size ';

const ENV_SIZE = 'QORVEL_SIZE';
const ENV_IDLE_LIMIT = 'QORVEL_IDLE_LIMIT';
const ENV_BUF_LIMIT = 'QORVEL_BUF_LIMIT';
const ENV_TIMING = 'QORVEL_TIMING';

// Seconds without a fetch after which a session ends; 0 means never.
const IDLE_LIMIT_DEFAULT_SECONDS = 10;
const IDLE_LIMIT_MAX_SECONDS = 2000000;
// The bounded transcript: 0 means no bound, else a byte count in this range.
const BUF_LIMIT_MIN = 2 ** 20;
const BUF_LIMIT_MAX = 2 ** 40;
const BUF_LIMIT_UNITS = Object.freeze({ K: 2 ** 10, M: 2 ** 20, G: 2 ** 30 });
// The transcript's dropped prefix always ends at a multiple of this.
const BUF_CHUNK = 2 ** 20;
// QORVEL_TIMING: off or on; anything else is refused.
const TIMING_VALUES = Object.freeze(['0', '1']);
// One line of `<id>_time` as the session writes it: seconds since the previous
// block, a space, the block's length in bytes.
const TIMING_LINE_FORMAT = '%.6f %zu\n';

// The relay's pause between two fetches' openings.
const RELAY_STEP_MS = 20;
// A fetch with no output returns empty after this long.
const FETCH_WAIT_MS = 10000;
// The pause between the application's end and the session's clean-up.
const GRACE_SECONDS = 5;
// A fetch that has not ended after this long means the session is gone.
const FETCH_LIMIT_MS = 12000;
// How often a front-end that only follows `<id>_buf` fetches to keep the session
// alive (well inside the default idle limit).
const KEEP_ALIVE_INTERVAL_MS = 3000;
// How long a start waits for the new session by default.
const START_LIMIT_MS = 10000;

// The per-user session directory: $XDG_RUNTIME_DIR/qorvel, else /tmp/qorvel-<uid>.
const SESSION_DIR_ENV = 'XDG_RUNTIME_DIR';
const SESSION_DIR_NAME = 'qorvel';
const SESSION_DIR_FALLBACK_PREFIX = '/tmp/qorvel-';

// This copy of the facts, under the names and in the units the facts dumper uses.
function facts() {
  return {
    suffixes: [...SUFFIXES],
    removal_order: [...REMOVAL_ORDER],
    batch_max: BATCH_MAX,
    window_side_min: WINDOW_SIDE_MIN,
    window_side_max: WINDOW_SIDE_MAX,
    default_size: [DEFAULT_SIZE.columns, DEFAULT_SIZE.rows],
    control_line_max: CONTROL_LINE_MAX,
    size_command: SIZE_COMMAND,
    env_size: ENV_SIZE,
    env_idle_limit: ENV_IDLE_LIMIT,
    env_buf_limit: ENV_BUF_LIMIT,
    env_timing: ENV_TIMING,
    idle_limit_default_seconds: IDLE_LIMIT_DEFAULT_SECONDS,
    idle_limit_max_seconds: IDLE_LIMIT_MAX_SECONDS,
    buf_limit_min: BUF_LIMIT_MIN,
    buf_limit_max: BUF_LIMIT_MAX,
    buf_limit_units: { ...BUF_LIMIT_UNITS },
    buf_chunk: BUF_CHUNK,
    timing_values: [...TIMING_VALUES],
    timing_line_format: TIMING_LINE_FORMAT,
    relay_step_ms: RELAY_STEP_MS,
    fetch_wait_ms: FETCH_WAIT_MS,
    grace_seconds: GRACE_SECONDS,
    fetch_limit_ms: FETCH_LIMIT_MS,
    keep_alive_interval_ms: KEEP_ALIVE_INTERVAL_MS,
    start_limit_ms: START_LIMIT_MS,
    session_dir_env: SESSION_DIR_ENV,
    session_dir_name: SESSION_DIR_NAME,
    session_dir_fallback_prefix: SESSION_DIR_FALLBACK_PREFIX,
  };
}

module.exports = {
  SUFFIXES,
  REMOVAL_ORDER,
  BATCH_MAX,
  WINDOW_SIDE_MIN,
  WINDOW_SIDE_MAX,
  DEFAULT_SIZE,
  CONTROL_LINE_MAX,
  SIZE_COMMAND,
  ENV_SIZE,
  ENV_IDLE_LIMIT,
  ENV_BUF_LIMIT,
  ENV_TIMING,
  IDLE_LIMIT_DEFAULT_SECONDS,
  IDLE_LIMIT_MAX_SECONDS,
  BUF_LIMIT_MIN,
  BUF_LIMIT_MAX,
  BUF_LIMIT_UNITS,
  BUF_CHUNK,
  TIMING_VALUES,
  TIMING_LINE_FORMAT,
  RELAY_STEP_MS,
  FETCH_WAIT_MS,
  GRACE_SECONDS,
  FETCH_LIMIT_MS,
  KEEP_ALIVE_INTERVAL_MS,
  START_LIMIT_MS,
  SESSION_DIR_ENV,
  SESSION_DIR_NAME,
  SESSION_DIR_FALLBACK_PREFIX,
  facts,
};

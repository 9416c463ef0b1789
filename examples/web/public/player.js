'use strict';
// The page that plays a session's recording (`/r/<id>`, under the base path
// and with the server's id as the session's own paths): the asciicast v2 the
// server makes of the transcript and its timing file, as far as it has come,
// played by asciinema-player. With the token's gate the page presents the token
// that this tab keeps (the session's page opens this one, and the tab's copy
// of its storage comes along); behind the proxy its credentials do.

(() => {
  const $ = (name) => document.getElementById(name);
  const proxied = document.querySelector('meta[name="qorvel-gate"]')?.content === 'proxy';
  const basePath = new URL(document.baseURI).pathname;
  const [, own, id] =
    /^((?:[a-z0-9-]+\/)?)r\/([0-9a-f]{32})$/.exec(location.pathname.slice(basePath.length)) || [];
  const recordingPath = `${basePath}${own}sessions/${id}/recording`;

  function token() {
    const given = new URLSearchParams(location.hash.slice(1)).get('token');
    if (location.hash) history.replaceState(null, '', location.pathname);
    try {
      if (given) sessionStorage.setItem('qorvel.token', given);
      return given || sessionStorage.getItem('qorvel.token');
    } catch {
      return given;
    }
  }

  function mib(bytes) {
    return `${(bytes / 1048576).toFixed(1)} MiB`;
  }

  // What the header says, for the person: the size, and where a bounded
  // transcript's recording begins.
  function describe(header, events) {
    const parts = [`recording · ${header.width}×${header.height} · ${events} events`];
    if (header.skipped_bytes)
      parts.push(`begins after the first ${mib(header.skipped_bytes)}, which were not kept`);
    return parts.join(' · ');
  }

  async function load() {
    const secret = proxied ? null : token();
    if (!proxied && !secret) throw new Error("open it from the session's page (its bar's “play”)");
    const res = await fetch(recordingPath, {
      headers: secret ? { Authorization: `Bearer ${secret}` } : {},
    });
    if (!res.ok) throw new Error((await res.text()).trim());
    return res.text();
  }

  load().then(
    (cast) => {
      const lines = cast.trimEnd().split('\n');
      const header = JSON.parse(lines[0]);
      const player = AsciinemaPlayer.create({ data: cast }, $('player'), {
        fit: 'width',
        idleTimeLimit: 2,
        autoPlay: true,
      });
      window.qorvel = { player, cast, header };
      $('status').textContent = describe(header, lines.length - 1);
      const link = $('download');
      link.href = URL.createObjectURL(new Blob([cast], { type: 'application/x-asciicast' }));
      link.download = `qorvel-${id}.cast`;
      link.hidden = false;
    },
    (err) => {
      $('status').textContent = `no recording: ${err.message}`;
      $('status').className = 'ended';
    },
  );
})();

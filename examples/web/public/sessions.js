'use strict';
// The list of the user's sessions, behind a proxy that names its users: each
// one to reattach to, or to end. The server lists only the sessions of the
// user the proxy named, and ends only theirs.

(() => {
  const $ = (name) => document.getElementById(name);

  function cell(row, text) {
    const td = row.insertCell();
    td.textContent = text;
    return td;
  }

  function showStatus(text) {
    $('status').textContent = text;
  }

  async function end(session, button) {
    button.disabled = true;
    const res = await fetch(`${session.path}`.replace(/\/s\/([0-9a-f]{32})$/, '/sessions/$1'), {
      method: 'DELETE',
    });
    if (!res.ok && res.status !== 404) showStatus(`cannot end it: ${(await res.text()).trim()}`);
    setTimeout(refresh, 300);
  }

  function show({ user, sessions }) {
    $('user').textContent = user ?? 'this server';
    const body = $('sessions').tBodies[0];
    body.replaceChildren();
    for (const session of sessions) {
      const row = body.insertRow();
      row.dataset.id = session.id;
      const link = document.createElement('a');
      link.href = session.path;
      link.textContent = session.id.slice(0, 8);
      const first = cell(row, '');
      first.append(link);
      if (session.recording) {
        const play = document.createElement('a');
        play.href = session.recording;
        play.textContent = 'recording';
        first.append(' · ', play);
      }
      cell(row, session.application);
      cell(row, `${session.cols}×${session.rows}`);
      cell(row, new Date(session.started).toLocaleString());
      cell(row, session.ended ? 'ended' : String(session.viewers));
      if (!session.ended) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'end';
        button.textContent = 'end';
        button.onclick = () => end(session, button);
        cell(row, '').append(button);
      } else cell(row, '');
    }
    $('sessions').hidden = sessions.length === 0;
    $('none').hidden = sessions.length > 0;
  }

  async function refresh() {
    try {
      const res = await fetch('sessions');
      if (!res.ok) throw new Error((await res.text()).trim());
      show(await res.json());
      showStatus('');
    } catch (err) {
      showStatus(`cannot list the sessions: ${err.message}`);
    }
  }

  refresh();
  setInterval(refresh, 5000);
})();

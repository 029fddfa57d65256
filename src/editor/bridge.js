// The page's end of the page server's socket. The server puts this script at the top of the
// organ page, where it stands in for the web view's native event bridge: it offers the same two
// calls the page uses (window.__JUCE__.backend.emitEvent and addEventListener) and carries them
// over one WebSocket, in order, both ways. Events emitted before the socket is open wait for it,
// and a dropped socket is opened again after half a second. A socket closed with 4001 was taken
// over by a newer page: this one falls silent rather than take it back.
(function () {
  'use strict';
  var juce = window.__JUCE__ = window.__JUCE__ || {};
  if (juce.backend) return;
  var token = new URLSearchParams(window.location.search).get('token') || '';
  var listeners = new Map();
  var waiting = [];
  var socket = null;
  var replaced = false;

  function deliver(id, data) {
    var fns = listeners.get(id);
    if (!fns) return;
    Array.from(fns).forEach(function (fn) {
      try { fn(data); } catch (e) { console.error(e); }
    });
  }

  function connect() {
    var ws = new WebSocket('ws://' + window.location.host + '/bridge?token=' + encodeURIComponent(token));
    ws.onopen = function () {
      socket = ws;
      while (waiting.length > 0 && ws.readyState === 1) ws.send(waiting.shift());
    };
    ws.onmessage = function (e) {
      var m;
      try { m = JSON.parse(e.data); } catch (err) { return; }
      if (m && typeof m.id === 'string') deliver(m.id, m.data);
    };
    ws.onclose = function (e) {
      if (socket === ws) socket = null;
      if (e.code === 4001) { replaced = true; return; }
      setTimeout(connect, 500);
    };
  }

  juce.backend = {
    emitEvent: function (id, object) {
      if (replaced) return;
      var text = JSON.stringify({ id: String(id), data: object === undefined ? null : object });
      if (socket && socket.readyState === 1) socket.send(text); else waiting.push(text);
    },
    addEventListener: function (id, fn) {
      if (!listeners.has(id)) listeners.set(id, new Set());
      listeners.get(id).add(fn);
      return [id, fn];
    },
    removeEventListener: function (handle) {
      if (Array.isArray(handle) && listeners.has(handle[0])) listeners.get(handle[0]).delete(handle[1]);
    }
  };

  connect();
})();

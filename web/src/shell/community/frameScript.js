// The host's script in every plug-in frame. Its text never changes (per-frame values come in the
// inert payload element), so the page's policy can allow it by its digest.
(function () {
  'use strict';
  var payloadEl = document.getElementById('vorne-frame-payload');
  var cfg = JSON.parse(payloadEl.textContent);
  payloadEl.remove();
  var script = document.currentScript;
  if (script) script.remove();
  // Taken before plug-in code runs: `window.parent` and `postMessage` are replaceable.
  var parentWindow = window.parent;
  var post = parentWindow.postMessage.bind(parentWindow);
  var postToHost = function (msg) { post(msg, '*'); };
  var base = { channel: cfg.channel, version: 1, sessionId: cfg.sessionId };
  var envelope = function (extra) { return Object.assign({}, base, extra); };
  var lock = function (name, value) {
    try { Object.defineProperty(window, name, { value: value, writable: false, configurable: false }); } catch (e) {}
  };
  ['fetch', 'XMLHttpRequest', 'WebSocket', 'EventSource', 'WebTransport', 'Worker', 'SharedWorker',
   'RTCPeerConnection', 'webkitRTCPeerConnection', 'open'].forEach(function (n) { lock(n, undefined); });
  try {
    Object.defineProperty(navigator, 'sendBeacon', { value: function () { return false; }, writable: false, configurable: false });
  } catch (e) {}

  // A key with Ctrl or Cmd goes with the gesture: the desktop's own keys (Spotlight, the window
  // switch keys) work while the frame has the keyboard; the host runs only those.
  var gesture = function (ev) {
    if (!ev.isTrusted) return;
    var msg = { type: 'gesture', gestureToken: cfg.gestureToken };
    if (ev.type === 'keydown' && (ev.ctrlKey || ev.metaKey)) {
      msg.key = { key: ev.key, code: ev.code, ctrlKey: ev.ctrlKey, metaKey: ev.metaKey, altKey: ev.altKey, shiftKey: ev.shiftKey };
    }
    postToHost(envelope(msg));
  };
  window.addEventListener('pointerdown', gesture, true);
  window.addEventListener('keydown', gesture, true);

  var pending = new Map();
  var seq = 0;
  var request = function (method, params) {
    if (typeof method !== 'string' || method.length === 0 || method.length > 80)
      return Promise.reject(new Error('invalid broker method'));
    seq += 1;
    var requestId = cfg.sessionId.slice(0, 12) + '-' + seq;
    return new Promise(function (resolve, reject) {
      pending.set(requestId, { resolve: resolve, reject: reject });
      postToHost(envelope({ type: 'request', requestId: requestId, method: method, params: params === undefined ? {} : params }));
    });
  };
  var api = {
    apiVersion: '1',
    request: request,
    storage: Object.freeze({
      get: function (key) { return request('storage.get', { key: key }); },
      set: function (key, value) { return request('storage.set', { key: key, value: value }); },
      delete: function (key) { return request('storage.delete', { key: key }); },
    }),
    workspace: Object.freeze({
      requestAccess: function (mode) { return request('workspace.requestAccess', { mode: mode === undefined ? 'read' : mode }); },
      handles: function () { return request('workspace.listHandles', {}); },
      list: function (handle, path) { return request('workspace.listFiles', { handle: handle, path: path === undefined ? '' : path }); },
      readText: function (handle, path) { return request('workspace.readText', { handle: handle, path: path }); },
      writeText: function (handle, path, contents) { return request('workspace.writeText', { handle: handle, path: path, contents: contents }); },
      revoke: function (handle) { return request('workspace.revoke', { handle: handle }); },
    }),
    notifications: Object.freeze({
      show: function (title, body) { return request('notifications.show', { title: title, body: body === undefined ? '' : body }); },
    }),
  };
  lock('vorne', Object.freeze(api));

  // The desktop gives this frame the keys (its window came forward, an overlay closed) by focusing
  // the relay, which asks this frame to take them: the element that last had them here takes them
  // back.
  var lastFocused = null;
  window.addEventListener('focusin', function (ev) { lastFocused = ev.target; }, true);
  var takeKeys = function () {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', takeKeys, { once: true });
      return;
    }
    if (lastFocused && lastFocused.isConnected && lastFocused !== document.body && typeof lastFocused.focus === 'function') {
      lastFocused.focus({ preventScroll: true });
    } else if (document.body) {
      // Nothing here had them yet: the page itself takes them, so that they never stay in the relay.
      if (!document.body.hasAttribute('tabindex')) document.body.tabIndex = -1;
      document.body.focus({ preventScroll: true });
    }
  };

  window.addEventListener('message', function (ev) {
    var d = ev.data;
    if (ev.source !== parentWindow || !d || typeof d !== 'object') return;
    if (d.channel === cfg.channel && d.type === 'take-keys') return takeKeys();
    if (d.channel !== cfg.channel || d.version !== 1 || d.sessionId !== cfg.sessionId || d.type !== 'response') return;
    var p = pending.get(d.requestId);
    if (!p) return;
    pending.delete(d.requestId);
    if (d.ok) p.resolve(d.result === undefined ? null : d.result);
    else p.reject(new Error(typeof d.error === 'string' && d.error ? d.error : 'plugin request failed'));
  });

  var report = function (text) {
    var message = String(text || '').slice(0, 300) || 'Plugin runtime error';
    postToHost(envelope({ type: 'runtime-error', message: message }));
  };
  window.addEventListener('error', function (ev) { report(ev.error && ev.error.message ? ev.error.message : ev.message); });
  // The plug-in's scripts come from blob: URLs, so the window's error event hides their messages
  // ("Script error."). Its callbacks run through these wrappers instead, which see the thrown
  // value itself and report its message.
  var reportThrown = function (e) { report(e && e.message ? e.message : String(e)); };
  var guard = function (fn) {
    if (typeof fn !== 'function') return fn;
    return function () {
      try { return fn.apply(this, arguments); } catch (e) { reportThrown(e); }
    };
  };
  var wrapped = new WeakMap();
  var listenerOf = function (fn) {
    if (typeof fn !== 'function') return fn;
    var w = wrapped.get(fn);
    if (!w) { w = guard(fn); wrapped.set(fn, w); }
    return w;
  };
  var targetProto = EventTarget.prototype;
  var addListener = targetProto.addEventListener;
  var removeListener = targetProto.removeEventListener;
  targetProto.addEventListener = function (type, fn, options) { return addListener.call(this, type, listenerOf(fn), options); };
  targetProto.removeEventListener = function (type, fn, options) { return removeListener.call(this, type, listenerOf(fn), options); };
  ['setTimeout', 'setInterval', 'requestAnimationFrame', 'queueMicrotask'].forEach(function (name) {
    var original = window[name];
    if (typeof original !== 'function') return;
    window[name] = function (fn) {
      var args = Array.prototype.slice.call(arguments);
      args[0] = guard(fn);
      return original.apply(window, args);
    };
  });
  window.addEventListener('unhandledrejection', function (ev) {
    var r = ev.reason;
    report(r && r.message ? r.message : String(r));
  });
  window.addEventListener('beforeunload', function () { report('Sandbox navigation attempt blocked'); });

  // Inline scripts of the page and the background code start as blob: scripts, in order.
  var run = function (code, done) {
    var url = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
    var el = document.createElement('script');
    el.src = url;
    el.async = false;
    el.onload = el.onerror = function () { URL.revokeObjectURL(url); if (done) done(); };
    (document.head || document.documentElement).appendChild(el);
  };
  var start = function () { (cfg.scripts || []).forEach(function (code) { run(code); }); };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
  postToHost(envelope({ type: 'ready' }));
})();

// The content frame's program (run by the preview bootstrap): it starts the page's own scripts,
// keeps links and forms inside the preview, and in edit mode selects, restyles, duplicates, deletes
// and moves elements. Edits are made to the live page and to an untouched copy of the page as it
// was parsed, so what is stored is the page with the edits and nothing the page's scripts did.
'use strict';
var config = window.__VORNE_PREVIEW__;
var CHANNEL = 'vorne:canvix-preview';
var VERSION = 1;
var MODULE_MESSAGE = 'Isolated previews require standalone JavaScript, not module imports.';
var ORIGINAL_TYPE = 'data-vorne-type';
var RESERVED = ['vorne-preview-payload', 'vorne-preview-bootstrap', 'vorne-preview-runtime', 'vorne-preview-policy', 'vorne-preview-editing'];
var EDIT_ATTRS = ['data-vorne-selected', 'data-vorne-hover', 'data-vorne-editing'];
var COMPUTED = ['font-size', 'font-weight', 'line-height', 'letter-spacing', 'color', 'background-color', 'padding', 'margin', 'border', 'border-radius'];
var MAX_HTML_BYTES = 25000000;
var MAX_RECORD_BYTES = 100000000;
var MIME_TYPES = ['video/mp4;codecs=h264', 'video/mp4', 'video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm'];

var editing = config.edit === true;
var pristine = null;
var twins = new WeakMap();
var selected = null;
var hovered = null;
var textTarget = null;
var persistTimer = null;
var recording = false;

function post(type, body, transfer) {
  var m = { channel: CHANNEL, version: VERSION, type: type, token: config.token };
  if (body) for (var k in body) m[k] = body[k];
  window.parent.postMessage(m, '*', transfer || []);
}

// No new windows from the preview.
try {
  window.open = function () {
    return null;
  };
} catch (e) {
  // a page cannot undo the sandbox either way
}

// ---------------------------------------------------------------- the untouched copy

function pairUp(live, copy) {
  twins.set(live, copy);
  var a = live.children;
  var b = copy.children;
  for (var i = 0; i < a.length && i < b.length; i++) {
    if (a[i].tagName === b[i].tagName) pairUp(a[i], b[i]);
  }
}

function stripEditing(root) {
  var all = [root].concat(Array.prototype.slice.call(root.querySelectorAll('[data-vorne-selected],[data-vorne-hover],[data-vorne-editing]')));
  all.forEach(function (el) {
    if (el.hasAttribute('data-vorne-editing')) el.removeAttribute('contenteditable');
    EDIT_ATTRS.forEach(function (a) {
      el.removeAttribute(a);
    });
  });
}

function cleanedHtml() {
  var root = pristine.cloneNode(true);
  RESERVED.forEach(function (id) {
    root.querySelectorAll('[id="' + id + '"]').forEach(function (el) {
      el.remove();
    });
  });
  root.querySelectorAll('[' + ORIGINAL_TYPE + ']').forEach(function (s) {
    var t = s.getAttribute(ORIGINAL_TYPE);
    if (t) s.setAttribute('type', t);
    else s.removeAttribute('type');
    s.removeAttribute(ORIGINAL_TYPE);
  });
  stripEditing(root);
  return '<!doctype html>\n' + root.outerHTML;
}

function persist() {
  clearTimeout(persistTimer);
  persistTimer = null;
  if (!pristine) return;
  var html = cleanedHtml();
  if (html.length > MAX_HTML_BYTES || new Blob([html]).size > MAX_HTML_BYTES) return;
  post('persist', { html: html });
}

function persistSoon() {
  clearTimeout(persistTimer);
  persistTimer = setTimeout(persist, 300);
}

// ---------------------------------------------------------------- starting the page

function runScripts() {
  var scripts = document.querySelectorAll('script[' + ORIGINAL_TYPE + ']');
  for (var i = 0; i < scripts.length; i++) {
    var s = scripts[i];
    if (s.getAttribute(ORIGINAL_TYPE) === 'module') {
      post('startup-error', { message: MODULE_MESSAGE });
      continue;
    }
    try {
      (0, eval)(s.textContent || '');
    } catch (e) {
      console.error(e);
    }
  }
}

var started = false;
function start() {
  if (started) return;
  started = true;
  pristine = document.documentElement.cloneNode(true);
  pairUp(document.documentElement, pristine);
  var style = document.createElement('style');
  style.id = 'vorne-preview-editing';
  style.textContent =
    '[data-vorne-hover]{outline:1px dashed rgba(56,189,248,.8)!important;outline-offset:1px}' +
    '[data-vorne-selected]{outline:2px solid #38bdf8!important;outline-offset:2px}' +
    '[data-vorne-editing]{outline:2px solid #f0abfc!important;cursor:text}';
  (document.head || document.documentElement).appendChild(style);
  runScripts();
  post('ready');
}

// Before DOMContentLoaded, with the whole document parsed: the page's scripts run as deferred
// scripts would, and their own load listeners still fire.
if (document.readyState !== 'loading') start();
else
  document.addEventListener('readystatechange', function () {
    if (document.readyState === 'interactive') start();
  });

// ---------------------------------------------------------------- selection

function pathOf(el) {
  var path = [];
  while (el && el !== document.documentElement) {
    var parent = el.parentElement;
    if (!parent) break;
    path.unshift(Array.prototype.indexOf.call(parent.children, el));
    el = parent;
  }
  return path;
}

function cleanOuter(el) {
  var c = el.cloneNode(true);
  stripEditing(c);
  return c.outerHTML;
}

function report() {
  if (!selected || !selected.isConnected) {
    selected = null;
    post('selection', { selection: null });
    return;
  }
  var r = selected.getBoundingClientRect();
  var cs = getComputedStyle(selected);
  var computed = {};
  COMPUTED.forEach(function (k) {
    computed[k] = cs.getPropertyValue(k).slice(0, 2000);
  });
  var clamp = function (n) {
    return Math.max(-1e7, Math.min(1e7, n));
  };
  post('selection', {
    selection: {
      path: pathOf(selected).map(function (i) {
        return Math.min(i, 100000);
      }),
      rect: { x: clamp(r.left), y: clamp(r.top), width: clamp(r.width), height: clamp(r.height) },
      tag: selected.tagName.toLowerCase().slice(0, 100),
      className: (selected.getAttribute('class') || '').slice(0, 1000),
      inlineStyle: (selected.getAttribute('style') || '').slice(0, 20000),
      outerHTML: cleanOuter(selected).slice(0, 1000000),
      computed: computed,
    },
  });
}

function depth(el) {
  var n = 0;
  for (var e = el; e && e !== document.documentElement; e = e.parentElement) n++;
  return n;
}

function select(el) {
  // Paths of at most 64 steps: deeper elements select their ancestor at that depth.
  while (el && depth(el) > 64) el = el.parentElement;
  if (hovered) hovered.removeAttribute('data-vorne-hover');
  hovered = null;
  if (selected && selected !== el) selected.removeAttribute('data-vorne-selected');
  selected = el;
  if (el) el.setAttribute('data-vorne-selected', '');
  report();
}

function endTextEdit() {
  if (!textTarget) return;
  var el = textTarget;
  textTarget = null;
  el.removeAttribute('contenteditable');
  el.removeAttribute('data-vorne-editing');
  syncText(el);
  persist();
}

function syncText(el) {
  var twin = twins.get(el);
  if (!twin) return;
  var copy = el.cloneNode(true);
  stripEditing(copy);
  twin.innerHTML = copy.innerHTML;
  pairUp(el, twin);
}

function editable(target) {
  var el = target && target.nodeType === 1 ? target : target && target.parentElement;
  if (!el || el === document.documentElement || RESERVED.indexOf(el.id) >= 0) return null;
  return el;
}

function setEdit(on) {
  editing = on;
  if (!on) {
    endTextEdit();
    if (hovered) hovered.removeAttribute('data-vorne-hover');
    hovered = null;
    if (selected) select(null);
  }
}

// ---------------------------------------------------------------- edits

function patchStyle(props) {
  if (!selected || props === null || typeof props !== 'object' || Array.isArray(props)) return;
  var keys = Object.keys(props);
  if (keys.length > 32) return;
  for (var i = 0; i < keys.length; i++) {
    var v = props[keys[i]];
    if (!/^[a-z-]{1,64}$/.test(keys[i])) return;
    if (v !== null && (typeof v !== 'string' || v.length > 1000)) return;
  }
  var twin = twins.get(selected);
  keys.forEach(function (k) {
    var v = props[k];
    [selected, twin].forEach(function (el) {
      if (!el || !el.style) return;
      if (v === null || v === '') el.style.removeProperty(k);
      else el.style.setProperty(k, v);
      if (el.getAttribute('style') === '') el.removeAttribute('style');
    });
  });
  report();
  persist();
}

function deleteSelection() {
  if (!selected || selected === document.body || selected === document.head) return;
  var twin = twins.get(selected);
  if (twin) twin.remove();
  selected.remove();
  selected = null;
  report();
  persist();
}

function duplicateSelection() {
  if (!selected || !selected.parentElement || selected === document.body) return;
  var twin = twins.get(selected);
  var clone = selected.cloneNode(true);
  stripEditing(clone);
  selected.after(clone);
  if (twin) {
    var twinClone = twin.cloneNode(true);
    twin.after(twinClone);
    pairUp(clone, twinClone);
  }
  select(clone);
  persist();
}

function moveSelection(direction) {
  if (!selected || (direction !== 'up' && direction !== 'down')) return;
  var twin = twins.get(selected);
  var move = function (el) {
    if (!el) return;
    if (direction === 'up' && el.previousElementSibling) el.previousElementSibling.before(el);
    if (direction === 'down' && el.nextElementSibling) el.nextElementSibling.after(el);
  };
  move(selected);
  move(twin);
  report();
  persist();
}

// ---------------------------------------------------------------- recording

function recordCanvas(requestId, ms) {
  if (typeof requestId !== 'string' || requestId.length > 100) return;
  var fail = function (message) {
    post('record-error', { requestId: requestId, message: message });
  };
  var duration = typeof ms === 'number' && isFinite(ms) ? Math.min(30000, Math.max(250, ms)) : 6000;
  if (recording) return fail('a recording is already running');
  var canvas = document.querySelector('canvas#scene') || document.querySelector('canvas');
  if (!canvas) return fail('no canvas element in this page');
  if (typeof MediaRecorder === 'undefined' || typeof canvas.captureStream !== 'function') return fail('video recording is not supported here');
  var mime = MIME_TYPES.filter(function (t) {
    return MediaRecorder.isTypeSupported(t);
  })[0];
  if (!mime) return fail('no supported video format');
  var recorder;
  try {
    recorder = new MediaRecorder(canvas.captureStream(30), { mimeType: mime, videoBitsPerSecond: 8000000 });
  } catch (e) {
    return fail(String((e && e.message) || e));
  }
  var chunks = [];
  var size = 0;
  recording = true;
  recorder.ondataavailable = function (e) {
    if (e.data && e.data.size) {
      chunks.push(e.data);
      size += e.data.size;
    }
  };
  recorder.onerror = function (e) {
    recording = false;
    fail(String((e && e.error && e.error.message) || 'recording failed'));
  };
  recorder.onstop = function () {
    recording = false;
    if (size > MAX_RECORD_BYTES) return fail('the recording is larger than 100,000,000 bytes');
    new Blob(chunks, { type: mime }).arrayBuffer().then(function (buf) {
      var bytes = new Uint8Array(buf);
      post('record-result', { requestId: requestId, bytes: bytes, extension: mime.indexOf('video/mp4') === 0 ? 'mp4' : 'webm' }, [buf]);
    }, function (e) {
      fail(String((e && e.message) || e));
    });
  };
  recorder.start(250);
  setTimeout(function () {
    if (recorder.state !== 'inactive') recorder.stop();
  }, duration);
}

// ---------------------------------------------------------------- messages from the guard

window.addEventListener('message', function (e) {
  if (e.source !== window.parent) return;
  var d = e.data;
  if (d === null || typeof d !== 'object' || d.channel !== CHANNEL || d.version !== VERSION) return;
  switch (d.type) {
    case 'ping':
      if (d.token === config.token) post('pong', { seq: d.seq });
      return;
    case 'set-edit':
      return setEdit(d.on === true);
    case 'patch-style':
      return patchStyle(d.properties);
    case 'delete-selection':
      return deleteSelection();
    case 'duplicate-selection':
      return duplicateSelection();
    case 'move-selection':
      return moveSelection(d.direction);
    case 'record-canvas':
      return recordCanvas(d.requestId, d.durationMs);
  }
});

// ---------------------------------------------------------------- the user's input

function linkOf(target) {
  for (var el = target; el && el.nodeType === 1; el = el.parentElement) if (el.tagName === 'A' && el.hasAttribute('href')) return el;
  return null;
}

document.addEventListener(
  'click',
  function (e) {
    if (editing) {
      if (textTarget && textTarget.contains(e.target)) return;
      e.preventDefault();
      e.stopPropagation();
      endTextEdit();
      select(editable(e.target));
      return;
    }
    var a = linkOf(e.target);
    if (!a) return;
    var href = (a.getAttribute('href') || '').trim();
    e.preventDefault();
    if (href.charAt(0) === '#') {
      var id = href.slice(1);
      try {
        id = decodeURIComponent(id);
      } catch (err) {
        // the id as written
      }
      var to = id ? document.getElementById(id) : null;
      if (to) to.scrollIntoView({ behavior: 'smooth', block: 'start' });
      else if (!id) window.scrollTo({ top: 0, behavior: 'smooth' });
    } else if (/^https?:\/\//i.test(href)) {
      post('external-link', { url: href.slice(0, 2048) });
    }
  },
  true,
);

document.addEventListener(
  'dblclick',
  function (e) {
    if (!editing) return;
    e.preventDefault();
    e.stopPropagation();
    var el = editable(e.target);
    if (!el || el === document.body) return;
    if (textTarget !== el) endTextEdit();
    select(el);
    textTarget = el;
    el.setAttribute('data-vorne-editing', '');
    el.setAttribute('contenteditable', 'true');
    el.focus();
  },
  true,
);

document.addEventListener(
  'input',
  function (e) {
    if (textTarget && textTarget.contains(e.target)) {
      syncText(textTarget);
      persistSoon();
    }
  },
  true,
);

document.addEventListener(
  'keydown',
  function (e) {
    if (textTarget && e.key === 'Escape') endTextEdit();
  },
  true,
);

document.addEventListener(
  'focusout',
  function (e) {
    if (textTarget && e.target === textTarget) endTextEdit();
  },
  true,
);

document.addEventListener(
  'mouseover',
  function (e) {
    if (!editing) return;
    var el = editable(e.target);
    if (hovered && hovered !== el) hovered.removeAttribute('data-vorne-hover');
    hovered = el;
    if (el) el.setAttribute('data-vorne-hover', '');
  },
  true,
);

document.addEventListener(
  'submit',
  function (e) {
    e.preventDefault();
  },
  true,
);

var reportQueued = false;
function reportSoon() {
  if (!selected || reportQueued) return;
  reportQueued = true;
  requestAnimationFrame(function () {
    reportQueued = false;
    report();
  });
}
window.addEventListener('scroll', reportSoon, true);
window.addEventListener('resize', reportSoon);
// Reflows that are neither a scroll nor a resize of the frame (fonts, the page's own changes).
if (typeof ResizeObserver === 'function') {
  var watcher = new ResizeObserver(reportSoon);
  var watch = function () {
    if (document.body) watcher.observe(document.body);
  };
  if (document.body) watch();
  else document.addEventListener('DOMContentLoaded', watch);
}

// The guard frame's program (run by the preview bootstrap): it holds the page in a content frame
// of its own and passes on only the listed commands from the studio and the listed events from the
// page, and says so when the page stops answering or navigates away.
'use strict';
var config = window.__VORNE_PREVIEW__;
var CHANNEL = 'vorne:canvix-preview';
var VERSION = 1;
var COMMANDS = ['set-edit', 'patch-style', 'delete-selection', 'duplicate-selection', 'move-selection', 'record-canvas'];
var EVENTS = ['ready', 'startup-error', 'selection', 'persist', 'external-link', 'record-result', 'record-error'];
var STOPPED = 'Preview stopped responding or navigated away. Close and reopen it to retry.';
var frame = null;
var loadSeq = 0;
var answered = 0;
var pinger = null;

function toParent(message, transfer) {
  window.parent.postMessage(message, '*', transfer || []);
}

function ofChannel(d) {
  return d !== null && typeof d === 'object' && d.channel === CHANNEL && d.version === VERSION && typeof d.type === 'string';
}

// Each load of the content frame must answer a ping within the allowed time; a document the
// content navigated to has no program and never does.
function onLoad() {
  var seq = ++loadSeq;
  var started = Date.now();
  clearInterval(pinger);
  var ping = function () {
    if (answered === seq) return clearInterval(pinger);
    if (Date.now() - started >= config.pingMs) {
      clearInterval(pinger);
      toParent({ channel: CHANNEL, version: VERSION, type: 'startup-error', message: STOPPED });
      return;
    }
    if (frame && frame.contentWindow) frame.contentWindow.postMessage({ channel: CHANNEL, version: VERSION, type: 'ping', seq: seq, token: config.token }, '*');
  };
  pinger = setInterval(ping, 500);
  ping();
}

window.addEventListener('message', function (e) {
  var d = e.data;
  if (!ofChannel(d)) return;
  if (e.source === window.parent) {
    if (COMMANDS.indexOf(d.type) >= 0 && frame && frame.contentWindow) frame.contentWindow.postMessage(d, '*');
    return;
  }
  if (!frame || e.source !== frame.contentWindow || d.token !== config.token) return;
  if (d.type === 'pong') {
    if (d.seq === loadSeq) answered = loadSeq;
    return;
  }
  if (EVENTS.indexOf(d.type) < 0) return;
  var out = {};
  for (var k in d) if (k !== 'token') out[k] = d[k];
  toParent(out, d.bytes && d.bytes.buffer instanceof ArrayBuffer ? [d.bytes.buffer] : []);
});

function start() {
  frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.setAttribute('title', 'Page');
  frame.addEventListener('load', onLoad);
  frame.srcdoc = config.content;
  document.body.appendChild(frame);
}

if (document.body) start();
else document.addEventListener('DOMContentLoaded', start);

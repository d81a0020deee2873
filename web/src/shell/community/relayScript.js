// The relay between the host page and one plug-in frame. It embeds the plug-in document from a
// blob of its own and passes on, both ways, every message that carries the channel name; its own
// policy allows no frames but blob: ones, so the plug-in frame cannot navigate anywhere.
(function () {
  'use strict';
  var payloadEl = document.getElementById('vorne-relay-payload');
  var cfg = JSON.parse(payloadEl.textContent);
  payloadEl.remove();
  if (document.currentScript) document.currentScript.remove();
  var top = window.parent;
  var url = URL.createObjectURL(new Blob([cfg.document], { type: 'text/html' }));
  var frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.setAttribute('allow', cfg.allow);
  frame.setAttribute('referrerpolicy', 'no-referrer');
  frame.title = cfg.title;
  frame.src = url;
  frame.style.cssText = 'border:0;width:100%;height:100%;display:block;background:#03060a';
  document.body.appendChild(frame);
  // The desktop gives the plug-in the keys by focusing this relay's frame element; the engine
  // lets no document but the plug-in's own move them on into its frame, so it is asked to take them.
  window.addEventListener('focus', function () {
    if (frame.contentWindow) frame.contentWindow.postMessage({ channel: cfg.channel, type: 'take-keys' }, '*');
  });
  window.addEventListener('message', function (ev) {
    var d = ev.data;
    if (!d || typeof d !== 'object' || d.channel !== cfg.channel) return;
    if (ev.source === frame.contentWindow) top.postMessage(d, '*');
    else if (ev.source === top && frame.contentWindow) frame.contentWindow.postMessage(d, '*');
  });
})();

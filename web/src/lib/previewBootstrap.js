// First script of each design-studio preview frame, inlined byte for byte: the native build puts
// the hash of this file into the page's script-src, so any edit here changes that hash too.
// It stops unless it runs in a sandboxed frame that can reach neither its parent nor the shell,
// then takes its configuration out of the document and starts the frame's program.
(function (w, d) {
  'use strict';
  function refuse(message) {
    throw new Error(message);
  }
  if (w.top === w || w.parent === w) refuse('The preview must run inside a frame.');
  var parentReadable;
  try {
    parentReadable = w.parent.document != null;
  } catch (e) {
    parentReadable = false;
  }
  if (parentReadable) refuse('The preview frame can read its parent.');
  if ('__VORNE_IPC__' in w) refuse('Native APIs are unexpectedly present in the preview.');
  var payload = d.getElementById('vorne-preview-payload');
  if (!payload) refuse('The preview configuration is missing.');
  var text = payload.textContent;
  payload.remove();
  var config;
  try {
    config = JSON.parse(text);
  } catch (e) {
    refuse('The preview configuration is not valid JSON.');
  }
  // The frame's own program travels in the configuration and runs as evaluated text, which the
  // frame's policy allows where it allows no other inline script.
  var runtime = config && typeof config.runtime === 'string' ? config.runtime : null;
  if (runtime !== null) delete config.runtime;
  Object.defineProperty(w, '__VORNE_PREVIEW__', { value: Object.freeze(config), writable: false, configurable: false });
  if (runtime !== null) new w.Function(runtime)();
})(window, document);

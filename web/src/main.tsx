import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { registerBuiltinApps } from './apps/builtin';
import { CrashBoundary } from './shell/CrashBoundary';
import { Root } from './shell/Root';
import { installDropRouting } from './shell/dropZones';

registerBuiltinApps();

window.addEventListener('error', (e) => {
  console.error('[vorne] uncaught', e.error ?? e.message);
});
window.addEventListener('unhandledrejection', (e) => {
  console.error('[vorne] unhandled rejection', e.reason);
});

const root = document.getElementById('root');
if (!root) throw new Error('root element missing');

if (window.top !== window.self) {
  // Inside a frame the page would share the window with a stranger; it does not start.
  document.documentElement.style.background = '#03060a';
  document.body.style.background = '#03060a';
  const note = document.createElement('div');
  note.textContent = 'Vorne Davaduru can’t run inside a frame.';
  note.style.cssText =
    'display:flex;align-items:center;justify-content:center;height:100%;color:#5a706a;font-size:13px;';
  root.replaceChildren(note);
} else {
  // From the first moment: a file dropped before the desktop is up must not be opened by the web
  // view in place of the page.
  installDropRouting();
  createRoot(root).render(
    <StrictMode>
      <CrashBoundary>
        <Root />
      </CrashBoundary>
    </StrictMode>,
  );
}

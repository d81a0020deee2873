// Community plug-ins: sandboxed frames behind the broker channel, resolution and activation.
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { BackgroundHost } from './BackgroundHost';

export {
  activateCommunity, activeCommunity, deactivateCommunity, hydrateCommunity, privilegedRequests, reportRuntimeFailure,
  setCommunityDeps, syncCommunityDependencies, useCommunityPlugins,
} from './store';
export { checkManifest, capabilityLabel } from './manifest';
export { satisfies } from './versions';
export { fnv1a } from './hash';

let mounted = false;

/** The hidden container of the background frames, once per page. */
export function mountBackgroundHost(): void {
  if (mounted || typeof document === 'undefined') return;
  mounted = true;
  const el = document.createElement('div');
  el.id = 'vorne-community-background';
  document.body.appendChild(el);
  createRoot(el).render(createElement(BackgroundHost));
}

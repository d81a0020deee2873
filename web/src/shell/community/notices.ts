// A plug-in's notifications as toasts: each names the plug-in (so none can pass for the
// desktop's own), one plug-in shows at most one at a time and a few a minute, and its toasts go
// when it stops.
import { useToasts, toast } from '../toasts';

export const NOTICE_LIMIT = 5;
export const NOTICE_WINDOW_MS = 60_000;
export const NOTICE_RATE_ERROR = 'plugin notification rate limit exceeded';

const shownAt = new Map<string, number[]>();
const keyOf = (pluginId: string) => `plugin-notice:${pluginId}`;

/** Shows the notice unless the plug-in had its share of this minute; answers whether it showed. */
export function showPluginNotice(pluginId: string, name: string, title: string, body: string | undefined, now: number): boolean {
  const recent = (shownAt.get(pluginId) ?? []).filter((t) => now - t < NOTICE_WINDOW_MS);
  if (recent.length >= NOTICE_LIMIT) {
    shownAt.set(pluginId, recent);
    return false;
  }
  recent.push(now);
  shownAt.set(pluginId, recent);
  // Its newer notice takes the place of the one still shown or waiting.
  toast.info(`${name || pluginId}: ${title}`, { body: body || undefined, dedupeKey: keyOf(pluginId) });
  return true;
}

/** The plug-in stopped: its notices shown or waiting go, and its count starts over. */
export function stopPluginNotices(pluginId: string): void {
  shownAt.delete(pluginId);
  const { visible, queued, dismiss } = useToasts.getState();
  for (const t of [...visible, ...queued]) if (t.dedupeKey === keyOf(pluginId)) dismiss(t.id);
}

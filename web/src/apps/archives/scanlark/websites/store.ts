// `useScanlarkWebsites`: the website rips as the database lists them, kept current by the rip
// pipeline's events; starting, stopping, continuing and deleting rips, opening a finished clone in
// the code editor, and design extraction. Holds the "scanlark-websites" busy key while a rip is
// queued or running or an extraction is in flight.
import { create } from 'zustand';
import { archivesBusy } from '../../../../lib/busy';
import { nativeCommands } from '../../../../lib/commands.generated';
import { listWebsiteRips } from '../../../../lib/db/scanlark';
import { appRegistry } from '../../../../shell/appRegistry';
import { cloneWorkspace } from '../../../../shell/cloneWorkspace';
import { useProviders } from '../../../../shell/providers';
import { toast } from '../../../../shell/toasts';
import { useWindows } from '../../../../shell/windows';
import { readableFailure, splitFailure } from '../../../../shell/errors';
import { devServerPort, isTerminal, normalizeSiteUrl, readRip, RIP_STATUSES, websiteModelFor, type RipStatus, type WebsiteRip } from './model';

export const WEBSITES_BUSY_KEY = 'scanlark-websites';
export const WEBSITES_BUSY = 'Stop or finish Scanlark website work before disabling the plugin.';

export interface RipEvent {
  id: string;
  status: RipStatus;
  phase: string;
  logDelta?: string | null;
  thumbnailPath?: string | null;
  sessionId?: string | null;
}

/** The event as the pipeline sends it, or null for anything else. */
export function readRipEvent(p: unknown): RipEvent | null {
  if (typeof p !== 'object' || p === null) return null;
  const o = p as Record<string, unknown>;
  if (typeof o.id !== 'string' || !(RIP_STATUSES as unknown[]).includes(o.status) || typeof o.phase !== 'string') return null;
  const opt = (v: unknown) => (typeof v === 'string' ? v : null);
  return { id: o.id, status: o.status as RipStatus, phase: o.phase, logDelta: opt(o.logDelta), thumbnailPath: opt(o.thumbnailPath), sessionId: opt(o.sessionId) };
}

/** An error's text form as "String(error)" gives it ("Error: message" for an error object). */
const asText = (e: unknown) => String(e);
const bodyOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Timers of opening a clone, from the click: the layout waits for the project switch; the dev
// server needs a while before the preview can show it.
export const LAYOUT_DELAY_MS = 300;
export const PREVIEW_RELOADS_MS = [7000, 14000];
const START_FILES = ['/src/app/page.tsx', '/README.md', '/package.json'];

interface WebsitesState {
  rips: WebsiteRip[];
  loaded: boolean;
  extracting: Set<string>;
  load(): Promise<void>;
  rip(text: string, selection: string): Promise<void>;
  cancel(id: string): Promise<void>;
  continueRip(id: string): Promise<void>;
  remove(id: string): Promise<boolean>;
  openInVorne(id: string): Promise<void>;
  applyEvent(e: RipEvent): void;
  extractDesign(id: string, selection: string): Promise<void>;
}

const providers = () => useProviders.getState().providers;

// A rip's events and the list's reads cross: a read issued before a log line was stored can answer
// after the line's event was applied, and reads can answer out of order. An older answer never
// replaces a newer one, and a rip whose shown log runs past the stored one keeps what its events
// brought (the pipeline stores every line before it sends it, so the stored log is a prefix).
let loadsIssued = 0;
let loadsApplied = 0;
function fresher(stored: WebsiteRip, shown: WebsiteRip | undefined): WebsiteRip {
  if (!shown || shown.log.length <= stored.log.length || !shown.log.startsWith(stored.log)) return stored;
  const { status, phase, log, thumbnail_path, session_id, updated_at } = shown;
  return { ...stored, status, phase, log, thumbnail_path: thumbnail_path ?? stored.thumbnail_path, session_id: session_id ?? stored.session_id, updated_at };
}

export const useScanlarkWebsites = create<WebsitesState>((set, get) => ({
  rips: [],
  loaded: false,
  extracting: new Set(),

  async load() {
    const seq = ++loadsIssued;
    const rows = await listWebsiteRips();
    if (seq < loadsApplied) return;
    loadsApplied = seq;
    const shown = new Map(get().rips.map((r) => [r.id, r]));
    set({ rips: rows.map((r) => readRip(r as Record<string, unknown>)).map((r) => fresher(r, shown.get(r.id))), loaded: true });
  },

  async rip(text, selection) {
    const site = normalizeSiteUrl(text);
    if (!site) {
      toast.error('Enter a valid URL');
      return;
    }
    if (get().rips.some((r) => r.status === 'running')) {
      toast.info('A rip is already running — it\'ll need to finish first.');
      return;
    }
    try {
      const model = websiteModelFor(providers(), selection);
      await nativeCommands.scanlarkWebsiteRip(site.url, model);
      await get().load();
    } catch (e) {
      toast.error(`Rip failed to start: ${asText(e)}`);
    }
  },

  async cancel(id) {
    try {
      await nativeCommands.scanlarkWebsiteCancel(id);
      await get().load();
    } catch (e) {
      toast.error('Website agent was not stopped', { body: bodyOf(e) });
    }
  },

  async continueRip(id) {
    try {
      await nativeCommands.scanlarkWebsiteContinue(id);
      await get().load();
    } catch (e) {
      toast.error('Website agent could not continue', { body: bodyOf(e) });
    }
  },

  async remove(id) {
    try {
      await nativeCommands.scanlarkWebsiteDelete(id);
    } catch (e) {
      toast.error('Website project was not deleted', { body: bodyOf(e) });
      return false;
    }
    set({ rips: get().rips.filter((r) => r.id !== id) });
    return true;
  },

  async openInVorne(id) {
    const editor = cloneWorkspace();
    if (!appRegistry.has('vorne') || !editor) {
      toast.warning('Enable the Vorne editor plugin to open this clone');
      return;
    }
    const r = get().rips.find((x) => x.id === id);
    if (!r) return;
    const started = Date.now();
    await editor.openProject(r.project_path);
    useWindows.getState().openApp('vorne');
    const port = devServerPort(r.id);
    toast.info('Starting the clone\'s dev server — the preview will go live shortly.');
    const at = (ms: number, fn: () => void) => setTimeout(fn, Math.max(0, started + ms - Date.now()));
    at(LAYOUT_DELAY_MS, () => {
      void (async () => {
        editor.resetLayout();
        for (const f of START_FILES) {
          const path = r.project_path + f;
          if (await nativeCommands.pathExists(path).catch(() => false)) {
            editor.openFile(path, f.slice(f.lastIndexOf('/') + 1));
            break;
          }
        }
        editor.openTerminal(`webdev-${r.id}`, `npm run dev -- -p ${port}`, 'dev server');
        editor.showWebPreview(`http://localhost:${port}`);
      })();
    });
    for (const ms of PREVIEW_RELOADS_MS) at(ms, () => editor.reloadPreview());
  },

  applyEvent(e) {
    // A failure's reason comes as its last log line, marked "✗".
    const reason = e.status === 'error' && e.logDelta?.startsWith('✗') ? e.logDelta.replace(/^✗\s*/, '').trim() : '';
    if (e.status === 'done') toast.success('Website clone finished');
    else if (e.status === 'error') {
      const body = reason || get().rips.find((r) => r.id === e.id)?.error || undefined;
      toast.error('Website rip failed', body ? { body } : undefined);
    }
    const rips = get().rips;
    if (!rips.some((r) => r.id === e.id)) {
      void get().load().catch((err) => console.error('[scanlark] website rips not reloaded', err));
      return;
    }
    set({
      rips: rips.map((r) => {
        if (r.id !== e.id) return r;
        return {
          ...r,
          status: isTerminal(r.status) && !isTerminal(e.status) ? r.status : e.status,
          phase: e.phase || r.phase,
          log: e.logDelta ? `${r.log}${e.logDelta}\n` : r.log,
          thumbnail_path: e.thumbnailPath ?? r.thumbnail_path,
          session_id: e.sessionId ?? r.session_id,
          error: reason || r.error,
          updated_at: Date.now(),
        };
      }),
    });
  },

  async extractDesign(id, selection) {
    if (get().extracting.has(id)) return;
    set({ extracting: new Set([...get().extracting, id]) });
    try {
      const model = websiteModelFor(providers(), selection);
      const design = await nativeCommands.scanlarkWebsiteExtractDesign(id, model);
      const at = Date.now();
      set({ rips: get().rips.map((r) => (r.id === id ? { ...r, design_json: design, design_at: at } : r)) });
      toast.success('Design MD ready');
    } catch (e) {
      const { headline, detail } = splitFailure(readableFailure(asText(e)));
      toast.error(`Extract failed: ${headline}`, detail !== null ? { body: detail } : undefined);
    } finally {
      const left = new Set(get().extracting);
      left.delete(id);
      set({ extracting: left });
    }
  },
}));

// Set again while busy: Folderra's deactivation clears every key, and a rip may still be running.
let wasBusy = false;
useScanlarkWebsites.subscribe((s) => {
  const busy = s.extracting.size > 0 || s.rips.some((r) => r.status === 'queued' || r.status === 'running');
  if (busy || wasBusy) archivesBusy.set(WEBSITES_BUSY_KEY, busy, WEBSITES_BUSY);
  wasBusy = busy;
});

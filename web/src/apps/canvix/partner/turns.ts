// The design partner's turns on the "canvix" thread: the canvas context in front of each prompt,
// one undo step per turn, and what the finished reply does to the design.
import { create } from 'zustand';
import { canvixBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import { insertAsset } from '../../../lib/db/assets';
import { upsertChat, type ChatRow } from '../../../lib/db/chats';
import { useAppConfig } from '../../../lib/state/stores';
import { ulid } from '../../../lib/ulid';
import { scheduleEmbedding } from '../../archives/search/indexer';
import { chatEmbeddingText } from '../../archives/search/text';
import { appSystemText, appToolGrants } from '../../../shell/appAssistant';
import { keyHint } from '../../../shell/hotkeys';
import { mapChat, slotOfChat, storedThreadMessages, unmapChat, useAssistantThreads, type Thread } from '../../../shell/assistantThreads';
import { cleanupChat, flattenHistory, sendTurn, supportsImages } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { IMAGE_SIZE, imageModelFor, pickImageProvider } from '../../../shell/imageProvider';
import { useModelPrefs, useProviders, useSkills } from '../../../shell/providers';
import { removeToast, toast } from '../../../shell/toasts';
import { onCommandFailures, runCanvasCommands, type CommandResult } from '../commands';
import { bringIntoView } from '../editing';
import { failureSummary } from '../imports';
import { computeExportBounds, renderPngBytes } from '../exporting';
import { studioActivity, useCanvixProjects } from '../projects';
import { webpageOps } from '../webpage/store';
import { docOps, useCanvixDoc } from '../store';
import { brandContract, normalizeDesignSystem } from './designSystem';
import { buildPlans, freeSpot } from './plan';
import type { Shape } from '../types';
import { fillPlaceholders, imagePlaceholders, MAX_PAGE_IMAGES, repairTurn, type Turn } from './prompts';
import { describeIssues, qualityIssues } from './quality';
import { canvasSummary, classifyReply, svgShape, type PartnerMode } from './reply';
import { afterRunExit, runSent, runStarted, wireRunExits } from './runExit';
import { designSystems } from './systemsStore';
import { deriveTokens } from './tokens';

export const IMAGE_NOTE =
  'The attached image is a render of the CURRENT canvas. Read it to judge layout, spacing, alignment, color, contrast, and overlap before deciding what to change.';
export const NO_IMAGE_NOTE = 'No image is attached. Use the structured canvas context below; do not claim to have visually inspected it.';
const HTML_REASON = 'Wait for webpage preparation before switching projects or disabling Canvix.';
const IMAGE_REASON = 'Wait for Canvix image generation to finish before disabling the plugin.';

interface PartnerState {
  /** The mode of the running turn, read when its reply finishes. */
  mode: PartnerMode | null;
  /** The page the running refinement started from, for the stub check. */
  previousHtml: string | null;
  repaired: boolean;
  running: boolean;
}
export const usePartner = create<PartnerState>(() => ({ mode: null, previousHtml: null, repaired: false, running: false }));

const thread = () => useAssistantThreads.getState().threads.canvix;

// What the running turn found on the canvas, and the canvas commands of it that failed: the reply
// may call its work done, so what did not happen is said beside it.
const turnLog = { before: new Set<string>(), failed: [] as CommandResult[] };

export const commandFailureText = (failed: CommandResult[]) => failureSummary(failed.map((r) => `${r.action}: ${r.error ?? 'failed'}`));

function beginTurnLog(): void {
  turnLog.before = new Set(useCanvixDoc.getState().shapes.map((s) => s.id));
  turnLog.failed = [];
  onCommandFailures((failed) => turnLog.failed.push(...failed));
}

/** Reports the turn's failed commands and brings what it made into view. */
function closeTurnLog(): void {
  onCommandFailures(null);
  const failed = turnLog.failed;
  turnLog.failed = [];
  if (failed.length) toast.warning(`${failed.length} canvas command${failed.length === 1 ? '' : 's'} failed`, { body: commandFailureText(failed) });
  const made = useCanvixDoc.getState().shapes.filter((s) => !s.parentId && !turnLog.before.has(s.id)).map((s) => s.id);
  if (made.length) bringIntoView(made);
}

/** The prompt with the canvas context, the first turn's persona and brand contract in front. */
export async function composePrompt(prompt: string, t: Thread, selection: string): Promise<{ text: string; imagePath: string | null }> {
  const s = useCanvixDoc.getState();
  const parts: string[] = [];
  if (!t.sessionId) {
    const cfg = useAppConfig.getState().config.canvix;
    const persona = appSystemText('canvix', cfg, (id) => useSkills.getState().items[id]);
    if (persona) parts.push(persona);
    const ds = designSystems.active();
    if (ds) parts.push(brandContract(ds, deriveTokens(ds)));
  }
  let imagePath: string | null = null;
  const bounds = supportsImages(selection) ? computeExportBounds(s.shapes, new Set()) : null;
  if (bounds) {
    try {
      imagePath = await nativeCommands.canvixSnapshotWrite(await renderPngBytes(bounds));
    } catch {
      imagePath = null;
    }
  }
  parts.push(canvasSummary(s.shapes, s.selection), imagePath ? IMAGE_NOTE : NO_IMAGE_NOTE, '---', prompt);
  return { text: parts.join('\n\n'), imagePath };
}

/** Sends one partner turn; everything it changes on the canvas undoes as one step. */
export async function sendPartnerTurn(turn: Turn, mode: PartnerMode | null, extra: Partial<PartnerState> = {}): Promise<void> {
  const store = useAssistantThreads.getState();
  if (store.threads.canvix.running) return;
  usePartner.setState({ mode, previousHtml: null, repaired: false, ...extra, running: true });
  studioActivity.designTurnRunning = true;
  docOps.beginHistoryCoalesce();
  beginTurnLog();
  store.appendUser('canvix', turn.display);
  const t = thread();
  const chatId = t.threadId;
  mapChat(chatId, 'canvix');
  runStarted(chatId);
  store.beginAssistant('canvix', chatId);
  const selection = useModelPrefs.getState().modelFor('canvix');
  const cfg = useAppConfig.getState().config.canvix;
  try {
    const { text, imagePath } = await composePrompt(turn.prompt, t, selection);
    const grants = appToolGrants(cfg, (id) => useSkills.getState().items[id]);
    const sent = sendTurn(chatId, selection, text, flattenHistory(t.messages), grants ? { allowedTools: grants } : undefined, {
      projectRoot: null,
      sessionId: t.sessionId,
      imagePath,
    });
    runSent(chatId, sent);
    await sent;
  } catch (e) {
    console.error('[vorne] design partner turn failed', errorText(e));
    // A turn whose exit came first was ended by it, failed with its text or stopped: only a
    // turn that is still the thread's own is marked here.
    if (slotOfChat(chatId) === 'canvix') {
      unmapChat(chatId);
      cleanupChat(chatId);
      useAssistantThreads.getState().setError('canvix', errorText(e));
    }
    endTurn();
  }
}

function endTurn(): void {
  docOps.endHistoryCoalesce();
  closeTurnLog();
  studioActivity.designTurnRunning = false;
  usePartner.setState({ running: false });
}

// Each finished assistant message acts once.
const handled = new Set<string>();

/** Acts on the thread's last assistant message when its turn has ended. */
export async function onTurnFinished(t: Thread): Promise<void> {
  const last = [...t.messages].reverse().find((m) => m.role === 'assistant');
  const mode = usePartner.getState().mode;
  // A reply the user stopped, or one that failed, does not act on what it had said so far.
  if (!last || last.pending || last.stopped || last.error || handled.has(last.id)) return endTurn();
  handled.add(last.id);
  try {
    await handleReply(mode, last.content);
  } finally {
    if (!thread().running) endTurn();
  }
}

/** A new shape moved to free space when its place is taken. */
function inFreeSpace<T extends Partial<Shape>>(s: T): T {
  return { ...s, ...freeSpot(useCanvixDoc.getState().shapes, { x: s.x ?? 0, y: s.y ?? 0, w: s.w ?? 0, h: s.h ?? 0 }) };
}

export async function handleReply(mode: PartnerMode | null, text: string): Promise<void> {
  const action = classifyReply(mode, text);
  switch (action.kind) {
    case 'svg':
      docOps.addShape(inFreeSpace(svgShape(action.svg)));
      return;
    case 'html':
      await applyWebpage(action.html);
      return;
    case 'designsystem': {
      const ds = normalizeDesignSystem(action.value, `ds-${ulid()}`);
      if (!ds) return;
      ds.id = `ds-${ulid()}`;
      ds.builtin = false;
      await designSystems.save(ds).catch((e) => toast.error('Design system not saved', { body: errorText(e) }));
      await designSystems.setActive(ds.id);
      toast.success('Brand extracted', { body: `"${ds.name}" is now active` });
      return;
    }
    case 'plans':
      buildPlans(action.plans);
      if (action.plans.length === 1) toast.success('Design generated', { body: keyHint('⌘Z to undo') });
      else toast.success(`${action.plans.length} directions generated`, { body: keyHint('Keep the one you like · ⌘Z to undo') });
      return;
    case 'commands':
      runCanvasCommands(action.commands);
      return;
    case 'none':
      return;
  }
}

async function generateImage(prompt: string): Promise<{ b64: string; mime: string } | null> {
  const provider = await pickImageProvider(useProviders.getState().providers);
  if (!provider) return null;
  const out = (await nativeCommands.canvixImageGen(provider.kind, provider.baseUrl, provider.keyRef, imageModelFor(provider), prompt, IMAGE_SIZE)) as { b64?: unknown; mime?: unknown };
  if (typeof out?.b64 !== 'string' || typeof out.mime !== 'string') throw new Error('no image data');
  return { b64: out.b64, mime: out.mime };
}

/** Resolves image placeholders, checks the page once for repair, and stores it as the webpage. */
export async function applyWebpage(html: string): Promise<void> {
  const release = canvixBusy.hold('html-generation', HTML_REASON);
  const owner = useCanvixProjects.getState().activeId;
  try {
    const wanted = imagePlaceholders(html);
    let page = html;
    if (wanted.length) {
      const provider = await pickImageProvider(useProviders.getState().providers);
      let images: (string | null)[] = [];
      if (provider) {
        const n = Math.min(wanted.length, MAX_PAGE_IMAGES);
        const id = toast.info(`Generating ${n} image${n > 1 ? 's' : ''}…`, { durationMs: 0 });
        try {
          images = await Promise.all(
            wanted.slice(0, MAX_PAGE_IMAGES).map((d) =>
              generateImage(d).then((r) => (r ? `data:${r.mime};base64,${r.b64}` : null), () => null),
            ),
          );
        } finally {
          removeToast(id);
        }
      }
      page = fillPlaceholders(html, images);
    }
    if (useCanvixProjects.getState().activeId !== owner) {
      toast.error('Webpage was not applied', { body: 'The owning project changed. The original response remains in chat.' });
      return;
    }
    const previous = usePartner.getState().previousHtml;
    const issues = qualityIssues(page, previous);
    if (issues.length && !usePartner.getState().repaired) {
      toast.info('Polishing the page…');
      const mode = usePartner.getState().mode;
      void afterRunExit(thread().threadId).then(() => sendPartnerTurn(repairTurn(describeIssues(issues), page), mode, { repaired: true, previousHtml: previous }));
      return;
    }
    if (issues.length) toast.warning('Page may need a tweak', { body: describeIssues(issues) });
    try {
      webpageOps.apply(owner, page);
    } catch (e) {
      toast.error('Webpage was not applied', { body: errorText(e) });
    }
  } catch (e) {
    toast.error('Webpage preparation failed', { body: errorText(e) });
  } finally {
    release();
  }
}

/** The raster image mode: one generated image placed on the canvas. */
export async function generateRasterImage(prompt: string): Promise<void> {
  const provider = await pickImageProvider(useProviders.getState().providers);
  if (!provider) {
    toast.warning('No image provider', { body: 'Connect ChatGPT or add an image-capable OpenAI/Google key in Control Panel → Providers.' });
    return;
  }
  const ds = designSystems.active();
  const full = ds?.colors.length ? `${prompt}\nPalette: ${ds.colors.map((c) => c.value).join(', ')}` : prompt;
  const release = canvixBusy.hold('image-generation', IMAGE_REASON);
  const id = toast.info('Generating image…', { body: `${provider.name} · ${imageModelFor(provider)}`, durationMs: 0 });
  try {
    const r = await generateImage(full);
    if (!r) throw new Error('no image provider');
    const [w, h] = IMAGE_SIZE.split('x').map(Number);
    const height = Math.round((420 * h) / w);
    const ext = r.mime === 'image/jpeg' ? 'jpg' : r.mime === 'image/webp' ? 'webp' : 'png';
    const bytes = Uint8Array.from(atob(r.b64), (c) => c.charCodeAt(0));
    let stored: { id: string; kind: string; filePath: string; mimeType: string; sizeBytes: number; originalName: string };
    try {
      stored = (await nativeCommands.assetStoreBytes(bytes, `generated.${ext}`, r.mime)) as typeof stored;
      await insertAsset({
        id: stored.id, kind: stored.kind, title: stored.originalName, file_path: stored.filePath, url: null, metadata_json: null,
        mime_type: stored.mimeType, size_bytes: stored.sizeBytes, original_name: stored.originalName, created_at: Date.now(),
      });
    } catch (e) {
      throw new Error(`could not save the generated image: ${errorText(e)}`);
    }
    const placed = docOps.addShape(inFreeSpace({ kind: 'image', name: 'Generated image', x: 290, y: Math.round(350 - height / 2), w: 420, h: height, filePath: stored.filePath, assetId: stored.id, fill: 'transparent' }));
    bringIntoView([placed]);
    toast.success('Image generated', { body: 'Placed on canvas + saved to Archives.' });
  } catch (e) {
    toast.error('Image generation failed', { body: errorText(e) });
  } finally {
    removeToast(id);
    release();
  }
}

// The thread is stored 600 ms after its last change, and the finished turn acts on the design.
export function partnerRow(t: Thread): ChatRow {
  const messages = storedThreadMessages(t.messages);
  return {
    id: t.threadId,
    title: t.title || t.messages[0]?.content.slice(0, 80) || 'Canvix chat',
    messages_json: JSON.stringify(messages),
    searchable_text: messages.map((m) => m.content).join('\n'),
    session_id: t.sessionId,
    project_id: null,
    total_cost_usd: t.totalCostUsd,
    origin: 'canvix',
    created_at: t.createdAt,
    updated_at: t.updatedAt,
  };
}

let wired = false;
const saveTimers = new Map<string, ReturnType<typeof setTimeout>>();
export function wirePartner(): void {
  if (wired) return;
  wired = true;
  wireRunExits();
  useAssistantThreads.subscribe((s, prev) => {
    const t = s.threads.canvix;
    const before = prev.threads.canvix;
    if (t === before || t.messages.length === 0) return;
    if (before.running && !t.running && usePartner.getState().running) void onTurnFinished(t);
    clearTimeout(saveTimers.get(t.threadId));
    saveTimers.set(t.threadId, setTimeout(() => {
      saveTimers.delete(t.threadId);
      const row = partnerRow(t);
      upsertChat(row).then(
        () => scheduleEmbedding('chat', row.id, () => chatEmbeddingText(row.title, row.searchable_text)),
        (e) => console.error('[vorne] design chat not saved', errorText(e)),
      );
    }, 600));
  });
}

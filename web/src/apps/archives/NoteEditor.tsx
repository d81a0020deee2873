// The editor of one note: title, block body, save status, note links and backlinks, the inline
// AI actions and the blueprint visualizer. Every change is staged in the notes store at once and
// written 500 ms after the last one; closing or switching the note writes at once.
import '@blocknote/mantine/style.css';
import './noteEditor.css';
import { Component, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { blockToNode, nodeToBlock, type BlockNoteEditor } from '@blocknote/core';
import { NodeSelection, Selection } from 'prosemirror-state';
import {
  FormattingToolbar,
  FormattingToolbarController,
  getDefaultReactSlashMenuItems,
  getFormattingToolbarItems,
  SuggestionMenuController,
  useComponentsContext,
  useCreateBlockNote,
  type DefaultReactSuggestionItem,
} from '@blocknote/react';
import { BlockNoteView } from '@blocknote/mantine';
import { archivesBusy } from '../../lib/busy';
import { ulid } from '../../lib/ulid';
import { registerDropZone } from '../../shell/dropZones';
import { isEnabled } from '../../lib/plugins';
import { analyzeText } from '../../shell/connectorRouter';
import { errorText } from '../../shell/errors';
import { codeEditorNoteTabs, noteOpener, registerNoteEditorHandle, type NoteEditorProps } from '../../shell/noteEditors';
import { toast } from '../../shell/toasts';
import { PageMenu } from './PageMenu';
import { commandRegistry } from '../../shell/commands';
import { matchHotkey } from '../../shell/hotkeys';
import {
  NOTE_AI_BUSY,
  CALLOUT_COLORS,
  cleanReply,
  groupTogether,
  keyBadge,
  continuePrompt,
  INLINE_ACTIONS,
  inlinePrompt,
  linkCandidates,
  noteTextForAi,
  summarizePrompt,
  summaryBullets,
} from './ai';
import { backlinksOf, noteHref, parseAppLink } from './links';
import { takeTitleFocus, useTitleFocus } from './newNoteFocus';
import { BodyForms, useNotes, type Block, type NoteRecord } from './notes';
import { ASSET_DRAG, assetBlocks, offerPasteAsFile, pasteTooLarge, useAssets, type Asset } from './media';
import { BlueprintVisualizer, useVisualizerPref } from './Visualizer';
import { fitBlocks, schema } from './noteSchema';

export const FLUSH_DELAY_MS = 500;
// A frame that never comes (a hidden page) does not hold an edit back longer than this.
const STAGE_FALLBACK_MS = 100;
// While a write is already waiting, a run of keys is staged at most this often (the write reads
// the editor once more): staging re-renders whatever shows the note, and would fall on the next key.
const RESTAGE_MS = 1000;
// A long body is built in slices: its first blocks show at once, the rest follow between frames, so
// a note of any length opens without holding the page. A slice is sized to take about SLICE_MS.
export const FIRST_BLOCKS = 60;
// A note longer than this is edited a part at a time: every change the editor makes walks and
// redraws the blocks it holds, so what it holds is bounded, however long the note. The rest of the
// body stays as stored and is written back around the part.
export const PART_BLOCKS = 1000;
const SLICE_MS = 40;
// A note is written out as HTML (for print) this many blocks between frames.
const HTML_SLICE = 500;
const GROUP_OPEN = '<div class="bn-block-group"';
const MIN_SLICE = 100;
const WARM_SLICE = 500;

/** Runs `fn` once the frame being prepared now has been drawn; the result cancels it. */
function afterPaint(fn: () => void): () => void {
  let done = false;
  let raf = 0;
  const run = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(raf);
    clearTimeout(fallback);
    fn();
  };
  raf = requestAnimationFrame(() => setTimeout(run, 0));
  const fallback = setTimeout(run, STAGE_FALLBACK_MS);
  return () => {
    done = true;
    cancelAnimationFrame(raf);
    clearTimeout(fallback);
  };
}

type NoteBlockEditor = BlockNoteEditor<typeof schema.blockSchema, typeof schema.inlineContentSchema, typeof schema.styleSchema>;
type Transaction = Parameters<Parameters<NoteBlockEditor['transact']>[0]>[0];

/**
 * Runs a change of the body that is not the user's (building it, showing it anew): undo never
 * takes it back. Behind an editor without the keys it leaves no block selected: a body that starts
 * with an image holds that image selected from the start, and the editor shows a selected image's
 * toolbar on every change, so it would pop up over a part being built though nobody chose it.
 */
function outsideHistory(editor: NoteBlockEditor, change: (tr: Transaction) => void): void {
  editor.transact((tr) => {
    tr.setMeta('addToHistory', false);
    change(tr);
    if (tr.selection instanceof NodeSelection && !editor.isFocused()) {
      const caret = Selection.findFrom(tr.selection.$from, 1, true) ?? Selection.findFrom(tr.selection.$from, -1, true);
      if (caret) tr.setSelection(caret);
    }
  });
}

/**
 * Appends blocks at the end of the body, outside the undo history. The end is found from the
 * document's size rather than by looking up the last block's id, which walks the whole body: a
 * slice of a long note costs what its own blocks cost, however much is already built.
 */
function appendBlocks(editor: NoteBlockEditor, blocks: readonly Block[]): void {
  const nodes = blocks.map((b) => {
    const node = blockToNode(b as never, editor.pmSchema);
    node.check();
    return node;
  });
  outsideHistory(editor, (tr) => {
    const group = tr.doc.firstChild;
    if (!group) throw new Error('the note body has no block group');
    tr.insert(group.nodeSize - 1, nodes);
  });
}

const ALLOWED_LINK = /^(?:https?|ftps?|mailto|tel|callto|sms|cid|xmpp):/i;
// Stored files linked from a note (see assetUrl).
const ASSET_LINK = /^(?:asset:\/\/localhost\/|\/asset\/)/;


/** Opens an in-app link: notes through Folderra or a code-editor tab, assets in a code-editor tab. */
export function openAppLink(href: string): boolean {
  const link = parseAppLink(href);
  if (!link) return false;
  if (link.kind === 'note') {
    if (noteOpener()?.(link.id)) return true;
    if (isEnabled('@vorne/editor')) codeEditorNoteTabs()?.open(link.id);
  } else if (link.kind === 'asset' && isEnabled('@vorne/editor')) {
    codeEditorNoteTabs()?.openAsset(decodeURIComponent(link.id));
  }
  return true;
}

function runNoteAi<T>(work: () => Promise<T>): Promise<T> {
  return archivesBusy.run('note-ai', NOTE_AI_BUSY, work);
}

export default function NoteEditor({ noteId, statusSlot }: NoteEditorProps) {
  const note = useNotes((s) => s.notes[noteId]);
  if (!note) return <div className="p-6 text-sm text-fg-dim" data-note-loading>Loading note…</div>;
  if (note.readError) {
    return <div className="p-6 text-sm text-danger" role="alert" data-note-read-error>{note.readError}</div>;
  }
  const unknown = unknownBlockType(note.blocks);
  if (unknown !== null) {
    return (
      <div className="p-6 text-sm text-danger" role="alert" data-note-read-error>
        {`This note holds a block of type “${unknown}” that the editor does not know. It is shown here unopened and has not been changed.`}
      </div>
    );
  }
  return (
    <BodyBoundary key={noteId}>
      <PartedEditor note={note} statusSlot={statusSlot ?? null} />
    </BodyBoundary>
  );
}

/** The editor of a note, made anew for each part of a long note (what the last part held is written first). */
function PartedEditor({ note, statusSlot }: { note: NoteRecord; statusSlot: HTMLElement | null }) {
  const [part, setPart] = useState(0);
  const moved = useRef(false);
  const parts = Math.max(1, Math.ceil(note.blocks.length / PART_BLOCKS));
  const shown = Math.min(part, parts - 1);
  const onPart = useCallback((next: number) => {
    moved.current = true;
    setPart(next);
  }, []);
  return <EditorInstance key={shown} note={note} statusSlot={statusSlot} part={shown} parts={parts} onPart={onPart} moved={moved.current} />;
}

const partText = (start: number, end: number, total: number) =>
  `Blocks ${(start + 1).toLocaleString('en-US')}–${end.toLocaleString('en-US')} of ${total.toLocaleString('en-US')}`;

const KNOWN_TYPES = new Set(Object.keys(schema.blockSchema));

/** The first block type (children included) this editor cannot show, or null. */
function unknownBlockType(blocks: readonly Block[]): string | null {
  for (const b of blocks) {
    const type = typeof b?.type === 'string' ? b.type : '';
    if (!KNOWN_TYPES.has(type)) return type || '(none)';
    const inner = Array.isArray(b.children) ? unknownBlockType(b.children as Block[]) : null;
    if (inner !== null) return inner;
  }
  return null;
}

const loadingText = (done: number, total: number) =>
  `Loading ${done.toLocaleString('en-US')} of ${total.toLocaleString('en-US')} blocks…`;

/** The body as the editor can build it; the stored blocks stay as they are until the user edits. */
function shownBlocks(blocks: readonly Block[]): Block[] {
  const fitted = fitBlocks(blocks);
  if (fitted.changed) console.warn('[vorne] note blocks shown as text', fitted.changed);
  return fitted.blocks;
}

// A stored body the editor cannot build (a block type it does not know) is reported, not written.
class BodyBoundary extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(e: unknown) {
    return { error: errorText(e) };
  }
  componentDidCatch(e: unknown) {
    console.error('[vorne] note editor failed', errorText(e));
  }
  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div className="p-6 text-sm text-danger" role="alert" data-note-read-error>
        {`This note could not be shown: ${this.state.error.replace(/\.$/, '')}. It has not been changed.`}
      </div>
    );
  }
}

type EditorInstanceProps = {
  note: NoteRecord;
  statusSlot: HTMLElement | null;
  part: number;
  parts: number;
  onPart: (part: number) => void;
  /** Shown after the user moved to another part: its start is brought into view. */
  moved: boolean;
};

/** The blocks of `all` the part shows, and the stored blocks around them. */
function partOf(all: readonly Block[], part: number) {
  const start = Math.min(part * PART_BLOCKS, all.length);
  const end = Math.min(start + PART_BLOCKS, all.length);
  return { all, start, end, blocks: all.slice(start, end) };
}

function EditorInstance({ note, statusSlot, part, parts, onPart, moved }: EditorInstanceProps) {
  const noteId = note.id;
  const deleting = useNotes((s) => s.deleting.has(noteId));
  const [visualizer, setVisualizer] = useVisualizerPref();
  const titleRef = useRef<HTMLTextAreaElement>(null);
  // A long title wraps: the field is as tall as its lines, also after the pane is resized.
  useLayoutEffect(() => {
    const el = titleRef.current;
    if (!el) return;
    let width = -1;
    const fit = () => {
      width = el.clientWidth;
      el.style.height = 'auto';
      el.style.height = `${el.scrollHeight}px`;
    };
    fit();
    const observer = new ResizeObserver(() => el.clientWidth !== width && fit());
    observer.observe(el);
    return () => observer.disconnect();
  }, [note.title]);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const pending = useRef(false);
  // The editor starts from the note's blocks as they were when it opened: the first of them at
  // once, the rest appended by the loader below. Until the last is in, the body takes no typing and
  // is never staged, so a part of the note is never written over the whole.
  const load = useRef(((p) => ({ ...p, done: Math.min(p.blocks.length, FIRST_BLOCKS) }))(partOf(note.blocks, part)));
  // The whole body: the part as the editor holds it, between the stored blocks before and after it.
  const wholeBody = (doc: readonly unknown[]) => {
    const { all, start, end } = load.current;
    return start === 0 && end === all.length ? doc : [...all.slice(0, start), ...doc, ...all.slice(end)];
  };
  const partial = () => load.current.done < load.current.blocks.length;
  const [loading, setLoading] = useState(partial);
  const [loadError, setLoadError] = useState<string | null>(null);
  const loadLine = useRef<HTMLDivElement>(null);
  const partBar = useRef<HTMLDivElement>(null);
  const partLine = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!moved) return;
    // The part's start comes into view and takes the keys: the button that moved here is gone.
    partBar.current?.scrollIntoView({ block: 'start' });
    partLine.current?.focus({ preventScroll: true });
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const initial = useMemo(() => (load.current.blocks.length > 0 ? (shownBlocks(load.current.blocks.slice(0, FIRST_BLOCKS)) as never) : undefined), [noteId]); // eslint-disable-line react-hooks/exhaustive-deps
  const editor = useCreateBlockNote(
    {
      schema,
      initialContent: initial,
      links: {
        // The click handler finds links by this attribute; without it no click reaches onClick.
        HTMLAttributes: { 'data-inline-content-type': 'link', rel: 'noopener noreferrer nofollow' },
        isValidLink: (href: string) => ALLOWED_LINK.test(href) || ASSET_LINK.test(href) || parseAppLink(href) !== null,
        onClick: (event: MouseEvent) => {
          const a = (event.target as HTMLElement | null)?.closest('a');
          const href = a?.getAttribute('href') ?? '';
          if (parseAppLink(href)) {
            event.preventDefault();
            openAppLink(href);
            return true;
          }
          if (href) window.open(href, '_blank', 'noopener');
          return true;
        },
      },
    },
    [noteId],
  ) as unknown as NoteBlockEditor;

  // Files from the desktop are stored in the library first; library assets come by their path.
  const dropZone = useMemo(() => `note-drop-${ulid()}`, [noteId]);
  const [dropHover, setDropHover] = useState(false);
  const insertAssets = useCallback(
    (assets: Asset[]) => {
      const blocks = assetBlocks(assets);
      if (blocks.length === 0) return;
      let ref: unknown;
      try {
        ref = editor.getTextCursorPosition().block;
      } catch {
        ref = editor.document[editor.document.length - 1];
      }
      editor.insertBlocks(blocks as never, ref as never, 'after');
    },
    [editor],
  );
  useEffect(
    () =>
      registerDropZone(dropZone, (e) => {
        if (e.type === 'enter') setDropHover(true);
        else if (e.type === 'leave') setDropHover(false);
        else {
          setDropHover(false);
          useAssets.getState().ingestPaths(e.paths).then(insertAssets, (err) => console.warn('[vorne] note image drop failed', errorText(err)));
        }
      }),
    [dropZone, insertAssets],
  );

  // The body's edits are staged in the store once the key's frame is drawn: staging re-renders
  // whatever shows the note, which would otherwise hold the key back. Only the blocks an edit
  // changed are serialised again; the others keep their stored form from the last stage.
  const forms = useMemo(() => new BodyForms(), [noteId]);
  const unstaged = useRef(false);
  const flushRef = useRef(() => {});
  const cancelStage = useRef<(() => void) | null>(null);
  const stagedAt = useRef(0);
  const stageBody = useCallback(() => {
    cancelStage.current?.();
    cancelStage.current = null;
    if (!unstaged.current || partial()) return;
    unstaged.current = false;
    stagedAt.current = performance.now();
    const current = useNotes.getState().notes[noteId];
    if (!current) return;
    try {
      const body = forms.of(wholeBody(editor.document));
      if (forms.same(body, current.blocks)) return;
      useNotes.getState().stageBody(noteId, body);
      pending.current = true;
      clearTimeout(timer.current);
      timer.current = setTimeout(flushRef.current, FLUSH_DELAY_MS);
    } catch (e) {
      console.error('[vorne] note edit not staged', errorText(e));
    }
  }, [editor, forms, noteId]);

  const flush = useCallback(() => {
    stageBody();
    clearTimeout(timer.current);
    if (!pending.current) return;
    pending.current = false;
    void useNotes.getState().flushNote(noteId).catch(() => {});
  }, [noteId, stageBody]);
  flushRef.current = flush;

  const schedule = useCallback(() => {
    pending.current = true;
    clearTimeout(timer.current);
    timer.current = setTimeout(flush, FLUSH_DELAY_MS);
  }, [flush]);

  // Closing the note or switching to another writes what is still waiting; the body is read while
  // the editor's view is still there (this runs before the view's own clean-up).
  useLayoutEffect(() => () => stageBody(), [stageBody]);
  useEffect(() => () => flush(), [flush]);

  // A body changed behind the editor (an agent's tool, a reload) is shown, unless the user's own
  // edit is still waiting to be written; replacing it is not an edit of the user's.
  const applying = useRef(false);
  const seenBlocks = useRef(note.blocks);
  useEffect(() => {
    if (note.blocks === seenBlocks.current) return;
    seenBlocks.current = note.blocks;
    if (pending.current || unstaged.current) return;
    if (!partial() && forms.same(forms.of(wholeBody(editor.document)), note.blocks)) return;
    // A long body is shown again as on opening: its first blocks now, the rest by the loader.
    const shown = partOf(note.blocks, part);
    const first = shown.blocks.slice(0, FIRST_BLOCKS);
    applying.current = true;
    try {
      outsideHistory(editor, () => editor.replaceBlocks(editor.document, (first.length > 0 ? shownBlocks(first) : [{ type: 'paragraph' }]) as never));
      load.current = { ...shown, done: first.length };
    } catch (e) {
      console.error('[vorne] note body not refreshed', errorText(e));
    } finally {
      applying.current = false;
    }
    if (partial()) setLoading(true);
  }, [editor, forms, note.blocks, part]); // eslint-disable-line react-hooks/exhaustive-deps

  // Appends the rest of a long body a slice at a time, each after the page has drawn a frame.
  useEffect(() => {
    if (!loading) return;
    let size = MIN_SLICE;
    let cancel: (() => void) | null = null;
    const step = () => {
      cancel = null;
      const { blocks, done } = load.current;
      if (done >= blocks.length) {
        setLoading(false);
        // Something put into the body meanwhile (a link from another pane) is kept and staged now.
        if (unstaged.current) cancelStage.current ??= afterPaint(stageBody);
        return;
      }
      const started = performance.now();
      const slice = shownBlocks(blocks.slice(done, done + size));
      applying.current = true;
      try {
        appendBlocks(editor, slice);
      } catch (e) {
        // The body stays as far as it was built, not editable, and is never written.
        console.error('[vorne] note body not built whole', errorText(e));
        setLoadError(`This note could not be shown whole (${errorText(e).replace(/\.$/, '')}); it is shown up to block ${done} of ${blocks.length}, not editable, and has not been changed.`);
        return;
      } finally {
        applying.current = false;
      }
      load.current = { ...load.current, done: done + slice.length };
      // Each insert also pays for the body already built, so a slice never shrinks below MIN_SLICE:
      // smaller ones would make the whole load grow with the square of the note's length.
      size = Math.max(MIN_SLICE, Math.min(2000, Math.round((size * SLICE_MS) / Math.max(performance.now() - started, 1))));
      if (loadLine.current) loadLine.current.textContent = loadingText(load.current.done, blocks.length);
      cancel = afterPaint(step);
    };
    cancel = afterPaint(step);
    return () => cancel?.();
  }, [editor, loading, stageBody]);

  // Once built, the body's blocks are read and serialised a slice at a time between frames, so
  // that the first edit stages only what it changed rather than the whole body at once.
  useEffect(() => {
    if (loading) return;
    let cancel: (() => void) | null = null;
    const { all, start, end: partEnd } = load.current;
    const around = start === 0 && partEnd === all.length ? [] : [...all.slice(0, start), ...all.slice(partEnd)];
    const warm = (from: number) => {
      cancel = null;
      const { doc } = editor.prosemirrorState;
      const group = doc.firstChild;
      const count = (group?.childCount ?? 0) + around.length;
      if (!group || from >= count) return;
      const end = Math.min(count, from + WARM_SLICE);
      for (let i = from; i < end; i++) forms.warm(i < group.childCount ? nodeToBlock(group.child(i), doc) : around[i - group.childCount]);
      cancel = afterPaint(() => warm(end));
    };
    cancel = afterPaint(() => warm(0));
    return () => cancel?.();
  }, [editor, forms, loading]);

  // The toolbar is one component for the editor's life: a new one on each render (every staged
  // edit renders this note) would mount it again, closing its AI menu and forgetting that an AI
  // edit is running.
  const toolbar = useCallback(
    () => (
      <FormattingToolbar>
        {getFormattingToolbarItems()}
        <AiMenuButton editor={editor} />
      </FormattingToolbar>
    ),
    [editor],
  );

  const onChange = useCallback(() => {
    if (applying.current) return;
    unstaged.current = true;
    if (pending.current && cancelStage.current === null && performance.now() - stagedAt.current < RESTAGE_MS) {
      // The waiting write stages the body itself when its timer fires; only that timer moves on.
      clearTimeout(timer.current);
      timer.current = setTimeout(flushRef.current, FLUSH_DELAY_MS);
      return;
    }
    cancelStage.current ??= afterPaint(stageBody);
  }, [stageBody]);

  const onTitle = (title: string) => {
    try {
      useNotes.getState().stageTitle(noteId, title);
      schedule();
    } catch (e) {
      console.error('[vorne] note title not staged', errorText(e));
    }
  };

  // A note just made takes the caret in its title, with whatever was typed while it was made.
  const wantsCaret = useTitleFocus((s) => s.id === noteId);
  useEffect(() => {
    if (!wantsCaret || !titleRef.current) return;
    const typed = takeTitleFocus(noteId);
    if (typed === null) return;
    titleRef.current.focus();
    if (typed) onTitle((useNotes.getState().notes[noteId]?.title ?? '') + typed);
  }, [wantsCaret, noteId]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(
    () =>
      registerNoteEditorHandle(noteId, {
        insertLink(href, text) {
          editor.focus();
          editor.insertInlineContent([{ type: 'link', href, content: text }, ' '] as never);
        },
        focus: () => {
          // Coming back to a note goes on where it ends, not before its first word.
          const last = editor.document[editor.document.length - 1];
          try {
            if (last) editor.setTextCursorPosition(last.id, 'end');
          } catch {
            // a block without text (an image) takes no caret: the editor keeps its own
          }
          editor.focus();
        },
        // The whole note, also when the editor holds one part of it; a long one is written a slice
        // at a time between frames, as one block group so that lists run on across the slices.
        getHTML: async () => {
          const blocks = (partial() ? load.current.all : wholeBody(editor.document)) as readonly Block[];
          if (blocks.length <= HTML_SLICE) return editor.blocksToFullHTML(shownBlocks(blocks) as never);
          let inner = '';
          for (let i = 0; i < blocks.length; i += HTML_SLICE) {
            const html = editor.blocksToFullHTML(shownBlocks(blocks.slice(i, i + HTML_SLICE)) as never);
            const open = html.startsWith(GROUP_OPEN) ? html.indexOf('>') + 1 : 0;
            inner += open > 0 && html.endsWith('</div>') ? html.slice(open, -'</div>'.length) : html;
            await new Promise((resolve) => setTimeout(resolve, 0));
          }
          return `${GROUP_OPEN} data-node-type="blockGroup">${inner}</div>`;
        },
      }),
    [editor, noteId],
  );

  // A code block or table at the end keeps the caret inside it: ArrowDown on a last code block's
  // last line, or a click below the blocks, goes on in a paragraph after it.
  const toTail = () => {
    const last = editor.document[editor.document.length - 1];
    const target = !last || last.type !== 'paragraph' ? editor.insertBlocks([{ type: 'paragraph' } as never], last, 'after')[0] : last;
    if (target) editor.setTextCursorPosition(target.id, 'end');
    editor.focus();
  };
  const caretOnLastCodeLine = () => {
    const at = editor.getTextCursorPosition();
    if (at.block.type !== 'codeBlock' || at.nextBlock) return false;
    if (editor.document[editor.document.length - 1]?.id !== at.block.id) return false;
    const sel = window.getSelection();
    const code = sel?.focusNode ? (sel.focusNode instanceof Element ? sel.focusNode : sel.focusNode.parentElement)?.closest('pre') : null;
    if (!sel || !code) return false;
    const rest = document.createRange();
    rest.setStart(sel.focusNode!, sel.focusOffset);
    rest.setEnd(code, code.childNodes.length);
    return !rest.toString().includes('\n');
  };

  // Backspace in an empty first block goes back to the title.
  const onKeyDownCapture = (e: React.KeyboardEvent) => {
    // The page's hotkeys stay out of rich text; a note tab's link picker is asked for here.
    if (matchHotkey('mod+p', e) && commandRegistry.available('note.linkInsert')) {
      e.preventDefault();
      e.stopPropagation();
      void commandRegistry.run('note.linkInsert').catch(() => {});
      return;
    }
    if (e.key === 'ArrowDown' && !e.shiftKey && !e.defaultPrevented && caretOnLastCodeLine()) {
      e.preventDefault();
      e.stopPropagation();
      toTail();
      return;
    }
    if (e.key !== 'Backspace' || e.defaultPrevented) return;
    const first = editor.document[0];
    const at = editor.getTextCursorPosition().block;
    if (!first || at.id !== first.id) return;
    const empty = !Array.isArray(first.content) || first.content.length === 0;
    if (!empty || editor.getSelectedText() !== '') return;
    e.preventDefault();
    e.stopPropagation();
    titleRef.current?.focus();
  };

  const slashItems = useCallback(
    async (query: string) => {
      const own: DefaultReactSuggestionItem[] = [
        {
          title: 'Callout', subtext: 'Highlighted box (click emoji to recolor)', aliases: ['callout', 'note', 'info', 'tip', 'box'],
          group: 'Basic blocks', icon: <span>◈</span>,
          onItemClick: () => {
            const at = editor.getTextCursorPosition().block;
            const [inserted] = editor.insertBlocks([{ type: 'callout' } as never], at, 'after');
            if (inserted) editor.setTextCursorPosition(inserted, 'end');
          },
        },
        {
          title: 'Continue writing', subtext: 'Let AI extend from here', aliases: ['ai', 'continue', 'write'], group: 'AI',
          icon: <span>✦</span>,
          onItemClick: () => {
            const text = noteTextForAi(wholeBody(editor.document) as Block[]);
            void runNoteAi(() => analyzeText(continuePrompt(text), 'archives')).then(
              (reply) => editor.insertInlineContent(` ${cleanReply(reply)}`),
              (e) => toast.error('AI continue failed', { body: errorText(e) }),
            );
          },
        },
        {
          title: 'Summarize note', subtext: 'Insert a bullet summary', aliases: ['ai', 'summary', 'tldr'], group: 'AI',
          icon: <span>≡</span>,
          onItemClick: () => {
            const text = noteTextForAi(wholeBody(editor.document) as Block[]);
            const at = editor.getTextCursorPosition().block;
            void runNoteAi(() => analyzeText(summarizePrompt(text), 'archives')).then(
              (reply) => {
                const bullets = summaryBullets(cleanReply(reply));
                if (bullets.length === 0) return;
                const ref = editor.getBlock(at.id) ?? editor.document[editor.document.length - 1];
                editor.insertBlocks(bullets.map((b) => ({ type: 'bulletListItem', content: b }) as never), ref, 'after');
              },
              (e) => toast.error('AI summarize failed', { body: errorText(e) }),
            );
          },
        },
      ];
      const all = groupTogether([...own, ...getDefaultReactSlashMenuItems(editor as never)]).map((i) => ({ ...i, badge: keyBadge(i.badge) }));
      const q = query.toLowerCase();
      return all.filter((i) => i.title.toLowerCase().includes(q) || (i.aliases ?? []).some((a) => a.toLowerCase().includes(q)));
    },
    [editor],
  );

  const linkItems = useCallback(
    async (query: string): Promise<DefaultReactSuggestionItem[]> =>
      linkCandidates(useNotes.getState().list(), noteId, query).map((n) => ({
        title: n.title || 'Untitled',
        group: 'Link a note',
        onItemClick: () => editor.insertInlineContent([{ type: 'link', href: noteHref(n.id), content: n.title || 'Untitled' }, ' '] as never),
      })),
    [editor, noteId],
  );

  return (
    <div className={`relative flex min-h-full flex-col ${deleting ? 'pointer-events-none opacity-60' : ''}`}
      aria-busy={deleting || undefined} inert={deleting || undefined} data-note-editor={noteId}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) flush();
      }}>
      {visualizer && <BlueprintVisualizer note={note} />}
      <div className="relative z-10 flex items-center justify-end gap-3 px-6 pt-2 font-mono text-[10px] text-fg-dim">
        <button type="button" className="hover:text-fg" data-visualizer-toggle onClick={() => setVisualizer(!visualizer)}>
          {visualizer ? 'Blueprint visualizer on' : 'Blueprint visualizer off'}
        </button>
        <SaveStatus noteId={noteId} slot={statusSlot} />
      </div>
      <textarea ref={titleRef} value={note.title} placeholder="Untitled" aria-label="Title" data-note-title rows={1}
        onChange={(e) => onTitle(e.target.value.replace(/\r?\n/g, ' '))}
        onKeyDown={(e) => {
          if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
          e.preventDefault();
          const first = editor.document[0];
          if (first) editor.setTextCursorPosition(first, 'start');
          editor.focus();
        }}
        className="relative z-10 mx-6 mt-2 resize-none overflow-hidden bg-transparent text-2xl font-semibold text-fg outline-none placeholder:text-fg-dim/50" />
      <div className="relative z-10 flex-1 py-2" onKeyDownCapture={onKeyDownCapture} data-note-body data-drop-zone={dropZone}
        onDragOverCapture={(e) => {
          if (!e.dataTransfer.types.includes(ASSET_DRAG)) return;
          e.preventDefault();
          e.stopPropagation();
        }}
        onPasteCapture={(e) => {
          // A huge paste would hold the whole page while the editor parses it: it is offered as a file.
          const text = e.clipboardData.getData('text/plain');
          const why = pasteTooLarge(text);
          if (!why) return;
          e.preventDefault();
          e.stopPropagation();
          offerPasteAsFile(text, why, insertAssets);
        }}
        onDropCapture={(e) => {
          const path = e.dataTransfer.getData(ASSET_DRAG);
          if (!path) return;
          e.preventDefault();
          e.stopPropagation();
          const asset = Object.values(useAssets.getState().assets).find((a) => a.filePath === path);
          if (asset) insertAssets([asset]);
        }}
        onClickCapture={(e) => {
          // In-app links open here rather than in the editor's own link handling.
          const a = (e.target as HTMLElement).closest('a[href]');
          const href = a?.getAttribute('href') ?? '';
          if (!parseAppLink(href) || e.button !== 0) return;
          e.preventDefault();
          e.stopPropagation();
          openAppLink(href);
        }}>
        {/* A body still being built takes no input: it is inert rather than not editable, since the
            editor's view is made anew (the whole body drawn again) whenever its editable setting
            changes, and a view that is not editable reads the page's selection (a layout of the
            whole body) on every slice appended. */}
        {parts > 1 && (
          <div ref={partBar} className="mx-12 mb-2 flex items-center gap-3 border-b border-white/10 pb-2 text-xs text-fg-dim" data-note-part>
            <span ref={partLine} tabIndex={-1} className="outline-none" data-note-part-line>{`${partText(load.current.start, load.current.end, load.current.all.length)} · part ${part + 1} of ${parts}`}</span>
            {part > 0 && (
              <button type="button" className="rounded border border-white/15 px-2 py-0.5 text-fg hover:bg-white/10 focus-visible:ring-2 focus-visible:ring-ok"
                onClick={() => onPart(part - 1)} data-note-part-previous>
                Previous part
              </button>
            )}
          </div>
        )}
        <BlockNoteView editor={editor} theme="dark" onChange={onChange} inert={loading || undefined}
          formattingToolbar={false} slashMenu={false}>
          <FormattingToolbarController formattingToolbar={toolbar} />
          <SuggestionMenuController triggerCharacter="/" getItems={slashItems} />
          <SuggestionMenuController triggerCharacter="[" getItems={linkItems} />
        </BlockNoteView>
        {loading && (
          <div role="status" className={`sticky bottom-0 z-10 border-t border-white/10 bg-panel px-12 py-2 text-xs ${loadError ? 'text-danger' : 'text-fg-dim'}`} data-note-body-loading>
            {loadError !== null ? <span>{loadError}</span> : <span ref={loadLine}>{loadingText(load.current.done, load.current.blocks.length)}</span>}
          </div>
        )}
        {part < parts - 1 && (
          <div className="mx-12 mt-2 flex items-center gap-3 border-t border-white/10 pt-2 text-xs text-fg-dim">
            <button type="button" className="rounded border border-white/15 px-2 py-0.5 text-fg hover:bg-white/10 focus-visible:ring-2 focus-visible:ring-ok"
              onClick={() => onPart(part + 1)} data-note-part-next>
              Next part
            </button>
            <span>{partText(load.current.end, Math.min(load.current.end + PART_BLOCKS, load.current.all.length), load.current.all.length)}</span>
          </div>
        )}
        <div aria-hidden className="min-h-16 cursor-text" data-note-tail
          onMouseDown={(e) => {
            if (e.button !== 0 || deleting || loading) return;
            e.preventDefault();
            toTail();
          }} />
        {dropHover && (
          <div className="pointer-events-none absolute inset-2 z-20 flex items-center justify-center rounded-lg border-2 border-dashed border-ok/70 bg-black/70 text-sm font-semibold text-fg"
            data-note-drop-overlay>
            Drop to add to this note
          </div>
        )}
      </div>
      <BacklinksPanel note={note} />
    </div>
  );
}

function AiMenuButton({ editor }: { editor: NoteBlockEditor }) {
  const Components = useComponentsContext()!;
  const box = useRef<HTMLDivElement>(null);
  const [anchor, setAnchor] = useState<DOMRect | null>(null);
  const [busy, setBusy] = useState(false);
  const run = (instruction: string) => {
    const selection = editor.getSelectedText();
    if (selection.trim() === '') return;
    setBusy(true);
    void runNoteAi(() => analyzeText(inlinePrompt(instruction, selection), 'archives'))
      .then(
        (reply) => {
          editor.focus();
          editor.insertInlineContent(cleanReply(reply));
        },
        (e) => toast.error('AI edit failed', { body: errorText(e) }),
      )
      .finally(() => setBusy(false));
  };
  // The floating toolbar is a transformed layer that clips and shifts fixed children, so the menu
  // opens on the page's own layer.
  return (
    <div ref={box} data-ai-menu>
      <Components.FormattingToolbar.Button label={busy ? 'Working…' : 'AI actions'} mainTooltip={busy ? 'Working…' : 'AI actions'}
        isDisabled={busy} onClick={() => setAnchor(anchor ? null : box.current?.getBoundingClientRect() ?? null)}>
        <span className="px-1 text-xs font-semibold">AI</span>
      </Components.FormattingToolbar.Button>
      {anchor && (
        <PageMenu anchor={{ rect: anchor }} owner={box.current} onClose={() => setAnchor(null)}
          items={INLINE_ACTIONS.map((a) => ({ label: a.label, run: () => run(a.instruction) }))} />
      )}
    </div>
  );
}

/** "status : saved / unsaved" with Save now or Retry; in the host's slot when it offers one. */
export function SaveStatus({ noteId, slot }: { noteId: string; slot: HTMLElement | null }) {
  const pendingWrite = useNotes((s) => s.pendingWrites.has(noteId));
  const saving = useNotes((s) => s.saving.has(noteId));
  const deleting = useNotes((s) => s.deleting.has(noteId));
  const error = useNotes((s) => s.saveErrors[noteId]);
  if (!slot && !pendingWrite) return null;
  const body: ReactNode = (
    <span className="inline-flex items-center gap-2 font-mono text-[10px] text-fg-dim" data-note-status
      title={error ?? (saving ? 'Saving note…' : 'Note save status')}>
      <span>status : <span className={pendingWrite ? 'text-warn' : 'text-ok'}>{pendingWrite ? 'unsaved' : 'saved'}</span></span>
      {pendingWrite && (
        <button type="button" disabled={saving || deleting} title={error ?? 'Save now'}
          onClick={() => void useNotes.getState().flushNote(noteId).catch(() => {})}
          className="rounded border border-line px-1.5 hover:bg-white/10 disabled:opacity-50">
          {error ? 'retry' : 'save'}
        </button>
      )}
    </span>
  );
  return slot ? createPortal(body, slot) : body;
}

function BacklinksPanel({ note }: { note: NoteRecord }) {
  const notes = useNotes((s) => s.notes);
  const [open, setOpen] = useState(true);
  const { linked, mentions } = useMemo(() => backlinksOf(note, Object.values(notes)), [note, notes]);
  const total = linked.length + mentions.length;
  if (total === 0) return null;
  const title = note.title.trim();
  const item = (n: NoteRecord) => (
    <li key={n.id}>
      <button type="button" onClick={() => openAppLink(noteHref(n.id))}
        className="w-full truncate rounded px-2 py-1 text-left text-xs text-fg hover:bg-white/10">{n.title || 'Untitled'}</button>
    </li>
  );
  return (
    <section className="relative z-10 mx-6 mb-6 mt-4 rounded-lg border border-line/70 bg-black/20" data-backlinks>
      <button type="button" aria-expanded={open} onClick={() => setOpen(!open)}
        className="flex w-full items-center gap-2 px-3 py-2 text-left font-mono text-[11px] text-fg-dim hover:text-fg">
        <span>{open ? '▾' : '▸'}</span>
        <span>{`${total} linked reference${total === 1 ? '' : 's'}`}</span>
      </button>
      {open && (
        <div className="space-y-2 px-3 pb-3">
          {linked.length > 0 && (
            <div>
              <div className="px-2 text-[10px] uppercase tracking-wider text-fg-dim">Links to this page</div>
              <ul>{linked.map(item)}</ul>
            </div>
          )}
          {mentions.length > 0 && (
            <div>
              <div className="px-2 text-[10px] uppercase tracking-wider text-fg-dim">
                {title ? `Unlinked mentions of “${title}”` : 'Unlinked mentions'}
              </div>
              <ul>{mentions.map(item)}</ul>
            </div>
          )}
        </div>
      )}
    </section>
  );
}

export { CALLOUT_COLORS };

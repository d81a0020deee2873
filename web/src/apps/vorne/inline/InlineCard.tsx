// The inline-edit card: a one-line prompt over the selection, what runs, the answer, and the
// buttons of each phase. Shown as a widget of the editor, above the selection's first line.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { createRoot } from 'react-dom/client';
import type * as Monaco from 'monaco-editor';
import { acceptInline, doIt, rejectInlineEdit, submitInline, type Host } from './controller';
import { phaseOf, placeholderOf, useInlineEdit } from './store';
import './inline.css';
import { keyHint } from '../../../shell/hotkeys';
import { FailureText } from '../../../shell/FailureText';

const MAX_ROWS = 3;

let measure: CanvasRenderingContext2D | null = null;

/** The rows the textarea's placeholder takes at its width, in its font. */
function placeholderRows(el: HTMLTextAreaElement): number {
  const style = getComputedStyle(el);
  const width = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  if (!el.placeholder || !(width > 0)) return 1;
  measure ??= document.createElement('canvas').getContext('2d');
  if (!measure) return 1;
  measure.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  // Words wrap whole: count the rows the way the placeholder breaks.
  let rows = 1;
  let line = '';
  for (const word of el.placeholder.split(' ')) {
    const next = line ? `${line} ${word}` : word;
    if (line && measure.measureText(next).width > width) {
      rows += 1;
      line = word;
    } else {
      line = next;
    }
  }
  return rows;
}

function InlineCard({ onHeight }: { onHeight: (px: number) => void }) {
  const s = useInlineEdit();
  const phase = phaseOf(s);
  const input = useRef<HTMLTextAreaElement>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    input.current?.focus();
  }, [phase]);

  // The prompt grows with its lines, up to three rows; an empty one shows its whole placeholder,
  // which may need a second row in a narrow column.
  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    const fit = () => {
      const lines = s.prompt ? s.prompt.split('\n').length : placeholderRows(el);
      el.rows = Math.min(MAX_ROWS, Math.max(1, lines));
    };
    fit();
    if (s.prompt) return;
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    return () => ro.disconnect();
  }, [s.prompt, phase]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => onHeight(el.offsetHeight));
    ro.observe(el);
    onHeight(el.offsetHeight);
    return () => ro.disconnect();
  }, [onHeight]);

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    // The editor underneath must not act on the card's keys.
    e.stopPropagation();
    if (e.key === 'Escape') {
      e.preventDefault();
      rejectInlineEdit();
    } else if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      if (phase === 'review') acceptInline();
    } else if (e.key === 'Enter' && e.altKey) {
      e.preventDefault();
      void submitInline('ask');
    } else if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      void submitInline('edit');
    }
  };

  return (
    <div ref={box} className="vorne-inline-card" data-inline-card={phase} onMouseDown={(e) => e.stopPropagation()}>
      <textarea
        ref={input}
        className="vorne-inline-input"
        rows={1}
        value={s.prompt}
        placeholder={placeholderOf(phase)}
        onChange={(e) => s.setPrompt(e.target.value)}
        onKeyDown={onKeyDown}
        spellCheck={false}
        aria-label="Inline edit prompt"
      />
      {phase === 'streaming' && (
        <div className="vorne-inline-row">
          <span className="vorne-inline-busy" data-inline-status>
            {s.mode === 'ask' ? 'thinking…' : 'rewriting…'}
          </span>
          <button type="button" title="Stop and restore" onClick={rejectInlineEdit}>
            ■{' stop'}
          </button>
        </div>
      )}
      {s.mode === 'ask' && (phase === 'streaming' || phase === 'answer') && s.streamedReplacement && (
        <div className="vorne-inline-answer" data-inline-answer>
          {s.streamedReplacement}
        </div>
      )}
      {phase === 'review' && (
        <div className="vorne-inline-row">
          <button type="button" className="vorne-inline-primary" onClick={acceptInline}>
            ✓{' Accept '}
            <kbd>{keyHint('⌘↵')}</kbd>
          </button>
          <button type="button" onClick={rejectInlineEdit}>
            ✕{' Reject '}
            <kbd>esc</kbd>
          </button>
          <span className="vorne-inline-hint">or type to refine</span>
        </div>
      )}
      {phase === 'answer' && (
        <div className="vorne-inline-row">
          <button type="button" className="vorne-inline-primary" onClick={() => void doIt()}>
            ▶{' Do it'}
          </button>
          <button type="button" onClick={rejectInlineEdit}>
            {'Close '}
            <kbd>esc</kbd>
          </button>
        </div>
      )}
      {s.error && (
        <div className="vorne-inline-error" data-inline-error role="alert">
          <FailureText text={s.error} />
        </div>
      )}
    </div>
  );
}

/** Puts the card over the selection's first line, with room made for it between the lines. */
export function mountInlineCard(host: Host): () => void {
  const { m, editor } = host;
  const ctx = useInlineEdit.getState().ctx;
  const line = ctx ? host.model.getPositionAt(ctx.selStart).lineNumber : 1;
  const node = document.createElement('div');
  node.className = 'vorne-inline-widget';
  // As wide as the text column allows, from 200 to 640 px; a column narrower than that gets a
  // card as narrow as itself, since the editor clips whatever reaches past the column.
  const size = () => {
    const { contentWidth } = editor.getLayoutInfo();
    node.style.width = `${Math.min(640, Math.max(contentWidth - 24, Math.min(200, contentWidth - 8)))}px`;
  };
  size();
  const spacer = document.createElement('div');
  let zoneId: string | null = null;
  let height = 0;
  editor.changeViewZones((acc) => {
    zoneId = acc.addZone({ afterLineNumber: line - 1, heightInPx: 0, domNode: spacer, ordinal: 1 });
  });
  const widget: Monaco.editor.IContentWidget = {
    getId: () => 'vorne.inlineEdit',
    getDomNode: () => node,
    getPosition: () => ({
      position: { lineNumber: line, column: 1 },
      preference: [m.editor.ContentWidgetPositionPreference.ABOVE, m.editor.ContentWidgetPositionPreference.BELOW],
    }),
    // The card belongs to its editor: it is sized to the text column (above) and never drawn over
    // the panes beside it.
    allowEditorOverflow: false,
  };

  // The card and the selection's first line inside the editor's viewport.
  const reveal = () => {
    const lineTop = editor.getTopForLineNumber(line);
    const top = lineTop - (height ? height + 6 : 0) - 4;
    const bottom = lineTop + editor.getOption(m.editor.EditorOption.lineHeight) + 4;
    const scrollTop = editor.getScrollTop();
    const viewport = editor.getLayoutInfo().height;
    if (top < scrollTop) editor.setScrollTop(Math.max(0, top));
    else if (bottom > scrollTop + viewport) editor.setScrollTop(Math.max(0, Math.min(top, bottom - viewport)));
  };
  const prompt = () => node.querySelector<HTMLTextAreaElement>('textarea');
  const takeKeyboard = () => {
    const el = prompt();
    if (el && document.activeElement !== el) el.focus({ preventScroll: true });
    return !!el && document.activeElement === el;
  };

  const onHeight = (px: number) => {
    if (px === height || zoneId === null) return;
    height = px;
    const id = zoneId;
    editor.changeViewZones((acc) => {
      acc.removeZone(id);
      zoneId = acc.addZone({ afterLineNumber: line - 1, heightInPx: px + 6, domNode: spacer, ordinal: 1 });
    });
    reveal();
    // Placed again once the lines have moved, so the card lands on the room made above them.
    requestAnimationFrame(() => editor.layoutContentWidget(widget));
  };
  editor.addContentWidget(widget);
  const resized = editor.onDidLayoutChange(() => {
    size();
    editor.layoutContentWidget(widget);
  });
  const root = createRoot(node);
  root.render(<InlineCard onHeight={onHeight} />);
  reveal();

  // The editor shows the widget on its next frame; a hidden prompt cannot take focus before that.
  let frames = 0;
  let raf = 0;
  const focusWhenShown = () => {
    raf = 0;
    if (takeKeyboard() || ++frames > 120) return;
    raf = requestAnimationFrame(focusWhenShown);
  };
  focusWhenShown();

  // While the card holds the editor, typing there goes to the card, and Escape rejects.
  const keys = editor.onKeyDown((e) => {
    if (e.keyCode === m.KeyCode.Escape) {
      e.preventDefault();
      e.stopPropagation();
      rejectInlineEdit();
      return;
    }
    if (e.ctrlKey || e.metaKey) return;
    reveal();
    takeKeyboard();
  });
  // Escape elsewhere in the editor's window (its tree, tabs, panels) rejects too, unless a
  // field of its own or an open dialog has it.
  const onWindowKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    const target = e.target instanceof Element ? e.target : null;
    if (!target || node.contains(target) || document.querySelector('dialog[open]')) return;
    const field = target.closest('input, textarea, select, [contenteditable="true"], [role="menu"], [role="dialog"]');
    if (field && !field.classList.contains('inputarea')) return;
    const frame = editor.getContainerDomNode().closest('section[data-window]') ?? editor.getContainerDomNode();
    if (!frame.contains(target)) return;
    e.preventDefault();
    e.stopPropagation();
    rejectInlineEdit();
  };
  window.addEventListener('keydown', onWindowKey, true);
  return () => {
    if (raf) cancelAnimationFrame(raf);
    keys.dispose();
    resized.dispose();
    window.removeEventListener('keydown', onWindowKey, true);
    root.unmount();
    editor.removeContentWidget(widget);
    const id = zoneId;
    if (id) editor.changeViewZones((acc) => acc.removeZone(id));
  };
}

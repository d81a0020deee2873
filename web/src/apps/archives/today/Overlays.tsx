// The quick-capture and template overlays, drawn over the desktop while Folderra is enabled.
import { useEffect, useRef, useState } from 'react';
import { create } from 'zustand';
import { Overlay } from '../../../shell/Overlay';
import { createFromTemplate, quickCapture, TEMPLATES } from './flows';
import { keyHint } from '../../../shell/hotkeys';

interface OverlayState {
  capture: boolean;
  templates: boolean;
}

export const useTodayOverlays = create<OverlayState>(() => ({ capture: false, templates: false }));
export const showQuickCapture = () => useTodayOverlays.setState({ capture: true });
export const showTemplatePicker = () => useTodayOverlays.setState({ templates: true });
export const hideTodayOverlays = () => useTodayOverlays.setState({ capture: false, templates: false });

export function QuickCaptureHost() {
  const open = useTodayOverlays((s) => s.capture);
  return open ? <Capture /> : null;
}

function Capture() {
  const [text, setText] = useState('');
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => field.current?.focus(), []);
  const close = () => useTodayOverlays.setState({ capture: false });
  return (
    <Overlay label="Quick capture" onClose={close} data="data-quick-capture">
      <div className="flex items-center gap-2 border-b border-line px-4 py-2">
        <span className="flex-1 text-sm font-semibold">Quick capture</span>
        <span className="rounded bg-ok/15 px-2 py-0.5 font-mono text-[10px] text-ok">Inbox</span>
      </div>
      <textarea ref={field} rows={3} value={text} onChange={(e) => setText(e.target.value)}
        placeholder={keyHint("What's on your mind? ↵ to capture · ⌘↵ to open · esc to cancel")} aria-label="Capture text"
        onKeyDown={(e) => {
          if (e.key !== 'Enter' || e.shiftKey) return;
          e.preventDefault();
          close();
          void quickCapture(text, e.metaKey || e.ctrlKey);
        }}
        className="resize-none bg-transparent px-4 py-3 text-sm text-fg outline-none" />
      <div className="flex gap-4 border-t border-line/60 px-4 py-1.5 font-mono text-[10px] text-fg-dim">
        <span><kbd>↵</kbd> capture</span>
        <span><kbd>{keyHint('⌘↵')}</kbd> capture &amp; open</span>
        <span><kbd>{keyHint('⇧↵')}</kbd> newline</span>
      </div>
    </Overlay>
  );
}

export function TemplatePickerHost() {
  const open = useTodayOverlays((s) => s.templates);
  return open ? <Picker /> : null;
}

function Picker() {
  const [index, setIndexState] = useState(0);
  const current = useRef(0);
  const setIndex = (f: (i: number) => number) => {
    current.current = f(current.current);
    setIndexState(current.current);
  };
  const close = () => useTodayOverlays.setState({ templates: false });
  const pick = (i: number) => {
    close();
    void createFromTemplate(TEMPLATES[i]);
  };
  useEffect(() => {
    // The Return that chose "New from Template…" may still be on its way to the window; it is
    // not a pick. Return counts once a key has been let go or the next task has run: the event's
    // time stamp is no guide, as WebKit's coarse clocks can give it the picker's opening time.
    let armed = false;
    const arm = () => {
      armed = true;
    };
    const timer = setTimeout(arm);
    const onKey = (e: KeyboardEvent) => {
      const n = TEMPLATES.length;
      if (e.key === 'ArrowDown') setIndex((i) => (i + 1) % n);
      else if (e.key === 'ArrowUp') setIndex((i) => (i - 1 + n) % n);
      else if (e.key === 'Enter' && armed) pick(current.current);
      else return;
      e.preventDefault();
    };
    window.addEventListener('keyup', arm);
    window.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('keyup', arm);
      window.removeEventListener('keydown', onKey);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <Overlay label="New from template" onClose={close} data="data-template-picker">
      <div className="border-b border-line px-4 py-2 text-sm font-semibold">New from template</div>
      <div role="listbox" className="p-1">
        {TEMPLATES.map((t, i) => (
          <button key={t.id} type="button" role="option" aria-selected={i === index} data-template={t.id}
            onMouseEnter={() => setIndex(() => i)} onClick={() => pick(i)}
            className={`flex w-full items-center gap-3 rounded-md px-3 py-2 text-left ${i === index ? 'bg-white/10' : ''}`}>
            <span aria-hidden className="w-6 shrink-0 text-center text-lg text-ok">{t.icon}</span>
            <span className="min-w-0 flex-1">
              <span className="block text-sm text-fg">{t.label}</span>
              <span className="block text-xs text-fg-dim">{t.blurb}</span>
            </span>
            <span className="font-mono text-[10px] uppercase text-fg-dim">{t.kind}</span>
          </button>
        ))}
      </div>
    </Overlay>
  );
}

// The FX Assist panel over the stage: the conversation, tool chips, the streamed reply and the input.
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { ModelSelector } from '../../../shell/ModelSelector';
import { useFxAssist } from './assist';

export const ASSIST_EXAMPLES = [
  'cursor-reactive liquid chrome hero',
  'neon terminal rain with glyphs',
  'dreamy aurora that follows my mouse',
  'glitchy VHS nightclub loop',
];

const small = 'rounded px-1.5 py-0.5 text-[11px] text-fg-dim hover:bg-white/10 hover:text-fg disabled:opacity-40';

export function AssistPanel() {
  const { open, busy, items, streaming, send, cancel, clear, close } = useStore(useFxAssist);
  const [text, setText] = useState('');
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    list.current?.scrollTo({ top: list.current.scrollHeight });
  }, [items.length, streaming]);
  if (!open) return null;
  const submit = () => {
    if (busy || !text.trim()) return;
    void send(text);
    setText('');
  };
  return (
    <div className="absolute bottom-3 right-3 top-3 z-20 flex w-80 flex-col rounded-xl border border-line bg-[#0d131a]/95 text-xs shadow-2xl" data-fx-assist>
      <div className="flex items-center gap-1 border-b border-line px-2 py-1.5">
        <span className="flex-1 text-sm font-semibold">✦ FX Assist</span>
        {busy && <button className={small} onClick={() => void cancel()}>Stop response</button>}
        <button className={small} disabled={busy} onClick={clear}>Clear conversation</button>
        <button className={small} title="Close" aria-label="Close" onClick={close}>✕</button>
      </div>
      <div className="border-b border-line px-2 py-1">
        <ModelSelector surface="fx" disabled={busy} />
      </div>
      <div ref={list} className="flex min-h-0 flex-1 flex-col gap-2 overflow-auto p-2">
        {!items.length && !streaming && (
          <div className="flex flex-col gap-2 text-fg-dim">
            <p>Describe an effect — I’ll build the layers, shaders, and mouse bindings for you.</p>
            {ASSIST_EXAMPLES.map((ex) => (
              <button key={ex} className="rounded border border-line px-2 py-1 text-left text-fg hover:border-fuchsia-400/60" disabled={busy}
                onClick={() => void send(ex)}>{ex}</button>
            ))}
          </div>
        )}
        {items.map((i) =>
          i.kind === 'tool' ? (
            <span key={i.id} data-fx-assist-tool={i.name}
              className={`self-start rounded-full border px-2 py-0.5 text-[11px] ${i.ok === false ? 'border-red-400/60 text-red-300' : 'border-fuchsia-400/40 text-fuchsia-200'}`}>
              {i.ok === null ? '… ' : i.ok ? '✓ ' : '✕ '}{i.label}
            </span>
          ) : (
            <div key={i.id} data-fx-assist-item={i.kind}
              className={`whitespace-pre-wrap rounded-lg px-2 py-1.5 ${i.kind === 'user' ? 'self-end bg-fuchsia-500/20' : 'bg-white/5'}`}>{i.text}</div>
          ),
        )}
        {streaming && <div className="whitespace-pre-wrap rounded-lg bg-white/5 px-2 py-1.5 text-fg-dim" data-fx-assist-stream>{streaming}</div>}
        {busy && !streaming && <div className="text-fg-dim">✦ building…</div>}
      </div>
      <div className="flex gap-1 border-t border-line p-2">
        <input className="min-w-0 flex-1 rounded border border-line bg-black/30 px-2 py-1" placeholder="e.g. make the text ripple when I move the mouse"
          value={text} onChange={(e) => setText(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && submit()} />
        <button className="rounded border border-line px-2 text-fg disabled:opacity-40" disabled={busy || !text.trim()} onClick={submit}>Send</button>
      </div>
    </div>
  );
}

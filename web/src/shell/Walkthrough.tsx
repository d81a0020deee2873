// The tour's card, standing above the element it explains, with that element cut out of the dim.
import { useEffect, useLayoutEffect, useState } from 'react';
import { STEPS, useWalkthrough } from './walkthrough';
import { keyHint } from './hotkeys';

const CARD_W = 312;
const GAP = 16;
const CUT = 10;

function useAnchorRect(anchor: string): DOMRect | null {
  const [rect, setRect] = useState<DOMRect | null>(null);
  useLayoutEffect(() => {
    const measure = () => {
      const el = document.querySelector(`[data-walkthrough="${anchor}"]`);
      setRect(el ? el.getBoundingClientRect() : null);
    };
    measure();
    // The dock settles after its first frame; measure once more then.
    const raf = requestAnimationFrame(measure);
    window.addEventListener('resize', measure);
    return () => {
      cancelAnimationFrame(raf);
      window.removeEventListener('resize', measure);
    };
  }, [anchor]);
  return rect;
}

export function Walkthrough() {
  const active = useWalkthrough((s) => s.active);
  return active ? <Tour /> : null;
}

function Tour() {
  const step = useWalkthrough((s) => s.step);
  const { next, back, dismiss } = useWalkthrough.getState();
  const current = STEPS[step - 1];
  const rect = useAnchorRect(current.anchor);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (document.querySelector('dialog[open]')) return;
      const act = { Escape: dismiss, ArrowRight: next, Enter: next, ArrowLeft: back }[e.key];
      if (!act) return;
      e.preventDefault();
      e.stopPropagation();
      act();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [dismiss, next, back]);

  const pw = window.innerWidth;
  const ph = window.innerHeight;
  const left = rect
    ? Math.min(Math.max(GAP, rect.left + rect.width / 2 - CARD_W / 2), Math.max(GAP, pw - CARD_W - GAP))
    : Math.max(GAP, (pw - CARD_W) / 2);
  const bottom = rect ? ph - rect.top + CUT + GAP : 120;
  const last = step === STEPS.length;

  return (
    <div className="fixed inset-0 z-[2050]" data-walkthrough-tour>
      {rect ? (
        <div data-walkthrough-cutout className="pointer-events-none fixed rounded-xl"
          style={{
            left: rect.left - CUT, top: rect.top - CUT, width: rect.width + 2 * CUT, height: rect.height + 2 * CUT,
            boxShadow: '0 0 0 9999px rgba(0,0,0,0.55), 0 0 0 1px rgba(34,211,238,0.6)',
          }} />
      ) : (
        <div className="fixed inset-0 bg-black/55" />
      )}
      <div role="dialog" aria-modal="true" aria-label={keyHint(current.title)} data-walkthrough-card
        className="fixed rounded-xl border border-line bg-panel/95 p-4 text-fg shadow-2xl backdrop-blur-xl"
        style={{ width: CARD_W, left, bottom }}>
        <div className="font-mono text-[10px] uppercase tracking-[0.2em] text-fg-dim">Step {step} of {STEPS.length}</div>
        <h2 className="mt-1 text-sm font-semibold">{keyHint(current.title)}</h2>
        <p className="mt-1.5 text-xs leading-relaxed text-fg-dim">{keyHint(current.body)}</p>
        <div className="mt-4 flex items-center gap-2">
          <div className="flex gap-1" aria-hidden>
            {STEPS.map((_, i) => (
              <span key={i} className={`h-1.5 w-1.5 rounded-full ${i + 1 === step ? 'bg-accent' : 'bg-white/20'}`} />
            ))}
          </div>
          <button type="button" onClick={dismiss} className="ml-auto rounded px-2 py-1 text-xs text-fg-dim hover:text-fg">
            Skip tour
          </button>
          {step > 1 && (
            <button type="button" onClick={back} className="rounded border border-line px-2.5 py-1 text-xs hover:bg-white/10">
              Back
            </button>
          )}
          <button type="button" onClick={next} className="rounded bg-accent px-2.5 py-1 text-xs font-semibold text-black">
            {last ? 'Done' : 'Next'}
          </button>
        </div>
      </div>
    </div>
  );
}

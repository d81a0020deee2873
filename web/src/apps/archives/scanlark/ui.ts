// Class names the Scanlark views share.
export const btn = 'rounded border border-line px-2.5 py-1 text-xs text-fg hover:bg-white/5 disabled:cursor-not-allowed disabled:opacity-40';
export const primaryBtn = 'rounded border border-ok/60 bg-ok/10 px-3 py-1 text-xs text-ok hover:bg-ok/20 disabled:cursor-not-allowed disabled:opacity-40';
export const card = 'rounded-lg border border-line bg-panel/50 p-4';
export const pill = 'rounded-full border px-2 py-0.5 text-[11px]';

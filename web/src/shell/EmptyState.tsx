export function EmptyState({ title, hint }: { title: string; hint: string }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center" data-empty-state>
      <div className="h-10 w-10 rounded-full border border-line bg-white/5" />
      <div className="text-sm font-semibold text-fg">{title}</div>
      <div className="max-w-sm text-xs text-fg-dim">{hint}</div>
    </div>
  );
}

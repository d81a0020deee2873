// The help viewer: a section list beside the page.
import { useHelp } from './help';
import { HELP_SECTIONS } from './helpPages';
import { Markdown } from './Markdown';
import { Overlay } from './Overlay';

export function Help() {
  const open = useHelp((s) => s.open);
  const sectionId = useHelp((s) => s.sectionId);
  if (!open) return null;
  const { hide, show } = useHelp.getState();
  const section = HELP_SECTIONS.find((s) => s.id === sectionId) ?? HELP_SECTIONS[0];
  return (
    <Overlay label="Help" onClose={hide} data="data-help">
      <div className="flex min-h-0 flex-1">
        <nav className="w-48 shrink-0 space-y-0.5 border-r border-line/60 p-2" aria-label="Help sections">
          {HELP_SECTIONS.map((s) => (
            <button key={s.id} type="button" onClick={() => show(s.id)} aria-current={s.id === section.id ? 'page' : undefined}
              className={`block w-full rounded px-2 py-1.5 text-left text-xs ${
                s.id === section.id ? 'bg-white/10 text-fg' : 'text-fg-dim hover:bg-white/5 hover:text-fg'
              }`}>
              {s.title}
            </button>
          ))}
        </nav>
        <article className="min-h-0 flex-1 overflow-y-auto p-5">
          <Markdown source={section.body} />
        </article>
      </div>
    </Overlay>
  );
}

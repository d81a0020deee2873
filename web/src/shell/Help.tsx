// The help viewer: a section list beside the page. Its box keeps one height, so that choosing a
// shorter or longer section does not move it.
import { keyHint } from './hotkeys';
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
    <Overlay label="Help" onClose={hide} data="data-help" boxClass="h-[80vh]">
      <header className="flex shrink-0 items-center border-b border-line/60 px-4 py-2.5">
        <h2 className="text-sm font-semibold">Help</h2>
        <button type="button" onClick={hide} title="Close" aria-label="Close"
          className="ml-auto rounded-md px-2 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg">✕</button>
      </header>
      <div className="flex min-h-0 flex-1">
        <nav className="w-48 shrink-0 space-y-0.5 overflow-y-auto border-r border-line/60 p-2" aria-label="Help sections">
          {HELP_SECTIONS.map((s) => (
            <button key={s.id} type="button" onClick={() => show(s.id)} aria-current={s.id === section.id ? 'page' : undefined}
              className={`block w-full rounded px-2 py-1.5 text-left text-xs ${
                s.id === section.id ? 'bg-white/10 text-fg' : 'text-fg-dim hover:bg-white/5 hover:text-fg'
              }`}>
              {s.title}
            </button>
          ))}
        </nav>
        {/* A new section starts at its top. */}
        <article key={section.id} className="min-h-0 flex-1 overflow-y-auto p-5">
          <Markdown source={keyHint(section.body)} />
        </article>
      </div>
    </Overlay>
  );
}

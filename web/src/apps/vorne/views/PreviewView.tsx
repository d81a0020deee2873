// The preview tab: the followed or pinned Markdown file rendered, or a local dev server in a frame.
import { useEffect, useMemo, useState } from 'react';
import { invoke } from '../../../lib/transport';
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { LongText, openInBrowser } from '../../../shell/longText/LongText';
import type { LinkHandlers } from '../../../shell/longText/links';
import { baseName } from '../model/descriptors';
import * as L from '../model/layout';
import { projectImage } from '../model/paths';
import { bufferText, useBuffers, useFsVersion, usePreview, useProjectStore, useWorkspace } from '../stores';
import { Notice } from './TextEditor';
import './markdown.css';

export const isMarkdownPath = (p: string) => /\.(md|markdown|mdx)$/i.test(p);

/** A typed address made usable: trimmed, with "http://" when it names no scheme; null when empty. */
export function normaliseUrl(text: string): string | null {
  const t = text.trim();
  if (!t) return null;
  return /^https?:\/\//i.test(t) ? t : `http://${t}`;
}

export function PreviewView() {
  const mode = usePreview((s) => s.mode);
  const set = usePreview((s) => s.set);
  return (
    <div className="flex h-full min-h-0 flex-col" data-preview={mode}>
      <div className="flex min-h-8 shrink-0 flex-wrap items-center gap-1 border-b border-line/60 px-2 py-1 text-[11px]">
        <button title="Markdown preview" className={`rounded px-2 py-0.5 ${mode === 'markdown' ? 'bg-accent/15 text-accent' : 'text-fg-dim hover:bg-white/5'}`} onClick={() => set({ mode: 'markdown' })}>
           Markdown
        </button>
        <button title="Web preview" className={`rounded px-2 py-0.5 ${mode === 'web' ? 'bg-accent/15 text-accent' : 'text-fg-dim hover:bg-white/5'}`} onClick={() => set({ mode: 'web' })}>
           Web
        </button>
        <div className="mx-1 h-4 w-px bg-line" />
        {mode === 'markdown' ? <MarkdownBar /> : <WebBar />}
      </div>
      <div className="min-h-0 flex-1 overflow-auto">{mode === 'markdown' ? <MarkdownBody /> : <WebBody />}</div>
    </div>
  );
}

function useFollowedPath(): string | null {
  return useWorkspace((s) => {
    const d = L.activeTabInFocusedPanel(s)?.descriptor;
    return d?.kind === 'file' && isMarkdownPath(d.path) ? d.path : null;
  });
}

// The last Markdown file the focused panel showed: focusing the preview itself must not lose it.
let lastFollowed: string | null = null;

function useShownPath(): { shown: string | null; followed: string | null } {
  const { pinnedPath, followActive } = usePreview();
  const focused = useFollowedPath();
  const focusedKind = useWorkspace((s) => L.activeTabInFocusedPanel(s)?.descriptor.kind);
  // With the preview (or any other tool) focused: a Markdown file shown in some panel, and never one
  // whose tab has closed since.
  const shownMd = useWorkspace((s) => {
    const d = L.panelsIn(s.root).map((p) => L.activeTabInPanel(p)?.descriptor).find((x) => x?.kind === 'file' && isMarkdownPath(x.path));
    return d?.kind === 'file' ? d.path : null;
  });
  const stillOpen = useWorkspace((s) => lastFollowed !== null && L.findFileTab(s.root, lastFollowed) !== null);
  if (focused) lastFollowed = focused;
  else if (focusedKind === 'file') lastFollowed = null;
  else if (lastFollowed === null || !stillOpen) lastFollowed = shownMd;
  const followed = followActive ? focused ?? lastFollowed : null;
  return { shown: pinnedPath ?? followed, followed };
}

function MarkdownBar() {
  const { pinnedPath } = usePreview();
  const { shown, followed } = useShownPath();
  const set = usePreview((s) => s.set);
  return (
    <>
      <span className="truncate text-fg">{shown ? baseName(shown) : 'no markdown file'}</span>
      {pinnedPath ? (
        <button className="ml-auto whitespace-nowrap rounded px-2 py-0.5 text-accent hover:bg-white/5" onClick={() => set({ pinnedPath: null, followActive: true })}>
          Unpin (follow active file)
        </button>
      ) : (
        <button disabled={!followed} className="ml-auto whitespace-nowrap rounded px-2 py-0.5 text-fg-dim enabled:hover:bg-white/5 disabled:opacity-40" onClick={() => followed && set({ pinnedPath: followed, followActive: false })}>
          Pin this file
        </button>
      )}
    </>
  );
}

/**
 * An image of the Markdown file: a picture of the project is read through the editor's own file
 * access and shown from memory; any other address is left as it is.
 */
function MarkdownImage({ markdownPath, src, ...props }: React.ImgHTMLAttributes<HTMLImageElement> & { markdownPath: string }) {
  const root = useProjectStore((s) => s.active?.root_path ?? null);
  const version = useFsVersion((s) => s.version);
  const target = typeof src === 'string' ? projectImage(src, markdownPath, root) : null;
  const [data, setData] = useState<{ path: string; url: string } | null>(null);
  useEffect(() => {
    if (!target) return;
    let live = true;
    nativeCommands.readFileBase64(target.path).then(
      (b64) => live && setData({ path: target.path, url: `data:${target.type};base64,${b64}` }),
      () => live && setData({ path: target.path, url: '' }),
    );
    return () => {
      live = false;
    };
  }, [target?.path, version]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!target) return <img src={src} {...props} />;
  const url = data?.path === target.path ? data.url : '';
  return url ? <img src={url} {...props} data-project-image={target.path} /> : <span className="text-fg-dim">{props.alt ?? ''}</span>;
}

function MarkdownBody() {
  const { shown } = useShownPath();
  // The text is read when it changed, not kept in the store on every key.
  const bufferVersion = useBuffers((s) => (shown && s.buffers[shown]?.loaded ? s.buffers[shown].version : null));
  const version = useFsVersion((s) => s.version);
  const [disk, setDisk] = useState<{ path: string; text: string } | { path: string; error: string } | { path: string; gone: true } | null>(null);
  const fromBuffer = useMemo(() => (shown && bufferVersion !== null ? bufferText(shown) : null), [shown, bufferVersion]);

  useEffect(() => {
    if (!shown || fromBuffer !== null) return;
    let live = true;
    nativeCommands.readFile(shown).then(
      (text) => live && setDisk({ path: shown, text }),
      // A file deleted meanwhile (its folder, say) leaves nothing to show.
      (e) =>
        void nativeCommands.pathExists(shown).then(
          (exists) => live && setDisk(exists === true ? { path: shown, error: errorText(e) } : { path: shown, gone: true }),
          () => live && setDisk({ path: shown, error: errorText(e) }),
        ),
    );
    return () => {
      live = false;
    };
  }, [shown, fromBuffer !== null, version]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!shown || (disk?.path === shown && 'gone' in disk && fromBuffer === null)) {
    return (
      <Notice
        title="No markdown file"
        hint={'Open a ' + '.md' + ' file in the editor, or pin one here. Switch to ' + 'Web' + ' mode for a live server preview.'}
      />
    );
  }
  let text: string | null = fromBuffer;
  if (text === null && disk?.path === shown) {
    if ('error' in disk) return <Notice title="Couldn't read file" hint={disk.error} />;
    if ('text' in disk) text = disk.text;
  }
  if (text === null) return <div className="p-4 text-xs text-fg-dim">Loading…</div>;
  return <MarkdownArticle text={text} markdownPath={shown} />;
}

const PREVIEW_LINKS: LinkHandlers = {
  web: openInBrowser,
  file: (path) => void useWorkspace.getState().openTab({ kind: 'file', path }),
};

function MarkdownArticle({ text, markdownPath }: { text: string; markdownPath: string }) {
  // One component type per file: a new one on every render would draw each image anew.
  const components = useMemo(
    () => ({ img: ({ node: _node, ...props }: React.ImgHTMLAttributes<HTMLImageElement> & { node?: unknown }) => <MarkdownImage {...props} markdownPath={markdownPath} /> }),
    [markdownPath],
  );
  const root = useProjectStore((s) => s.active?.root_path ?? null);
  const linkBase = useMemo(() => ({ from: markdownPath, root }), [markdownPath, root]);
  // The whole document, drawn a piece a frame and parsed off the page's thread; no link in it leaves the desktop's page.
  return (
    <LongText as="article" className="vorne-markdown mx-auto max-w-3xl p-6 text-sm leading-relaxed text-fg" data-markdown
      text={text} flavour="document" collapse={false} components={components} links={PREVIEW_LINKS} linkBase={linkBase} />
  );
}

function WebBar() {
  const { url, set, reload } = usePreview();
  const [draft, setDraft] = useState(url);
  useEffect(() => setDraft(url), [url]);
  const apply = () => {
    const next = normaliseUrl(draft);
    if (next === null) return setDraft(url);
    setDraft(next);
    if (next !== url) set({ url: next });
  };
  return (
    <>
      <input
        className="min-w-[8rem] flex-1 rounded border border-line bg-black/30 px-2 py-0.5 font-mono text-fg outline-none focus:border-accent"
        placeholder="localhost:3000"
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={apply}
        onKeyDown={(e) => {
          if (e.key === 'Enter') apply();
          if (e.key === 'Escape') setDraft(url);
        }}
        data-preview-url
      />
      <button className="rounded px-2 py-0.5 text-fg-dim hover:bg-white/5" onClick={reload}>Reload</button>
      <button
        className="rounded px-2 py-0.5 text-fg-dim hover:bg-white/5"
        onClick={() => invoke('plugin:opener|open_url', { url }).catch((e) => toast.error("Couldn't open the browser", { body: errorText(e) }))}
      >
        Open in browser
      </button>
    </>
  );
}

function WebBody() {
  const { url, reloadNonce, reload } = usePreview();
  const [state, setState] = useState<'loading' | 'loaded' | 'failed'>('loading');
  useEffect(() => {
    setState('loading');
    const timer = setTimeout(() => setState((s) => (s === 'loaded' ? s : 'failed')), 5000);
    return () => clearTimeout(timer);
  }, [url, reloadNonce]);
  if (!url.trim()) {
    return (
      <Notice
        title="Enter a URL"
        hint={'Type a dev-server address above. Local URLs work (' + 'localhost:3000' + ') — most production sites ship ' + 'X-Frame-Options' + " so they won't load here."}
      />
    );
  }
  return (
    <div className="relative h-full">
      <iframe
        key={`${url}#${reloadNonce}`}
        src={url}
        title="Web preview"
        sandbox="allow-scripts allow-forms"
        className="h-full w-full border-0 bg-white"
        onLoad={() => setState('loaded')}
      />
      {state === 'failed' && (
        <div className="absolute inset-0 bg-bg">
          <Notice
            title={`Couldn't reach ${url}`}
            hint={'Is your dev server running on this port? Start it (e.g.' + ' ' + 'npm run dev' + ') in a terminal, then hit reload. Some sites also send' + ' ' + 'X-Frame-Options' + ' and refuse to load in an iframe.'}
          >
            <button className="mt-2 rounded border border-line px-3 py-1 text-xs text-fg hover:bg-white/5" onClick={reload}>
               Retry
            </button>
          </Notice>
        </div>
      )}
    </div>
  );
}

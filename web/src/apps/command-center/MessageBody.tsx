// A message body: prose with its web addresses and paths as buttons, images as thumbnails, and
// the files a run produced under "Produced".
import { useEffect, useState, type ReactNode } from 'react';
import { nativeCommands } from '../../lib/commands.generated';
import { invoke } from '../../lib/transport';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import { LongText } from '../../shell/longText/LongText';
import { isImagePath, opensAsFile, pathLabel, splitBody, splitProse, urlLabel } from './body';

export function openPath(path: string, reveal = !opensAsFile(path)): void {
  nativeCommands.ccOpenPath(path, reveal).catch((e) => toast.error(`Couldn't open ${pathLabel(path)}`, { body: errorText(e) }));
}

function openUrl(url: string): void {
  invoke('plugin:opener|open_url', { url }).catch((e) => toast.error("Couldn't open the browser", { body: errorText(e) }));
}

/** Reads an image through the native side as a data address; null while loading, '' on failure. */
export function useImage(path: string): string | null {
  const [src, setSrc] = useState<string | null>(path ? null : '');
  useEffect(() => {
    if (!path) {
      setSrc('');
      return;
    }
    let live = true;
    setSrc(null);
    nativeCommands.ccReadImage(path).then(
      (url) => live && setSrc(typeof url === 'string' ? url : ''),
      () => live && setSrc(''),
    );
    return () => {
      live = false;
    };
  }, [path]);
  return src;
}

function FileButton({ path }: { path: string }) {
  return (
    <button type="button" data-cc-path={path} title={path} onClick={() => openPath(path)}
      className="mx-0.5 inline rounded bg-white/5 px-1 font-mono text-[11px] text-accent hover:bg-white/10">
      {pathLabel(path)}
    </button>
  );
}

function Thumbnail({ path }: { path: string }) {
  const src = useImage(path);
  if (src === '') return <FileButton path={path} />;
  return (
    <button type="button" data-cc-thumb={path} title={`${path} — click to open`} onClick={() => openPath(path)}
      className="m-0.5 inline-flex h-20 w-28 items-center justify-center overflow-hidden rounded border border-line bg-black/30 align-middle">
      {src === null ? (
        <span className="h-4 w-4 animate-spin rounded-full border-2 border-fg-dim border-t-transparent" />
      ) : (
        <img src={src} alt={pathLabel(path)} className="h-full w-full object-cover" />
      )}
    </button>
  );
}

function PathLink({ path }: { path: string }) {
  return isImagePath(path) ? <Thumbnail path={path} /> : <FileButton path={path} />;
}

// "**bold**" is the one bit of Markdown the org writes in its directives.
function prose(text: string, key: string): ReactNode[] {
  return text.split(/(\*\*[^*\n]+\*\*)/g).map((part, i) =>
    /^\*\*[^*\n]+\*\*$/.test(part) ? <strong key={`${key}-${i}`} className="text-fg">{part.slice(2, -2)}</strong> : part,
  );
}

// One piece of the prose, its addresses and paths as buttons.
function ProsePiece({ text }: { text: string }) {
  return splitProse(text).map((s, i) =>
    s.kind === 'text' ? (
      prose(s.text, String(i))
    ) : s.kind === 'url' ? (
      <button key={i} type="button" data-cc-url={s.text} title={s.text} onClick={() => openUrl(s.text)}
        className="inline text-accent underline decoration-accent/40 hover:decoration-accent">
        {urlLabel(s.text)}
      </button>
    ) : (
      <PathLink key={i} path={s.text} />
    ),
  );
}

const prosePiece = (text: string) => <ProsePiece text={text} />;

export function MessageBody({ body, id }: { body: string; id?: string }) {
  const { prose: text, produced } = splitBody(body);
  return (
    <div className="text-[13px] leading-relaxed text-fg/90" data-cc-body>
      <LongText kind="plain" text={text} piece={prosePiece} remember={id} className="whitespace-pre-wrap break-words" />
      {produced.length > 0 && (
        <div className="mt-2 rounded border border-line/70 bg-black/20 p-2" data-cc-produced>
          <div className="mb-1 text-[10px] font-semibold uppercase tracking-widest text-fg-dim">Produced</div>
          <div className="flex flex-wrap items-center gap-1">
            {produced.map((p) => (
              <PathLink key={p} path={p} />
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

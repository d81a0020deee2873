// Images, videos and audio shown from the file's bytes; PDFs and anything that cannot be shown
// open in the system's default app instead.
import { useEffect, useState } from 'react';
import { invoke } from '../../../lib/transport';
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { base64Size, baseName, formatSize, mediaOf } from '../model/descriptors';
import { useFsVersion } from '../stores';
import { Notice } from './TextEditor';

export function openExternally(path: string): void {
  invoke('plugin:opener|open_path', { path }).catch((e) => toast.error(`Couldn't open ${baseName(path)}`, { body: errorText(e) }));
}

/** The message for a failed read: the too-large answer carries the file's size. */
export function mediaReadError(text: string): string {
  const m = /TOO_LARGE:\s*(\d+)/.exec(text);
  if (m) return `This file is too large to preview (${formatSize(Number(m[1]))}). Open it in another app.`;
  return text;
}

const FAILED = {
  image: "Couldn't display this image — the file may be corrupt.",
  video: "Couldn't play this video — the codec may be unsupported.",
  audio: "Couldn't play this audio — the format may be unsupported.",
} as const;

export function MediaView({ path }: { path: string }) {
  const media = mediaOf(path);
  const version = useFsVersion((s) => s.version);
  const [data, setData] = useState<{ url: string; size: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dims, setDims] = useState<{ w: number; h: number } | null>(null);
  const [actual, setActual] = useState(false);

  useEffect(() => {
    if (!media || media.kind === 'pdf') return;
    let live = true;
    setError(null);
    nativeCommands.readFileBase64(path).then(
      (b64) => live && setData({ url: `data:${media.mime};base64,${b64}`, size: base64Size(b64) }),
      (e) => live && setError(mediaReadError(errorText(e))),
    );
    return () => {
      live = false;
    };
  }, [path, version]);

  const external = (
    <button className="mt-2 rounded border border-line px-3 py-1 text-xs text-fg hover:bg-white/5" onClick={() => openExternally(path)}>
      Open externally
    </button>
  );
  if (!media) return <Notice title="Unsupported media type.">{external}</Notice>;
  if (media.kind === 'pdf') return <Notice title="Inline PDF preview isn't supported — opens in your default app.">{external}</Notice>;
  if (error) return <Notice title={error}>{external}</Notice>;
  if (!data) return <div className="p-4 text-xs text-fg-dim">Loading…</div>;
  const fail = () => setError(FAILED[media.kind as keyof typeof FAILED]);

  return (
    <div className="flex h-full min-h-0 flex-col" data-media={media.kind}>
      <div className="flex h-7 shrink-0 items-center gap-3 border-b border-line/60 px-3 text-[11px] text-fg-dim">
        <span className="text-fg">{baseName(path)}</span>
        <span data-media-size>{formatSize(data.size)}</span>
        {dims && <span>{dims.w} × {dims.h}</span>}
        {media.kind === 'image' && (
          <button
            className="ml-auto rounded px-2 hover:bg-white/5"
            title={actual ? 'Fit to window' : 'Actual size (1:1)'}
            onClick={() => setActual(!actual)}
          >
            {actual ? 'Fit' : '1:1'}
          </button>
        )}
        <button className={`${media.kind === 'image' ? '' : 'ml-auto '}rounded px-2 hover:bg-white/5`} onClick={() => openExternally(path)}>
          Open externally
        </button>
      </div>
      <div className="flex min-h-0 flex-1 items-center justify-center overflow-auto bg-[repeating-conic-gradient(#0a1116_0%_25%,#03060a_0%_50%)] bg-[length:16px_16px] p-4">
        {media.kind === 'image' && (
          <img
            src={data.url}
            alt={baseName(path)}
            className={actual ? 'max-w-none' : 'max-h-full max-w-full object-contain'}
            onLoad={(e) => setDims({ w: e.currentTarget.naturalWidth, h: e.currentTarget.naturalHeight })}
            onError={fail}
          />
        )}
        {media.kind === 'video' && <video src={data.url} controls className="max-h-full max-w-full" onError={fail} />}
        {media.kind === 'audio' && <audio src={data.url} controls onError={fail} />}
      </div>
    </div>
  );
}

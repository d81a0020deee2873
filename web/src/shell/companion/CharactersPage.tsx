// Control Panel → Characters: every character as a live preview; a click selects it, custom
// models are uploaded from a file and can be removed again.
import { useEffect, useRef, useState } from 'react';
import { useCharacters } from '../../lib/state/stores';
import { errorText } from '../errors';
import { toast } from '../toasts';
import {
  addCustomFromPath, allCharacters, BUILTIN_CHARACTERS, chooseModelFile, colorOf, isCustom, removeCustom, setSelected, urlFor,
  type Character,
} from './characters';
import { fetchModel, PreviewScene } from './preview';

function Preview({ character, celebrate }: { character: Character; celebrate: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const scene = useRef<PreviewScene | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    let s: PreviewScene;
    try {
      s = new PreviewScene(c, colorOf(character));
    } catch {
      setFailed(true);
      return;
    }
    scene.current = s;
    s.start();
    s.load(urlFor(character)).catch(() => setFailed(true));
    return () => {
      s.dispose();
      scene.current = null;
    };
  }, [character]);
  useEffect(() => {
    if (celebrate) scene.current?.celebrate();
  }, [celebrate]);
  return (
    <div className="relative h-44 w-full">
      <canvas ref={canvas} className="h-full w-full" />
      {failed ? <div data-preview-failed className="absolute inset-0 flex items-center justify-center text-xs text-fg-dim">model unavailable</div> : null}
    </div>
  );
}

export function CharactersPage() {
  const selectedId = useCharacters((s) => s.selectedId);
  const custom = useCharacters((s) => s.custom);
  const [adding, setAdding] = useState(false);
  const [celebrate, setCelebrate] = useState<{ id: string; n: number }>({ id: '', n: 0 });

  useEffect(() => {
    for (const c of BUILTIN_CHARACTERS) void fetchModel(c.url).catch(() => {});
  }, []);

  const choose = (c: Character) => {
    setSelected(c.id);
    setCelebrate((p) => ({ id: c.id, n: p.n + 1 }));
  };
  const upload = async () => {
    setAdding(true);
    try {
      const path = await chooseModelFile();
      if (path) {
        const c = await addCustomFromPath(path);
        setCelebrate((p) => ({ id: c.id, n: p.n + 1 }));
      }
    } catch (e) {
      console.error('[vorne] character upload failed', errorText(e));
      toast.error('Character upload failed', { body: errorText(e) });
    } finally {
      setAdding(false);
    }
  };

  return (
    <div data-characters-page className="space-y-4">
      <div>
        <h2 className="text-base font-semibold text-fg">Characters</h2>
        <p className="mt-1 text-xs text-fg-dim">
          Pick your terminal companion. Models render live — click one to select it and watch it move. Upload your own .glb / .gltf to add it here.
        </p>
      </div>
      <div className="grid grid-cols-[repeat(auto-fill,minmax(170px,1fr))] gap-3">
        {allCharacters(custom).map((c) => {
          const selected = c.id === selectedId;
          return (
            <div key={c.id} role="button" tabIndex={0} data-character={c.id} aria-pressed={selected} onClick={() => choose(c)}
              onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), choose(c))}
              className={`relative cursor-pointer overflow-hidden rounded-xl border bg-black/30 p-2 ${selected ? 'border-cyan-300/70' : 'border-line hover:border-white/20'}`}
              style={selected ? { boxShadow: `0 0 18px ${colorOf(c)}44` } : undefined}>
              <Preview character={c} celebrate={celebrate.id === c.id ? celebrate.n : 0} />
              <div className="flex items-start gap-1.5 px-1 pt-1">
                {/* The name wraps rather than being cut: a narrow card still shows it whole. */}
                <span className="min-w-0 flex-1 break-words text-sm font-semibold leading-snug text-fg" title={c.name}>{c.name}</span>
                {selected ? <span data-selected className="text-cyan-300">✓</span> : null}
              </div>
              {!isCustom(c) ? <div className="px-1 text-[11px] text-fg-dim">{c.blurb}</div> : null}
              {isCustom(c) ? (
                <span role="button" tabIndex={0} data-remove-character={c.id} title="Remove"
                  onClick={(e) => {
                    e.stopPropagation();
                    void removeCustom(c.id);
                  }}
                  onKeyDown={(e) => {
                    if (e.key !== 'Enter' && e.key !== ' ') return;
                    e.preventDefault();
                    e.stopPropagation();
                    void removeCustom(c.id);
                  }}
                  className="absolute right-2 top-2 rounded-full bg-black/60 px-1.5 text-xs text-fg-dim hover:text-red-300">✕</span>
              ) : null}
            </div>
          );
        })}
        <button type="button" data-character-upload disabled={adding} onClick={() => void upload()}
          className="flex min-h-[220px] flex-col items-center justify-center gap-1 rounded-xl border border-dashed border-line text-sm text-fg-dim hover:border-white/30 hover:text-fg disabled:opacity-60">
          <span className="text-2xl">+</span>
          <span>{adding ? 'Adding…' : 'Upload model'}</span>
          <span className="text-[11px]">.glb / .gltf</span>
        </button>
      </div>
      {custom.length ? (
        <p data-custom-count className="text-xs text-fg-dim">{custom.length} custom {custom.length === 1 ? 'model' : 'models'}</p>
      ) : null}
    </div>
  );
}

export default CharactersPage;

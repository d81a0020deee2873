// The companion's 3D view: the selected character, or the energy orb while it loads and when it
// cannot be shown (with one warning). Renders only while it can be seen: shown and the page not
// hidden.
import { useEffect, useRef, useState } from 'react';
import { useCharacters } from '../../lib/state/stores';
import { errorText } from '../errors';
import { useLumis } from '../lumis/lumis';
import { LumisOrb } from '../lumis/LumisOrb';
import { toast } from '../toasts';
import { CARD_H, CARD_W, useCompanionDebug, useCompanionPrompt, type Mode } from './companion';
import { colorOf, selectedCharacter, urlFor } from './characters';
import { CompanionScene, renderLoop } from './scene';
import { sinceLastKey } from '../keyPace';
import { useVoice } from './voice';

/** How long after a key the companion at rest stays still. */
const IDLE_KEY_HOLD_MS = 1500;

export const MODEL_UNAVAILABLE = 'Companion model unavailable · showing the core instead';

const warn = (e: unknown) => toast.warning(MODEL_UNAVAILABLE, { body: errorText(e).slice(0, 500), dedupeKey: 'companion-model' });

export default function CompanionView({ mode }: { mode: Mode }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const loop = useRef<{ wake(): void } | null>(null);
  const selectedId = useCharacters((s) => s.selectedId);
  const custom = useCharacters((s) => s.custom);
  const [noGl, setNoGl] = useState(false);
  const [sceneRef, setScene] = useState<CompanionScene | null>(null);

  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const character = selectedCharacter();
    let scene: CompanionScene;
    try {
      scene = new CompanionScene(c, colorOf(character));
    } catch (e) {
      setNoGl(true);
      warn(e);
      return;
    }
    scene.resize(CARD_W, CARD_H);
    scene.onClips = (names) => useCompanionDebug.getState().setNames(names);
    setScene(scene);
    scene
      .load(urlFor(character), character.id === 'lumis')
      .then(() => scene.queueGesture('Fall4'))
      .catch(warn);
    let frames = 0;
    const run = renderLoop(
      (dt) => {
        const debug = useCompanionDebug.getState();
        scene.frame(dt, {
          mode: modeRef.current,
          amplitude: useVoice.getState().amplitude,
          testClip: debug.testMode ? (debug.names[debug.index] ?? null) : null,
        });
        c.dataset.frames = String(++frames);
      },
      () => document.visibilityState !== 'hidden' && useLumis.getState().companionVisible,
      // At rest the companion holds still while keys come, as the rain does: drawn in software,
      // each of its frames is one that a key's paint may have to wait for.
      () => (modeRef.current === 'idle' ? IDLE_KEY_HOLD_MS - sinceLastKey() : 0),
    );
    loop.current = run;
    document.addEventListener('visibilitychange', run.wake);
    return () => {
      document.removeEventListener('visibilitychange', run.wake);
      loop.current = null;
      run.stop();
      scene.dispose();
      setScene(null);
    };
  }, [selectedId, custom]);

  // A new error and each check-in bring their gestures.
  const error = useLumis((s) => s.error);
  const nonce = useCompanionPrompt((s) => s.gestureNonce);
  const seen = useRef({ error, nonce });
  useEffect(() => {
    if (error && error !== seen.current.error) sceneRef?.queueGesture('Angry_To_Tantrum_Sit');
    if (nonce !== seen.current.nonce) sceneRef?.queueGesture('Agree_Gesture');
    seen.current = { error, nonce };
  }, [error, nonce, sceneRef]);

  if (noGl) {
    return <div data-companion-orb className="flex h-full items-center justify-center"><LumisOrb size={110} /></div>;
  }
  return <canvas ref={canvas} data-companion-canvas width={CARD_W} height={CARD_H} className="h-full w-full" />;
}

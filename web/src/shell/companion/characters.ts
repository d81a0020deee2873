// The companion's characters: the eight built-in figures and the user's own uploaded models.
import { assetUrl } from '../../lib/assetUrl';
import { nativeCommands } from '../../lib/commands.generated';
import type { CustomCharacter } from '../../lib/state/shell';
import { useCharacters } from '../../lib/state/stores';
import { invoke } from '../../lib/transport';
import { errorText } from '../errors';

export interface BuiltinCharacter {
  id: string;
  name: string;
  blurb: string;
  accent?: string;
  color?: string;
  url: string;
}
export type Character = BuiltinCharacter | CustomCharacter;

const at = (id: string) => `/characters/${id}.glb`;
export const BUILTIN_CHARACTERS: BuiltinCharacter[] = [
  { id: 'lumis', name: 'L.U.M.I.S', blurb: 'The original. Your default companion.', accent: 'cyan', color: '#00e0ff', url: '/companion/companion.glb' },
  { id: 'azure-halo-knight', name: 'Azure Halo Knight', blurb: 'Haloed sentinel in azure plate.', color: '#4cc2ff', url: at('azure-halo-knight') },
  { id: 'azure-horizon-runner', name: 'Azure Horizon Runner', blurb: 'Built for speed. Comes with a power spin.', color: '#39ff88', url: at('azure-horizon-runner') },
  { id: 'azure-rebellion', name: 'Azure Rebellion', blurb: 'Defiant edge, electric blue.', color: '#b14cff', url: at('azure-rebellion') },
  { id: 'haloed-blue-demon', name: 'Haloed Blue Demon', blurb: 'Angelic halo, demonic intent.', color: '#ff3ea5', url: at('haloed-blue-demon') },
  { id: 'horned-shadow-knight', name: 'Horned Shadow Knight', blurb: 'Dark armor, sharper horns.', color: '#ff6a3a', url: at('horned-shadow-knight') },
  { id: 'pink-hatted-alien', name: 'Pink Hatted Alien', blurb: 'Friendly visitor, questionable hat.', color: '#e6ff3a', url: at('pink-hatted-alien') },
  { id: 'winged-guardian', name: 'Winged Guardian', blurb: 'Watches over the terminal. Has wings.', color: '#00ffd0', url: at('winged-guardian') },
];

export const DEFAULT_COLOR = '#00e0ff';
export const colorOf = (c: Character) => ('color' in c && c.color) || DEFAULT_COLOR;
export const isCustom = (c: Character): c is CustomCharacter => 'custom' in c && c.custom === true;

export const urlFor = (c: Character) => (isCustom(c) ? assetUrl(c.filePath) : c.url);

export function allCharacters(custom = useCharacters.getState().custom): Character[] {
  return [...BUILTIN_CHARACTERS, ...custom];
}

export function selectedCharacter(): Character {
  const { selectedId, custom } = useCharacters.getState();
  return allCharacters(custom).find((c) => c.id === selectedId) ?? BUILTIN_CHARACTERS[0];
}

export function setSelected(id: string): void {
  if (allCharacters().some((c) => c.id === id)) useCharacters.getState().select(id);
}

/** "my_cool-robot.glb" is "my cool robot"; nothing left is "My Character". */
export function nameFromFile(original: string): string {
  const base = original.replace(/\.(glb|gltf)$/i, '').replace(/[_-]+/g, ' ').trim();
  return base || 'My Character';
}

export async function addCustomFromPath(path: string): Promise<CustomCharacter> {
  const stored = (await nativeCommands.characterStoreFile(path)) as { filePath: string; originalName: string };
  const c: CustomCharacter = { id: `custom-${crypto.randomUUID()}`, name: nameFromFile(stored.originalName), filePath: stored.filePath, custom: true };
  const s = useCharacters.getState();
  s.setCustom([...s.custom, c]);
  s.select(c.id);
  return c;
}

export async function removeCustom(id: string): Promise<void> {
  const s = useCharacters.getState();
  const gone = s.custom.find((c) => c.id === id);
  if (!gone) return;
  s.setCustom(s.custom.filter((c) => c.id !== id));
  if (s.selectedId === id) s.select('lumis');
  await nativeCommands.characterClearFile(gone.filePath).catch((e) => console.error('[vorne] character_clear_file failed', errorText(e)));
}

/** The open dialog for an upload; null when the user cancels. */
export async function chooseModelFile(): Promise<string | null> {
  const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
    multiple: false, directory: false, title: 'Upload model',
    filters: [{ name: '3D model', extensions: ['glb', 'gltf'] }],
  });
  return (Array.isArray(picked) ? picked[0] : picked) ?? null;
}

// Tab descriptors: what a tab shows, its identity key (one tab per key in the whole tree), its
// default label and the panel role it goes to. Also the language and media tables of files.

export type Descriptor =
  | { kind: 'file'; path: string }
  | { kind: 'note'; noteId: string }
  | { kind: 'asset-detail'; assetId: string }
  | { kind: 'asset-grid'; filter: unknown }
  | { kind: 'files-tree' }
  | { kind: 'preview' }
  | { kind: 'claude' }
  | { kind: 'claude-code'; id?: string; agent?: string }
  | { kind: 'terminal'; id?: string; initialCommand?: string }
  | { kind: 'problems' }
  | { kind: 'search' }
  | { kind: 'changes' }
  | { kind: 'diff-review'; path: string };

export type DescriptorKind = Descriptor['kind'];
export type Role = 'explorer' | 'editor' | 'claude' | 'davaduru';

export const DESCRIPTOR_KINDS: readonly DescriptorKind[] = [
  'file', 'note', 'asset-detail', 'asset-grid', 'files-tree', 'preview', 'claude', 'claude-code',
  'terminal', 'problems', 'search', 'changes', 'diff-review',
];

/** The agent command-line tool run by the "tavrin" agent identifier. */
export const NOUS_AGENT = { agent: 'tavrin', name: 'Tavrin' } as const;
const AGENT_LABELS: Record<string, string> = { claude: 'Claude Code', pi: 'Pi', [NOUS_AGENT.agent]: NOUS_AGENT.name };

/** JSON with the keys of every object sorted, so that equal filters give equal keys. */
export function sortedJson(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map((x) => (x === undefined ? 'null' : sortedJson(x))).join(',')}]`;
  if (v !== null && typeof v === 'object') {
    const entries = Object.keys(v as object)
      .sort()
      .filter((k) => (v as Record<string, unknown>)[k] !== undefined)
      .map((k) => `${JSON.stringify(k)}:${sortedJson((v as Record<string, unknown>)[k])}`);
    return `{${entries.join(',')}}`;
  }
  return JSON.stringify(v) ?? 'null';
}

export function descriptorKey(d: Descriptor): string {
  switch (d.kind) {
    case 'file': return `file:${d.path}`;
    case 'note': return `note:${d.noteId}`;
    case 'asset-detail': return `asset-detail:${d.assetId}`;
    case 'asset-grid': return `asset-grid:${sortedJson(d.filter)}`;
    case 'claude-code': return `claude-code:${d.agent || 'claude'}:${d.id || 'default'}`;
    case 'terminal': return `davaduru:${d.id || 'main'}`;
    case 'diff-review': return `diff-review:${d.path}`;
    default: return d.kind;
  }
}

export const baseName = (path: string): string => {
  const parts = path.split(/[/\\]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
};

export function defaultLabel(d: Descriptor): string {
  switch (d.kind) {
    case 'file': return baseName(d.path);
    case 'note': return 'Untitled note';
    case 'asset-detail': return 'Asset';
    case 'asset-grid': return 'Assets';
    case 'files-tree': return 'Explorer';
    case 'preview': return 'Preview';
    case 'claude': return 'Vornix';
    case 'claude-code': return AGENT_LABELS[d.agent || 'claude'] ?? d.agent ?? 'Claude Code';
    case 'terminal': return 'Davaduru';
    case 'problems': return 'Problems';
    case 'search': return 'Search';
    case 'changes': return 'Changes';
    case 'diff-review': return `Review: ${baseName(d.path)}`;
  }
}

/** The role of the panel a new tab of this kind goes to. */
export function descriptorRole(d: Descriptor): Role | null {
  switch (d.kind) {
    case 'file': case 'note': case 'asset-detail': case 'asset-grid': case 'preview': case 'claude-code':
      return 'editor';
    case 'files-tree': return 'explorer';
    case 'claude': return 'claude';
    case 'terminal': return 'davaduru';
    default: return null;
  }
}

/** A stored descriptor made safe to use, or null when it is not one. */
export function parseDescriptor(v: unknown): Descriptor | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const text = (x: unknown) => typeof x === 'string' && x !== '';
  const opt = (x: unknown) => (typeof x === 'string' && x ? x : undefined);
  switch (o.kind) {
    case 'file': return text(o.path) ? { kind: 'file', path: o.path as string } : null;
    case 'diff-review': return text(o.path) ? { kind: 'diff-review', path: o.path as string } : null;
    case 'note': return text(o.noteId) ? { kind: 'note', noteId: o.noteId as string } : null;
    case 'asset-detail': return text(o.assetId) ? { kind: 'asset-detail', assetId: o.assetId as string } : null;
    case 'asset-grid': return { kind: 'asset-grid', filter: o.filter ?? null };
    case 'claude-code': return { kind: 'claude-code', id: opt(o.id), agent: opt(o.agent) };
    case 'terminal': return { kind: 'terminal', id: opt(o.id), initialCommand: opt(o.initialCommand) };
    case 'files-tree': case 'preview': case 'claude': case 'problems': case 'search': case 'changes':
      return { kind: o.kind };
    default: return null;
  }
}

export type MediaKind = 'image' | 'video' | 'audio' | 'pdf';

const MEDIA: Record<string, [MediaKind, string]> = {
  png: ['image', 'image/png'], apng: ['image', 'image/apng'], jpg: ['image', 'image/jpeg'], jpeg: ['image', 'image/jpeg'],
  gif: ['image', 'image/gif'], webp: ['image', 'image/webp'], bmp: ['image', 'image/bmp'], ico: ['image', 'image/x-icon'],
  avif: ['image', 'image/avif'],
  mp4: ['video', 'video/mp4'], m4v: ['video', 'video/mp4'], webm: ['video', 'video/webm'], mov: ['video', 'video/quicktime'],
  ogv: ['video', 'video/ogg'],
  mp3: ['audio', 'audio/mpeg'], wav: ['audio', 'audio/wav'], ogg: ['audio', 'audio/ogg'], oga: ['audio', 'audio/ogg'],
  opus: ['audio', 'audio/ogg'], m4a: ['audio', 'audio/mp4'], aac: ['audio', 'audio/aac'], flac: ['audio', 'audio/flac'],
  pdf: ['pdf', 'application/pdf'],
};

/** Lower-cased text after the last dot of the file name; none for "file" or ".hidden". */
export function extensionOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function mediaOf(path: string): { kind: MediaKind; mime: string } | null {
  const m = MEDIA[extensionOf(path)];
  return m ? { kind: m[0], mime: m[1] } : null;
}

const LANGUAGES: Record<string, string> = {
  ts: 'typescript', tsx: 'typescript', js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript',
  json: 'json', md: 'markdown', mdx: 'markdown', html: 'html', htm: 'html', vue: 'html', css: 'css', scss: 'scss',
  less: 'less', rs: 'rust', go: 'go', py: 'python', rb: 'ruby', java: 'java', kt: 'kotlin', swift: 'swift',
  c: 'c', h: 'c', cpp: 'cpp', hpp: 'cpp', cc: 'cpp', cs: 'csharp', php: 'php', sh: 'shell', bash: 'shell',
  zsh: 'shell', yml: 'yaml', yaml: 'yaml', toml: 'ini', ini: 'ini', sql: 'sql', xml: 'xml', svg: 'xml',
  graphql: 'graphql', dockerfile: 'dockerfile',
};

export function languageOf(path: string): string {
  const name = baseName(path);
  if (name.toLowerCase().startsWith('dockerfile')) return 'dockerfile';
  const dot = name.lastIndexOf('.');
  if (dot < 0) return 'plaintext';
  return LANGUAGES[name.slice(dot + 1).toLowerCase()] ?? 'plaintext';
}

/** "512 B", "1.5 KB", "200.0 MB": binary units with one decimal. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** Decoded size of a Base64 text. */
export function base64Size(b64: string): number {
  const pad = b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0;
  return (b64.length / 4) * 3 - pad;
}

/** The name of the menu entry that shows a file in the system's file browser, as each system calls it. */
export const revealLabel = (mac: boolean) => (mac ? 'Reveal in Finder' : 'Show in File Manager');

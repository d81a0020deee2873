// Fixed tables of repository analysis: the capability taxonomy with its group affinity and the
// keyword fallback, the framework lenses, the lens catalogue and the method notes; the voices live
// with the preferences.
import { VOICES, type Voice } from '../../../lib/state/scanlarkPrefs';

export { VOICES, type Voice };

export const CAPABILITY_GROUPS: [group: string, labels: string[]][] = [
  ['storage', ['vector-index', 'database', 'cache', 'object-store', 'file-store']],
  ['compute', ['inference-runtime', 'training', 'sandbox', 'microvm', 'scheduler', 'workflow-engine']],
  ['io', ['scraping', 'api-gateway', 'message-queue', 'streaming']],
  ['ui', ['ui-rendering', 'terminal-ui', 'visualization', '3d']],
  ['agent', ['agent-runtime', 'agent-orchestration', 'skill-pack', 'tool-use', 'memory']],
  ['ml', ['fine-tuning', 'embeddings', 'rag', 'evaluation', 'multimodal', 'optimization']],
  ['security', ['auth', 'secrets', 'sandboxing', 'audit', 'grc']],
  ['data', ['parsing', 'transformation', 'osint', 'analytics']],
  ['devtools', ['cli', 'build-toolchain', 'testing', 'debugging', 'reverse-engineering']],
  ['domain', ['trading', 'finance', 'education', 'bot', 'content-gen']],
];

/** The 49 labels of the controlled list, in table order. */
export const CAPABILITY_LABELS: string[] = CAPABILITY_GROUPS.flatMap(([, labels]) => labels);

const GROUP_OF = new Map<string, string>(CAPABILITY_GROUPS.flatMap(([g, labels]) => labels.map((l): [string, string] => [l, g])));

/** A label's group; unknown labels (and "other") belong to "other". */
export const groupOf = (label: string): string => GROUP_OF.get(label) ?? 'other';

export const isCapability = (label: string): boolean => label === 'other' || GROUP_OF.has(label);

const AFFINITY: Record<string, string[]> = {
  storage: ['compute', 'data', 'ml'],
  compute: ['storage', 'agent', 'ml'],
  ml: ['compute', 'storage', 'agent', 'data'],
  agent: ['compute', 'ml', 'devtools'],
  data: ['storage', 'ml', 'io'],
  io: ['data', 'compute'],
  ui: ['devtools', 'domain'],
  security: ['compute', 'devtools'],
  devtools: ['agent', 'ui', 'security'],
  domain: ['ui', 'data'],
};

/** Two groups are related when they are equal or either lists the other. */
export const groupsRelated = (a: string, b: string): boolean =>
  a === b || (AFFINITY[a]?.includes(b) ?? false) || (AFFINITY[b]?.includes(a) ?? false);

/** Keywords of the fallback tagging, matched as plain substrings of lower-cased text. */
export const CAPABILITY_KEYWORDS: [label: string, keywords: string[]][] = [
  ['vector-index', ['vector index', 'vector database', 'hnsw', 'nearest neighbor', 'ann index', 'embedding index']],
  ['database', ['database', 'datastore', 'key-value store', 'sql engine']],
  ['cache', ['caching', 'cache layer']],
  ['object-store', ['object store', 'blob store']],
  ['file-store', ['file sharing', 'file store', 'file storage']],
  ['inference-runtime', ['inference runtime', 'inference server', 'model serving', 'inference engine']],
  ['training', ['model training', 'pretrain']],
  ['sandbox', ['sandbox']],
  ['microvm', ['microvm', 'firecracker', 'kvm guest', 'virtual machine']],
  ['scheduler', ['scheduler', 'job scheduling']],
  ['workflow-engine', ['workflow engine', 'workflow', 'pipeline engine', 'deterministic kernel']],
  ['scraping', ['scraping', 'scraper', 'web crawl', 'crawler']],
  ['api-gateway', ['api gateway', 'gateway']],
  ['message-queue', ['message queue', 'message bus', 'pub/sub']],
  ['streaming', ['streaming', 'websocket']],
  ['ui-rendering', ['ui framework', 'user interface', 'frontend', 'rendering', 'jsx', 'component-based']],
  ['terminal-ui', ['davaduru ui', 'tui', 'davaduru emulator']],
  ['visualization', ['visualization', 'visualisation', 'dashboard', 'chart']],
  ['3d', ['webgl', 'three.js', '3d viewer', 'mesh']],
  ['agent-runtime', ['agent runtime', 'autonomous agent', 'agent framework']],
  ['agent-orchestration', ['multi-agent', 'agent orchestration', 'orchestrator', 'agent workflow']],
  ['skill-pack', ['skill pack', 'skill collection', 'skills']],
  ['tool-use', ['tool use', 'tool-calling', 'function calling', 'mcp ']],
  ['memory', ['memory layer', 'context window', 'ledger']],
  ['fine-tuning', ['fine-tuning', 'fine tune', 'lora', 'qlora']],
  ['embeddings', ['embedding model', 'embeddings']],
  ['rag', ['retrieval-augmented', 'retrieval augmented', 'rag pipeline', 'rag chatbot']],
  ['evaluation', ['evaluation', 'benchmark', 'auditor', 'calibration']],
  ['multimodal', ['multimodal', 'vision-language', 'image and text', 'omni']],
  ['optimization', ['optimization', 'optimisation', 'profiler', 'performance experiment']],
  ['auth', ['authentication', 'oauth', 'identity provider', 'authorization']],
  ['secrets', ['secret manager', 'credential', 'token scoping', 'vault']],
  ['sandboxing', ['seccomp', 'capability drop', 'isolation layer']],
  ['audit', ['audit layer', 'compliance', 'governance']],
  ['grc', ['grc', 'governance risk']],
  ['parsing', ['parser', 'parsing', 'lexer', 'ast ']],
  ['transformation', ['transformation', 'transpile', 'etl']],
  ['osint', ['osint', 'investigation tool', 'reconnaissance']],
  ['analytics', ['analytics', 'metrics dashboard']],
  ['cli', ['command-line', 'command line', 'cli tool']],
  ['build-toolchain', ['toolchain', 'compiler', 'bundler', 'cross-compilation', 'wasm']],
  ['testing', ['testing framework', 'test suite', 'ctf platform']],
  ['debugging', ['debugger', 'dynamic analysis', 'tracer']],
  ['reverse-engineering', ['reverse engineer', 'disassembler', 'decompiler', 'ida pro', 'ghidra']],
  ['trading', ['trading', 'trading terminal']],
  ['finance', ['personal finance', 'budgeting', 'expense']],
  ['education', ['educational', 'tutorial', 'teaching']],
  ['bot', ['discord bot', 'telegram bot', 'chatbot']],
  ['content-gen', ['content generation', 'authoring tool']],
];

export const voiceOf = (key: string): Voice => VOICES.find((v) => v.key === key) ?? VOICES[0];

/** Put before the prompts that carry the voice; nothing for the neutral one. */
export function tonePreamble(tone: string): string {
  const v = VOICES.find((x) => x.key === tone);
  if (!v?.phrase) return '';
  return `Voice & tone: write ALL explanatory prose as ${v.phrase} Apply this to the wording only — keep the required JSON structure, keys and formatting exactly as specified.\n\n`;
}

export interface Framework {
  key: string;
  label: string;
  blurb: string;
}

export const FRAMEWORK_GROUPS: { key: string; label: string; frameworks: Framework[] }[] = [
  {
    key: 'systems', label: 'Systems', frameworks: [
      { key: 'toc', label: 'Theory of Constraints', blurb: 'Find & break the single bottleneck.' },
      { key: 'loops', label: 'Feedback Loops', blurb: 'Reinforcing vs balancing loops.' },
      { key: 'pdca', label: 'PDCA', blurb: 'Plan · Do · Check · Act cycle.' },
      { key: 'dmaic', label: 'DMAIC', blurb: 'Define · Measure · Analyze · Improve · Control.' },
    ],
  },
  {
    key: 'ideate', label: 'Ideate', frameworks: [
      { key: 'triz', label: 'TRIZ', blurb: 'Resolve a contradiction with inventive principles.' },
      { key: 'scamper', label: 'SCAMPER', blurb: 'Substitute · Combine · Adapt · Modify · Put · Eliminate · Reverse.' },
      { key: 'lateral', label: 'Lateral Thinking', blurb: 'A random provocation → a radical angle.' },
      { key: 'morph', label: 'Morphological', blurb: 'Cross every variable to find novel combos.' },
    ],
  },
  {
    key: 'prioritize', label: 'Prioritize', frameworks: [
      { key: 'pareto', label: 'Pareto (80/20)', blurb: 'The 20% causing 80% of the friction.' },
      { key: 'eisenhower', label: 'Eisenhower Matrix', blurb: 'Urgent × Important — do, plan, delegate, drop.' },
    ],
  },
];

/** A framework's display label, or its key when unknown. */
export function frameworkLabel(key: string): string {
  for (const g of FRAMEWORK_GROUPS) for (const f of g.frameworks) if (f.key === key) return f.label;
  return key;
}

export interface LensInfo {
  title: string;
  bestFor: string;
  skipIf: string;
  cost: string;
}

export const LENS_CATALOGUE: Record<string, LensInfo> = {
  deepdive: {
    title: 'Deep Dive',
    bestFor: 'Understanding HOW it works inside — semantic units, causal lineage, and a from-scratch explanation that self-tests.',
    skipIf: 'You only need a quick adopt/skip verdict, or the repo is tiny.',
    cost: '3 chained AI calls · GitHub source',
  },
  systems: {
    title: 'Systems',
    bestFor: 'Seeing the repo as a system in motion — its bottleneck, feedback loops, or improvement cycle.',
    skipIf: "A static feature read is enough and dynamics won't change your decision.",
    cost: '1 AI call per framework',
  },
  ideate: {
    title: 'Ideate',
    bestFor: 'Generating new directions — TRIZ / SCAMPER / lateral prompts to spark extensions.',
    skipIf: 'You want an assessment of what exists, not new ideas.',
    cost: '1 AI call per framework',
  },
  prioritize: {
    title: 'Prioritize',
    bestFor: 'Deciding what matters most — Pareto 80/20 or an Eisenhower urgent/important split.',
    skipIf: 'There is nothing to triage yet, or scope is already clear.',
    cost: '1 AI call per framework',
  },
  sktpg: {
    title: 'SKTPG',
    bestFor: 'A one-tap directional read — what to know, the pitfalls, and the growth path.',
    skipIf: 'You already know this space well.',
    cost: '1 AI call',
  },
  similar: {
    title: 'Similar',
    bestFor: 'Finding repos already in your library that are close to this one.',
    skipIf: 'Your library is empty or this is your first scan.',
    cost: 'Instant · local lookup',
  },
  synergies: {
    title: 'Synergies',
    bestFor: 'Finding complementary repos that pair well with this one.',
    skipIf: 'You only care about this repo in isolation.',
    cost: '1 AI call · grounded in your library',
  },
  versus: {
    title: 'Versus',
    bestFor: 'A head-to-head comparison against a specific other repo.',
    skipIf: 'You have no concrete alternative in mind to compare.',
    cost: '1 AI call',
  },
  connections: {
    title: 'Connections',
    bestFor: 'Walking the semantic map your scans build — which library repos share capabilities, one hop at a time.',
    skipIf: 'Your library is nearly empty — the map needs a few scans first.',
    cost: 'Instant · local graph',
  },
  combine: {
    title: 'Combinator',
    bestFor: 'Fusing complementary library repos into concrete new project ideas, scored on novelty and feasibility.',
    skipIf: "You haven't analyzed the ingredients yet — it builds on your library.",
    cost: '1 AI call per combo',
  },
};

/** The tooltip of a lens button. */
export function lensTooltip(key: string): string {
  const l = LENS_CATALOGUE[key];
  return l ? `${l.bestFor}\n\nSkip if: ${l.skipIf}\nCost: ${l.cost}` : '';
}

export interface MethodNote {
  usage: string;
  misconceptions: string[];
}

export const METHOD_NOTES: Record<string, MethodNote> = {
  toc: {
    usage: 'Use it to stop optimizing things that do not matter. Fix only the named bottleneck; everything upstream of it is wasted effort until it moves.',
    misconceptions: ['There is only ever one binding constraint at a time — improving anything else is noise.'],
  },
  loops: {
    usage: 'Use it to see why the project grows or stalls on its own. Follow each cycle round once and ask which arrow you could cut or strengthen.',
    misconceptions: [
      'Reinforcing does not mean good — the same loop can spiral a project down as fast as up.',
      'Balancing loops are not bugs; they are what keeps a system from running away.',
    ],
  },
  pdca: {
    usage: 'Use it to turn a vague improvement into one small experiment you can check. Read Check before Do: it says what proof would count.',
    misconceptions: ['It is a cycle, not a checklist — one pass rarely settles anything.', 'Act means standardise what worked, not start over.'],
  },
  dmaic: {
    usage: 'Use it when a problem can be measured. Start from Define and Measure; the improvements only mean something against those numbers.',
    misconceptions: ['Without a baseline measurement, Improve is guesswork.', 'Control is the step teams skip — and why gains fade.'],
  },
  triz: {
    usage: 'Use it when making one thing better makes another worse. Read the contradiction first, then how each principle dissolves it instead of trading it off.',
    misconceptions: [
      'The principles are prompts, not recipes — the application is the idea.',
      'A compromise between the two sides is what TRIZ tries to avoid.',
    ],
  },
  scamper: {
    usage: 'Use it to generate many variations quickly. Skim all seven, keep one or two that surprise you and discard the rest.',
    misconceptions: ['Not every letter yields a good idea — volume is the point.', 'It extends what exists; it will not tell you whether to adopt it.'],
  },
  lateral: {
    usage: 'Use it to break out of the obvious roadmap. Treat the provocation as deliberately absurd and judge only the leap it leads to.',
    misconceptions: ['The provocation is not a proposal.', 'Most lateral ideas fail; one usable angle is a good result.'],
  },
  morph: {
    usage: 'Use it to map the design space around the project. Read the axes, then the combinations that cross them in ways nobody ships yet.',
    misconceptions: ['The grid is only as good as its axes — weak variables give weak combos.', 'A novel combination is not automatically a feasible one.'],
  },
  pareto: {
    usage: 'Use it to decide where effort pays off. Work on the vital few and consciously ignore the trivial many for now.',
    misconceptions: ['80/20 is a shape, not an exact ratio.', 'The trivial many are not worthless — they are just not first.'],
  },
  eisenhower: {
    usage: 'Use it to sort follow-up work by urgency and importance. Do the first box now, schedule the second, hand off or drop the rest.',
    misconceptions: ['Urgent is not the same as important.', 'Most real work lives in Schedule — that box is the plan.'],
  },
  deepdive: {
    usage: 'Run it when you need to actually understand the code, not just decide on it. Read the atoms first, then how they depend on each other.',
    misconceptions: [
      'It reads real source on GitHub; elsewhere it falls back to the README, so depth varies.',
      "The Feynman gaps are the point — they flag what even the analysis isn't sure of.",
    ],
  },
  sktpg: {
    usage: 'Use it to judge where the project is heading before everyone else notices. Start with the score and thesis, then test it against the pre-mortem.',
    misconceptions: [
      'A high score is a signal to look closer, not a prediction that it wins.',
      'Speculative evidence is labelled as such — weigh it accordingly.',
    ],
  },
};

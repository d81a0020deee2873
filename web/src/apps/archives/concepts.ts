// The blueprint visualizer's reading of a note: its weightiest terms, how they co-occur, and where
// each is drawn. Purely visual; nothing here is stored.

const STOP = new Set(
  (
    'a about above after again against all almost also although always am among an and another any anyone anything are ' +
    'around as at away back be became because become been before being below between both but by can cannot could did ' +
    'do does doing done down during each either else enough even ever every everyone everything few first for from ' +
    'further get gets getting give go goes going gone got had has have having he her here hers herself him himself his ' +
    'how however i if in into is it its itself just keep kind know last least less let like likely made make many may ' +
    'maybe me might mine more most much must my myself near need never new next no nobody none nor not nothing now of ' +
    'off often oh ok okay old on once one only onto or other others our ours ourselves out over own part per perhaps ' +
    'put quite rather really said same say says see seem seemed seems several shall she should since so some somebody ' +
    'someone something sometimes somewhat soon still such sure take than that the their theirs them themselves then ' +
    'there these they thing things think this those though through thus to together too took toward towards under ' +
    'until up upon us use used using very via want was way we well went were what whatever when where whether which ' +
    'while who whole whom whose why will with within without would yes yet you your yours yourself yourselves ' +
    'today yesterday tomorrow tonight morning evening night week day days time times year years lot lots bit ' +
    'dont doesnt didnt isnt wasnt arent werent cant couldnt wouldnt shouldnt wont im ive id youre youve youll theyre ' +
    'theyve weve were thats whats theres heres lets its hes shes'
  ).split(' '),
);

export interface Concept {
  term: string;
  weight: number;
  recent: boolean;
  entity: boolean;
}

export interface ConceptGraph {
  concepts: Concept[];
  links: { a: string; b: string; strength: number }[];
}

const WORD = /[A-Za-z][A-Za-z'’-]*|\b\d{4}\b/g;

/** The twelve weightiest terms of a text and how often pairs of them share a sentence. */
export function extractConcepts(text: string): ConceptGraph {
  if (text.trim().length < 8) return { concepts: [], links: [] };
  const sentences = text.split(/[.!?\n]+/).map((s) => s.trim()).filter(Boolean);
  const n = sentences.length;
  const stats = new Map<string, { count: number; entity: boolean; last: number }>();
  const perSentence: Set<string>[] = [];
  sentences.forEach((sentence, si) => {
    const words = sentence.match(WORD) ?? [];
    const terms: { term: string; entity: boolean }[] = [];
    let run: string[] = [];
    const endRun = () => {
      if (run.length) terms.push({ term: run.join(' ').toLowerCase(), entity: true });
      run = [];
    };
    words.forEach((w, wi) => {
      const capital = /^[A-Z]/.test(w);
      if (capital && wi > 0) {
        run.push(w);
        return;
      }
      endRun();
      terms.push({ term: w.toLowerCase(), entity: false });
    });
    endRun();
    const seen = new Set<string>();
    const pos = n === 1 ? 1 : si / (n - 1);
    for (const { term, entity } of terms) {
      const t = term.replace(/['’]/g, '');
      if (t.length < 3 || STOP.has(t)) continue;
      const s = stats.get(t) ?? { count: 0, entity: false, last: 0 };
      s.count++;
      s.entity ||= entity;
      s.last = pos;
      stats.set(t, s);
      seen.add(t);
    }
    perSentence.push(seen);
  });
  const scored = [...stats].map(([term, s]) => ({
    term,
    entity: s.entity,
    last: s.last,
    score: (1 + Math.log2(s.count)) * (s.entity ? 1.7 : 1) * (0.7 + 0.3 * s.last),
  }));
  scored.sort((a, b) => b.score - a.score || a.term.localeCompare(b.term));
  const top = scored.slice(0, 12);
  const best = top[0]?.score ?? 1;
  const concepts = top.map((c) => ({ term: c.term, weight: c.score / best, recent: c.last >= 0.85, entity: c.entity }));
  const pairs: { a: string; b: string; count: number }[] = [];
  for (let i = 0; i < top.length; i++) {
    for (let j = i + 1; j < top.length; j++) {
      const count = perSentence.filter((s) => s.has(top[i].term) && s.has(top[j].term)).length;
      if (count > 0) pairs.push({ a: top[i].term, b: top[j].term, count });
    }
  }
  const most = Math.max(1, ...pairs.map((p) => p.count));
  return { concepts, links: pairs.map((p) => ({ a: p.a, b: p.b, strength: p.count / most })) };
}

const PICTOGRAMS: [string, string][] = [
  ['🌲', 'tree forest pine oak woods jungle'], ['🌸', 'flower rose garden bloom tulip'], ['⛰️', 'mountain hill peak hike summit'],
  ['☀️', 'sun sunny summer sunshine'], ['🌙', 'moon lunar'], ['⭐', 'star stars galaxy'], ['☁️', 'cloud cloudy sky'],
  ['🌧️', 'rain storm drizzle'], ['❄️', 'snow winter ice'], ['🔥', 'fire flame burn campfire'], ['🌊', 'ocean sea beach wave surf'],
  ['🍃', 'leaf leaves autumn plant'], ['🧑', 'person people friend team family'], ['❤️', 'love heart partner'],
  ['🐕', 'dog puppy'], ['🐈', 'cat kitten'], ['🐦', 'bird birds'], ['🐟', 'fish fishing'], ['👁️', 'eye vision see'],
  ['🧠', 'brain mind idea think thought'], ['🏠', 'house home room apartment'], ['🏙️', 'city town street'],
  ['🚗', 'car drive road'], ['🚲', 'bike bicycle cycling'], ['⛵', 'boat sail ship'], ['✈️', 'plane flight airport travel trip'],
  ['🚀', 'rocket launch space'], ['🚆', 'train rail station'], ['☕', 'coffee tea cafe latte espresso mug cappuccino'],
  ['📖', 'book read reading novel'], ['🎵', 'music song album guitar'], ['📷', 'camera photo picture'], ['📱', 'phone call mobile'],
  ['💻', 'computer code laptop software program'], ['🕒', 'clock time hour schedule deadline meeting'], ['🔑', 'key lock password'],
  ['💡', 'lightbulb light insight'], ['⚙️', 'gear setting machine engine'], ['💰', 'money budget cost price pay'],
  ['🎯', 'goal target aim plan'], ['✍️', 'write writing draft pen note'], ['✉️', 'email mail letter message'],
  ['☂️', 'umbrella'], ['😴', 'sleep nap bed rest'], ['🏋️', 'gym workout exercise run fitness'], ['📅', 'calendar date month event'],
  ['📈', 'growth progress grow chart'], ['🌉', 'bridge connect link'], ['🍽️', 'dinner lunch food meal cook'], ['🎁', 'gift present birthday'],
];
const GLYPHS = ['◆', '●', '▲', '■', '⬡', '✚'];
const TABLE = new Map<string, string>();
for (const [icon, words] of PICTOGRAMS) for (const w of words.split(' ')) TABLE.set(w, icon);

export function hashOf(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  return h >>> 0;
}

/** The pictogram of a term by its last known word (also without a trailing "es" or "s"). */
export function pictogramOf(term: string): string {
  const words = term.split(' ').reverse();
  for (const w of words) {
    for (const form of [w, w.replace(/es$/, ''), w.replace(/s$/, '')]) {
      const icon = TABLE.get(form);
      if (icon) return icon;
    }
  }
  return GLYPHS[hashOf(term) % GLYPHS.length];
}

export interface Placed extends Concept {
  x: number;
  y: number;
  size: number;
}

/** Positions from each term's hash, relaxed in 110 rounds inside an 80-pixel margin. */
export function layoutConcepts(graph: ConceptGraph, width: number, height: number): Placed[] {
  const m = 80;
  const w = Math.max(1, width - 2 * m);
  const h = Math.max(1, height - 2 * m);
  const nodes: Placed[] = graph.concepts.map((c) => {
    const hv = hashOf(c.term);
    return { ...c, size: 26 + 34 * c.weight, x: m + (hv % 1000) / 1000 * w, y: m + ((hv >>> 10) % 1000) / 1000 * h };
  });
  const index = new Map(nodes.map((n, i) => [n.term, i]));
  for (let round = 0; round < 110; round++) {
    for (let i = 0; i < nodes.length; i++) {
      for (let j = i + 1; j < nodes.length; j++) {
        const a = nodes[i];
        const b = nodes[j];
        const dx = b.x - a.x || 0.01;
        const dy = b.y - a.y || 0.01;
        const d = Math.hypot(dx, dy);
        const want = a.size + b.size + 66;
        if (d < want) {
          const push = ((want - d) * 0.24) / 2;
          a.x -= (dx / d) * push;
          a.y -= (dy / d) * push;
          b.x += (dx / d) * push;
          b.y += (dy / d) * push;
        }
      }
    }
    for (const l of graph.links) {
      const a = nodes[index.get(l.a)!];
      const b = nodes[index.get(l.b)!];
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      const d = Math.hypot(dx, dy) || 0.01;
      const far = a.size + b.size + 120;
      if (d > far) {
        const pull = ((d - far) * 0.045 * l.strength) / 2;
        a.x += (dx / d) * pull;
        a.y += (dy / d) * pull;
        b.x -= (dx / d) * pull;
        b.y -= (dy / d) * pull;
      }
    }
    for (const n of nodes) {
      n.x = Math.min(width - m, Math.max(m, n.x));
      n.y = Math.min(height - m, Math.max(m, n.y));
    }
  }
  return nodes;
}

export const conceptLabel = (term: string) => {
  const up = term.toUpperCase();
  return up.length > 17 ? `${up.slice(0, 17)}…` : up;
};

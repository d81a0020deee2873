// The partner's modes and the prompts each one sends after the canvas context.
import type { DesignSystem } from './designSystem';
import { brandContract } from './designSystem';
import type { PartnerMode } from './reply';
import { deriveTokens } from './tokens';

export interface ModeInfo {
  mode: PartnerMode;
  tooltip: string;
  label?: string;
  placeholder?: string;
}

export const MODES: ModeInfo[] = [
  { mode: 'generate', tooltip: 'Generate — a full design from a brief', label: 'Generate a design', placeholder: 'Describe a design — e.g. a pricing page for a dev tool, dark & bold' },
  { mode: 'variations', tooltip: 'Variations — 3 distinct directions side-by-side', label: '3 directions', placeholder: 'Describe a design — explore 3 distinct directions' },
  { mode: 'webpage', tooltip: 'Build webpage — real, shippable HTML you can preview & export', label: 'Build a webpage', placeholder: 'Describe the page — e.g. a landing page for a privacy-first email app' },
  { mode: 'deck', tooltip: 'Build deck — a presentable HTML slide deck (export to PDF/HTML)', label: 'Build a slide deck', placeholder: 'Describe the deck — e.g. a seed pitch deck for an AI design tool' },
  { mode: 'motion', tooltip: 'Motion — a looping canvas motion graphic you can record to video', label: 'Generate motion', placeholder: 'Describe the motion — e.g. a flowing aurora gradient with drifting particles' },
  { mode: 'illustrate', tooltip: 'Illustrate — generate a vector SVG illustration', label: 'Illustrate (vector SVG)', placeholder: 'Describe the illustration — e.g. an abstract aurora wave, depth, brand colors' },
  { mode: 'image', tooltip: 'Generate image — ChatGPT subscription or an image API provider', label: 'Generate an image', placeholder: 'Describe the image — e.g. a dark moody mountain range at dusk, cinematic' },
  { mode: 'critique', tooltip: 'Critique & refine — self-critique the canvas, then fix it' },
  { mode: 'applyBrand', tooltip: 'Apply brand — restyle the canvas to the active design system' },
  { mode: 'extractBrand', tooltip: 'Extract brand — distill the canvas into a reusable design system' },
];

export type Lens = 'pricing' | 'dashboard' | 'mobile' | 'landing';
const LENS_WORDS: [Lens, string[]][] = [
  ['pricing', ['pricing', 'plans', 'tiers', 'subscription']],
  ['dashboard', ['dashboard', 'admin', 'analytics', 'console', 'app ui', 'panel']],
  ['mobile', ['mobile', 'ios', 'android', 'phone', 'app screen']],
  ['landing', ['landing', 'marketing', 'home page', 'hero', 'website', 'site']],
];

export function lensesOf(brief: string): Lens[] {
  const b = brief.toLowerCase();
  const out = LENS_WORDS.filter(([, words]) => words.some((w) => new RegExp(`\\b${w}\\b`).test(b))).map(([l]) => l);
  return out.length ? out : ['landing'];
}

const CORE = [
  'Visual hierarchy — one clear focal point per section; size, weight and colour rank what matters.',
  'Typographic scale and rhythm — a deliberate modular scale, consistent line heights, comfortable measure.',
  'Spacing and grid rhythm — every gap and padding from the spacing scale; align to a grid.',
  'Colour discipline — neutrals carry the layout, one accent for actions, contrast that passes WCAG AA.',
  'Depth and elevation — layered surfaces, subtle borders and soft shadows used consistently.',
  'Finishing polish — real copy, consistent radii, states for interactive elements, nothing left placeholder.',
];
const LENS_PRINCIPLES: Record<Lens, string> = {
  pricing: 'Pricing lens — 3 tiers with the recommended one highlighted, feature comparison aligned, prices prominent.',
  dashboard: 'Dashboard lens — dense but scannable: KPIs first, charts with labels, tables with clear columns.',
  mobile: 'Mobile lens — 390 wide, 44px touch targets, a thumb-reachable primary action.',
  landing: 'Landing lens — a hero with one promise and one call to action, social proof, features, a closing CTA.',
};

export function craftPrinciples(brief: string): string {
  return ['# DESIGN CRAFT (honor these)', ...CORE.map((p) => `- ${p}`), ...lensesOf(brief).map((l) => `- ${LENS_PRINCIPLES[l]}`)].join('\n');
}

interface Section {
  name: string;
  intent: string;
  slots: string[];
  layout: string;
}
interface Blueprint {
  title: string;
  framework: string;
  sections: Section[];
  rules: string[];
}
const sec = (name: string, intent: string, slots: string[], layout: string): Section => ({ name, intent, slots, layout });

export const BLUEPRINTS: Record<'landing' | 'pricing' | 'dashboard' | 'deck' | 'mobile', Blueprint> = {
  landing: {
    title: 'Marketing landing page',
    framework: 'Problem → promise → proof → action',
    sections: [
      sec('Nav', 'orient', ['logo', 'links', 'primary CTA'], 'one row, space-between'),
      sec('Hero', 'state the promise', ['eyebrow', 'headline', 'subhead', 'primary CTA', 'secondary CTA', 'hero visual'], 'two columns, stacks on mobile'),
      sec('Social proof', 'earn trust', ['logos or quote'], 'one row'),
      sec('Features', 'explain value', ['3–6 feature cards with title and copy'], 'grid of 3'),
      sec('Closing CTA', 'convert', ['headline', 'CTA'], 'centred band'),
      sec('Footer', 'wrap up', ['links', 'legal'], 'columns'),
    ],
    rules: ['One primary action colour.', 'The hero fills the first viewport.'],
  },
  pricing: {
    title: 'Pricing page',
    framework: 'Choose → compare → reassure',
    sections: [
      sec('Header', 'frame the choice', ['headline', 'billing toggle'], 'centred'),
      sec('Tiers', 'compare plans', ['3 tiers with name, price, features, CTA'], 'three columns, recommended raised'),
      sec('Comparison', 'detail', ['feature table'], 'full-width table'),
      sec('FAQ', 'remove doubt', ['4–6 questions'], 'two columns'),
      sec('Footer', 'wrap up', ['links'], 'row'),
    ],
    rules: ['Highlight exactly one tier.', 'Prices in the display size.'],
  },
  dashboard: {
    title: 'Application dashboard',
    framework: 'Status → trends → detail',
    sections: [
      sec('Sidebar', 'navigate', ['logo', 'nav items'], 'fixed column'),
      sec('Top bar', 'context', ['title', 'search', 'user'], 'row'),
      sec('KPIs', 'status at a glance', ['4 metric cards with delta'], 'grid of 4'),
      sec('Charts', 'trends', ['1–2 labelled charts'], 'two columns'),
      sec('Table', 'detail', ['recent items table'], 'full width'),
    ],
    rules: ['Dense but aligned.', 'Numbers in tabular figures.'],
  },
  deck: {
    title: 'Pitch deck',
    framework: 'Problem → solution → market → traction → ask',
    sections: [
      sec('Title', 'open', ['company', 'one-line promise'], 'centred slide'),
      sec('Problem', 'tension', ['headline', '3 bullets'], 'slide'),
      sec('Solution', 'relief', ['headline', 'visual', 'bullets'], 'slide'),
      sec('Market', 'size', ['numbers'], 'slide'),
      sec('Traction', 'proof', ['metrics'], 'slide'),
      sec('Ask', 'close', ['amount', 'use of funds', 'contact'], 'slide'),
    ],
    rules: ['Every slide is a <section class="slide"> filling the viewport.', 'One idea per slide; arrow keys navigate.'],
  },
  mobile: {
    title: 'Mobile app screen',
    framework: 'Title → content → action',
    sections: [
      sec('Status and title', 'orient', ['large title'], 'top'),
      sec('Content', 'the task', ['cards or list'], 'single column'),
      sec('Primary action', 'act', ['button'], 'bottom, thumb reach'),
      sec('Tab bar', 'navigate', ['4–5 tabs'], 'fixed bottom'),
    ],
    rules: ['390 px wide frame.', '44 px touch targets.'],
  },
};

export function blueprintFor(brief: string, deck: boolean): Blueprint {
  if (deck) return BLUEPRINTS.deck;
  const lens = lensesOf(brief).find((l) => l !== 'landing');
  return lens ? BLUEPRINTS[lens] : BLUEPRINTS.landing;
}

export function renderBlueprint(b: Blueprint): string {
  const lines = [`# PAGE BLUEPRINT — ${b.title} (follow this structure EXACTLY, in order)`, `Framework: ${b.framework}`, 'Section order:'];
  b.sections.forEach((s, i) => lines.push(`${i + 1}. ${s.name} — ${s.intent}. Slots: ${s.slots.join(', ')}. Layout: ${s.layout}.`));
  lines.push('Blueprint rules:', ...b.rules.map((r) => `- ${r}`));
  lines.push('Fill every slot with real copy and map every colour, size and gap to the derived tokens.');
  return lines.join('\n');
}

const contract = (ds: DesignSystem | null) => (ds ? brandContract(ds, deriveTokens(ds)) : '');
const join = (...parts: string[]) => parts.filter(Boolean).join('\n\n');

const PLAN_SHAPE =
  '{"tokens":{"colors":[{"name":"bg","value":"#0b0b0f"}]},"screen":{"name":"Screen","w":1440,"h":1024,"fill":"color/bg","layout":{"mode":"vertical","padding":64,"gap":32,"primaryAlign":"min","counterAlign":"min"},"children":[{"type":"frame|text|rect|ellipse|image","name":"…","w":0,"h":0,"sizingH":"hug|fill|fixed","sizingV":"hug|fill|fixed","fill":"color/<token>","radius":0,"text":"…","fontSize":16,"fontWeight":400,"lineHeight":1.5,"textAlign":"left","layout":{},"children":[]}]}}';

function planContract(count: number): string {
  const lead = count === 1 ? 'Compose one desktop screen 1440 wide' : `Explore ${count} genuinely distinct directions, each one desktop screen 1440 wide`;
  return [
    `${lead} using auto-layout frames, a named colour token palette referenced as "color/" + name, a deliberate type scale, realistic copy, and image nodes as placeholders for imagery.`,
    count === 1 ? 'Return exactly one fenced ```cx-design block with this JSON shape, with one sentence before it:' : `Return exactly ${count} fenced \`\`\`cx-design blocks (one per direction, same width), each with one sentence before it, in this JSON shape:`,
    PLAN_SHAPE,
  ].join('\n');
}

const brandUse = (ds: DesignSystem | null) =>
  ds ? `Use the colour tokens of the active design system "${ds.name}" as the plan's tokens, and honour its fonts, type scale, spacing, radii, voice and principles.` : '';

export interface Turn {
  display: string;
  prompt: string;
}

export function generateTurn(brief: string, ds: DesignSystem | null): Turn {
  const b = brief.trim() || 'a clean, modern landing page';
  return { display: `✦ Generate a design — ${b}`, prompt: join(planContract(1), brandUse(ds), contract(ds), craftPrinciples(b), `BRIEF: ${b}`) };
}

export function variationsTurn(brief: string, ds: DesignSystem | null, count = 3): Turn {
  const n = Math.min(4, Math.max(2, Math.round(count)));
  const b = brief.trim() || 'a clean, modern landing page';
  return { display: `⧉ Generate ${n} directions — ${b}`, prompt: join(planContract(n), brandUse(ds), contract(ds), craftPrinciples(b), `BRIEF: ${b}`) };
}

function pageRequirements(withImages: boolean): string {
  return [
    'Return ONE complete single-file HTML document in ONE fenced ```html block. Hard requirements:',
    '- <!doctype html>, a <title> and a viewport meta tag.',
    '- All CSS in one inline <style> element; responsive layout with a mobile breakpoint.',
    '- Semantic, accessible markup; real copy, never lorem ipsum or placeholders.',
    withImages ? '- At most 4 images, written as {{IMG: description}} placeholders where the image URL goes.' : '- No external images: use CSS gradients, shapes or inline SVG.',
    '- A complete static first frame before any interaction; honour prefers-reduced-motion.',
    '- No conic gradients whose first and last stops differ; keep the native cursor.',
    '- Guard every canvas getContext call; vanilla JavaScript in one <script> element, no modules or imports.',
  ].join('\n');
}

export function webpageTurn(kind: 'webpage' | 'deck' | 'motion', brief: string, ds: DesignSystem | null, withImages: boolean): Turn {
  const defaults = { webpage: 'a modern landing page', deck: 'a concise pitch deck', motion: 'an on-brand looping motion graphic' };
  const heads = { webpage: '✦ Build webpage — ', deck: '✦ Build deck — ', motion: '✦ Motion — ' };
  const b = brief.trim() || defaults[kind];
  const extra =
    kind === 'deck'
      ? 'Build a presentable slide deck: each slide a <section class="slide">, keyboard navigation, printable.'
      : kind === 'motion'
        ? 'Build a looping motion graphic drawn on one full-viewport <canvas id="scene"> with requestAnimationFrame.'
        : '';
  const blueprint = kind === 'motion' ? '' : renderBlueprint(blueprintFor(b, kind === 'deck'));
  return { display: heads[kind] + b, prompt: join(pageRequirements(withImages), extra, blueprint, contract(ds), craftPrinciples(b), `BRIEF: ${b}`) };
}

export function illustrateTurn(brief: string, ds: DesignSystem | null): Turn {
  const b = brief.trim() || 'an abstract brand-colored hero graphic';
  const palette = ds?.colors.length ? `Use these brand colors: ${ds.colors.map((c) => `${c.name} ${c.value}`).join(', ')}.` : 'Use a tasteful, cohesive palette.';
  return {
    display: `◈ Illustrate — ${b}`,
    prompt: join('Create one self-contained SVG illustration with a viewBox and no external references (no <image href>, no web fonts).', palette, 'Reply with one sentence, then one fenced ```svg block.', `BRIEF: ${b}`),
  };
}

export function refineTurn(instruction: string, html: string): Turn {
  return {
    display: `Refine webpage — ${instruction}`,
    prompt: join('Revise the webpage below according to the instruction. Answer with the COMPLETE updated document in one fenced ```html block — never a fragment.', `INSTRUCTION: ${instruction}`, '```html\n' + html + '\n```'),
  };
}

export interface ElementInfo {
  path: number[];
  tag: string;
  className: string;
  inlineStyle: string;
  outerHTML: string;
  computed: Record<string, string>;
}

export function refineElementTurn(instruction: string, html: string, el: ElementInfo): Turn {
  const computed = Object.entries(el.computed).map(([k, v]) => `${k}: ${v}`).join('; ');
  return {
    display: `Refine element — ${instruction}`,
    prompt: join(
      'Change ONLY the selected element of the webpage below according to the instruction, then answer with the COMPLETE updated document in one fenced ```html block.',
      `INSTRUCTION: ${instruction}`,
      `SELECTED ELEMENT: path ${el.path.join('/')}, <${el.tag}> class "${el.className}", inline style "${el.inlineStyle}"\nComputed: ${computed}\n${el.outerHTML}`,
      '```html\n' + html + '\n```',
    ),
  };
}

export function repairTurn(issues: string, html: string): Turn {
  return {
    display: 'Polish & fix the page',
    prompt: join('The page below has these problems. Fix every one and answer with the COMPLETE corrected document in one fenced ```html block.', `PROBLEMS: ${issues}`, '```html\n' + html + '\n```'),
  };
}

export function critiqueTurn(ds: DesignSystem | null): Turn {
  return {
    display: '◉ Critique & refine',
    prompt: join('Critique the current canvas: list the 3 to 5 most impactful problems (hierarchy, spacing, alignment, colour, contrast, overlap), then fix them with targeted canvas commands.', contract(ds)),
  };
}

export function applyBrandTurn(ds: DesignSystem): Turn {
  return {
    display: `◈ Apply brand — ${ds.name}`,
    prompt: join('Restyle the existing canvas to this brand using update operations only — do not add or delete layers.', contract(ds)),
  };
}

export function extractBrandTurn(): Turn {
  return {
    display: '◈ Extract a design system from this canvas',
    prompt:
      'Distill the canvas into a reusable design system. Return exactly one fenced ```cx-designsystem block with a JSON object: {name, aesthetic, description, colors: [{name, value, role, usage}], fonts: {display, body, mono}, typography: [{role, size, weight, lineHeight, tracking}], spacing: [numbers], radii: [numbers], voice, principles: [texts]}.',
  };
}

/** The image placeholders of a page; at most the first four are generated, the rest get the fallback. */
export const MAX_PAGE_IMAGES = 4;
export function imagePlaceholders(html: string): string[] {
  return [...html.matchAll(/\{\{\s*IMG:\s*([^}]*?)\s*\}\}/g)].map((m) => m[1]);
}

const FALLBACK =
  'data:image/svg+xml;utf8,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 9"><rect width="16" height="9" fill="#8c8c8c" opacity="0.25"/></svg>');

/** Replaces the placeholders in order with the generated images (null: the neutral fallback). */
export function fillPlaceholders(html: string, images: (string | null)[]): string {
  let i = 0;
  return html.replace(/\{\{\s*IMG:\s*[^}]*?\s*\}\}/g, () => images[i++] ?? FALLBACK);
}

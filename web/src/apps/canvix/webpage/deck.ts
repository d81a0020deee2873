// A slide deck page as an editable presentation: one slide per <section class="slide">, its first
// heading as the title and its list items (else paragraphs) as bullets.
import PptxGenJS from 'pptxgenjs';

export interface Slide {
  title: string;
  bullets: string[];
}

const ENTITIES: Record<string, string> = { nbsp: ' ', amp: '&', lt: '<', gt: '>', apos: "'", quot: '"', '#39': "'", '#34': '"' };

export function plainText(html: string): string {
  return html
    .replace(/<(style|script)\b[\s\S]*?<\/\1\s*>/gi, ' ')
    .replace(/<[^>]*>/g, ' ')
    .replace(/&(nbsp|amp|lt|gt|apos|quot|#39|#34);/g, (_, e: string) => ENTITIES[e])
    .replace(/\s+/g, ' ')
    .trim();
}

const isSlideOpen = (tag: string) => {
  const cls = /\sclass\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(tag);
  return !!cls && (cls[1] ?? cls[2] ?? cls[3]).split(/\s+/).includes('slide');
};

/** The inner HTML of every section element whose class list holds "slide". */
function slideSections(html: string): string[] {
  const out: string[] = [];
  const re = /<section\b[^>]*>|<\/section\s*>/gi;
  const stack: { slide: boolean; start: number }[] = [];
  for (const m of html.matchAll(re)) {
    if (m[0][1] !== '/') stack.push({ slide: isSlideOpen(m[0]), start: m.index! + m[0].length });
    else {
      const open = stack.pop();
      if (open?.slide) out.push(html.slice(open.start, m.index));
    }
  }
  return out;
}

const all = (html: string, tag: string) => [...html.matchAll(new RegExp(`<${tag}\\b[^>]*>([\\s\\S]*?)<\\/${tag}\\s*>`, 'gi'))].map((m) => plainText(m[1]));

export function deckSlides(html: string): Slide[] {
  return slideSections(html).map((body) => {
    const heading = /<(h[123])\b[^>]*>([\s\S]*?)<\/\1\s*>/i.exec(body);
    const title = heading ? plainText(heading[2]) : '';
    const items = all(body, 'li').filter(Boolean).map((t) => t.slice(0, 200));
    const bullets = items.length ? items : all(body, 'p').filter((t) => t && t !== title).map((t) => t.slice(0, 240));
    return { title, bullets: bullets.slice(0, 8) };
  });
}

export interface DeckColors {
  background: string;
  ink: string;
  accent: string;
}
const hex6 = (v: string | undefined, d: string) => (v && /^#[0-9a-f]{6}$/i.test(v) ? v.slice(1).toUpperCase() : d);

export function deckColors(tokens: { background: string; ink: string; primary: string } | null): DeckColors {
  return { background: hex6(tokens?.background, '0A0A0A'), ink: hex6(tokens?.ink, 'F2F2F2'), accent: hex6(tokens?.primary, '00E0FF') };
}

/** The .pptx bytes of a deck page; throws "no slides found in this document". */
export async function deckToPptx(html: string, title: string, colors: DeckColors): Promise<Uint8Array> {
  const slides = deckSlides(html);
  if (!slides.length) throw new Error('no slides found in this document');
  const pptx = new PptxGenJS();
  pptx.defineLayout({ name: 'WIDE16x9', width: 13.333, height: 7.5 });
  pptx.layout = 'WIDE16x9';
  pptx.title = title;
  for (const s of slides) {
    const slide = pptx.addSlide();
    slide.background = { color: colors.background };
    slide.addShape(pptx.ShapeType.rect, { x: 0, y: 0, w: 13.333, h: 0.16, fill: { color: colors.accent }, line: { color: colors.accent } });
    slide.addText(s.title || '—', { x: 0.6, y: 0.5, w: 12.1, h: 1.4, fontSize: 34, bold: true, color: colors.ink, fontFace: 'Arial' });
    if (s.bullets.length) {
      slide.addText(
        s.bullets.map((b) => ({ text: b, options: { bullet: true, breakLine: true } })),
        { x: 0.7, y: 2.1, w: 12, h: 4.8, fontSize: 18, color: colors.ink, lineSpacingMultiple: 1.2, fontFace: 'Arial', valign: 'top' },
      );
    }
  }
  return (await pptx.write({ outputType: 'uint8array' })) as Uint8Array;
}

/** The export file name: the title slugged, else the fallback. */
export function exportSlug(title: string, fallback: string): string {
  return title.toLowerCase().replace(/[^a-z0-9]+/g, '-') || fallback;
}

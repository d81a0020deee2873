// The webpage of the active design project, kept apart from the canvas store: the page, its title,
// whether the overlay shows it, the preview width, and the partner's three page actions.
import { create } from 'zustand';
import type { Webpage } from '../types';
import { DEFAULT_TITLE, PAGE_TOO_LARGE, pageFits, pageTitle } from './artifact';

export type Viewport = 'desktop' | 'tablet' | 'mobile';

/** What the element refiner gets: the selected element as the preview reported it. */
export interface RefineElement {
  path: number[];
  tag: string;
  className: string;
  inlineStyle: string;
  outerHTML: string;
  computed: Record<string, string>;
}

export interface WebpageState {
  projectId: string | null;
  /** null when the project has no page. */
  html: string | null;
  title: string;
  open: boolean;
  viewport: Viewport;
  /** Installed by the design partner; null while it is not there. */
  builder: (() => void) | null;
  refiner: ((instruction: string, html: string) => void) | null;
  elementRefiner: ((instruction: string, html: string, element: RefineElement) => void) | null;
}

export const useWebpage = create<WebpageState>(() => ({
  projectId: null,
  html: null,
  title: DEFAULT_TITLE,
  open: false,
  viewport: 'desktop',
  builder: null,
  refiner: null,
  elementRefiner: null,
}));

export const webpageOps = {
  /** The stored artifact of the page, or null when there is none. */
  artifact(s: WebpageState = useWebpage.getState()): Webpage | null {
    return s.html === null ? null : { version: 1, html: s.html, title: s.title, open: s.open };
  },

  /** Puts a project's stored page in place (opening or leaving a project). */
  load(projectId: string | null, page: Webpage | null): void {
    useWebpage.setState({
      projectId,
      html: page?.html ?? null,
      title: page?.title ?? DEFAULT_TITLE,
      open: page?.open ?? false,
    });
  },

  /** A new page of the project from the partner, opened; throws when it cannot be stored. */
  apply(projectId: string | null, html: string): void {
    if (!pageFits(html)) throw new Error(PAGE_TOO_LARGE);
    const s = useWebpage.getState();
    if (!projectId || s.projectId !== projectId) throw new Error('The page belongs to another project.');
    useWebpage.setState({ projectId, html, title: pageTitle(html), open: true });
  },

  /** The page as the preview's editing left it; the title stays. False when it was not taken. */
  replaceHtml(projectId: string, html: string): boolean {
    const s = useWebpage.getState();
    if (s.projectId !== projectId || s.html === null || !pageFits(html)) return false;
    if (s.html !== html) useWebpage.setState({ html });
    return true;
  },

  setOpen(open: boolean): void {
    if (useWebpage.getState().html !== null) useWebpage.setState({ open });
  },

  setViewport(viewport: Viewport): void {
    useWebpage.setState({ viewport });
  },

  /** The partner's page actions, or null to drop them. */
  install(actions: Pick<WebpageState, 'builder' | 'refiner' | 'elementRefiner'> | null): void {
    useWebpage.setState(actions ?? { builder: null, refiner: null, elementRefiner: null });
  },
};

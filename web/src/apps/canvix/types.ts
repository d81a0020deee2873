// The design document: pages of shapes, variables and modes. Coordinates are canvas units; x, y is
// a shape's top-left corner before its rotation about the centre.

export type ShapeKind = 'rect' | 'ellipse' | 'frame' | 'text' | 'image' | 'path';
export const SHAPE_KINDS: readonly ShapeKind[] = ['rect', 'ellipse', 'frame', 'text', 'image', 'path'];

export interface GradientStop {
  color: string;
  offset: number;
}

export interface Gradient {
  kind: 'linear' | 'radial';
  angle?: number;
  stops: GradientStop[];
}

export type Effect =
  | { kind: 'shadow'; type: 'drop' | 'inner'; offsetX: number; offsetY: number; blur: number; color: string }
  | { kind: 'blur'; radius: number };

export interface PathPoint {
  x: number;
  y: number;
  cpInX?: number;
  cpInY?: number;
  cpOutX?: number;
  cpOutY?: number;
}

export type Sizing = 'fixed' | 'hug' | 'fill';
export type ConstraintH = 'left' | 'right' | 'left-right' | 'center' | 'scale';
export type ConstraintV = 'top' | 'bottom' | 'top-bottom' | 'center' | 'scale';

export interface Prototype {
  trigger: 'click';
  action: 'navigate' | 'back';
  target?: string;
  transition: 'instant' | 'dissolve' | 'slide';
}

export interface Shape {
  id: string;
  name: string;
  kind: ShapeKind;
  parentId?: string | null;
  hidden?: boolean;
  locked?: boolean;

  x: number;
  y: number;
  w: number;
  h: number;
  rotation?: number;
  flipX?: boolean;
  flipY?: boolean;

  fill?: string;
  fillGradient?: Gradient | null;
  fillImage?: string | null;
  stroke?: string;
  strokeWidth?: number;
  strokeDash?: number[] | null;
  strokeCap?: 'butt' | 'round' | 'square';
  strokeJoin?: 'miter' | 'round' | 'bevel';
  strokeAlign?: 'center' | 'inside' | 'outside';
  opacity?: number;
  radius?: number;
  radii?: [number, number, number, number] | null;
  effects?: Effect[];

  text?: string;
  fontSize?: number;
  fontFamily?: string;
  fontWeight?: number | string;
  lineHeight?: number;
  letterSpacing?: number;
  textAlign?: 'left' | 'center' | 'right';
  textCase?: 'upper' | 'lower' | 'title' | null;
  textDecoration?: 'underline' | 'strikethrough' | null;

  points?: PathPoint[];
  closed?: boolean;
  subpaths?: PathPoint[][];
  fillRule?: 'nonzero' | 'evenodd';

  filePath?: string;
  assetId?: string;

  clipContent?: boolean;
  layoutMode?: 'none' | 'horizontal' | 'vertical';
  itemSpacing?: number;
  paddingTop?: number;
  paddingRight?: number;
  paddingBottom?: number;
  paddingLeft?: number;
  primaryAxisAlign?: 'min' | 'center' | 'max' | 'space-between';
  counterAxisAlign?: 'min' | 'center' | 'max';

  layoutSizingH?: Sizing;
  layoutSizingV?: Sizing;
  layoutPositioning?: 'auto' | 'absolute';
  constraintH?: ConstraintH;
  constraintV?: ConstraintV;

  isMain?: boolean;
  linkedMainId?: string | null;
  linkedNodeId?: string | null;
  overrides?: Record<string, Record<string, unknown>>;
  isVariantSet?: boolean;
  variantProps?: Record<string, string>;
  variantSelection?: Record<string, string>;

  prototype?: Prototype | null;
}

export interface Page {
  id: string;
  name: string;
  shapes: Shape[];
  past: Shape[][];
  future: Shape[][];
}

export interface Variable {
  id: string;
  name: string;
  type: string;
  values: Record<string, string>;
}

export interface Mode {
  id: string;
  name: string;
}

export interface Webpage {
  version: 1;
  html: string;
  title: string;
  open: boolean;
}

export interface DesignDoc {
  pages: Page[];
  activePageId: string;
  variables: Variable[];
  modes: Mode[];
  activeModeId: string;
  htmlArtifact: Webpage | null;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

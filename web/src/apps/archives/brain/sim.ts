// The Brain's layout: a cooling force simulation in three dimensions, repulsion through a spatial
// hash so that a step stays near linear in the number of nodes.
import type { EdgeKind, Graph, NodeType } from './graph';

export interface SimNode {
  id: string;
  x: number;
  y: number;
  z: number;
  vx: number;
  vy: number;
  vz: number;
  r: number;
  pin: { x: number; y: number; z: number } | null;
}

export const CELL = 170;
export const HEAT_START = 0.6;
export const HEAT_MIN = 0.02;
export const COOLING = 0.985;
export const DRAG_HEAT = 0.3;

const SPRING_WEIGHT: Record<EdgeKind, number> = {
  wikilink: 1, parent: 1, board: 0.6, collection: 0.4, tag: 0.4, mention: 0.5, semantic: 0.55,
};

export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

/** Where a node first appears: a point on a spiral shell, fixed by its id. */
export function startPosition(id: string): [number, number, number] {
  const h = fnv1a(id);
  const n = h % 1024;
  const y = 1 - (2 * (n + 0.5)) / 1024;
  const ring = Math.sqrt(Math.max(0, 1 - y * y));
  const angle = 2.39996 * n;
  const dist = 90 + ((h >>> 10) % 260);
  return [Math.cos(angle) * ring * dist, y * dist, Math.sin(angle) * ring * dist];
}

export const radiusOf = (type: NodeType, degree: number) =>
  (type === 'tag' || type === 'collection' ? 4 : 5.5) + Math.min(11, 1.9 * Math.sqrt(degree));

export class Simulation {
  nodes: SimNode[] = [];
  private index = new Map<string, number>();
  private springs: { i: number; j: number; w: number }[] = [];
  heat = 0;

  /** Takes a new graph; nodes that stay keep their place. */
  setGraph(g: Graph): void {
    const old = new Map(this.nodes.map((n) => [n.id, n]));
    this.nodes = g.nodes.map((gn) => {
      const r = radiusOf(gn.type, gn.degree);
      const prev = old.get(gn.id);
      if (prev) return { ...prev, r };
      const [x, y, z] = startPosition(gn.id);
      return { id: gn.id, x, y, z, vx: 0, vy: 0, vz: 0, r, pin: null };
    });
    this.index = new Map(this.nodes.map((n, i) => [n.id, i]));
    this.springs = [];
    for (const e of g.edges) {
      const i = this.index.get(e.a);
      const j = this.index.get(e.b);
      if (i !== undefined && j !== undefined) this.springs.push({ i, j, w: SPRING_WEIGHT[e.kind] });
    }
    this.heat = Math.max(this.heat, HEAT_START);
  }

  get(id: string): SimNode | undefined {
    const i = this.index.get(id);
    return i === undefined ? undefined : this.nodes[i];
  }

  /** One frame: a step while warm, then cooling. */
  tick(): void {
    if (this.heat <= HEAT_MIN) return;
    this.step(this.heat);
    this.heat *= COOLING;
  }

  step(alpha: number): void {
    const ns = this.nodes;
    const key = (x: number, y: number, z: number) => ((x & 1023) << 20) | ((y & 1023) << 10) | (z & 1023);
    const cells = new Map<number, number[]>();
    const coords = ns.map((n) => [Math.floor(n.x / CELL), Math.floor(n.y / CELL), Math.floor(n.z / CELL)]);
    coords.forEach(([x, y, z], i) => {
      const k = key(x, y, z);
      const list = cells.get(k);
      if (list) list.push(i);
      else cells.set(k, [i]);
    });
    const fx = new Float64Array(ns.length);
    const fy = new Float64Array(ns.length);
    const fz = new Float64Array(ns.length);
    for (let i = 0; i < ns.length; i++) {
      const [cx, cy, cz] = coords[i];
      for (let dx = -1; dx <= 1; dx++)
        for (let dy = -1; dy <= 1; dy++)
          for (let dz = -1; dz <= 1; dz++) {
            const list = cells.get(key(cx + dx, cy + dy, cz + dz));
            if (!list) continue;
            for (const j of list) {
              if (j <= i) continue;
              const a = ns[i];
              const b = ns[j];
              let ddx = a.x - b.x;
              let ddy = a.y - b.y;
              let ddz = a.z - b.z;
              let d2 = ddx * ddx + ddy * ddy + ddz * ddz;
              if (d2 === 0) {
                // Two nodes on one point part along a small offset fixed by their indices.
                ddx = ((i % 7) - 3 + 0.5) * 0.01;
                ddy = ((j % 5) - 2 + 0.5) * 0.01;
                ddz = 0.01;
                d2 = ddx * ddx + ddy * ddy + ddz * ddz;
              }
              const d = Math.sqrt(d2);
              if (d >= CELL) continue;
              let f = (2600 * alpha) / d2;
              const overlap = a.r + b.r + 8 - d;
              if (overlap > 0) f += 0.35 * overlap;
              const ux = ddx / d;
              const uy = ddy / d;
              const uz = ddz / d;
              fx[i] += ux * f; fy[i] += uy * f; fz[i] += uz * f;
              fx[j] -= ux * f; fy[j] -= uy * f; fz[j] -= uz * f;
            }
          }
    }
    for (const s of this.springs) {
      const a = ns[s.i];
      const b = ns[s.j];
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      const dz = b.z - a.z;
      const d = Math.sqrt(dx * dx + dy * dy + dz * dz) || 0.01;
      const rest = 70 + a.r + b.r;
      const f = 0.05 * s.w * alpha * (d - rest);
      const ux = dx / d;
      const uy = dy / d;
      const uz = dz / d;
      fx[s.i] += ux * f; fy[s.i] += uy * f; fz[s.i] += uz * f;
      fx[s.j] -= ux * f; fy[s.j] -= uy * f; fz[s.j] -= uz * f;
    }
    for (let i = 0; i < ns.length; i++) {
      const n = ns[i];
      if (n.pin) {
        n.x = n.pin.x; n.y = n.pin.y; n.z = n.pin.z;
        n.vx = n.vy = n.vz = 0;
        continue;
      }
      n.vx = (n.vx + fx[i] - 0.014 * alpha * n.x) * 0.72;
      n.vy = (n.vy + fy[i] - 0.014 * alpha * n.y) * 0.72;
      n.vz = (n.vz + fz[i] - 0.014 * alpha * n.z) * 0.72;
      const speed = Math.hypot(n.vx, n.vy, n.vz);
      if (speed > 14) {
        n.vx *= 14 / speed; n.vy *= 14 / speed; n.vz *= 14 / speed;
      }
      n.x += n.vx; n.y += n.vy; n.z += n.vz;
    }
  }
}

// ---- camera -------------------------------------------------------------------------------------

export interface Camera {
  yaw: number;
  pitch: number;
  zoom: number;
}

export const newCamera = (): Camera => ({ yaw: 0.4, pitch: -0.28, zoom: 1 });

/** A point turned by the camera and projected: screen offset from the centre, depth and scale. */
export function project(cam: Camera, x: number, y: number, z: number): { sx: number; sy: number; z: number; s: number } {
  const cy = Math.cos(cam.yaw);
  const sy = Math.sin(cam.yaw);
  const x1 = x * cy - z * sy;
  const z1 = x * sy + z * cy;
  const cp = Math.cos(cam.pitch);
  const sp = Math.sin(cam.pitch);
  const y2 = y * cp - z1 * sp;
  const z2 = y * sp + z1 * cp;
  const s = (900 / Math.max(80, 900 + z2)) * cam.zoom;
  return { sx: x1 * s, sy: y2 * s, z: z2, s };
}

/** A screen offset at the given depth back into the scene (for a dragged node). */
export function unproject(cam: Camera, sx: number, sy: number, depth: number): [number, number, number] {
  const s = (900 / Math.max(80, 900 + depth)) * cam.zoom;
  const x1 = sx / s;
  const y2 = sy / s;
  const cp = Math.cos(cam.pitch);
  const sp = Math.sin(cam.pitch);
  const y = y2 * cp + depth * sp;
  const z1 = -y2 * sp + depth * cp;
  const cy = Math.cos(cam.yaw);
  const syw = Math.sin(cam.yaw);
  return [x1 * cy + z1 * syw, y, -x1 * syw + z1 * cy];
}

export const zoomBy = (zoom: number, delta: number) => Math.min(4, Math.max(0.25, zoom * Math.exp(-0.0016 * delta)));

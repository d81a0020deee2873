// The model built from the build sheet: one mesh per component, physically based materials with
// procedural maps, instanced repetition systems and a three-light rig. Detail appears as the
// current pass reaches it.
import * as THREE from 'three';
import { RoundedBoxGeometry } from 'three/examples/jsm/geometries/RoundedBoxGeometry.js';
import { mulberry32 } from './loop';
import { pipelineState, type Component, type Material, type ModelSpec } from './pipeline';

export interface BuildStage { structure: boolean; form: boolean; materials: boolean; surface: boolean; lighting: boolean; interaction: boolean }

/** What the current pass has unlocked: every later pass keeps what the earlier ones showed. */
export function buildStage(spec: ModelSpec): BuildStage {
  const state = pipelineState(spec);
  const order = state.passOrder;
  const at = state.currentPass === 'complete' ? order.length : order.indexOf(state.currentPass);
  const reached = (pass: string) => at >= order.indexOf(pass);
  return {
    structure: at >= 1,
    form: reached('form-refinement'),
    materials: reached('material-pass'),
    surface: reached('surface-pass'),
    lighting: reached('lighting-pass'),
    interaction: reached('interaction-pass'),
  };
}

export const MAP_SIZE = 512;
const MAX_INSTANCES = 2000;
const CLAY = '#9aa4ad';
const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const clamp01 = (v: number) => Math.min(1, Math.max(0, v));
const vec3 = (v: unknown): [number, number, number] | null =>
  Array.isArray(v) && v.length === 3 && v.every((x) => typeof x === 'number' && Number.isFinite(x)) ? (v as [number, number, number]) : null;
/** Rotations are radians; a triple with any value beyond a full turn was written in degrees. */
export const toRadians = (r: [number, number, number]): [number, number, number] =>
  r.some((x) => Math.abs(x) > Math.PI * 2 + 0.01) ? (r.map((x) => (x * Math.PI) / 180) as [number, number, number]) : r;

// The 3D library is untyped here; its objects pass as this.
export type Node3D = any;
type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Obj) : {});

export function dimensionsOf(c: Component): { w: number; h: number; d: number } {
  const dims = obj(c.dimensions);
  return { w: Math.max(0.001, num(dims.width, 1)), h: Math.max(0.001, num(dims.height, 1)), d: Math.max(0.001, num(dims.depth, 1)) };
}

function makeCanvas(size: number): HTMLCanvasElement | null {
  if (typeof document === 'undefined') return null;
  const c = document.createElement('canvas');
  c.width = size;
  c.height = size;
  return c.getContext('2d') ? c : null;
}

function hashText(s: string): number {
  let h = 2166136261;
  for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 16777619);
  return h >>> 0;
}

// ---------------------------------------------------------------- geometry

function bevelledCylinder(bevel: number): THREE.BufferGeometry {
  const b = Math.min(bevel, 0.45 * 0.5);
  const pts = [[0, -0.5], [0.5 - b, -0.5], [0.5, -0.5 + b], [0.5, 0.5 - b], [0.5 - b, 0.5], [0, 0.5]].map(([x, y]) => new THREE.Vector2(x, y));
  return new THREE.LatheGeometry(pts, 16);
}

function pathPoints(v: unknown): THREE.Vector3[] {
  if (!Array.isArray(v)) return [];
  return v.map(vec3).filter((p): p is [number, number, number] => !!p).map(([x, y, z]) => new THREE.Vector3(x, y, z));
}

/** The component's geometry, sized by its dimensions. */
export function componentGeometry(c: Component, form: boolean): THREE.BufferGeometry | null {
  const { w, h, d } = dimensionsOf(c);
  const gd = obj(c.geometryDescriptor);
  const params = obj(gd.params);
  const edge = obj(gd.edgeTreatment);
  const bevel = form && edge.type && edge.type !== 'none' ? Math.max(0, num(edge.bevelRadius, 0)) : 0;
  const segs = Math.max(1, Math.min(8, Math.round(num(edge.segments, 3))));
  const radial = Math.max(3, Math.min(96, Math.round(num(params.radialSegments, 16))));
  switch (c.primitive) {
    case 'box':
      if (bevel > 0) return new RoundedBoxGeometry(w, h, d, segs, Math.min(bevel, 0.45 * Math.min(w, h, d)));
      return new THREE.BoxGeometry(w, h, d);
    case 'sphere':
      return new THREE.SphereGeometry(0.5, 24, 16).scale(w, h, d);
    case 'cylinder':
      return (bevel > 0 ? bevelledCylinder(bevel / Math.max(w, d)) : new THREE.CylinderGeometry(0.5, 0.5, 1, radial)).scale(w, h, d);
    case 'cone':
      return new THREE.ConeGeometry(0.5, 1, radial).scale(w, h, d);
    case 'torus': {
      const tube = clamp01(num(params.tube, 0.12));
      return new THREE.TorusGeometry(0.5 - tube, tube, 12, Math.max(8, radial * 2)).scale(w, h, d);
    }
    case 'capsule':
      return new THREE.CapsuleGeometry(0.25, 0.5, 4, radial).scale(w * 2, h, d * 2);
    case 'lathe': {
      const flat = Array.isArray(params.profile) ? params.profile.filter((x): x is number => typeof x === 'number' && Number.isFinite(x)) : [];
      const pts: THREE.Vector2[] = [];
      for (let i = 0; i + 1 < flat.length; i += 2) pts.push(new THREE.Vector2(Math.max(0, flat[i]), flat[i + 1]));
      const profile = pts.length >= 2 ? pts : [[0, -0.5], [0.35, -0.5], [0.5, -0.1], [0.3, 0.3], [0.2, 0.5]].map(([x, y]) => new THREE.Vector2(x, y));
      return new THREE.LatheGeometry(profile, Math.max(8, radial)).scale(w, h, d);
    }
    case 'extrude': {
      const outline = Array.isArray(params.outline)
        ? params.outline.filter((p): p is number[] => Array.isArray(p) && p.length >= 2 && p.every((x) => typeof x === 'number' && Number.isFinite(x)))
        : [];
      const pts = outline.length >= 3 ? outline : [[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]];
      const shape = new THREE.Shape(pts.map(([x, y]) => new THREE.Vector2(x * w, y * h)));
      const geo = new THREE.ExtrudeGeometry(shape, { depth: d, bevelEnabled: bevel > 0, bevelSize: bevel, bevelThickness: bevel, bevelSegments: segs });
      geo.translate(0, 0, -d / 2);
      return geo;
    }
    case 'tube': {
      const att = obj(c.attachment);
      let pts = pathPoints(params.path);
      if (pts.length < 2) pts = pathPoints([att.localStart, att.localEnd]);
      if (pts.length < 2) pts = [new THREE.Vector3(0, -h / 2, 0), new THREE.Vector3(0, h / 2, 0)];
      const radius = Math.max(0.001, num(params.radius, num(att.baseRadius, 0.05)));
      return new THREE.TubeGeometry(new THREE.CatmullRomCurve3(pts), Math.max(8, pts.length * 12), radius, Math.max(6, Math.min(24, radial)), false);
    }
    case 'plane':
      return new THREE.PlaneGeometry(w, h);
    default:
      return null;
  }
}

// ---------------------------------------------------------------- materials and their maps

function region(o: Obj, size: number): [number, number, number, number] {
  const r = obj(o.region);
  const x = clamp01(num(r.x, 0));
  const y = clamp01(num(r.y, 0));
  return [x * size, y * size, Math.max(1, clamp01(num(r.w, 1)) * size), Math.max(1, clamp01(num(r.h, 1)) * size)];
}

/** The procedural colour map: the base colour with seeded grain, the overrides painted in. */
export function paintColorMap(m: Material, canvas: HTMLCanvasElement): void {
  const g = canvas.getContext('2d')!;
  const size = canvas.width;
  const rand = mulberry32(hashText(m.id));
  g.fillStyle = typeof m.baseColor === 'string' ? m.baseColor : '#888888';
  g.fillRect(0, 0, size, size);
  const variation = clamp01(num(obj(m.roughness).variation, 0.1));
  for (let y = 0; y < size; y += 8) {
    for (let x = 0; x < size; x += 8) {
      const v = (rand() - 0.5) * variation * 0.5;
      g.fillStyle = v > 0 ? `rgba(255,255,255,${v})` : `rgba(0,0,0,${-v})`;
      g.fillRect(x, y, 8, 8);
    }
  }
  for (const raw of m.localOverrides ?? []) {
    const o = raw as Obj;
    const [x, y, w, h] = region(o, size);
    const kind = String(o.kind ?? '');
    if (typeof o.colorShift === 'string') {
      g.globalAlpha = kind === 'decal' ? 0.95 : 0.6;
      g.fillStyle = o.colorShift;
      g.fillRect(x, y, w, h);
      g.globalAlpha = 1;
    }
    const dirt = clamp01(num(o.dirtAmount, kind === 'stain' ? 0.5 : 0));
    if (dirt > 0) {
      const grad = g.createRadialGradient(x + w / 2, y + h / 2, 0, x + w / 2, y + h / 2, Math.max(w, h) / 2);
      grad.addColorStop(0, `rgba(45,32,20,${dirt * 0.7})`);
      grad.addColorStop(1, 'rgba(45,32,20,0)');
      g.fillStyle = grad;
      g.fillRect(x, y, w, h);
    }
    if (kind === 'scratch') {
      g.strokeStyle = 'rgba(235,235,235,0.55)';
      g.lineWidth = 1.5;
      for (let i = 0; i < 6; i++) {
        g.beginPath();
        g.moveTo(x + rand() * w, y + rand() * h);
        g.lineTo(x + rand() * w, y + rand() * h);
        g.stroke();
      }
    } else if (kind === 'chip') {
      g.fillStyle = 'rgba(20,20,20,0.55)';
      for (let i = 0; i < 5; i++) g.fillRect(x + rand() * w, y + rand() * h, 3 + rand() * 6, 3 + rand() * 5);
    }
  }
}

/** Roughness where overrides change it (green channel, as the renderer reads it). */
export function paintRoughnessMap(m: Material, canvas: HTMLCanvasElement): boolean {
  const overrides = (m.localOverrides ?? []).map((o) => o as Obj).filter((o) => typeof o.roughnessDelta === 'number');
  if (!overrides.length) return false;
  const g = canvas.getContext('2d')!;
  const base = clamp01(num(obj(m.roughness).base, 0.6));
  const grey = (v: number) => `rgb(0,${Math.round(clamp01(v) * 255)},0)`;
  g.fillStyle = grey(base);
  g.fillRect(0, 0, canvas.width, canvas.width);
  for (const o of overrides) {
    g.fillStyle = grey(base + (o.roughnessDelta as number));
    g.fillRect(...region(o, canvas.width));
  }
  return true;
}

export function paintEmissiveMap(m: Material, canvas: HTMLCanvasElement): boolean {
  const overrides = (m.localOverrides ?? []).map((o) => o as Obj).filter((o) => typeof o.emissive === 'string' || o.kind === 'emissive');
  if (!overrides.length) return false;
  const g = canvas.getContext('2d')!;
  g.fillStyle = '#000';
  g.fillRect(0, 0, canvas.width, canvas.width);
  for (const o of overrides) {
    g.fillStyle = typeof o.emissive === 'string' ? o.emissive : '#ffffff';
    g.fillRect(...region(o, canvas.width));
  }
  return true;
}

function texture(canvas: HTMLCanvasElement, color: boolean): THREE.Texture {
  const t = new THREE.CanvasTexture(canvas);
  if (color) t.colorSpace = THREE.SRGBColorSpace;
  t.needsUpdate = true;
  return t;
}

/** A material of the build sheet as the stage shows it. */
export function buildMaterial(m: Material | undefined, stage: BuildStage, reference: CanvasImageSource | null): THREE.MeshStandardMaterial {
  if (!m || !stage.materials) return new THREE.MeshStandardMaterial({ color: CLAY, roughness: 0.7, metalness: 0 });
  const r = obj(m.roughness);
  const opacity = clamp01(num(obj(m.opacity).base, num(m.opacity, 1)));
  const mat = new THREE.MeshPhysicalMaterial({
    color: typeof m.baseColor === 'string' ? m.baseColor : '#888888',
    roughness: clamp01(num(r.base, 0.6)),
    metalness: clamp01(num(m.metalness, 0)),
    envMapIntensity: num(m.envMapIntensity, 1),
    transparent: opacity < 1,
    opacity,
  });
  if (stage.lighting) {
    mat.clearcoat = clamp01(num(m.clearcoat, 0));
    mat.clearcoatRoughness = clamp01(num(m.clearcoatRoughness, 0));
    mat.transmission = clamp01(num(m.transmission, 0));
    mat.ior = Math.min(2.333, Math.max(1, num(m.ior, 1.5)));
    mat.anisotropy = clamp01(num(m.anisotropy, 0));
    if (typeof m.emissive === 'string') {
      mat.emissive = new THREE.Color(m.emissive);
      mat.emissiveIntensity = num(m.emissiveIntensity, 1);
    }
  }
  if (stage.surface) {
    const projected = obj(m.projectedTexture);
    const colorCanvas = makeCanvas(MAP_SIZE);
    if (colorCanvas) {
      if (reference && projected.region) {
        const g = colorCanvas.getContext('2d')!;
        const src = reference as { width: number; height: number };
        const [x, y, w, h] = region(projected, 1);
        g.drawImage(reference, x * src.width, y * src.height, Math.max(1, w * src.width), Math.max(1, h * src.height), 0, 0, MAP_SIZE, MAP_SIZE);
      } else paintColorMap(m, colorCanvas);
      mat.map = texture(colorCanvas, true);
      mat.color = new THREE.Color('#ffffff');
    }
    const roughCanvas = makeCanvas(MAP_SIZE);
    if (roughCanvas && paintRoughnessMap(m, roughCanvas)) {
      mat.roughnessMap = texture(roughCanvas, false);
      mat.roughness = 1;
    }
    const glowCanvas = makeCanvas(MAP_SIZE);
    if (glowCanvas && paintEmissiveMap(m, glowCanvas)) {
      mat.emissiveMap = texture(glowCanvas, true);
      mat.emissive = new THREE.Color('#ffffff');
      const glow = (m.localOverrides ?? []).map((o) => num((o as Obj).emissiveIntensity, NaN)).find(Number.isFinite);
      mat.emissiveIntensity = glow ?? 1;
    }
  }
  return mat;
}

// ---------------------------------------------------------------- repetition

export interface Placement { position: [number, number, number]; rotation: [number, number, number]; scale: number }

/** Where each instance of a repetition system goes, around the prototype's own position. */
export function repetitionPlacements(rep: Record<string, unknown>, size: number): Placement[] {
  const count = Math.max(0, Math.min(MAX_INSTANCES, Math.round(num(rep.count, 1))));
  const rand = mulberry32(Math.round(num(rep.seed, 1)));
  const jitter = obj(rep.jitter);
  const pj = num(jitter.positionJitter, num(rep.positionJitter, 0));
  const rj = num(jitter.rotation, num(rep.rotationVariance, 0));
  const sj = num(jitter.scale, num(rep.scaleVariance, 0));
  const spacing = num(rep.spacing, size * 1.6);
  const layout = String(rep.layout ?? rep.distribution ?? 'linear');
  const out: Placement[] = [];
  const cols = Math.max(1, Math.ceil(Math.sqrt(count)));
  const rows = Math.max(1, Math.ceil(count / cols));
  const radius = num(rep.radius, Math.max(spacing, (spacing * count) / (2 * Math.PI)));
  for (let i = 0; i < count; i++) {
    let p: [number, number, number];
    let yaw = 0;
    if (layout === 'radial') {
      const a = (i / count) * Math.PI * 2;
      p = [Math.cos(a) * radius, 0, Math.sin(a) * radius];
      yaw = -a;
    } else if (layout === 'grid') {
      p = [((i % cols) - (cols - 1) / 2) * spacing, 0, (Math.floor(i / cols) - (rows - 1) / 2) * spacing];
    } else if (layout === 'scatter') {
      const extent = (spacing * Math.sqrt(count)) / 2;
      p = [(rand() * 2 - 1) * extent, 0, (rand() * 2 - 1) * extent];
    } else {
      p = [(i - (count - 1) / 2) * spacing, 0, 0];
    }
    const j = () => (rand() * 2 - 1) * pj * spacing;
    out.push({
      position: [p[0] + j(), p[1] + j(), p[2] + j()],
      rotation: [(rand() * 2 - 1) * rj, yaw + (rand() * 2 - 1) * rj, (rand() * 2 - 1) * rj],
      scale: Math.max(0.05, 1 + (rand() * 2 - 1) * sj),
    });
  }
  return out;
}

// ---------------------------------------------------------------- the model

export interface BuiltModel {
  group: Node3D;
  stage: BuildStage;
  meshes: number;
  instances: number;
}

function place(o: Node3D, c: Component): void {
  const t = obj(c.transform);
  const pos = vec3(t.position);
  const rot = vec3(t.rotation);
  const scale = vec3(t.scale);
  const att = obj(c.attachment);
  const a = vec3(att.localStart);
  const b = vec3(att.localEnd);
  if (a && b && !pos && c.primitive !== 'tube') {
    // an appendage spans its attachment: centred between the two points, its length along them
    const from = new THREE.Vector3(...a);
    const to = new THREE.Vector3(...b);
    o.position.copy(from.clone().add(to).multiplyScalar(0.5));
    const dir = to.clone().sub(from);
    if (dir.length() > 1e-6) o.quaternion.setFromUnitVectors(new THREE.Vector3(0, 1, 0), dir.normalize());
  } else if (pos) o.position.set(...pos);
  if (rot && !(a && b && !pos)) o.rotation.set(...toRadians(rot));
  if (scale) o.scale.set(...scale);
}

/** Builds the whole model; `reference` feeds projected textures. */
export function buildModel(spec: ModelSpec, reference: CanvasImageSource | null = null, stage = buildStage(spec)): BuiltModel {
  const group = new THREE.Group();
  group.name = spec.name || 'model';
  const materials = new Map(spec.materials.map((m) => [m.id, m]));
  const built = new Map<string, THREE.Material>();
  const objects = new Map<string, Node3D>();
  const materialFor = (id: string | undefined) => {
    const key = id ?? '';
    if (!built.has(key)) built.set(key, buildMaterial(id ? materials.get(id) : undefined, stage, reference));
    return built.get(key);
  };
  const shown = (c: Component) => stage.structure || c.level === undefined || c.level === 'macro';
  let meshes = 0;
  for (const c of spec.components) {
    if (!shown(c)) continue;
    const geo = c.primitive === 'group' ? null : componentGeometry(c, stage.form);
    const o = geo ? new THREE.Mesh(geo, materialFor(c.material)) : new THREE.Group();
    if (geo) meshes++;
    o.name = c.id;
    o.userData = { componentId: c.id, role: c.role ?? null, interactive: stage.interaction && !!c.role };
    place(o, c);
    objects.set(c.id, o);
  }
  for (const c of spec.components) {
    const o = objects.get(c.id);
    if (!o) continue;
    const parent = (c.attachment?.parentId && objects.get(c.attachment.parentId)) || (c.parent && objects.get(c.parent)) || group;
    parent.add(o);
  }
  let instances = 0;
  if (stage.structure) {
    for (const rep of spec.repetitionSystems) {
      const proto = objects.get(rep.componentRef);
      const c = spec.components.find((x) => x.id === rep.componentRef);
      if (!proto || !c || !proto.isMesh) continue;
      const { w, h, d } = dimensionsOf(c);
      const spots = repetitionPlacements(rep, Math.max(w, h, d));
      if (!spots.length) continue;
      const inst = new THREE.InstancedMesh(proto.geometry, proto.material, spots.length);
      inst.name = rep.id;
      const m = new THREE.Matrix4();
      const q = new THREE.Quaternion();
      spots.forEach((s, i) => {
        q.setFromEuler(new THREE.Euler(...s.rotation));
        m.compose(new THREE.Vector3(...s.position), q, new THREE.Vector3(s.scale, s.scale, s.scale));
        inst.setMatrixAt(i, m);
      });
      inst.instanceMatrix.needsUpdate = true;
      inst.position.copy(proto.position);
      inst.quaternion.copy(proto.quaternion);
      inst.scale.copy(proto.scale);
      (proto.parent ?? group).add(inst);
      // the instances stand in for the prototype
      proto.visible = false;
      instances += spots.length;
    }
  }
  addLightRig(group, stage);
  return { group, stage, meshes, instances };
}

/** Key, fill and rim lights that travel with the model. */
function addLightRig(group: Node3D, stage: BuildStage): void {
  const rig = new THREE.Group();
  rig.name = 'light-rig';
  const key = new THREE.DirectionalLight(0xffffff, stage.lighting ? 1.1 : 0.6);
  key.position.set(3, 4, 2);
  const fill = new THREE.DirectionalLight(0xb8c8ff, stage.lighting ? 0.35 : 0.2);
  fill.position.set(-3, 1.5, 2);
  const rim = new THREE.DirectionalLight(0xffffff, stage.lighting ? 0.6 : 0.25);
  rim.position.set(0, 2.5, -4);
  rig.add(key, fill, rim);
  group.add(rig);
}

/** Frees the GPU resources of a built model. */
export function disposeModel(group: Node3D): void {
  const seen = new Set<unknown>();
  group.traverse((o: Node3D) => {
    for (const thing of [o.geometry, ...(Array.isArray(o.material) ? o.material : [o.material])]) {
      if (!thing || seen.has(thing)) continue;
      seen.add(thing);
      for (const k of ['map', 'roughnessMap', 'emissiveMap']) thing[k]?.dispose?.();
      thing.dispose?.();
    }
  });
}

/** The model's bounding box centre and diagonal; a unit cube around the origin when empty. */
export function modelBounds(group: Node3D): { center: Node3D; diagonal: number; min: Node3D } {
  const box = new THREE.Box3();
  group.updateMatrixWorld(true);
  group.traverseVisible((o: Node3D) => {
    if (o.isInstancedMesh) {
      o.computeBoundingBox();
      box.union(o.boundingBox.clone().applyMatrix4(o.matrixWorld));
    } else if (o.isMesh) {
      o.geometry.computeBoundingBox();
      box.union(o.geometry.boundingBox.clone().applyMatrix4(o.matrixWorld));
    }
  });
  if (box.isEmpty()) box.set(new THREE.Vector3(-0.5, -0.5, -0.5), new THREE.Vector3(0.5, 0.5, 0.5));
  const size = box.getSize(new THREE.Vector3());
  return { center: box.getCenter(new THREE.Vector3()), diagonal: Math.max(1e-3, size.length()), min: box.min.clone() };
}

// The companion's 3D view: a character model with its clips (or the energy orb while it loads and
// when it fails), lit in the colour of its mode, rendered on demand at 30 frames per second.
/* eslint-disable @typescript-eslint/no-explicit-any */
import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import {
  DEFAULT_GESTURES, DEFAULT_IDLE, drag, easeEnergy, idleClip, isRootBone, MODE_STYLE, nextGesture, randomClips, selectionClip,
  springStep, swingTargets, targetEnergy, type Mode,
} from './companion';
import { sinceLastKey } from '../keyPace';

export const FRAME_MS = 1000 / 30;
const FIRST_GESTURE_S = 75;
const LOOK_RATE = 2.5;

export interface SceneInput {
  mode: Mode;
  amplitude: number;
  /** The clip tester's clip, when it is on. */
  testClip: string | null;
}

const rand = (a: number, b: number) => a + Math.random() * (b - a);

export class CompanionScene {
  private renderer: any;
  private scene = new THREE.Scene();
  private camera = new THREE.PerspectiveCamera(42, 1, 0.1, 100);
  private point = new THREE.PointLight(0x00e0ff, 2, 10);
  private orb = new THREE.Group();
  private orbCore: any;
  private orbShell: any;
  private model: any = null;
  private mixer: any = null;
  private clips = new Map<string, any>();
  private idle: any = null;
  private gesture: { action: any; name: string } | null = null;
  private queue: string[] = [];
  private lastGesture: string | null = null;
  private nextRandomAt = Infinity;
  private clock = 0;
  private energy = 0.15;
  private look = 0;
  private roll = { x: 0, v: 0 };
  private pitch = { x: 0, v: 0 };
  private bones: { head?: any; neck?: any; spine?: any; root?: any; rootRest?: any } = {};
  private isDefault = false;
  private testClip: string | null = null;
  private disposed = false;
  onClips: (names: string[]) => void = () => {};

  constructor(canvas: HTMLCanvasElement, color: string) {
    this.renderer = new THREE.WebGLRenderer({ canvas, alpha: true, antialias: true });
    this.renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
    this.camera.position.set(0, 0.15, 3.2);
    this.scene.add(new THREE.AmbientLight(0xffffff, 0.6));
    const sun = new THREE.DirectionalLight(0xffffff, 1.2);
    sun.position.set(1.5, 3, 2);
    this.scene.add(sun, this.point);
    this.point.position.set(0, 0.6, 1.6);
    this.orbCore = new THREE.Mesh(
      new THREE.IcosahedronGeometry(0.26, 1),
      new THREE.MeshStandardMaterial({ color, emissive: color, emissiveIntensity: 0.6, flatShading: true, roughness: 0.3 }),
    );
    this.orbShell = new THREE.Mesh(
      new THREE.IcosahedronGeometry(0.44, 1),
      new THREE.MeshBasicMaterial({ color, wireframe: true, transparent: true, opacity: 0.45 }),
    );
    this.orb.add(this.orbCore, this.orbShell);
    this.scene.add(this.orb);
  }

  resize(w: number, h: number): void {
    this.renderer.setSize(w, h, false);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
  }

  /** Loads a character; rejects when the model cannot be used (the orb stays). */
  async load(url: string, isDefault: boolean): Promise<void> {
    const gltf = await new GLTFLoader().loadAsync(url);
    if (this.disposed) return;
    const model = gltf.scene;
    const box = new THREE.Box3().setFromObject(model);
    const size = box.getSize(new THREE.Vector3());
    if (!(size.y > 0)) throw new Error('the model has no height');
    const s = 1.7 / size.y;
    model.scale.setScalar(s);
    const centre = box.getCenter(new THREE.Vector3()).multiplyScalar(s);
    model.position.sub(centre);
    this.scene.add(model);
    this.orb.visible = false;
    this.model = model;
    this.isDefault = isDefault;
    this.mixer = new THREE.AnimationMixer(model);
    for (const clip of gltf.animations) this.clips.set(clip.name, clip);
    model.traverse((o: any) => {
      if (!o.isBone) return;
      const n = o.name.toLowerCase();
      if (!this.bones.head && n.includes('head')) this.bones.head = o;
      else if (!this.bones.neck && n.includes('neck')) this.bones.neck = o;
      else if (!this.bones.spine && n.includes('spine')) this.bones.spine = o;
      if (!this.bones.root && isRootBone(o.name)) {
        this.bones.root = o;
        this.bones.rootRest = o.position.clone();
      }
    });
    const names = [...this.clips.keys()];
    this.onClips(names);
    const idleName = isDefault ? (this.clips.has(DEFAULT_IDLE) ? DEFAULT_IDLE : names[0]) : idleClip(names);
    if (idleName) {
      this.idle = this.mixer.clipAction(this.clips.get(idleName));
      this.idle.play();
    }
    this.mixer.addEventListener('finished', (e: any) => {
      if (this.gesture && e.action === this.gesture.action) this.endGesture(0.4);
    });
    this.nextRandomAt = this.clock + (isDefault ? FIRST_GESTURE_S : rand(20, 60));
  }

  /** Queues a one-off gesture by name (ignored when the model lacks it). */
  queueGesture(name: string): void {
    if (this.clips.has(name)) this.queue.push(name);
  }

  /** The character's own selection clip, played once. */
  playSelection(): void {
    const name = selectionClip([...this.clips.keys()]);
    if (name) this.queue.unshift(name);
  }

  private playGesture(name: string): void {
    const clip = this.clips.get(name);
    if (!clip || !this.mixer) return;
    const action = this.mixer.clipAction(clip);
    action.reset();
    action.setLoop(THREE.LoopOnce, 1);
    action.clampWhenFinished = true;
    action.fadeIn(0.3).play();
    this.idle?.fadeOut(0.3);
    this.gesture = { action, name };
    this.lastGesture = name;
  }

  private endGesture(fade: number): void {
    const g = this.gesture;
    this.gesture = null;
    if (g) fade > 0 ? g.action.fadeOut(fade) : g.action.stop();
    if (!this.queue.length && this.idle) this.idle.reset().fadeIn(fade || 0.2).play();
    const wait = this.isDefault ? rand(120, 300) : randomClips([...this.clips.keys()]).length ? rand(90, 270) : 60;
    this.nextRandomAt = this.clock + fade + wait;
  }

  private testAction: any = null;
  private setTestClip(name: string | null): void {
    if (name === this.testClip) return;
    this.testAction?.stop();
    this.testAction = null;
    this.testClip = name;
    if (name && this.clips.has(name)) {
      this.idle?.fadeOut(0.2);
      this.testAction = this.mixer.clipAction(this.clips.get(name));
      this.testAction.reset().setLoop(THREE.LoopRepeat, Infinity).fadeIn(0.2).play();
    } else if (!name) {
      this.idle?.reset().fadeIn(0.2).play();
      this.nextRandomAt = Math.max(this.nextRandomAt, this.clock + 4);
    }
  }

  /** One frame. */
  frame(dt: number, input: SceneInput): void {
    this.clock += dt;
    const style = MODE_STYLE[input.mode];
    this.energy = easeEnergy(this.energy, targetEnergy(input.mode, input.amplitude), dt);
    this.point.color.set(style.color);
    this.point.intensity = 1.6 + 4.5 * this.energy;

    if (this.orb.visible) {
      const speed = 0.4 + 2.5 * this.energy;
      this.orbCore.rotation.y += dt * speed;
      this.orbShell.rotation.y -= dt * speed * 0.6;
      this.orbShell.rotation.x += dt * speed * 0.3;
      this.orb.position.y = Math.sin(this.clock * (1 + this.energy * 2)) * 0.08;
      this.orbCore.material.emissive.set(style.color);
      this.orbShell.material.color.set(style.color);
    }

    if (this.mixer) {
      this.setTestClip(input.testClip);
      if (!this.testClip) {
        if (this.gesture && input.mode !== 'idle') this.endGesture(0);
        if (!this.gesture && this.queue.length) this.playGesture(this.queue.shift()!);
        else if (!this.gesture && input.mode === 'idle' && this.clock >= this.nextRandomAt) {
          const pool = this.isDefault ? DEFAULT_GESTURES.filter((n) => this.clips.has(n)) : randomClips([...this.clips.keys()]);
          const name = nextGesture(pool, this.lastGesture);
          if (name) this.playGesture(name);
          else this.nextRandomAt = this.clock + 60;
        }
      }
      // Look and lean are offsets on top of the clips; undone first so they never add up.
      for (const [bone, axis, v] of this.offsets.splice(0)) bone.rotation[axis] -= v;
      this.mixer.update(dt);
      // No clip walks the figure out of its card.
      if (this.bones.root && this.bones.rootRest) {
        this.bones.root.position.x = this.bones.rootRest.x;
        this.bones.root.position.z = this.bones.rootRest.z;
      }
      this.lookAround(dt, input.mode);
      this.swing(dt);
    }
    this.renderer.render(this.scene, this.camera);
  }

  private offsets: [any, 'x' | 'y' | 'z', number][] = [];
  private offset(bone: any, axis: 'x' | 'y' | 'z', v: number): void {
    if (!bone) return;
    bone.rotation[axis] += v;
    this.offsets.push([bone, axis, v]);
  }

  private lookAround(dt: number, mode: Mode): void {
    const want = mode === 'thinking' || mode === 'working' || mode === 'listening' ? 1 : 0;
    this.look += (want - this.look) * Math.min(1, LOOK_RATE * dt);
    const t = this.clock;
    const yaw = (Math.sin(0.5 * t) * 0.32 + Math.sin(0.21 * t) * 0.13) * this.look;
    const pitch = Math.sin(0.37 * t) * 0.08 * this.look;
    this.offset(this.bones.head, 'y', yaw);
    this.offset(this.bones.head, 'x', pitch);
    this.offset(this.bones.neck, 'y', yaw * 0.4);
    this.offset(this.bones.neck, 'x', pitch * 0.4);
  }

  private swing(dt: number): void {
    const decay = Math.min(1, 7 * dt);
    drag.vx -= drag.vx * decay;
    drag.vy -= drag.vy * decay;
    const target = swingTargets(drag.dragging, drag.vx, drag.vy);
    this.roll = springStep(this.roll, target.roll, dt);
    this.pitch = springStep(this.pitch, target.pitch, dt);
    this.model.rotation.z = this.roll.x;
    this.model.rotation.x = this.pitch.x;
    if (drag.dragging) {
      this.offset(this.bones.spine, 'x', 0.18);
      this.offset(this.bones.spine, 'z', this.roll.x * 0.25);
      this.offset(this.bones.head, 'x', 0.12);
      this.offset(this.bones.head, 'z', this.roll.x * 0.5);
    }
  }

  dispose(): void {
    this.disposed = true;
    this.mixer?.stopAllAction();
    this.renderer.dispose();
  }
}

// A frame that falls due just after a key press waits, so that the key's own paint goes first:
// drawn in software, one frame holds the page's main thread for about 10 ms.
const KEY_YIELD_MS = 40;

/**
 * Runs `frame` at 30 fps while `active()` holds. While it does not, no frame is even asked for;
 * `wake` starts the loop again once it may hold. `hold()` is how many more ms the loop waits before
 * its next frame (nothing is asked for meanwhile either).
 */
export function renderLoop(
  frame: (dt: number) => void,
  active: () => boolean,
  hold: () => number = () => 0,
): { stop(): void; wake(): void } {
  let raf = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let last = 0;
  let stopped = false;
  let running = false;
  const tick = (t: number) => {
    if (stopped) return;
    if (!active()) {
      running = false;
      last = 0;
      return;
    }
    const wait = Math.max(hold(), KEY_YIELD_MS - sinceLastKey());
    if (wait > 0) {
      timer = setTimeout(() => (raf = requestAnimationFrame(tick)), wait);
      return;
    }
    raf = requestAnimationFrame(tick);
    if (last && t - last < FRAME_MS - 1) return;
    const dt = last ? Math.min(0.1, (t - last) / 1000) : FRAME_MS / 1000;
    last = t;
    frame(dt);
  };
  sinceLastKey();
  const wake = () => {
    if (stopped || running || !active()) return;
    running = true;
    raf = requestAnimationFrame(tick);
  };
  wake();
  return {
    stop() {
      stopped = true;
      cancelAnimationFrame(raf);
      clearTimeout(timer);
    },
    wake,
  };
}

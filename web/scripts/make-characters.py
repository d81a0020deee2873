#!/usr/bin/env python3
"""Writes the companion's character models: a low-poly rigged figure per character, as binary glTF.

    python3 web/scripts/make-characters.py        (from the repository root)

Each figure is built from boxes bound rigidly to a small skeleton (Hips, Spine, Chest, Neck, Head,
arms and legs) and carries its animation clips as joint rotations. The default companion carries
the clip names the companion plays (Idle_15, Fall4, Agree_Gesture, ...); the others carry their own
names (idle, walk, run, spin, jump), which the companion matches by name. Output:
web/public/companion/companion.glb and web/public/characters/<id>.glb. The files are deterministic.
"""
import json
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLIC = os.path.join(HERE, "..", "public")

# name, parent, head position in the bind pose (model units, feet at y = 0)
JOINTS = [
    ("Hips", None, (0.0, 0.95, 0.0)),
    ("Spine", "Hips", (0.0, 1.05, 0.0)),
    ("Chest", "Spine", (0.0, 1.25, 0.0)),
    ("Neck", "Chest", (0.0, 1.48, 0.0)),
    ("Head", "Neck", (0.0, 1.55, 0.0)),
    ("LeftArm", "Chest", (0.24, 1.42, 0.0)),
    ("LeftForeArm", "LeftArm", (0.24, 1.16, 0.0)),
    ("RightArm", "Chest", (-0.24, 1.42, 0.0)),
    ("RightForeArm", "RightArm", (-0.24, 1.16, 0.0)),
    ("LeftUpLeg", "Hips", (0.1, 0.92, 0.0)),
    ("LeftLeg", "LeftUpLeg", (0.1, 0.5, 0.0)),
    ("RightUpLeg", "Hips", (-0.1, 0.92, 0.0)),
    ("RightLeg", "RightUpLeg", (-0.1, 0.5, 0.0)),
]
INDEX = {name: i for i, (name, _, _) in enumerate(JOINTS)}

# The body: (joint, centre, size) of each box.
BODY = [
    ("Hips", (0.0, 0.98, 0.0), (0.3, 0.14, 0.18)),
    ("Spine", (0.0, 1.14, 0.0), (0.28, 0.2, 0.17)),
    ("Chest", (0.0, 1.35, 0.0), (0.38, 0.24, 0.2)),
    ("Neck", (0.0, 1.51, 0.0), (0.08, 0.06, 0.08)),
    ("Head", (0.0, 1.66, 0.0), (0.22, 0.24, 0.22)),
    ("LeftArm", (0.27, 1.29, 0.0), (0.08, 0.26, 0.08)),
    ("LeftForeArm", (0.27, 1.03, 0.0), (0.07, 0.26, 0.07)),
    ("RightArm", (-0.27, 1.29, 0.0), (0.08, 0.26, 0.08)),
    ("RightForeArm", (-0.27, 1.03, 0.0), (0.07, 0.26, 0.07)),
    ("LeftUpLeg", (0.1, 0.71, 0.0), (0.11, 0.42, 0.11)),
    ("LeftLeg", (0.1, 0.27, 0.02), (0.1, 0.46, 0.12)),
    ("RightUpLeg", (-0.1, 0.71, 0.0), (0.11, 0.42, 0.11)),
    ("RightLeg", (-0.1, 0.27, 0.02), (0.1, 0.46, 0.12)),
]
VISOR = [("Head", (0.0, 1.67, 0.1), (0.18, 0.06, 0.04))]


def ring(joint, centre, radius, count, size, tilt_z=0.0):
    """A halo as a ring of small boxes."""
    out = []
    for k in range(count):
        a = 2 * math.pi * k / count
        x, z = radius * math.cos(a), radius * math.sin(a)
        out.append((joint, (centre[0] + x, centre[1] + x * tilt_z, centre[2] + z), (size, size * 0.6, size)))
    return out


FEATURES = {
    "lumis": ring("Head", (0.0, 1.86, 0.0), 0.16, 10, 0.05),
    "azure-halo-knight": ring("Head", (0.0, 1.88, 0.0), 0.18, 12, 0.05) + [("Chest", (0.0, 1.42, 0.0), (0.5, 0.08, 0.24))],
    "azure-horizon-runner": [("Head", (0.0, 1.8, -0.08), (0.06, 0.1, 0.2)), ("Hips", (0.0, 0.98, -0.12), (0.2, 0.08, 0.06))],
    "azure-rebellion": [("Head", (0.0, 1.82, 0.0), (0.05, 0.12, 0.24)), ("Chest", (0.0, 1.35, -0.14), (0.3, 0.3, 0.05))],
    "haloed-blue-demon": ring("Head", (0.0, 1.9, 0.0), 0.16, 10, 0.04)
    + [("Head", (0.08, 1.8, 0.0), (0.04, 0.12, 0.04)), ("Head", (-0.08, 1.8, 0.0), (0.04, 0.12, 0.04))],
    "horned-shadow-knight": [("Head", (0.12, 1.82, 0.0), (0.05, 0.16, 0.05)), ("Head", (-0.12, 1.82, 0.0), (0.05, 0.16, 0.05)),
                             ("Chest", (0.0, 1.42, 0.0), (0.52, 0.1, 0.24))],
    "pink-hatted-alien": [("Head", (0.0, 1.8, 0.0), (0.34, 0.03, 0.34)), ("Head", (0.0, 1.88, 0.0), (0.18, 0.14, 0.18))],
    "winged-guardian": [("Chest", (0.26, 1.42, -0.14), (0.42, 0.3, 0.03)), ("Chest", (-0.26, 1.42, -0.14), (0.42, 0.3, 0.03))],
}

CHARACTERS = {
    "lumis": ("#00e0ff", "#1b2a33"),
    "azure-halo-knight": ("#4cc2ff", "#1c2b44"),
    "azure-horizon-runner": ("#39ff88", "#12301f"),
    "azure-rebellion": ("#b14cff", "#241436"),
    "haloed-blue-demon": ("#ff3ea5", "#1d1f3f"),
    "horned-shadow-knight": ("#ff6a3a", "#1a1414"),
    "pink-hatted-alien": ("#e6ff3a", "#2e3a1a"),
    "winged-guardian": ("#00ffd0", "#15302c"),
}


def rgb(hex_colour):
    h = hex_colour.lstrip("#")
    return tuple(int(h[i:i + 2], 16) / 255 for i in (0, 2, 4))


def box(centre, size):
    cx, cy, cz = centre
    sx, sy, sz = (s / 2 for s in size)
    faces = [
        ((1, 0, 0), [(sx, -sy, -sz), (sx, sy, -sz), (sx, sy, sz), (sx, -sy, sz)]),
        ((-1, 0, 0), [(-sx, -sy, sz), (-sx, sy, sz), (-sx, sy, -sz), (-sx, -sy, -sz)]),
        ((0, 1, 0), [(-sx, sy, -sz), (-sx, sy, sz), (sx, sy, sz), (sx, sy, -sz)]),
        ((0, -1, 0), [(-sx, -sy, sz), (-sx, -sy, -sz), (sx, -sy, -sz), (sx, -sy, sz)]),
        ((0, 0, 1), [(-sx, -sy, sz), (sx, -sy, sz), (sx, sy, sz), (-sx, sy, sz)]),
        ((0, 0, -1), [(sx, -sy, -sz), (-sx, -sy, -sz), (-sx, sy, -sz), (sx, sy, -sz)]),
    ]
    for normal, corners in faces:
        yield normal, [(cx + x, cy + y, cz + z) for x, y, z in corners]


def quat(x=0.0, y=0.0, z=0.0):
    """Euler angles (XYZ order, radians) as a quaternion (x, y, z, w)."""
    cx, sx = math.cos(x / 2), math.sin(x / 2)
    cy, sy = math.cos(y / 2), math.sin(y / 2)
    cz, sz = math.cos(z / 2), math.sin(z / 2)
    return (sx * cy * cz + cx * sy * sz, cx * sy * cz - sx * cy * sz, cx * cy * sz + sx * sy * cz, cx * cy * cz - sx * sy * sz)


S = math.sin
PI = math.pi


def clip_idle(t):
    b = S(t * 2 * PI / 3.0)
    return {"Chest": (0.03 * b, 0, 0), "Head": (0.04 * S(t * 1.3), 0.15 * S(t * 0.7), 0),
            "LeftArm": (0, 0, 0.08 + 0.03 * b), "RightArm": (0, 0, -0.08 - 0.03 * b)}, 0.01 * b


def clip_walk(speed):
    def f(t):
        p = t * 2 * PI * speed
        swing = 0.5 if speed < 1.2 else 0.9
        return {"LeftUpLeg": (swing * S(p), 0, 0), "RightUpLeg": (-swing * S(p), 0, 0),
                "LeftLeg": (max(0.0, -swing * S(p + 0.6)), 0, 0), "RightLeg": (max(0.0, swing * S(p + 0.6)), 0, 0),
                "LeftArm": (-swing * 0.8 * S(p), 0, 0.1), "RightArm": (swing * 0.8 * S(p), 0, -0.1),
                "LeftForeArm": (-0.4 * speed, 0, 0), "RightForeArm": (-0.4 * speed, 0, 0),
                "Spine": (0.05 * speed, 0.1 * S(p), 0)}, 0.03 * abs(S(p))
    return f


def clip_spin(t, duration):
    a = 2 * PI * min(1.0, t / (duration * 0.8))
    return {"Hips": (0, a, 0), "LeftArm": (0, 0, 1.2), "RightArm": (0, 0, -1.2)}, 0.15 * S(PI * min(1.0, t / duration))


def clip_jump(t, duration):
    u = t / duration
    crouch = S(PI * min(1.0, u * 3)) if u < 0.33 else 0.0
    air = S(PI * (u - 0.3) / 0.5) if 0.3 < u < 0.8 else 0.0
    return {"LeftUpLeg": (-0.6 * crouch, 0, 0), "RightUpLeg": (-0.6 * crouch, 0, 0), "LeftLeg": (1.0 * crouch, 0, 0),
            "RightLeg": (1.0 * crouch, 0, 0), "LeftArm": (-2.6 * air, 0, 0.2), "RightArm": (-2.6 * air, 0, -0.2)}, 0.5 * air - 0.15 * crouch


def clip_nod(t, duration):
    return {"Head": (0.3 * S(t * 2 * PI * 2.0) * S(PI * t / duration), 0, 0), "RightArm": (-0.4 * S(PI * t / duration), 0, -0.2)}, 0.0


def clip_bow(t, duration):
    u = S(PI * t / duration)
    return {"Spine": (0.7 * u, 0, 0), "Head": (0.2 * u, 0, 0), "RightArm": (-0.6 * u, 0, 0), "RightForeArm": (-1.0 * u, 0, 0)}, 0.0


def clip_fall(t, duration):
    u = min(1.0, t / (duration * 0.4))
    land = S(PI * max(0.0, min(1.0, (t / duration - 0.4) / 0.6)))
    return {"LeftArm": (0, 0, 2.4 * (1 - u) + 0.1), "RightArm": (0, 0, -2.4 * (1 - u) - 0.1), "LeftUpLeg": (-0.9 * land, 0, 0),
            "RightUpLeg": (-0.9 * land, 0, 0), "LeftLeg": (1.4 * land, 0, 0), "RightLeg": (1.4 * land, 0, 0)}, 1.2 * (1 - u) - 0.3 * land


def clip_tantrum(t, duration):
    u = S(PI * t / duration)
    return {"LeftUpLeg": (-1.4 * u, 0, 0), "RightUpLeg": (-1.4 * u, 0, 0), "LeftLeg": (1.5 * u, 0, 0), "RightLeg": (1.5 * u, 0, 0),
            "LeftArm": (-1.5 * u * abs(S(t * 8)), 0, 0.3), "RightArm": (-1.5 * u * abs(S(t * 8 + 1)), 0, -0.3)}, -0.45 * u


def clip_dance(speed):
    def f(t):
        p = t * 2 * PI * speed
        return {"Hips": (0, 0.4 * S(p / 2), 0.1 * S(p)), "LeftArm": (-1.2 - 0.8 * S(p), 0, 0.3), "RightArm": (-1.2 + 0.8 * S(p), 0, -0.3),
                "LeftUpLeg": (0.3 * max(0.0, S(p)), 0, 0), "RightUpLeg": (0.3 * max(0.0, -S(p)), 0, 0), "Head": (0, 0.3 * S(p), 0)}, 0.05 * abs(S(p))
    return f


def clip_turn(t, duration):
    u = t / duration
    return {"Hips": (0, -2 * PI * u, 0), "Spine": (0.35, 0, 0), "Head": (0.3, 0, 0)}, 0.0


def clip_crawl(t, duration):
    u = S(PI * t / duration)
    p = t * 2 * PI
    return {"Hips": (1.2 * u, 0, 0), "LeftArm": (-1.4 * u + 0.3 * S(p), 0, 0), "RightArm": (-1.4 * u - 0.3 * S(p), 0, 0),
            "Head": (-0.8 * u, 0.6 * S(PI * t / duration * 2), 0)}, -0.5 * u


def clip_stomp(t, duration):
    p = t * 2 * PI * 1.5
    return {"LeftUpLeg": (-0.8 * max(0.0, S(p)), 0, 0), "LeftLeg": (0.8 * max(0.0, S(p)), 0, 0), "LeftArm": (0, 0, 0.5), "RightArm": (0, 0, -0.5)}, 0.0


def clip_flip(t, duration):
    u = t / duration
    return {"Hips": (-2 * PI * min(1.0, u * 1.3), 0, 0), "LeftArm": (-2.8, 0, 0), "RightArm": (-2.8, 0, 0)}, 0.6 * S(PI * min(1.0, u * 1.3))


def loop(f):
    return lambda t, d: f(t)


DEFAULT_CLIPS = [
    ("Idle_15", 3.0, loop(clip_idle)), ("Idle_10", 4.0, loop(clip_idle)), ("Fall4", 1.8, clip_fall),
    ("Agree_Gesture", 1.6, clip_nod), ("Angry_To_Tantrum_Sit", 2.4, clip_tantrum), ("All_Night_Dance", 4.0, loop(clip_dance(1.0))),
    ("FunnyDancing_02", 3.0, loop(clip_dance(1.6))), ("Crawl_and_Look_Back", 3.0, clip_crawl),
    ("Depressed_Full_Turn_Left", 3.0, clip_turn), ("Walking", 2.0, loop(clip_walk(1.0))), ("Running", 1.2, loop(clip_walk(1.7))),
    ("Confident_Walk", 2.0, loop(clip_walk(0.9))), ("Formal_Bow", 2.0, clip_bow), ("Ground_Flip_and_Sweep_Up", 1.6, clip_flip),
    ("Angry_Ground_Stomp_1", 2.0, clip_stomp),
]

OTHER_CLIPS = {
    "azure-halo-knight": [("idle_guard", 3.0, loop(clip_idle)), ("walk_patrol", 2.0, loop(clip_walk(0.9))), ("Jump_Strike", 1.4, clip_jump)],
    "azure-horizon-runner": [("idle_breathe", 3.0, loop(clip_idle)), ("run_sprint", 1.0, loop(clip_walk(1.8))), ("Power_Spin", 1.6, clip_spin)],
    "azure-rebellion": [("Idle_Stance", 3.0, loop(clip_idle)), ("Walk_Swagger", 2.0, loop(clip_walk(1.0))), ("spin_kick", 1.2, clip_spin)],
    "haloed-blue-demon": [("idle_hover", 3.0, loop(clip_idle)), ("jump_pounce", 1.4, clip_jump), ("run", 1.1, loop(clip_walk(1.6)))],
    "horned-shadow-knight": [("idle", 3.0, loop(clip_idle)), ("walk_heavy", 2.4, loop(clip_walk(0.8))), ("Power_Slam", 1.6, clip_jump)],
    "pink-hatted-alien": [("swim_float", 3.0, loop(clip_idle)), ("jump_happy", 1.2, clip_jump), ("walk_wobble", 2.0, loop(clip_walk(1.1)))],
    "winged-guardian": [("Idle_Wings", 3.0, loop(clip_idle)), ("spin_glide", 1.8, clip_spin), ("walk", 2.0, loop(clip_walk(1.0)))],
}

FPS = 12


def build(character_id):
    body_hex, dark_hex = CHARACTERS[character_id]
    accent, dark = rgb(body_hex), rgb(dark_hex)
    parts = [(j, c, s, dark) for j, c, s in BODY] + [(j, c, s, accent) for j, c, s in VISOR + FEATURES[character_id]]
    pos, nrm, col, jnt, wgt, idx = [], [], [], [], [], []
    for joint, centre, size, colour in parts:
        for normal, corners in box(centre, size):
            base = len(pos)
            for p in corners:
                pos.append(p)
                nrm.append(normal)
                col.append(colour + (1.0,))
                jnt.append((INDEX[joint], 0, 0, 0))
                wgt.append((1.0, 0.0, 0.0, 0.0))
            idx += [base, base + 1, base + 2, base, base + 2, base + 3]

    buf = bytearray()
    views, accessors = [], []

    def add(data, fmt, count, comp, kind, target=None, minmax=False):
        while len(buf) % 4:
            buf.append(0)
        start = len(buf)
        for item in data:
            buf.extend(struct.pack(fmt, *(item if isinstance(item, tuple) else (item,))))
        view = {"buffer": 0, "byteOffset": start, "byteLength": len(buf) - start}
        if target:
            view["target"] = target
        views.append(view)
        acc = {"bufferView": len(views) - 1, "componentType": comp, "count": count, "type": kind}
        if minmax:
            n = len(data[0]) if isinstance(data[0], tuple) else 1
            cols = [[(d if isinstance(d, tuple) else (d,))[k] for d in data] for k in range(n)]
            acc["min"], acc["max"] = [min(c) for c in cols], [max(c) for c in cols]
        accessors.append(acc)
        return len(accessors) - 1

    FLOAT, USHORT, UINT = 5126, 5123, 5125
    a_pos = add(pos, "<3f", len(pos), FLOAT, "VEC3", 34962, True)
    a_nrm = add(nrm, "<3f", len(nrm), FLOAT, "VEC3", 34962)
    a_col = add(col, "<4f", len(col), FLOAT, "VEC4", 34962)
    a_jnt = add(jnt, "<4H", len(jnt), USHORT, "VEC4", 34962)
    a_wgt = add(wgt, "<4f", len(wgt), FLOAT, "VEC4", 34962)
    a_idx = add(idx, "<I", len(idx), UINT, "SCALAR", 34963)
    # Joints only translate in the bind pose, so each inverse bind matrix is a translation back.
    ibm = []
    for _, _, (x, y, z) in JOINTS:
        ibm.append((1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -x, -y, -z, 1))
    a_ibm = add(ibm, "<16f", len(ibm), FLOAT, "MAT4")

    # Nodes: 0 the character, 1 the skinned mesh, 2.. the joints.
    nodes = [{"name": "Character", "children": [1, 2]}, {"name": "Body", "mesh": 0, "skin": 0}]
    for i, (name, parent, head) in enumerate(JOINTS):
        rel = head if parent is None else tuple(h - p for h, p in zip(head, JOINTS[INDEX[parent]][2]))
        node = {"name": name, "translation": list(rel)}
        kids = [2 + k for k, (_, par, _) in enumerate(JOINTS) if par == name]
        if kids:
            node["children"] = kids
        nodes.append(node)

    clips = DEFAULT_CLIPS if character_id == "lumis" else OTHER_CLIPS[character_id]
    animations = []
    for clip_name, duration, fn in clips:
        frames = int(duration * FPS) + 1
        times = [k / FPS for k in range(frames)]
        a_time = add(times, "<f", frames, FLOAT, "SCALAR", None, True)
        per_joint = {name: [] for name, _, _ in JOINTS}
        lifts = []
        for t in times:
            rot, lift = fn(t, duration)
            lifts.append(lift)
            for name in per_joint:
                per_joint[name].append(quat(*rot.get(name, (0, 0, 0))))
        channels, samplers = [], []
        for name, qs in per_joint.items():
            a_q = add(qs, "<4f", frames, FLOAT, "VEC4")
            samplers.append({"input": a_time, "output": a_q, "interpolation": "LINEAR"})
            channels.append({"sampler": len(samplers) - 1, "target": {"node": 2 + INDEX[name], "path": "rotation"}})
        hips = JOINTS[0][2]
        a_t = add([(hips[0], hips[1] + l, hips[2]) for l in lifts], "<3f", frames, FLOAT, "VEC3")
        samplers.append({"input": a_time, "output": a_t, "interpolation": "LINEAR"})
        channels.append({"sampler": len(samplers) - 1, "target": {"node": 2, "path": "translation"}})
        animations.append({"name": clip_name, "channels": channels, "samplers": samplers})

    gltf = {
        "asset": {"version": "2.0", "generator": "vorne make-characters.py"},
        "scene": 0,
        "scenes": [{"name": character_id, "nodes": [0]}],
        "nodes": nodes,
        "meshes": [{"name": character_id, "primitives": [{
            "attributes": {"POSITION": a_pos, "NORMAL": a_nrm, "COLOR_0": a_col, "JOINTS_0": a_jnt, "WEIGHTS_0": a_wgt},
            "indices": a_idx, "material": 0}]}],
        "materials": [{"name": "body", "pbrMetallicRoughness": {"baseColorFactor": [1, 1, 1, 1], "metallicFactor": 0.2, "roughnessFactor": 0.55},
                       "emissiveFactor": [c * 0.25 for c in accent]}],
        "skins": [{"inverseBindMatrices": a_ibm, "joints": [2 + i for i in range(len(JOINTS))], "skeleton": 2}],
        "animations": animations,
        "buffers": [{"byteLength": len(buf)}],
        "bufferViews": views,
        "accessors": accessors,
    }
    data = json.dumps(gltf, separators=(",", ":")).encode()
    data += b" " * (-len(data) % 4)
    while len(buf) % 4:
        buf.append(0)
    total = 12 + 8 + len(data) + 8 + len(buf)
    return (struct.pack("<III", 0x46546C67, 2, total) + struct.pack("<II", len(data), 0x4E4F534A) + data
            + struct.pack("<II", len(buf), 0x004E4942) + bytes(buf))


def main():
    for cid in CHARACTERS:
        path = os.path.join(PUBLIC, "companion", "companion.glb") if cid == "lumis" else os.path.join(PUBLIC, "characters", f"{cid}.glb")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(build(cid))
        print(f"{os.path.relpath(path)} {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    main()

// `useCommandCenter`: the org, its channels, messages and missions, the one active pi run, and the
// mission flow (plan, approve, directives one after another, briefing).
import { create } from 'zustand';
import { nativeCommands } from '../../lib/commands.generated';
import {
  insertCCChannel, insertCCMessage, insertCCMission, insertCCProfile, listCCChannels, listCCMessages, listCCMissions,
  listCCProfiles, updateCCMission, updateCCProfile,
  type CCChannelRow, type CCMessageRow, type CCMissionRow, type CCProfileRow,
} from '../../lib/db/commandCenterRecords';
import { ulid } from '../../lib/ulid';
import { errorText } from '../../shell/errors';
import {
  autoDispatches, briefingPrompt, cutPlan, directiveBody, exitFailure, parsePlan, planningPrompt,
  type Directive, type RunEvent, type ToolCall,
} from './missions';
import { seedChannels, seedProfiles } from './seed';

export const DEFAULT_MODEL = 'anthropic/claude-haiku-4-5';
export const COMMANDER_ID = 'cc-prof-commander';
export const ARTIFACTS_MARKER = '⟦artifacts⟧';
export const DISABLE_REFUSAL = 'Wait for Command Center planning and agent runs to finish before disabling the plugin.';

export type Rank = 'commander' | 'general' | 'captain';

export interface Profile {
  id: string;
  name: string;
  rank: string;
  division: string;
  accent: string;
  brainModel: string;
  skillIds: string[];
  wikiRoot: string;
  charter: string;
  autonomyLevel: number;
  position: number;
  createdAt: number;
  updatedAt: number;
  avatarPath: string;
}

export interface Channel {
  id: string;
  kind: string;
  division: string;
  name: string;
  position: number;
  createdAt: number;
}

export interface Message {
  id: string;
  channelId: string;
  fromProfileId: string;
  toProfileId: string | null;
  kind: string;
  body: string;
  missionRef: string;
  ts: number;
}

export interface Mission {
  id: string;
  title: string;
  brief: string;
  status: string;
  autonomyLevel: number;
  assignedProfileId: string | null;
  originProfileId: string | null;
  ts: number;
  updatedAt: number;
}

export interface ActiveRun {
  runId: string;
  profileId: string;
  channelId: string;
  text: string;
  tools: ToolCall[];
  sessionId: string;
  cost: number;
  status: 'streaming' | 'done';
  startedAt: number;
  fromId?: string;
  toId?: string;
  kind: string;
  missionRef: string;
}

export interface ProposedPlan {
  missionId: string;
  directives: Directive[];
  /** Why planning failed; such a plan can only be rejected. */
  error?: string;
}

export interface RunOptions {
  fromId?: string;
  toId?: string;
  kind?: string;
  missionRef?: string;
}

interface CCState {
  profiles: Profile[];
  channels: Channel[];
  messages: Message[];
  missions: Mission[];
  loaded: boolean;
  selectedProfileId: string | null;
  selectedChannelId: string | null;
  activeRun: ActiveRun | null;
  planning: boolean;
  dispatching: boolean;
  proposedPlan: ProposedPlan | null;
  /** The profile working on the current mission step, for the mission panel. */
  workingProfileId: string | null;
}

export const useCommandCenter = create<CCState>(() => ({
  profiles: [],
  channels: [],
  messages: [],
  missions: [],
  loaded: false,
  selectedProfileId: null,
  selectedChannelId: null,
  activeRun: null,
  planning: false,
  dispatching: false,
  proposedPlan: null,
  workingProfileId: null,
}));

const get = () => useCommandCenter.getState();
const set = (patch: Partial<CCState> | ((s: CCState) => Partial<CCState>)) => useCommandCenter.setState(patch);
const log = (what: string, e?: unknown) => console.warn(`[command-center] ${what}`, e === undefined ? '' : errorText(e));

// Waiters of dispatched runs, by run id; runs being finished (their body is being put together).
const waiters = new Map<string, (body: string) => void>();
const finishing = new Set<string>();
// Runs the user stopped: their end without an exit status is not a failure.
const cancelled = new Set<string>();
// What a stopped run's message ends with, so that its channel shows it did not finish.
export const STOPPED_MARK = '**Stopped**';

function readSkills(json: string): string[] {
  try {
    const v = JSON.parse(json);
    return Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string') : [];
  } catch {
    return [];
  }
}

export const toProfile = (r: CCProfileRow): Profile => ({
  id: r.id, name: r.name, rank: r.rank, division: r.division ?? '', accent: r.accent, brainModel: r.brain_model ?? '',
  skillIds: readSkills(r.skill_ids_json ?? ''), wikiRoot: r.wiki_root ?? '', charter: r.charter ?? '',
  autonomyLevel: Number(r.autonomy_level) || 0, position: Number(r.position) || 0, createdAt: r.created_at,
  updatedAt: r.updated_at, avatarPath: r.avatar_path ?? '',
});
const toChannel = (r: CCChannelRow): Channel => ({
  id: r.id, kind: r.kind, division: r.division ?? '', name: r.name, position: r.position, createdAt: r.created_at,
});
const toMessage = (r: CCMessageRow): Message => ({
  id: r.id, channelId: r.channel_id, fromProfileId: r.from_profile_id, toProfileId: r.to_profile_id, kind: r.kind,
  body: r.body, missionRef: r.mission_ref ?? '', ts: r.ts,
});
const toMission = (r: CCMissionRow): Mission => ({
  id: r.id, title: r.title, brief: r.brief, status: r.status, autonomyLevel: r.autonomy_level,
  assignedProfileId: r.assigned_profile_id, originProfileId: r.origin_profile_id, ts: r.ts, updatedAt: r.updated_at,
});

// ---------------------------------------------------------------------------------------------
// Reading the org.

const RANK_ORDER: Record<string, number> = { commander: 0, general: 1, captain: 2 };

export function orgTree(profiles: Profile[] = get().profiles) {
  const sorted = [...profiles].sort(
    (a, b) =>
      (RANK_ORDER[a.rank] ?? 3) - (RANK_ORDER[b.rank] ?? 3) || a.position - b.position || a.name.localeCompare(b.name),
  );
  return {
    commander: sorted.find((p) => p.rank === 'commander') ?? null,
    general: sorted.find((p) => p.rank === 'general') ?? null,
    captains: sorted.filter((p) => p.rank === 'captain'),
  };
}

export function channelsForSelected(s: Pick<CCState, 'profiles' | 'channels' | 'selectedProfileId'> = get()): Channel[] {
  const p = s.profiles.find((x) => x.id === s.selectedProfileId);
  if (!p || p.rank !== 'captain') return s.channels;
  return s.channels.filter((c) => c.kind === 'command' || c.kind === 'cross' || (c.kind === 'division' && c.division === p.division));
}

export const commanderId = (profiles: Profile[] = get().profiles) =>
  profiles.find((p) => p.rank === 'commander')?.id ?? COMMANDER_ID;

/** Who answers in a channel: the division's captain, else the General. */
export function assigneeOf(channel: Channel | null | undefined, profiles: Profile[] = get().profiles): Profile | null {
  if (!channel) return null;
  const { general, captains } = orgTree(profiles);
  if (channel.kind === 'division') return captains.find((c) => c.division === channel.division) ?? null;
  return general;
}

export const commandCenterRefusal = (): string | null => {
  const s = get();
  return s.activeRun || s.planning || s.dispatching ? DISABLE_REFUSAL : null;
};

// ---------------------------------------------------------------------------------------------
// Loading.

export async function load(): Promise<void> {
  try {
    let profiles = await listCCProfiles();
    if (profiles.length === 0) {
      const now = Date.now();
      for (const p of seedProfiles(now)) await insertCCProfile(p);
      for (const c of seedChannels(now)) await insertCCChannel(c);
      profiles = await listCCProfiles();
    }
    const channels = (await listCCChannels()).map(toChannel);
    const messages = (await listCCMessages()).map(toMessage);
    const missions = (await listCCMissions()).map(toMission);
    set((s) => ({
      profiles: profiles.map(toProfile),
      channels,
      messages,
      missions,
      loaded: true,
      selectedChannelId: channels.some((c) => c.id === s.selectedChannelId) ? s.selectedChannelId : (channels[0]?.id ?? null),
    }));
  } catch (e) {
    console.error('[command-center] command center load failed', errorText(e));
    set({ loaded: true });
  }
}

export function selectProfile(id: string | null): void {
  set((s) => {
    const next = { ...s, selectedProfileId: id };
    const visible = channelsForSelected(next);
    return {
      selectedProfileId: id,
      selectedChannelId: visible.some((c) => c.id === s.selectedChannelId) ? s.selectedChannelId : (visible[0]?.id ?? null),
    };
  });
}

export const selectChannel = (id: string) => set({ selectedChannelId: id });

// ---------------------------------------------------------------------------------------------
// Runs.

const profileById = (id: string) => get().profiles.find((p) => p.id === id);
const modelOf = (p: Profile) => p.brainModel || DEFAULT_MODEL;

async function storeMessage(m: Message, failure: string): Promise<void> {
  try {
    await insertCCMessage({
      id: m.id, channel_id: m.channelId, from_profile_id: m.fromProfileId, to_profile_id: m.toProfileId, kind: m.kind,
      body: m.body, mission_ref: m.missionRef, ts: m.ts,
    });
  } catch (e) {
    log(failure, e);
  }
  set((s) => ({ messages: [...s.messages, m] }));
}

function startRun(profile: Profile, channelId: string, opts: RunOptions): ActiveRun {
  const run: ActiveRun = {
    runId: ulid(), profileId: profile.id, channelId, text: '', tools: [], sessionId: '', cost: 0, status: 'streaming',
    startedAt: Date.now(), fromId: opts.fromId, toId: opts.toId, kind: opts.kind ?? 'chat', missionRef: opts.missionRef ?? '',
  };
  set({ activeRun: run });
  return run;
}

function callPi(run: ActiveRun, profile: Profile, prompt: string, failure: string): void {
  nativeCommands
    .piSend(run.runId, prompt, modelOf(profile), `cc_${profile.id}`, profile.charter, profile.wikiRoot)
    .catch((e) => {
      log(failure, e);
      return finishRun(run.runId, errorText(e));
    });
}

/** Resolves once no run is active, so that a mission step never replaces someone else's run. */
function idle(): Promise<void> {
  if (!get().activeRun) return Promise.resolve();
  return new Promise((resolve) => {
    const off = useCommandCenter.subscribe((s) => {
      if (s.activeRun) return;
      off();
      resolve();
    });
  });
}

/** Starts a chat run of the profile on the Commander's text; false when refused. */
export function sendToProfile(profileId: string, channelId: string, text: string): boolean {
  const body = text.trim();
  const profile = profileById(profileId);
  if (!body || get().activeRun || !profile) return false;
  const from = commanderId();
  const run = startRun(profile, channelId, { toId: from, kind: 'chat' });
  void storeMessage(
    { id: ulid(), channelId, fromProfileId: from, toProfileId: profileId, kind: 'chat', body, missionRef: '', ts: Date.now() },
    'cc user message insert failed',
  );
  callPi(run, profile, body, 'pi_send failed');
  return true;
}

/** Runs the profile on the prompt and resolves with the body it posted (empty for an unknown profile). */
export async function dispatchRun(profileId: string, channelId: string, prompt: string, opts: RunOptions = {}): Promise<string> {
  if (!profileById(profileId)) return '';
  await idle();
  const profile = profileById(profileId);
  if (!profile) return '';
  const run = startRun(profile, channelId, opts);
  const done = new Promise<string>((resolve) => waiters.set(run.runId, resolve));
  callPi(run, profile, prompt, 'dispatch pi_send failed');
  return done;
}

export function applyRunEvent(runId: string, event: RunEvent): void {
  const run = get().activeRun;
  if (!run || run.runId !== runId || finishing.has(runId)) return;
  let next: ActiveRun = run;
  switch (event.kind) {
    case 'init':
      next = { ...run, sessionId: event.sessionId };
      break;
    case 'assistant':
      next = { ...run, text: event.text };
      break;
    case 'tool_use':
      next = { ...run, tools: [...run.tools, { id: event.id, name: event.name, input: event.input }] };
      break;
    case 'tool_result':
      next = {
        ...run,
        tools: run.tools.map((t) => (t.id === event.id ? { ...t, result: event.content, isError: event.isError } : t)),
      };
      break;
    case 'result':
      next = { ...run, cost: event.cost, sessionId: event.sessionId || run.sessionId, status: 'done' };
      break;
  }
  set({ activeRun: next });
}

function resolveWaiter(runId: string, body: string): void {
  const w = waiters.get(runId);
  waiters.delete(runId);
  w?.(body);
}

/**
 * Ends the run: `error` is the failure of its start or its end; `code` is the exit status from
 * "cc:exit" (undefined when there is none), so that a non-zero status or an end by a signal that
 * the user did not ask for counts as a failure too.
 */
export async function finishRun(runId: string, error?: string | null, code?: number | null): Promise<void> {
  // The start's failure and the exit event may both report one run: the first one finishes it.
  if (finishing.has(runId)) return;
  const run = get().activeRun;
  if (!run || run.runId !== runId) {
    cancelled.delete(runId);
    resolveWaiter(runId, '');
    return;
  }
  finishing.add(runId);
  const stopped = cancelled.has(runId) && !error;
  error = exitFailure(code, error, cancelled.has(runId));
  cancelled.delete(runId);
  try {
    const text = run.text.trim();
    let body = error ? `⚠ ${error}` : stopped ? (text ? `${text}\n\n${STOPPED_MARK}` : STOPPED_MARK) : text;
    const profile = profileById(run.profileId);
    if (!error && !stopped && profile?.wikiRoot) {
      try {
        const files = await nativeCommands.ccRecentArtifacts(profile.wikiRoot, run.startedAt, 8);
        const fresh = (Array.isArray(files) ? files : []).filter((f) => typeof f === 'string' && f && !body.includes(f));
        if (fresh.length) body += `\n\n${ARTIFACTS_MARKER}\n${fresh.join('\n')}`;
      } catch {
        // the reply stands without its file list
      }
    }
    if (body) {
      await storeMessage(
        {
          id: ulid(), channelId: run.channelId, fromProfileId: run.fromId || run.profileId, toProfileId: run.toId || commanderId(),
          kind: run.kind, body, missionRef: run.missionRef, ts: Date.now(),
        },
        'cc assistant message insert failed',
      );
    }
    set((s) => (s.activeRun?.runId === runId ? { activeRun: null } : {}));
    // A stopped step reports nothing: the mission goes on without it.
    resolveWaiter(runId, stopped ? '' : body);
  } finally {
    finishing.delete(runId);
  }
}

/** Stops the current run only: a mission goes on with its next step. */
export function cancelRun(): void {
  const s = get();
  if (!s.activeRun) return;
  cancelled.add(s.activeRun.runId);
  nativeCommands.piCancel(s.activeRun.runId).catch((e) => log('pi_cancel failed', e));
}

// ---------------------------------------------------------------------------------------------
// Missions.

async function setMissionStatus(id: string, status: string): Promise<void> {
  const now = Date.now();
  set((s) => ({ missions: s.missions.map((m) => (m.id === id ? { ...m, status, updatedAt: now } : m)) }));
  try {
    await updateCCMission(id, { status, updated_at: now });
  } catch {
    // the mission's state in memory stands
  }
}

export async function startMission(title: string, brief: string): Promise<void> {
  const t = title.trim();
  const b = brief.trim();
  const s = get();
  if (!t || !b || s.planning || s.dispatching) return;
  const { general, captains } = orgTree();
  if (!general) {
    log('no General profile to plan the mission');
    return;
  }
  const now = Date.now();
  const mission: Mission = {
    id: ulid(), title: t, brief: b, status: 'draft', autonomyLevel: 1, assignedProfileId: null,
    originProfileId: commanderId(), ts: now, updatedAt: now,
  };
  try {
    await insertCCMission({
      id: mission.id, title: t, brief: b, status: 'draft', autonomy_level: 1, assigned_profile_id: null,
      origin_profile_id: mission.originProfileId, ts: now, updated_at: now,
    });
  } catch (e) {
    log('mission insert failed', e);
  }
  set((st) => ({ missions: [mission, ...st.missions], planning: true, proposedPlan: null }));

  const divisions = captains.map((c) => ({ division: c.division, name: c.name, charter: c.charter }));
  let directives: Directive[] = [];
  let error: string | undefined;
  try {
    const answer = (await nativeCommands.piOneshot(planningPrompt(divisions, b), modelOf(general), general.charter, general.wikiRoot)) as {
      result?: unknown;
    } | null;
    const text = typeof answer?.result === 'string' ? answer.result : '';
    directives = parsePlan(text, divisions.map((d) => d.division));
  } catch (e) {
    log('mission planning failed', e);
    error = errorText(e);
  }
  await setMissionStatus(mission.id, 'planned');
  const level = profileById(general.id)?.autonomyLevel ?? general.autonomyLevel;
  const auto = autoDispatches(level);
  if (auto) directives = cutPlan(directives, level);
  set({ planning: false, proposedPlan: { missionId: mission.id, directives, ...(error ? { error } : {}) } });
  if (auto && directives.length > 0) await approveMission();
}

export async function approveMission(): Promise<void> {
  const s = get();
  const plan = s.proposedPlan;
  if (!plan || s.dispatching) return;
  const { general, captains } = orgTree();
  const command = s.channels.find((c) => c.kind === 'command');
  const mission = s.missions.find((m) => m.id === plan.missionId);
  if (!general || !command || !mission) {
    log('mission cannot be dispatched: no General, command channel or mission');
    return;
  }
  set({ dispatching: true, proposedPlan: null });
  await setMissionStatus(mission.id, 'running');
  const reports: { division: string; report: string }[] = [];
  let failed = false;
  try {
    for (const d of plan.directives) {
      // A chat run may still be going.
      await idle();
      const captain = captains.find((c) => c.division === d.division);
      const channel = get().channels.find((c) => c.kind === 'division' && c.division === d.division);
      if (!captain || !channel) continue;
      await storeMessage(
        {
          id: ulid(), channelId: channel.id, fromProfileId: general.id, toProfileId: captain.id, kind: 'directive',
          body: directiveBody(d), missionRef: mission.id, ts: Date.now(),
        },
        'cc message insert failed',
      );
      set({ workingProfileId: captain.id });
      const report = await dispatchRun(captain.id, channel.id, d.instruction, {
        fromId: captain.id, toId: general.id, kind: 'report', missionRef: mission.id,
      });
      if (report.startsWith('⚠ ')) failed = true;
      if (report) reports.push({ division: d.division, report });
    }
    await idle();
    set({ workingProfileId: general.id });
    const briefing = await dispatchRun(general.id, command.id, briefingPrompt(mission.title, mission.brief, reports), {
      fromId: general.id, toId: commanderId(), kind: 'report', missionRef: mission.id,
    });
    if (briefing.startsWith('⚠ ')) failed = true;
  } finally {
    await setMissionStatus(mission.id, failed ? 'blocked' : 'done');
    set({ dispatching: false, workingProfileId: null });
  }
}

export async function rejectMission(): Promise<void> {
  const plan = get().proposedPlan;
  if (!plan) return;
  set({ proposedPlan: null });
  await setMissionStatus(plan.missionId, 'blocked');
}

export async function setAutonomy(profileId: string, level: number): Promise<void> {
  const l = Math.max(0, Math.min(3, Math.round(Number(level) || 0)));
  const now = Date.now();
  try {
    await updateCCProfile(profileId, { autonomy_level: l, updated_at: now });
  } catch (e) {
    log('setAutonomy failed', e);
  }
  set((s) => ({ profiles: s.profiles.map((p) => (p.id === profileId ? { ...p, autonomyLevel: l, updatedAt: now } : p)) }));
}

export async function setAvatar(profileId: string, path: string): Promise<void> {
  const now = Date.now();
  try {
    await updateCCProfile(profileId, { avatar_path: path, updated_at: now });
  } catch (e) {
    log('setAvatar failed', e);
  }
  set((s) => ({ profiles: s.profiles.map((p) => (p.id === profileId ? { ...p, avatarPath: path, updatedAt: now } : p)) }));
}

// One app's assistant: persona, prompt, opening line, chips, skills and tools, with the app's
// own extras. Every change writes the whole `appconfig` object.
import { useEffect, useState } from 'react';
import { useSkillList } from '../forge/lists';
import { useAppConfig } from '../../lib/state/stores';
import { loadKey } from '../../lib/state/values';
import { davaduruHeightKey, davaduruOpenKey } from '../../lib/state/editor';
import type { AssistantApp, AssistantConfig } from '../../lib/state/assistants';
import { useScanlarkPrefs, VOICES } from '../../lib/state/scanlarkPrefs';
import { SHIPPED_PERSONAS, resolvedAppConfig } from '../appAssistant';
import { ModelSelector } from '../ModelSelector';
import { useProviders } from '../providers';
import { imageModelFor, pickImageProvider } from '../imageProvider';
import { BUILTIN_TOOLS, hasGrant } from '../forge/forge';
import { chipLines, overrideOf, toggleTool } from './appPage';
import { enabledServers, useMcpServers } from './mcpServers';
import { Badge, buttonClass, Card, CommitText, inputClass, PageTitle, Switch } from './ui';

function BlurText({ multiline, ...rest }: {
  value: string; onCommit: (text: string) => void; label: string; multiline?: boolean; disabled?: boolean; placeholder?: string; rows?: number;
}) {
  return <CommitText {...rest} multiline={multiline} className={multiline ? 'resize-y font-mono text-xs leading-relaxed' : ''} />;
}

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <label className="block">
      <span className="mb-1 block text-xs text-fg-dim">{label}</span>
      {children}
    </label>
  );
}

function ResetButton({ title, onClick }: { title: string; onClick: () => void }) {
  return <button type="button" title={title} onClick={onClick} className={buttonClass}>Reset</button>;
}

function TerminalCard() {
  const [state, setState] = useState<{ open: boolean; height: number } | null>(null);
  useEffect(() => {
    Promise.all([loadKey(davaduruOpenKey), loadKey(davaduruHeightKey)]).then(
      ([open, height]) => setState({ open, height }),
      () => setState({ open: false, height: 30 }),
    );
  }, []);
  return (
    <Card title="Integrated terminal">
      <div className="flex items-center gap-3 text-sm text-fg">
        <span>{state ? (state.open ? 'open' : 'hidden') : '…'}</span>
        {state && <span className="font-mono text-xs text-fg-dim">panel height {Math.round(state.height)}%</span>}
      </div>
    </Card>
  );
}

function LearnCard() {
  return (
    <Card title="Learn — AI tutor">
      <Field label="Tutor model">
        <ModelSelector surface="learn" />
        <span className="mt-1 block text-[11px] text-fg-dim">Drives lessons, knowledge graph &amp; Feynman checks</span>
      </Field>
    </Card>
  );
}

/** Scanlark's voice; the same preference the Scanlark view's tone select changes. */
function AnalysisVoiceCard() {
  const tone = useScanlarkPrefs((s) => s.tone);
  useEffect(() => {
    void useScanlarkPrefs.getState().hydrate();
  }, []);
  const voice = VOICES.find((v) => v.key === tone) ?? VOICES[0];
  return (
    <div className="grid gap-2">
      <h3 className="text-xs font-semibold text-fg-dim">Scanlark</h3>
      <Card title="Analysis voice">
        <p className="mb-2 text-xs text-fg-dim" data-voice-blurb>{voice.blurb}</p>
        <select value={tone} onChange={(e) => void useScanlarkPrefs.getState().setTone(e.target.value)} className={inputClass} aria-label="Analysis voice">
          {VOICES.map((v) => <option key={v.key} value={v.key}>{v.label}</option>)}
        </select>
      </Card>
    </div>
  );
}

function ImageCard() {
  const providers = useProviders((s) => s.providers);
  const [state, setState] = useState<{ kind: 'checking' } | { kind: 'none' } | { kind: 'ready'; text: string }>({ kind: 'checking' });
  useEffect(() => {
    let live = true;
    setState({ kind: 'checking' });
    pickImageProvider(providers).then(
      (p) => live && setState(p ? { kind: 'ready', text: `${p.name} · ${imageModelFor(p)}` } : { kind: 'none' }),
      () => live && setState({ kind: 'none' }),
    );
    return () => {
      live = false;
    };
  }, [providers]);
  return (
    <Card title="Image generation">
      <Field label="Raster image model">
        <div className="flex items-center gap-2 text-sm text-fg" data-image-model={state.kind}>
          <span>
            {state.kind === 'ready' ? state.text : state.kind === 'none' ? 'Connect ChatGPT or add an image-capable provider' : 'Checking provider readiness…'}
          </span>
          <Badge tone={state.kind === 'ready' ? 'ok' : 'dim'}>{state.kind}</Badge>
        </div>
      </Field>
    </Card>
  );
}

export function AppAssistantPage({ app }: { app: AssistantApp }) {
  const cfg = useAppConfig((s) => s.config[app]);
  const update = (patch: Partial<AssistantConfig>) => useAppConfig.getState().update(app, patch);
  const skills = useSkillList();
  const servers = enabledServers(useMcpServers((s) => s.servers));
  const shipped = SHIPPED_PERSONAS[app];
  const r = resolvedAppConfig(app, cfg);
  const tools = cfg.tools ?? [];

  return (
    <div className="grid gap-4" data-app-page={app}>
      <PageTitle sub="How this app's assistant introduces itself, what it is told and what it may use.">{r.name}</PageTitle>
      <Card title="Identity">
        <div className="grid grid-cols-2 gap-3">
          <Field label="Assistant name">
            <BlurText label="Assistant name" value={r.name} onCommit={(t) => update({ name: overrideOf(t) })} />
          </Field>
          <Field label="Subtitle">
            <BlurText label="Subtitle" value={r.subtitle} onCommit={(t) => update({ subtitle: overrideOf(t) })} />
          </Field>
          <div className="col-span-2">
            <Field label="Model"><ModelSelector surface={app} /></Field>
          </div>
        </div>
      </Card>

      <Card title="System prompt" aside={<>
        <Switch on={cfg.systemPromptEnabled} onChange={(on) => update({ systemPromptEnabled: on })} label="apply on first turn" />
        <ResetButton title="Restore the shipped system prompt" onClick={() => update({ systemPrompt: undefined })} />
      </>}>
        <BlurText multiline rows={5} label="System prompt" value={r.systemPrompt} disabled={!cfg.systemPromptEnabled}
          onCommit={(t) => update({ systemPrompt: t })} />
      </Card>

      <Card title="Opening line" aside={<>
        <Switch on={cfg.openingLineEnabled} onChange={(on) => update({ openingLineEnabled: on })} label="greet on empty chat" />
        <ResetButton title="Restore the shipped opening line" onClick={() => update({ openingLine: undefined })} />
      </>}>
        <BlurText multiline rows={2} label="Opening line" value={r.openingLine} onCommit={(t) => update({ openingLine: t })} />
      </Card>

      <Card title="Suggestion chips" aside={<>
        <Switch on={cfg.chipsEnabled} onChange={(on) => update({ chipsEnabled: on })} label="show starter chips" />
        <ResetButton title="Restore the shipped chips" onClick={() => update({ chips: undefined })} />
      </>}>
        <BlurText multiline rows={4} label="Suggestion chips" placeholder="One per line" value={r.chips.join('\n')}
          onCommit={(t) => update({ chips: chipLines(t) })} />
        <span className="mt-1 block text-[11px] text-fg-dim">One per line</span>
      </Card>

      <Card title="Skills">
        {skills.length === 0 ? (
          <p className="text-xs text-fg-dim">No skills yet — add them under Skill Library.</p>
        ) : (
          <>
            <div className="grid grid-cols-2 gap-1.5">
              {skills.map((s) => (
                <label key={s.id} className="flex items-center gap-2 text-sm text-fg">
                  <input type="checkbox" checked={cfg.skillIds.includes(s.id)}
                    onChange={() => update({ skillIds: cfg.skillIds.includes(s.id) ? cfg.skillIds.filter((x) => x !== s.id) : [...cfg.skillIds, s.id] })} />
                  {s.name}
                </label>
              ))}
            </div>
            <p className="mt-2 text-[11px] text-fg-dim">Enabled skills inject their instructions (and grant their tools) on this app's chats.</p>
          </>
        )}
      </Card>

      <Card title="Tools" aside={<>
        <Switch on={cfg.toolsCustomized} onChange={(on) => update(on ? { toolsCustomized: true } : { toolsCustomized: false, tools: [] })} label="restrict to selected" />
        {cfg.toolsCustomized && <ResetButton title="Clear restriction — allow all tools" onClick={() => update({ toolsCustomized: false, tools: [] })} />}
      </>}>
        {!cfg.toolsCustomized ? (
          <p className="mb-2 text-xs text-fg-dim">Unrestricted — your selected AI can use the connector's available tools. Turn on to customize.</p>
        ) : (
          <p className="mb-2 text-xs text-fg-dim">Selected tool grants apply to Claude and HTTP runtimes. Cursor maps tool families; Codex/Gemini use native permission profiles.</p>
        )}
        <div className="grid grid-cols-2 gap-1.5">
          {BUILTIN_TOOLS.map((t) => (
            <label key={t.name} className="flex items-center gap-2 text-sm text-fg">
              <input type="checkbox" checked={cfg.toolsCustomized && hasGrant(tools, { kind: 'builtin', name: t.name })}
                onChange={() => update(toggleTool(cfg, { kind: 'builtin', name: t.name }))} />
              {t.label}
            </label>
          ))}
          {servers.map((s) => (
            <label key={s.id} className="flex items-center gap-2 text-sm text-fg">
              <input type="checkbox" checked={cfg.toolsCustomized && hasGrant(tools, { kind: 'mcp', server: s.name })}
                onChange={() => update(toggleTool(cfg, { kind: 'mcp', server: s.name }))} />
              MCP: {s.name}
            </label>
          ))}
        </div>
      </Card>

      {app === 'vorne' && <TerminalCard />}
      {app === 'archives' && <LearnCard />}
      {app === 'archives' && <AnalysisVoiceCard />}
      {app === 'canvix' && <ImageCard />}

      <div>
        <button type="button" className={buttonClass} onClick={() => useAppConfig.getState().reset(app)} title={`Back to ${shipped.name}'s shipped settings`}>
          Reset all to defaults
        </button>
      </div>
    </div>
  );
}

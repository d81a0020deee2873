// Stands in for the Cursor SDK under the bridge. Agent.create and Agent.resume record what they
// were given into FAKE_CURSOR_RECORD (options.json, argv.json, env.json, cwd); a send acts out the
// scenario named by the prompt's last line "scenario=NAME":
//   stream (default)  replays the "stream" messages of ../../peers/cursor/sdk_messages.ts, writes
//                     three lines to stderr (one blank) and warns once; the run finishes
//   exit3             exits with code 3
//   fatal             fails the send with "Invalid API key"
//   hang              starts a grandchild (its pid in the record's "grandchild") and never ends
//   linger            starts a grandchild that keeps the bridge's pipes, then the bridge exits 0
//   badstdout         starts a grandchild, writes a line that is not UTF-8, never ends
// With FAKE_CURSOR_IMPORT=hang, loading the module starts a grandchild and never finishes.
import { appendFileSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { join } from 'node:path';

const record = process.env.FAKE_CURSOR_RECORD;

function grandchild(stdio) {
  const child = spawn('sleep', ['3600'], { stdio });
  save('grandchild', String(child.pid));
}

function save(name, value) {
  if (!record) return;
  mkdirSync(record, { recursive: true });
  // Whole or not at all: the turn may kill this process at any moment.
  writeFileSync(join(record, `${name}.tmp`), typeof value === 'string' ? value : JSON.stringify(value));
  renameSync(join(record, `${name}.tmp`), join(record, name));
}

function messages(group) {
  const text = readFileSync(new URL('../../peers/cursor/sdk_messages.ts', import.meta.url), 'utf8');
  const out = [];
  let inside = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('// scenario:')) {
      inside = line === `// scenario:${group}`;
      continue;
    }
    if (inside && line.trim()) out.push(JSON.parse(line.replace(/,$/, '')));
  }
  return out;
}

function agent(agentId) {
  return {
    agentId,
    close() {},
    async send(prompt) {
      const last = prompt.split('\n').pop() ?? '';
      const scenario = last.startsWith('scenario=') ? last.slice(9) : 'stream';
      save('prompt', prompt);
      if (scenario === 'exit3') process.exit(3);
      if (scenario === 'fatal') throw new Error('Invalid API key');
      if (scenario === 'linger') {
        grandchild('inherit');
        process.exit(0);
      }
      if (scenario === 'hang' || scenario === 'badstdout') {
        grandchild('ignore');
        if (scenario === 'badstdout') process.stdout.write(Buffer.from([0x62, 0xff, 0x0a]));
        setInterval(() => {}, 1000);
        return { stream: () => (async function* () { await new Promise(() => {}); })(), wait: async () => ({ status: 'finished' }) };
      }
      process.stderr.write('sdk diagnostic\n   \n  padded  \n');
      console.warn('sdk warning');
      return {
        stream: () => (async function* () { for (const m of messages('stream')) yield m; })(),
        wait: async () => ({ id: 'run-1', status: 'finished' }),
      };
    },
  };
}

function remember(how, options) {
  save('options.json', { how, ...options });
  save('argv.json', process.argv);
  save('env.json', process.env);
  save('cwd', process.cwd());
  if (record) appendFileSync(join(record, 'pid'), `${process.pid}\n`);
}

export const Agent = {
  async create(options) {
    remember('create', options);
    return agent('agent-fake-1');
  },
  async resume(agentId, options) {
    remember('resume', { agentId, ...options });
    return agent(agentId);
  },
};

if (process.env.FAKE_CURSOR_IMPORT === 'hang') {
  grandchild('ignore');
  setInterval(() => {}, 1000);
  await new Promise(() => {});
}

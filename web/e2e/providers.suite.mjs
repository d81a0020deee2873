// Browser tests of the Providers and API Keys pages against a second test host that runs in a
// private D-Bus session with gnome-keyring, so that stored keys can be read back with secret-tool,
// and whose `claude` answers its login status from a file the test switches.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

const SERVICE = 'vizoviru-vedazozovoz';

export default async function providers({ page, test, check, Skip, harness, shotsDir, env, repo, buildDir }) {
  const scratch = mkdtempSync(join(tmpdir(), 'vorne-e2e-keys-'));
  const home = join(scratch, 'home');
  const bin = join(scratch, 'bin');
  const authFile = join(scratch, 'claude-auth.json');
  const busFile = join(scratch, 'bus');
  const pidFile = join(scratch, 'host.pid');
  mkdirSync(bin, { recursive: true });
  writeFileSync(authFile, '{"loggedIn":false}');
  // The Claude stand-in of the other tests, with its login status read from a file.
  writeFileSync(join(bin, 'claude'), `#!/bin/sh\nif [ "$*" = "auth status --json" ]; then cat "${authFile}"; exit 0; fi\nexec "${join(repo, 'native/tests/fakes/claude')}" "$@"\n`);
  chmodSync(join(bin, 'claude'), 0o755);
  const hostEnv = {
    ...env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local/state'),
    PATH: `${bin}:${env.PATH}`,
  };
  for (const d of [hostEnv.XDG_DATA_HOME, hostEnv.XDG_CONFIG_HOME, hostEnv.XDG_CACHE_HOME, hostEnv.XDG_STATE_HOME]) mkdirSync(d, { recursive: true });
  const distDir = resolve(repo, process.env.VORNE_WEB_OUT || 'dist');

  let host = null;
  let tab = null;
  const stop = async () => {
    await tab?.close().catch(() => {});
    // The host runs inside the session wrapper; ending it ends the session and its keyring.
    try {
      process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGTERM');
    } catch {
      // not started
    }
    // The session wrapper ends its bus (and with it the keyring) once the host is gone.
    if (host && host.exitCode === null) {
      await Promise.race([new Promise((r) => host.once('exit', r)), new Promise((r) => setTimeout(r, 5000))]);
      if (host.exitCode === null) host.kill('SIGTERM');
    }
    rmSync(scratch, { recursive: true, force: true });
  };

  const started = await new Promise((resolve) => {
    host = spawn(join(repo, 'native/tests/fakes/keyring-session'), [
      '--unlocked', 'sh', '-c', `printf %s "$DBUS_SESSION_BUS_ADDRESS" > "${busFile}"; echo $$ > "${pidFile}"; exec "${join(buildDir, 'vorne-test-host')}" --dist "${distDir}"`,
    ], { env: hostEnv, stdio: ['ignore', 'pipe', 'ignore'] });
    host.once('error', () => resolve(null));
    host.once('exit', () => resolve(null));
    createInterface({ input: host.stdout }).on('line', (line) => {
      const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line.trim());
      if (m) resolve(Number(m[1]));
    });
  });

  const secret = (ref) => {
    try {
      return execFileSync('secret-tool', ['lookup', 'service', SERVICE, 'account', `provider:${ref}`], {
        env: { ...hostEnv, DBUS_SESSION_BUS_ADDRESS: readFileSync(busFile, 'utf8') }, encoding: 'utf8',
      });
    } catch {
      return null;
    }
  };

  if (started) {
    tab = await page.context().newPage();
    await tab.goto(`http://127.0.0.1:${started}/`);
    await tab.waitForSelector('[data-desktop], [data-first-run]', { timeout: 20_000 });
    if (await tab.locator('[data-first-run]').count()) await tab.locator('[data-first-run] button:has-text("Skip sign-in")').click();
    await tab.waitForSelector('[data-desktop]', { timeout: 20_000 });
    await tab.addScriptTag({ content: harness });
  }
  const shot = (name) => tab.screenshot({ path: join(shotsDir, `${name}.png`) });
  const dbPath = join(hostEnv.XDG_DATA_HOME, 'dev.vorne.davaduru', 'vorne.db');
  const sqlite = (query) => JSON.parse(execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', dbPath, query], { encoding: 'utf8' }) || '[]');
  const panel = () => tab.locator('[data-control-panel]');
  const openProviders = async () => {
    if ((await panel().count()) === 0) {
      await tab.locator('[data-desktop]').click({ position: { x: 5, y: 400 } });
      await tab.keyboard.press('Control+,');
    }
    await panel().locator('nav [data-section="providers"]').click();
    await panel().locator('[data-providers-page]').waitFor();
  };
  const confirm = async (label) => {
    const dialog = tab.locator('dialog[open]');
    await dialog.waitFor();
    await dialog.locator(`button:has-text("${label}")`).click();
  };
  const addProvider = async (preset, fill = {}) => {
    await panel().locator('button:has-text("+ Add provider")').click();
    const form = panel().locator('[data-add-provider]');
    if (preset) await form.locator(`button:has-text("${preset}")`).click();
    for (const [label, value] of Object.entries(fill)) await form.locator(`[aria-label="${label}"]`).fill(value);
    await form.locator('button:has-text("Save provider")').click();
    await form.waitFor({ state: 'detached', timeout: 10_000 });
  };

  await test('the "Ollama (local)" preset saves without a key and shows "local"', async () => {
    if (!started) throw new Skip('the keyring test host did not start');
    await openProviders();
    // The form's checks come in order.
    await panel().locator('button:has-text("+ Add provider")').click();
    const form = panel().locator('[data-add-provider]');
    await form.locator('[aria-label="Kind"]').selectOption('openai_compat');
    await form.locator('[aria-label="Models"]').fill(', ,');
    await form.locator('button:has-text("Save provider")').click();
    await form.locator('[role="alert"]:text-is("Name is required.")').waitFor();
    await form.locator('[aria-label="Name"]').fill('Mine');
    await form.locator('button:has-text("Save provider")').click();
    await form.locator('[role="alert"]:has-text("Base URL is required for this provider kind")').waitFor();
    await form.locator('button:has-text("Cancel")').click();
    await addProvider('Ollama (local)');
    const card = panel().locator('[data-provider="Ollama (local)"]');
    await card.locator('[data-badge]:text-is("local")').waitFor();
    const row = sqlite("SELECT key_ref, base_url, models_json FROM providers WHERE name = 'Ollama (local)'")[0];
    check(row.key_ref === '' && row.base_url === 'http://127.0.0.1:11434/v1' && JSON.parse(row.models_json)[0].id === 'llama3.2', `row ${JSON.stringify(row)}`);
    await shot('providers-page');
  });

  await test('removing one of two providers that share a key keeps it in the keyring; removing the last deletes it', async () => {
    if (!started) throw new Skip('the keyring test host did not start');
    await openProviders();
    await addProvider(null, { Name: 'Acme', Models: 'acme-1', 'API key': 'sk-acme-123' });
    const ref = sqlite("SELECT key_ref FROM providers WHERE name = 'Acme'")[0].key_ref;
    check(ref && secret(ref) === 'sk-acme-123', `keyring entry ${secret(ref)}`);
    await tab.evaluate(([r]) => window.__vorneHarness.invoke('plugin:sql|execute', {
      db: 'sqlite:vorne.db',
      query: 'INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, builtin, created_at) VALUES ($1, $2, $3, $4, $5, $6, 1, 0, $7)',
      values: ['01JSHAREDKEY00000000000000', 'Acme Twin', 'openai', '', '[{"id":"acme-2"}]', r, Date.now()],
    }), [ref]);
    await tab.reload();
    await tab.waitForSelector('[data-desktop]', { timeout: 20_000 });
    await tab.addScriptTag({ content: harness });
    await openProviders();
    await panel().locator('[data-provider="Acme Twin"] [data-badge]:text-is("key saved")').waitFor({ timeout: 10_000 });
    await panel().locator('[data-provider="Acme"]').scrollIntoViewIfNeeded();
    await shot('providers-key-widgets');
    await panel().locator('[data-provider="Acme Twin"] button:has-text("Remove")').click();
    await confirm('Remove');
    await panel().locator('[data-provider="Acme Twin"]').waitFor({ state: 'detached' });
    check(secret(ref) === 'sk-acme-123', 'the shared key went with the first removal');
    await panel().locator('[data-provider="Acme"] button:has-text("Remove")').click();
    await confirm('Remove');
    await panel().locator('[data-provider="Acme"]').waitFor({ state: 'detached' });
    for (let i = 0; i < 50 && secret(ref) !== null; i++) await tab.waitForTimeout(100);
    check(secret(ref) === null, 'the last removal kept the key');
  });

  await test('a portal provider shows its login state and offers Reconnect', async () => {
    if (!started) throw new Skip('the keyring test host did not start');
    await tab.evaluate(() => window.__vorneHarness.invoke('plugin:sql|execute', {
      db: 'sqlite:vorne.db',
      query: 'INSERT INTO providers (id, name, kind, base_url, models_json, key_ref, enabled, builtin, created_at) VALUES ($1, $2, $3, $4, $5, $6, 1, 0, $7)',
      values: ['01JPORTAL00000000000000000', 'Nous Portal', 'nous_oauth', 'https://inference-api.nousresearch.com/v1', '[{"id":"hermes"}]', '01JPORTALKEY00000000000000', Date.now()],
    }));
    await tab.reload();
    await tab.waitForSelector('[data-desktop]', { timeout: 20_000 });
    await tab.addScriptTag({ content: harness });
    await openProviders();
    const card = panel().locator('[data-provider="Nous Portal"]');
    await card.locator('[data-badge]:text-is("not connected")').waitFor({ timeout: 10_000 });
    await card.locator('text=keyRef 01JPORTA').waitFor();
    await card.locator('button:has-text("Reconnect")').waitFor();
    await card.scrollIntoViewIfNeeded();
    await shot('providers-portal-widget');
  });

  await test('"Re-check" after the Claude login shows "session connected"', async () => {
    if (!started) throw new Skip('the keyring test host did not start');
    await openProviders();
    const card = panel().locator('[data-provider="Anthropic (Claude)"]');
    await card.locator('[data-badge]:text-is("login needed")').waitFor({ timeout: 15_000 });
    await card.locator('text=CLI credential profile:').waitFor();
    writeFileSync(authFile, '{"loggedIn":true,"authMethod":"oauth"}');
    await card.locator('button:has-text("Re-check")').click();
    await card.locator('[data-badge]:text-is("session connected")').waitFor({ timeout: 15_000 });
    await shot('providers-subscription');
  });

  await test('the API Keys page stores the Anthropic key in the keyring and clears it', async () => {
    if (!started) throw new Skip('the keyring test host did not start');
    await panel().locator('nav [data-section="key"]').click();
    const card = panel().locator('[data-card="Anthropic API key"]');
    await card.locator('[data-badge]:text-is("no key set")').waitFor({ timeout: 10_000 });
    await card.locator('input[aria-label="Anthropic API key"]').fill('sk-ant-test');
    await card.locator('input[aria-label="Anthropic API key"]').press('Enter');
    await card.locator('text=Saved to keychain.').waitFor();
    await card.locator('[data-badge]:text-is("key configured")').waitFor();
    await shot('api-keys');
    await card.locator('button:has-text("Clear")').click();
    await card.locator('text=Cleared.').waitFor();
    await card.locator('[data-badge]:text-is("no key set")').waitFor();
  });

  await stop();
}

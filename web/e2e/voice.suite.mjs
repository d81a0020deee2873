// Browser tests of voice: push to talk and the wake phrase, transcribed by the real speech pipeline
// running the stand-in hub's tiny model on the synthetic microphone's tones (speechHub/). They run
// after the L.U.M.I.S suite, whose first-turn test needs a thread without turns.
import { join } from 'node:path';
import { HIGH_TONE_TEXT, LOW_TONE_TEXT, startSpeechHub } from './speechHub/hub.mjs';

export default async function voice({ page, test, check, shotsDir, scratch, pollUntil }) {
  const poll = (fn, what, tries = 100) => pollUntil(fn, what, tries * 100);

  // The speech tests share one stand-in hub; the worker loads its model once.
  let hub = null;
  const useSpeechHub = async () => {
    hub ??= await startSpeechHub(join(scratch, 'speech-hub'));
    await page.evaluate((url) => (window.__vorneSpeechHub = url), hub.url);
  };
  const lumisPanel = page.locator('[data-lumis-panel]');
  const closeLumis = async () => {
    if (await lumisPanel.isVisible().catch(() => false)) {
      await lumisPanel.locator('[data-lumis-input]').press('Escape');
      await lumisPanel.waitFor({ state: 'hidden', timeout: 5000 });
    }
  };

  await test('push to talk twice puts the transcript of the recording in the L.U.M.I.S input', async () => {
    await useSpeechHub();
    await closeLumis();
    const button = page.locator('header [data-voice-button]');
    await button.click();
    await poll(async () => (await button.getAttribute('data-voice-status')) === 'recording', 'recording');
    // The synthetic microphone plays each of its tones once in 5.6 s.
    await page.waitForTimeout(3000);
    await button.click();
    await poll(async () => (await button.getAttribute('data-voice-status')) === 'idle', 'the transcript', 600);
    await lumisPanel.waitFor({ state: 'visible', timeout: 5000 });
    const typed = await lumisPanel.locator('[data-lumis-input]').inputValue();
    check([LOW_TONE_TEXT, HIGH_TONE_TEXT].includes(typed), `input holds ${JSON.stringify(typed)}`);
    check(hub.requests.some((p) => p.endsWith('/onnx/decoder_model_merged_quantized.onnx')), `hub requests ${hub.requests.join(' ')}`);
    await lumisPanel.locator('[data-lumis-input]').fill('');
    await closeLumis();
  });

  await test('wake listening ignores a sentence without the phrase; "Hey Lumis, open archives" opens L.U.M.I.S and sends "open archives"', async () => {
    await useSpeechHub();
    const sent = [];
    const onRequest = (r) => r.url().endsWith('/ipc/claude_send') && sent.push(JSON.parse(r.postData() ?? '{}').prompt ?? '');
    page.on('request', onRequest);
    const heard = [];
    const onConsole = (m) => m.text().includes('wake') && heard.push(m.text());
    page.on('console', onConsole);
    try {
      const button = page.locator('header [data-voice-button]');
      await button.click({ button: 'right' });
      await poll(async () => (await button.getAttribute('data-voice-status')) === 'listening', 'listening');
      // Both tones pass within one 5.6 s loop; the low one says a sentence without the phrase.
      await poll(() => sent.length > 0, 'the wake command', 400);
      await lumisPanel.waitFor({ state: 'visible', timeout: 5000 });
      check(sent.length === 1 && /(^|\n\n)open archives$/.test(sent[0]), `sent ${JSON.stringify(sent)}`);
      await lumisPanel.locator('[data-message="user"]', { hasText: 'open archives' }).last().waitFor({ timeout: 5000 });
      await page.screenshot({ path: join(shotsDir, 'voice-wake.png') });
      await button.click({ button: 'right' });
      await poll(async () => (await button.getAttribute('data-voice-status')) !== 'listening', 'listening off');
      check(heard.length === 0, heard.join('\n'));
    } finally {
      page.off('request', onRequest);
      page.off('console', onConsole);
    }
    await lumisPanel.locator('[data-lumis-send]').waitFor({ timeout: 15_000 }).catch(() => {});
    await closeLumis();
    await hub.close();
  });
}

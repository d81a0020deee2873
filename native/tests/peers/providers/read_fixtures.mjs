// Reads every provider fixture through its official SDK from the loopback stand-in and prints
// what each SDK made of it as one JSON object. Usage: node read_fixtures.mjs http://127.0.0.1:PORT
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI } from '@google/genai';
import OpenAI from 'openai';

const base = process.argv[2];
const out = {};

const openai = new OpenAI({ apiKey: 'sk-standin', baseURL: `${base}/v1`, maxRetries: 0 });
const stream = await openai.chat.completions.create({
  model: 'gpt-standin',
  messages: [{ role: 'user', content: 'hi' }],
  stream: true,
  stream_options: { include_usage: true },
});
out.openai = { text: '', arguments: '', tool: null, finish: null, usage: null };
for await (const chunk of stream) {
  if (chunk.usage) out.openai.usage = chunk.usage.total_tokens;
  for (const choice of chunk.choices) {
    out.openai.text += choice.delta.content ?? '';
    for (const call of choice.delta.tool_calls ?? []) {
      out.openai.tool ??= call.function?.name ?? null;
      out.openai.arguments += call.function?.arguments ?? '';
    }
    out.openai.finish = choice.finish_reason ?? out.openai.finish;
  }
}

const anthropic = new Anthropic({ apiKey: 'sk-ant-standin', baseURL: base, maxRetries: 0 });
const message = await anthropic.messages
  .stream({ model: 'claude-standin', max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] })
  .finalMessage();
out.anthropicStream = {
  text: message.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
  tool: message.content.find((b) => b.type === 'tool_use')?.input ?? null,
  stop: message.stop_reason,
};
const single = await anthropic.messages.create({
  model: 'claude-standin',
  max_tokens: 64,
  messages: [{ role: 'user', content: 'hi' }],
});
out.anthropic = { text: single.content[0].text, stop: single.stop_reason };

const google = new GoogleGenAI({ apiKey: 'standin', httpOptions: { baseUrl: base } });
out.gemini = { text: '', calls: [] };
for await (const chunk of await google.models.generateContentStream({ model: 'gemini-standin', contents: 'hi' })) {
  out.gemini.text += chunk.text ?? '';
  for (const call of chunk.functionCalls ?? []) out.gemini.calls.push({ name: call.name, args: call.args });
}

process.stdout.write(JSON.stringify(out) + '\n');

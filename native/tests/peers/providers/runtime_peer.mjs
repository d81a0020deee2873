// Sends one tool-round conversation through the official OpenAI and Google SDKs to a loopback
// stand-in and prints what each SDK read from the streamed answers, as one JSON object. The
// native tests compare the recorded request bodies and these readings with the runtime's own.
// Usage: node runtime_peer.mjs http://127.0.0.1:PORT
import { GoogleGenAI } from '@google/genai';
import OpenAI from 'openai';

const base = process.argv[2];
const schema = { properties: { detail: { type: 'boolean' } }, type: 'object' };
const out = {};

const openai = new OpenAI({ apiKey: 'sk-peer', baseURL: `${base}/v1`, maxRetries: 0 });
const stream = await openai.chat.completions.create({
  model: 'm',
  messages: [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: 'hi' },
    {
      role: 'assistant',
      content: 'Hello',
      tool_calls: [{ id: 'call_a', type: 'function', function: { name: 'vorne_get_context', arguments: '{"detail":true}' } }],
    },
    { role: 'tool', content: 'ctx', tool_call_id: 'call_a' },
  ],
  tools: [{ type: 'function', function: { name: 'vorne_get_context', description: 'Context', parameters: schema } }],
  stream: true,
  stream_options: { include_usage: true },
});
out.openai = { text: '', calls: {}, usage: null };
for await (const chunk of stream) {
  if (chunk.usage) out.openai.usage = [chunk.usage.prompt_tokens, chunk.usage.completion_tokens];
  for (const choice of chunk.choices) {
    out.openai.text += choice.delta.content ?? '';
    for (const call of choice.delta.tool_calls ?? []) {
      const c = (out.openai.calls[call.index] ??= { id: '', name: '', arguments: '' });
      c.id = call.id || c.id;
      c.name = call.function?.name || c.name;
      c.arguments += call.function?.arguments ?? '';
    }
  }
}
out.openai.calls = Object.values(out.openai.calls);

const google = new GoogleGenAI({ apiKey: 'peer', httpOptions: { baseUrl: base } });
out.gemini = { text: '', usage: null };
const chunks = await google.models.generateContentStream({
  model: 'm',
  contents: [
    { role: 'user', parts: [{ text: 'hi' }] },
    { role: 'model', parts: [{ text: 'Hello' }, { functionCall: { name: 'vorne_get_context', args: { detail: true } } }] },
    { role: 'user', parts: [{ functionResponse: { name: 'vorne_get_context', response: { result: 'ctx' } } }] },
  ],
  config: {
    systemInstruction: { parts: [{ text: 'Be brief.' }] },
    tools: [{ functionDeclarations: [{ name: 'vorne_get_context', description: 'Context', parameters: schema }] }],
  },
});
let usage = [0, 0];
for await (const chunk of chunks) {
  out.gemini.text += chunk.text ?? '';
  const u = chunk.usageMetadata;
  if (u) usage = [usage[0] + (u.promptTokenCount ?? 0), usage[1] + (u.candidatesTokenCount ?? 0)];
}
out.gemini.usage = usage;

process.stdout.write(JSON.stringify(out) + '\n');

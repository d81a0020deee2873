// The SDK messages that the stand-in SDK (tests/fakes/cursor-sdk) replays to the bridge, one
// compact JSON object per line, in groups between "// scenario:NAME" markers. tsc checks each
// against the SDK's own SDKMessage.
import type { SDKMessage } from '@cursor/sdk';

export const messages: SDKMessage[] = [
// scenario:stream
{"type":"system","subtype":"init","agent_id":"agent-fake-1","run_id":"run-1","model":{"id":"composer-1"},"tools":["read","shell"]},
{"type":"assistant","agent_id":"agent-fake-1","run_id":"run-1","message":{"role":"assistant","content":[{"type":"text","text":"Hel"}]}},
{"type":"assistant","agent_id":"agent-fake-1","run_id":"run-1","message":{"role":"assistant","content":[{"type":"text","text":"Hello"}]}},
{"type":"assistant","agent_id":"agent-fake-1","run_id":"run-1","message":{"role":"assistant","content":[{"type":"text","text":"lo"}]}},
{"type":"thinking","agent_id":"agent-fake-1","run_id":"run-1","text":"Checking the folder."},
{"type":"tool_call","agent_id":"agent-fake-1","run_id":"run-1","call_id":"call-1","name":"shell","status":"running","args":{"command":"ls"}},
{"type":"tool_call","agent_id":"agent-fake-1","run_id":"run-1","call_id":"call-1","name":"shell","status":"completed","args":{"command":"ls"},"result":"README.md"},
{"type":"usage","agent_id":"agent-fake-1","run_id":"run-1","usage":{"inputTokens":10,"outputTokens":5,"cacheReadTokens":0,"cacheWriteTokens":0,"totalTokens":15}},
{"type":"status","agent_id":"agent-fake-1","run_id":"run-1","status":"FINISHED"},
// scenario:end
];

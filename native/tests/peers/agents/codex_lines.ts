// The standard-output lines that tests/fakes/codex prints for a turn, one compact JSON object per
// line, in groups between "// scenario:NAME" markers (the fake prints a group by its name). tsc
// checks each against the Codex SDK's ThreadEvent, so the fake speaks the shape the real tool
// prints.
import type { ThreadEvent } from '@openai/codex-sdk';

export const lines: ThreadEvent[] = [
// scenario:stream
{"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"},
{"type":"turn.started"},
{"type":"item.started","item":{"id":"item_0","type":"command_execution","command":"bash -lc ls","aggregated_output":"","status":"in_progress"}},
{"type":"item.completed","item":{"id":"item_0","type":"command_execution","command":"bash -lc ls","aggregated_output":"README.md\n","exit_code":0,"status":"completed"}},
{"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"bash -lc false","aggregated_output":"","exit_code":1,"status":"failed"}},
{"type":"item.completed","item":{"id":"item_2","type":"mcp_tool_call","server":"vorne","tool":"vorne_read_note","arguments":{"id":"n1"},"result":{"content":[{"type":"text","text":"hi"}],"structured_content":null},"status":"completed"}},
{"type":"item.completed","item":{"id":"item_3","type":"mcp_tool_call","server":"vorne","tool":"vorne_write_file","arguments":null,"error":{"message":"permission denied: vorne_write_file"},"status":"failed"}},
{"type":"item.completed","item":{"id":"item_4","type":"reasoning","text":"Thinking it over."}},
{"type":"item.completed","item":{"id":"item_5","type":"agent_message","text":"Done — the folder holds \"README.md\"."}},
{"type":"turn.completed","usage":{"input_tokens":120,"cached_input_tokens":0,"cache_write_input_tokens":0,"output_tokens":40,"reasoning_output_tokens":8}},
// scenario:quota
{"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a54"},
{"type":"error","message":"{\"error\":{\"type\":\"usage_limit_reached\",\"message\":\"Quota exceeded\"}}"},
// scenario:twoerrors
{"type":"error","message":"first failure"},
{"type":"item.completed","item":{"id":"item_9","type":"error","message":"second failure"}},
// scenario:failed
{"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a55"},
{"type":"turn.failed","error":{"message":"stream disconnected before completion"}},
// scenario:hang
{"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a56"},
// scenario:design
{"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a57"},
{"type":"turn.started"},
{"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"a"}},
{"type":"item.completed","item":{"id":"item_1","type":"reasoning","text":"not part of the reply"}},
{"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"b"}},
{"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_input_tokens":0,"output_tokens":2,"reasoning_output_tokens":0}},
// scenario:design-error
{"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"a"}},
{"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"b"}},
{"type":"error","message":"Model overloaded"},
{"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"c"}},
// scenario:design-failed
{"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"a"}},
{"type":"turn.failed","error":{"message":"stream disconnected before completion"}},
// scenario:design-blank
{"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":" \n\t "}},
{"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_input_tokens":0,"output_tokens":2,"reasoning_output_tokens":0}},
// scenario:end
];

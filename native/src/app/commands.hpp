#pragma once
// Wires every module's command handlers into the dispatcher. Each module that owns commands
// exposes `register_commands()`; register_all calls them once.
namespace commands {
void register_all();
}

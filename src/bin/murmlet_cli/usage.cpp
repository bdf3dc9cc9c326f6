/*
 * Holds the help text and the version line as compile-time constants and hands out views of them.
 * Both are joined from adjacent string literals, so MURMLET_VERSION must expand to a string
 * literal itself; a number or a variable there would not compile. The help text is a raw string:
 * quotes, backslashes, line breaks and indentation print just as typed, and a comment placed
 * inside it would be printed too. Only the sequence that closes the `usage` delimiter ends it.
 */
#include "bin/murmlet_cli/usage.h"

#include <string_view>

namespace murmlet::cli {

namespace {

// Printed exactly as it stands; it ends with a newline.
constexpr std::string_view kUsageText =
    "murmlet-cli " MURMLET_VERSION R"usage(: control Murmlet from a terminal, script or agent.

Usage: murmlet-cli <command> [options]

The CLI talks to the running Murmlet app and starts it in the background if
needed (--no-launch to skip). Results print as JSON; errors go to stderr.
Exit codes: 0 ok, 1 failed, 2 usage, 3 Murmlet not running.

App
  status                         Version, state and selected models
  quit                           Quit Murmlet (saves an active recording first)
  open [page]                    Open a window: dictation, meetings, setup, appearance, microphone, shortcuts
  settings get [key]             Show settings
  settings set key=value ...     Change settings (values are JSON where they parse)
  models list                    Installed and available models
  ai                             Cloud AI settings (Notes, titles)
  vocabulary list                Custom words
  diagnostics                    Diagnostic report

Dictation
  dictation start|stop|cancel
  dictation history [--limit N]
  dictation copy-last

Meetings  (<id> is a full ID, a unique prefix, or `latest` for the most recently started)
  meetings list
  meetings show <id>             Full record as JSON
  meetings transcript <id> [--cleaned]
  meetings notes <id>
  meetings record start [--title T] [--source both|microphone|system]
  meetings record stop
  meetings import <file>
  meetings join <id> <id> ... [--title T]    New meeting from recordings in order
  meetings transcribe <id> [--model M] [--detach]
  meetings wait <id> [--timeout S]           Wait for a detached job to finish
  meetings cancel <id>
  meetings rename <id> <title>
  meetings speakers <id>                     Speaker labels in the transcript
  meetings rename-speaker <id> <from> <to>   e.g. "Speaker 2" "Wenna Ostrow"
  meetings labels <id> on|off [--confirm]    Numbered voices on or off
  meetings clean <id>                        Local transcript cleanup
  meetings generate-notes <id> [--preset summary|tasks|speakers|brief|formatted-transcript|custom] [--instructions T]
  meetings set-notes <id> --file F | --text T
  meetings set-transcript <id> --file F | --text T
  meetings export <id> <path> [--format md|txt|html|pdf|wav] [--cleaned]
  meetings export-audio <id> <path>
  meetings delete <id> --confirm

Everything else
  commands                       Every app command and its arguments
  invoke <command> [json]        Call any app command, e.g. invoke get_meeting '{"id":"..."}'
  guide                          How agents should use Murmlet
  agents status|install|remove   murmlet-cli on PATH, and the MCP pointer in
                                 Claude Code, Codex, Gemini, Cursor, Windsurf,
                                 Claude Desktop and opencode
  mcp                            MCP stub for agents: it points them to this CLI
  version
)usage";

// The protocol number is typed by hand and agrees with kCliProtocolVersion in socket_client.h;
// changing that constant does not change this line, so edit both together. The newline belongs to
// the text because write_standard_output adds none.
constexpr std::string_view kVersionLine = "murmlet-cli " MURMLET_VERSION " (protocol 1)\n";

}  // namespace

// The view points at a literal with static storage, so it stays valid for the whole run and
// callers need no copy.
std::string_view usage_text() { return kUsageText; }

// Same lifetime as the help text; the view's size leaves out the literal's terminating NUL, so
// writing the whole view prints no stray byte.
std::string_view version_line() { return kVersionLine; }

}  // namespace murmlet::cli

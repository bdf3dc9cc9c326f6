#pragma once
// The minimal MCP server of `murmlet-cli mcp`: JSON-RPC lines on standard input and output whose
// every answer points the agent to the command line and its guide. It never contacts the
// application.

#include <string>
#include <string_view>

namespace murmlet::cli {

// The text every answer carries: how to reach Murmlet through the tool at `path_text`.
std::string pointer_text_for(std::string_view path_text);

// Answers the requests on standard input, one line and one reply at a time, until the input
// ends, cannot be read or holds a line that is not UTF-8, or a reply cannot be written. Malformed
// lines and notifications get no reply. Afterwards the run exits 0.
void run_mcp_pointer_server();

}  // namespace murmlet::cli

#pragma once
// The support report that `get_diagnostics` answers at both doors and that `murmlet-cli
// diagnostics` shows: versions, the selected models, the dictation state, the counts of
// microphones and meetings, and the last paste trace. It changes nothing.
//
// The report is one JSON object with its keys in ascending byte order, written compactly and
// answered as text: both doors send that text as one JSON string, not as an object.

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace murmlet {

struct Runtime;

// What `runtime` says the application is built on.
inline constexpr std::string_view kDiagnosticsRuntimeText = "C++ with GTK and WebKitGTK";
inline constexpr int kDiagnosticsDataSchema = 1;

// The report as compact JSON text. Takes the application state, the meeting listing's locks and
// the last-delivery slot one after the other, never two at once. Fails with the snapshot's or the
// meeting listing's text; a poisoned last-delivery slot only makes `lastDelivery` null.
Result<std::string> get_diagnostics(Runtime& runtime);

// The socket's reply: the report text as a JSON string value; a failure passes through.
Result<json::Value> diagnostics_result_to_json(Result<std::string> outcome);

}  // namespace murmlet

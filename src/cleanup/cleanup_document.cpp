/*
 * Creates the document a cleanup run starts from and turns a list of accepted edits into JSON
 * text.
 */
#include "cleanup/cleanup_document.h"

#include "json/json.h"

namespace murmlet::cleanup {

CleanupDocument new_cleanup_document(std::string_view text, std::string_view outcome) {
  CleanupDocument document;
  document.text = std::string(text);
  document.outcome = std::string(outcome);
  return document;
}

std::optional<std::string> write_cleanup_edits_json(std::span<const CleanupEdit> edits) {
  json::Record list = json::Record::array();
  for (const CleanupEdit& edit : edits) {
    json::Record member;
    member["startByte"] = edit.start_byte;
    member["endByte"] = edit.end_byte;
    member["source"] = edit.source;
    member["replacement"] = edit.replacement;
    member["origin"] = edit.origin;
    member["sourceRevision"] = edit.source_revision;
    list.push_back(std::move(member));
  }
  // Whether the texts can be written is settled here for the whole list, so one bad string loses
  // the entire array, not a single edit.
  return json::write_compact(list);
}

}  // namespace murmlet::cleanup

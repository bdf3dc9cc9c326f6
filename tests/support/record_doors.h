#pragma once
// A result record as each door sends it: the front end's compact text in the writer's order,
// and the control socket's value, whose keys come out sorted.
#include <string>

#include "commands/command_table.h"
#include "json/json.h"

namespace murmlet::testing {

struct BothDoors {
  std::string front_end;
  std::string socket;
  bool operator==(const BothDoors&) const = default;
};

inline BothDoors written_through_both_doors(const json::Record& record) {
  Result<std::string> text = output_text(record_output(record));
  Result<json::Value> value = output_value(record_output(record));
  return {text ? *text : "error: " + text.error().message,
          value ? json::write_compact(*value).value_or("unwritable") : "error: " + value.error().message};
}

}  // namespace murmlet::testing

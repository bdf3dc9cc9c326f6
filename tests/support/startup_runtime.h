#pragma once
// A Runtime over a data folder that holds only its subfolders, built without the rest of the
// start-up, for the tests of the start-up's tasks; and the pins that publish or withhold the
// second punctuation package for one test.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/runtime.h"
#include "models/model_pins.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

inline Settings finished_setup_settings() {
  Settings settings = default_settings();
  settings.terms_accepted_version = 1;
  settings.terms_accepted_at = "2026-03-02T09:00:00Z";
  settings.setup_profile = SetupProfile::Balanced;
  return settings;
}

inline std::shared_ptr<Runtime> startup_runtime_in(const TempDir& data, Settings settings = finished_setup_settings()) {
  for (const char* folder : {"meetings", "dictations", "models", "logs", "migrations"}) {
    std::filesystem::create_directories(data / folder);
  }
  return std::make_shared<Runtime>(make_data_store(data.path()),
                                   initial_app_state(std::move(settings), std::nullopt, PermissionState::Unsupported));
}

inline AppState state_of(Runtime& runtime) { return (*lock(runtime.app_state).value()); }

// Puts a published or unpublished second punctuation package in force for one test.
struct PunctuationPins {
  std::shared_ptr<const ModelPins> previous;
  explicit PunctuationPins(std::string revision) {
    ModelPins pins = built_in_model_pins();
    pins.repositories["murmlet-punct-v2"] = RepositoryPin{"Murmlet/murmlet-punct-v2", std::move(revision)};
    previous = model_pins_slot().replace(std::make_shared<const ModelPins>(std::move(pins)));
  }
  ~PunctuationPins() { model_pins_slot().replace(previous); }
};

inline constexpr std::string_view kPublishedRevision = "0123456789abcdefABCDEF0123456789abcdef01";

}  // namespace murmlet::testing

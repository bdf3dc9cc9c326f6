// The page-call host of the browser tests: this build's application, set up on the headless shell
// in the HOME and MURMLET_DATA_DIR it is given, whose command layer the pages under test reach as
// if they were loaded in its windows.
//
//   page_call_host <socket> [--speech-model] [--openrouter-key] [--openrouter-routes <file>] [--clipboard]
//
// It listens on the Unix socket (owner-only), prints "ready" once it does, and serves the first
// client that connects with JSON lines in both directions:
//   {"id": 1, "window": "main", "page": "index.html", "call": "get_snapshot", "args": {}}
//       → the page call, answered as through the real bridge from the application's own origin:
//         {"id": 1, "ok": <value>} or {"id": 1, "error": "<text>"}
//   {"id": 2, "open": "meetings"}
//       → opens the main window on that page, as the application does itself, and answers alike
//   {"id": 3, "dictation": {"raw": "…", "published": "…", "preModelText": "…", "publicationStage": "…"}}
//       → ends a dictation with these texts, as the recognizer and the cleanup hand them over (see
//         finish_dictation); answers its engine session number once the publisher has been
//         handed it: the snapshot's canCopyLast tells when its delivery has ended
//   {"id": 4, "clipboard": null} → the clipboard's text, or null when nobody offers text
//   {"id": 5, "clipboard": "…"}  → puts that text on the clipboard, as another program would
//   every event delivered to the page of a window (one that the page listens to through
//   "event|listen"): {"window": "main", "event": "navigate-page", "payload": <value>}
// The events a call caused are written before its answer. When the client goes, the
// application exits and the host with it.
//
// Nothing leaves the machine and nothing reaches the user's keyring: the cloud client (its API,
// sign-in page and the maker's recommendations feed) and every model download are pointed at a
// fake OpenRouter on 127.0.0.1 (with a certificate authority made for this run), and the keychain
// is an in-memory one.
//
// What a test may ask to find in place before the application starts:
//   --speech-model           Whisper Small, the Light profile's speech model, installed in the
//                            models folder as a small file pinned in a fixture pins document of the
//                            data folder, which this test build reads through MURMLET_TEST_MODEL_PINS
//                            (so do the workers it starts)
//   --openrouter-key         a connection key stored through the program's own save, so that
//                            OpenRouter counts as connected
//   --openrouter-routes <f>  the fake OpenRouter's answers: a JSON object whose members, named
//                            "<method> <path>", are the bodies answered with 200 (others get 404)
//   --clipboard              a private X server (Xvfb) as the display, so that the application's
//                            copies reach a real clipboard, which "clipboard" reads back
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/openrouter_client.h"
#include "ai/openrouter_key.h"
#include "app/app_state.h"
#include "app/runtime.h"
#include "dictation/dictation.h"
#include "dictation/dictation_messages.h"
#include "json/json.h"
#include "lib/application_run.h"
#include "models/model_pins.h"
#include "models/test_pins_override.h"
#include "platform/clipboard.h"
#include "resources/resource_state.h"
#include "shell/bridge.h"
#include "shell/headless.h"
#include "shell/navigation.h"
#include "shell/web_assets.h"
#include "shell/windows.h"
#include "support/fake_keychain.h"
#include "support/https_server.h"
#include "support/install_fixtures.h"
#include "support/model_fixtures.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"
#include "windows/main_window.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// The one client's connection: every line written whole under the lock, each window's events
// forwarded once, in the order its page received them.
struct Connection {
  int fd = -1;
  std::mutex mutex;
  std::map<std::string, std::size_t> forwarded;  // by window label: events already written

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closed by the last holder: an answer still on its way may outlive the reader.
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }

  void write_line_locked(const json::Value& value) {
    std::string line = json::write_compact(value).value_or("null");
    line += '\n';
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the client has gone; the reader sees it too
      sent += static_cast<std::size_t>(n);
    }
  }

  void forward_events_locked(const shell::App& app) {
    for (const std::string& label : shell::window_labels(app)) {
      auto delivered = shell::delivered_page_events(app, label);
      if (!delivered) continue;
      std::size_t& done = forwarded[label];
      if (delivered->size() < done) done = 0;  // a window of that label was made again
      for (; done < delivered->size(); ++done) {
        const shell::DeliveredEvent& event = (*delivered)[done];
        auto payload = json::parse_document(event.payload, json::DuplicateKeys::KeepLast);
        write_line_locked(json::Value{{"window", label},
                                      {"event", event.event},
                                      {"payload", payload ? std::move(*payload) : json::Value(event.payload)}});
      }
    }
  }

  void answer(const shell::App& app, const json::Value& id, const Result<std::string>& result) {
    std::scoped_lock hold(mutex);
    forward_events_locked(app);
    json::Value line{{"id", id}};
    if (result) {
      auto value = json::parse_document(*result, json::DuplicateKeys::KeepLast);
      line["ok"] = value ? std::move(*value) : json::Value(*result);
    } else {
      line["error"] = result.error().message;
    }
    write_line_locked(line);
  }
};

std::string text_member(const json::Value& request, const char* name, std::string fallback = {}) {
  auto found = request.find(name);
  return found != request.end() && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

// The texts of a finished dictation, as the recognizer and the cleanup hand them to the publisher.
Result<DictationResult> read_dictation_result(const json::Value& request) {
  auto texts = request.find("dictation");
  if (texts == request.end() || !texts->is_object()) return fail("A dictation is an object of its texts.");
  DictationResult result;
  result.raw = text_member(*texts, "raw");
  result.published = text_member(*texts, "published");
  result.publication_stage = text_member(*texts, "publicationStage", "rules");
  if (auto original = texts->find("preModelText"); original != texts->end() && original->is_string()) {
    result.pre_model_text = original->get<std::string>();
  }
  return result;
}

// Ends a dictation with `result` in the running application. The session is claimed in the
// dictation control record as a start claims it once the microphone is open, and the engine's own
// event channel carries its start and its finished text to the publisher, which saves it in the
// history, publishes it and delivers it through the clipboard, as after a recording. Only the
// microphone and the recognizer are left out: this host has neither.
Result<std::uint64_t> finish_dictation(const shell::App& app, DictationResult result) {
  std::shared_ptr<Runtime> runtime = shell::managed<Runtime>(app);
  if (!runtime || !runtime->dictation.engine) return fail("The application has no dictation engine yet.");
  DictationEngine& engine = *runtime->dictation.engine;
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::Dictation));
  const std::uint64_t session = engine.sequence.fetch_add(1);
  {
    auto control = MURMLET_TRY(lock_or_fail(runtime->dictation.slot));
    if (control->session_active || control->final_text_copying) return fail("A dictation is already active.");
    {
      // A start forgets the last text: until this one is delivered there is none to copy.
      auto last = MURMLET_TRY(lock_or_fail(runtime->dictation.last_text));
      *last = std::nullopt;
    }
    auto state = MURMLET_TRY(lock_app_state(runtime->app_state));
    control->busy.emplace(std::move(busy));
    control->session_active = true;
    control->engine_session = session;
    control->do_not_save = state->settings.do_not_save_dictations;
    control->do_not_save_revision_at_start =
        runtime->store.do_not_save_revision ? runtime->store.do_not_save_revision->load() : 0;
    state->session_id = session;
  }
  result.session = session;
  send_dictation_event(engine.events, DictationStarted{.session = session});
  send_dictation_event(engine.events, DictationFinished{.session = session, .result = std::move(result)});
  return session;
}

// Reads the clipboard (a null request) or puts a text on it; blocking, as the clipboard is.
Result<std::string> serve_clipboard(const json::Value& wanted) {
  if (wanted.is_string()) {
    MURMLET_TRY(platform::write_general_pasteboard(wanted.get<std::string>()));
    return std::string("null");
  }
  std::optional<std::string> text = platform::read_general_pasteboard();
  if (!text) return std::string("null");
  std::optional<std::string> written = json::write_compact(json::Value(*text));
  if (!written) return fail("The clipboard's text is not valid UTF-8.");
  return *written;
}

void serve_request(const shell::App& app, const std::shared_ptr<Connection>& connection, std::string_view line) {
  auto request = json::parse_document(line, json::DuplicateKeys::Refuse);
  if (!request || !request->is_object()) {
    connection->answer(app, nullptr, fail("The host reads one JSON object a line."));
    return;
  }
  const json::Value id = request->value("id", json::Value());
  if (request->contains("open")) {
    const std::string page = text_member(*request, "open");
    // The reader is not the main thread: it may wait for the window to be made there.
    Result<void> shown = show_main_window(app, page);
    connection->answer(app, id, shown ? Result<std::string>("null") : std::unexpected(shown.error()));
    return;
  }
  if (request->contains("dictation")) {
    Result<DictationResult> result = read_dictation_result(*request);
    Result<std::uint64_t> session =
        result ? finish_dictation(app, std::move(*result)) : std::unexpected(result.error());
    connection->answer(app, id,
                       session ? Result<std::string>(std::to_string(*session)) : std::unexpected(session.error()));
    return;
  }
  if (auto wanted = request->find("clipboard"); wanted != request->end()) {
    connection->answer(app, id, serve_clipboard(*wanted));
    return;
  }
  shell::PageCall call{
      .window_label = text_member(*request, "window", "main"),
      .page_url = std::string(shell::kAppOrigin) + "/" + text_member(*request, "page", "index.html"),
      .name = text_member(*request, "call"),
  };
  if (auto args = request->find("args"); args != request->end()) call.args = *args;
  shell::handle_page_call(app, std::move(call),
                          [app, connection, id](Result<std::string> result) { connection->answer(app, id, result); });
}

// Set once the application has ended, so that the reader stops waiting for its client.
std::atomic<bool> application_ended{false};

// Waits for `fd` to become readable for up to 20 ms; false on a failure.
bool wait_readable(int fd, bool& readable) {
  pollfd ready{fd, POLLIN, 0};
  const int polled = ::poll(&ready, 1, 20);
  readable = polled > 0;
  return polled >= 0 || errno == EINTR;
}

// Accepts the one client and reads its lines until it goes; events that arrive between calls
// are forwarded as the reader wakes.
void serve_client(const shell::App& app, int listener) {
  auto connection = std::make_shared<Connection>();
  for (bool readable = false; !application_ended && connection->fd < 0;) {
    if (!wait_readable(listener, readable)) break;
    if (readable) connection->fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (connection->fd >= 0) {
    std::string pending;
    char buffer[65536];
    while (!application_ended) {
      bool readable = false;
      if (!wait_readable(connection->fd, readable)) break;
      if (!readable) {
        std::scoped_lock hold(connection->mutex);
        connection->forward_events_locked(app);
        continue;
      }
      const ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        serve_request(app, connection, std::string_view(pending).substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }
  if (!application_ended) shell::request_exit(app, 0);
}

int listen_on(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const mode_t previous = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct HostOptions {
  bool speech_model = false;
  bool openrouter_key = false;
  std::optional<fs::path> openrouter_routes;
  bool clipboard = false;
};

std::optional<HostOptions> read_options(const std::vector<std::string_view>& words) {
  HostOptions options;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--speech-model") {
      options.speech_model = true;
    } else if (words[i] == "--openrouter-key") {
      options.openrouter_key = true;
    } else if (words[i] == "--openrouter-routes" && i + 1 < words.size()) {
      options.openrouter_routes = fs::path(words[++i]);
    } else if (words[i] == "--clipboard") {
      options.clipboard = true;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Whisper Small's file in the models folder, pinned beside the real catalog's pins, and the
// document that carries them named for this process and the workers it starts.
Result<void> install_fixture_speech_model(const fs::path& data_folder) {
  ModelPins pins = built_in_model_pins();
  const fs::path models = data_folder / "models";
  pins.files["whisper.cpp/ggml-small.bin"] = testing::write_model_file(
      models / "optional" / "whisper-small-metal" / "ggml-small.bin", testing::model_bytes(4096, 11));
  const fs::path document = data_folder / "fixture-pins.json";
  testing::write_file(document, test_model_pins_document(pins));
  if (::setenv(std::string(kTestModelPinsVariable).c_str(), document.c_str(), 1) != 0) {
    return fail("The fixture pins cannot be named in the environment.");
  }
  return ok();
}

Result<void> store_connection_key(const fs::path& data_folder) {
  const std::atomic<bool> cancel{false};
  return save_openrouter_key(make_data_store(fs::canonical(data_folder)), "sk-or-v1-page-call-host", cancel);
}

// Every member of the routes document as a GET or POST answer of the fake.
Result<void> add_openrouter_routes(testing::HttpsTestServer& server, const fs::path& file) {
  auto routes = json::parse_document(testing::read_file(file), json::DuplicateKeys::Refuse);
  if (!routes || !routes->is_object()) return fail("The OpenRouter routes file is not one JSON object.");
  for (const auto& [name, body] : routes->items()) {
    const std::size_t space = name.find(' ');
    if (space == std::string::npos || name.find(' ', space + 1) != std::string::npos) {
      return fail("An OpenRouter route is named \"<method> <path>\": " + name);
    }
    server.route(name.substr(0, space), name.substr(space + 1),
                 testing::json_response(200, json::write_compact(body).value_or("null")));
  }
  return ok();
}

Result<void> prepare_host(const HostOptions& options, testing::HttpsTestServer& fake_openrouter) {
  if (options.openrouter_routes) MURMLET_TRY_VOID(add_openrouter_routes(fake_openrouter, *options.openrouter_routes));
  if (!options.speech_model && !options.openrouter_key) return ok();
  // Laid out as the application lays out its own data: folders and files for the owner only.
  testing::ScopedUmask owner_only(0077);
  const fs::path data_folder = MURMLET_TRY(runtime_data_folder());
  if (options.speech_model) MURMLET_TRY_VOID(install_fixture_speech_model(data_folder));
  if (options.openrouter_key) MURMLET_TRY_VOID(store_connection_key(data_folder));
  return ok();
}

}  // namespace
}  // namespace murmlet

int main(int argc, char** argv) {
  using namespace murmlet;
  const std::optional<HostOptions> options =
      argc >= 2 ? read_options(std::vector<std::string_view>(argv + 2, argv + argc)) : std::nullopt;
  if (!options) {
    std::fprintf(stderr,
                 "Usage: page_call_host <socket> [--speech-model] [--openrouter-key] [--openrouter-routes <file>] "
                 "[--clipboard]\n");
    return 2;
  }
  const int listener = listen_on(argv[1]);
  if (listener < 0) {
    std::fprintf(stderr, "Cannot listen on %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // Started before anything opens a display, and stopped after the clipboard has let go of it.
  std::optional<testing::XvfbDisplay> display;
  if (options->clipboard) {
    try {
      display.emplace();
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "page_call_host: %s\n", failure.what());
      ::close(listener);
      ::unlink(argv[1]);
      return 1;
    }
    ::setenv("DISPLAY", display->name().c_str(), 1);
  }
  testing::FakeKeychain keychain;
  testing::TempDir certificate_folder;
  const testing::TestCertificates certificates =
      testing::make_test_certificates(certificate_folder.path(), {"localhost"});
  testing::HttpsTestServer fake_openrouter(certificates);
  OpenRouterSettings openrouter;
  openrouter.api_base = "https://127.0.0.1:" + std::to_string(fake_openrouter.port());
  openrouter.web_origin = openrouter.api_base;
  openrouter.maker_origin = openrouter.api_base;
  openrouter.certificate_authority_file = certificates.authority_file.string();
  ScopedSlotValue cloud(openrouter_settings_slot(), openrouter);
  // Model downloads go to the same fake, which has none of their files.
  ScopedSlotValue downloads(default_download_environment_slot(),
                            testing::loopback_download_environment(certificates, fake_openrouter.port()));

  if (Result<void> prepared = prepare_host(*options, fake_openrouter); !prepared) {
    std::fprintf(stderr, "page_call_host: %s\n", prepared.error().message.c_str());
    ::close(listener);
    ::unlink(argv[1]);
    return 1;
  }

  std::thread reader;
  ApplicationHooks hooks = application_hooks();
  auto inner = std::make_shared<ApplicationSetUp>(std::move(hooks.set_up));
  hooks.set_up = [inner, listener, &reader](const shell::App& app, Instant start) -> Result<void> {
    if (*inner) MURMLET_TRY_VOID((*inner)(app, start));
    reader = std::thread([app, listener] { serve_client(app, listener); });
    std::printf("ready\n");
    std::fflush(stdout);
    return ok();
  };
  ApplicationContext context = build_generated_context(embedded_web_assets());
  // The update check asks the fake too, which has no release feed.
  context.service_settings["updater"]["endpoints"] = json::Value::array({openrouter.api_base + "/latest.json"});
  const int status =
      run_desktop_application(std::move(context), std::move(hooks), {.backend = shell::ShellBackend::Headless});
  application_ended = true;
  if (reader.joinable()) reader.join();
  platform::stop_clipboard_owner();
  ::close(listener);
  ::unlink(argv[1]);
  return status;
}

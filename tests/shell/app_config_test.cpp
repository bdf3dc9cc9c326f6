/*
 * Checks the application's built-in configuration and the thread that builds it. The
 * `GeneratedContext` tests call `build_generated_context` directly and compare identity, front-end
 * policy and updater settings with fixed values. The `ConfigurationThread` tests pass a builder to
 * `build_context_on_startup_thread` and look at the thread it runs on. A builder that throws ends
 * the whole process, so that case runs in a child process started from this same test program.
 */
#include "shell/app_config.h"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdexcept>

#include "support/child_routines.h"
#include "support/program_run.h"

namespace murmlet {
namespace {

// Decodes base64 to raw bytes, or gives an empty string when the decoder rejects the text. Four
// characters become three bytes, so a buffer of the text's length is large enough. For `Zg==` the
// decoder reports 3 bytes, two of them from padding, and 1 byte remains.
std::string decode_base64(std::string_view text) {
  std::string bytes(text.size(), '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                             reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (size < 0) return {};
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  bytes.resize(static_cast<std::size_t>(size) - padding);
  return bytes;
}

TEST(GeneratedContext, NamesTheApplicationAndItsPackage) {
  ApplicationContext context = build_generated_context(embedded_web_assets());
  EXPECT_EQ(context.identity.product_name, "Murmlet");
  EXPECT_EQ(context.identity.main_binary_name, "Murmlet");
  EXPECT_EQ(context.identity.version, "0.28.8");
  // Every program reports the same version.
  EXPECT_EQ(context.identity.version, MURMLET_VERSION);
  EXPECT_EQ(context.identity.identifier, "studio.hollowmere.lanternwick.next");
  EXPECT_EQ(context.identity.description, "Private local dictation and meetings");

  EXPECT_EQ(context.package.name, "Murmlet");
  // The package holds the version as three numbers, while the identity holds it as text; both have
  // to say 0.28.8.
  EXPECT_EQ(context.package.version, (SemanticVersion{.major = 0, .minor = 28, .patch = 8}));
  EXPECT_EQ(context.package.description, "Private local dictation and meetings");
  EXPECT_EQ(context.package.package_name, "murmlet");
  EXPECT_FALSE(context.package.authors.empty());
}

TEST(GeneratedContext, FrontEndRunsUnderTheFixedPolicy) {
  ApplicationContext context = build_generated_context(embedded_web_assets());
  EXPECT_EQ(context.front_end.content_security_policy,
            "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; style-src 'self' "
            "'unsafe-inline'; font-src 'self'; connect-src ipc: http://ipc.localhost; script-src 'self'");
  EXPECT_EQ(context.front_end.content_security_policy.size(), 179u);
  EXPECT_EQ(context.front_end.frontend_dist, "../dist");
  // Refers into `context`, which lives until the end of the test.
  const HttpUrl& development = context.front_end.development_url;
  EXPECT_EQ(development.scheme, "http");
  EXPECT_EQ(development.host, "localhost");
  EXPECT_EQ(development.port, 1420);
  EXPECT_EQ(development.path, "/");
  // The context owns the embedded table itself, not a copy of its data.
  EXPECT_EQ(context.assets.assets.data(), embedded_web_assets().assets.data());
}

TEST(GeneratedContext, UpdaterSettingsHoldTheFeedAndAMinisignPublicKey) {
  ApplicationContext context = build_generated_context(embedded_web_assets());
  ASSERT_EQ(context.service_settings.size(), 1u);
  const json::Value& updater = context.service_settings.at("updater");
  ASSERT_TRUE(updater.is_object());
  // The exact count makes an added setting fail here, so a new one has to be added to this test
  // too.
  EXPECT_EQ(updater.size(), 3u);

  ASSERT_TRUE(updater.at("endpoints").is_array());
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints").at(0).get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  std::string_view after_scheme = std::string_view(endpoint).substr(8);
  EXPECT_EQ(after_scheme.substr(after_scheme.find('/')), "/latest.json");

  EXPECT_EQ(updater.at("windows"), (json::Value{{"installMode", "passive"}}));

  // The key: base64 of a two-line minisign public-key file whose key line is "Ed", an 8-byte
  // key id and a 32-byte Ed25519 key.
  std::string pubkey = updater.at("pubkey").get<std::string>();
  // 152 characters are 38 groups of four, so the file has at most 114 bytes, fewer if there is
  // padding.
  EXPECT_EQ(pubkey.size(), 152u);
  std::string file = decode_base64(pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  std::size_t line_end = file.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  std::string key_line = file.substr(line_end + 1);
  // The line may or may not end in a newline. It is removed because `decode_base64` looks for
  // padding at the very end of the text.
  if (key_line.ends_with('\n')) key_line.pop_back();
  std::string key = decode_base64(key_line);
  // 2 bytes of `Ed`, 8 of key id and 32 of key make 42.
  EXPECT_EQ(key.size(), 42u);
  EXPECT_TRUE(key.starts_with("Ed"));
}

TEST(ConfigurationThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  // `gettid` identifies a thread, not the process, so two threads of this program give different
  // values.
  const pid_t caller = gettid();
  std::size_t stack_bytes = 0;
  pid_t builder = 0;
  // Linux limits a thread name to 16 bytes with its final null. That is why the name expected
  // below stops after 15 characters.
  char name[16] = {};
  // The builder writes to these locals from another thread. The call returns the context that the
  // builder makes, so the writes are done before the checks read them.
  ApplicationContext context = build_context_on_startup_thread([&] {
    pthread_attr_t attributes;
    // Fills in the attributes of the running thread, including its real stack size; they have to
    // be destroyed after use.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_bytes);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
    builder = gettid();
    return build_generated_context(embedded_web_assets());
  });
  EXPECT_NE(builder, caller);
  // At least, not exactly, since the system may give a thread more stack than was asked for.
  EXPECT_GE(stack_bytes, kConfigurationThreadStackBytes);
  EXPECT_EQ(std::string(name), "generated-confi");
  EXPECT_EQ(context.identity.product_name, "Murmlet");
}

// Runs only in the child process. If the fault did not end the process, the routine would return 0
// and the parent's check for 101 would fail.
MURMLET_CHILD_ROUTINE(configuration_fault) {
  build_context_on_startup_thread(
      []() -> ApplicationContext { throw std::runtime_error("the version did not parse\nas a semantic version"); });
  return 0;
}

TEST(ConfigurationThread, FaultEndsTheProcessWithStatus101AndOneLine) {
  // The program's path appears twice: once as the file to run and once as the first entry of its
  // argument list.
  testing::ProgramRun run =
      testing::run_program(testing::test_binary_path(), {testing::test_binary_path(), "--child=configuration_fault"});
  EXPECT_EQ(run.exit_status, 101);
  // The line break inside the exception's text has become a space, so the report stays on one
  // line.
  EXPECT_EQ(run.standard_error,
            "Creating the generated application configuration failed: the version did not parse as a "
            "semantic version\n");
}

}  // namespace
}  // namespace murmlet

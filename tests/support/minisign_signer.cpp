/*
 * Drives the minisign program to make one key pair per object and then a fresh signature file for
 * each call. Every run goes through run_minisign, which points HOME at the object's own folder, so
 * keys, messages and signatures pass between the two programs as files there. The base64 methods
 * encode the whole text of such a file.
 */
#include "support/minisign_signer.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/base64.h"
#include "support/program_run.h"

namespace murmlet::testing {

namespace {

// run_program passes argv unchanged, so the program's path has to be put in front as argument 0. A
// child ended by a signal has exit status -1 and therefore throws too.
void run_minisign(const std::filesystem::path& home, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {kMinisignProgram};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProgramRun run = run_program(kMinisignProgram, argv, {{"HOME", home.string()}});
  if (run.exit_status != 0) {
    throw std::runtime_error("minisign failed: " + run.standard_output + run.standard_error);
  }
}

}  // namespace

MinisignSigner::MinisignSigner() : public_key_(home_ / "key.pub"), secret_key_(home_ / "key.sec") {
  run_minisign(home_.path(), {"-G", "-W", "-p", public_key_.string(), "-s", secret_key_.string()});
}

std::string MinisignSigner::public_key_base64() const { return encode_base64(read_file(public_key_)); }

std::string MinisignSigner::sign(std::string_view bytes, MinisignKind kind, std::string_view trusted_comment) const {
  // One counter serves all signers of the process, and being atomic it gives concurrent calls
  // different names: message-0, then message-1.
  static std::atomic<int> counter = 0;
  const std::string name = "message-" + std::to_string(counter++);
  const std::filesystem::path message = home_ / name;
  const std::filesystem::path signature = home_ / (name + ".minisig");
  write_file(message, bytes);
  std::vector<std::string> arguments = {"-S",
                                        "-s",
                                        secret_key_.string(),
                                        "-m",
                                        message.string(),
                                        "-x",
                                        signature.string(),
                                        "-t",
                                        std::string(trusted_comment)};
  if (kind == MinisignKind::legacy) arguments.push_back("-l");
  run_minisign(home_.path(), arguments);
  std::string text = read_file(signature);
  // A failed run throws before this point and leaves its message file in the folder.
  std::filesystem::remove(message);
  std::filesystem::remove(signature);
  return text;
}

std::string MinisignSigner::sign_base64(std::string_view bytes, MinisignKind kind,
                                        std::string_view trusted_comment) const {
  return encode_base64(sign(bytes, kind, trusted_comment));
}

}  // namespace murmlet::testing

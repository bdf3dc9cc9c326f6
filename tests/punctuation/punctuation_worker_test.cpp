/*
 * Checks two acceptance rules from in-memory values, without starting a worker or opening a model
 * or socket. The first takes a model's declared inputs and outputs with the expected label and tag
 * counts; the second takes the text of an endpoint. Both tests walk a table of cases, and the
 * first applies each row's edit to a fresh description that fits, so a refusal comes from that
 * edit alone.
 */
#include "punctuation/punctuation_worker.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace murmlet {
namespace {

using platform::OnnxValueInfo;

constexpr int kInt64 = static_cast<int>(platform::OnnxElementType::int64);
constexpr int kFloat = static_cast<int>(platform::OnnxElementType::float32);

// The unedited value must fit when spans are expected, or the refusal rows would prove nothing.
struct Io {
  std::vector<OnnxValueInfo> inputs = {{"input_ids", true, kInt64, {1, -1}},
                                       {"attention_mask", true, kInt64, {-1, -1}}};
  // The tag count is left dynamic here and the sequence length fixed at 7, the reverse of logits,
  // so both kinds of dimension are accepted in either place.
  std::vector<OnnxValueInfo> outputs = {{"logits", true, kFloat, {1, -1, 5}},
                                        {"span_logits", true, kFloat, {-1, 7, -1}}};
};

// Declared shapes that the generated models cannot all show: fixed and dynamic dimensions, the
// rules' bounds and the ways an output can be wrong.
TEST(PunctuationSessionIo, DeclaredInputsAndOutputsAgainstTheLabelCounts) {
  struct Case {
    const char* what;
    std::function<void(Io&)> edit;
    bool span_expected;
    bool fits;
  };
  const Case cases[] = {
      {"both outputs, spans expected", [](Io&) {}, true, true},
      {"logits alone", [](Io& io) { io.outputs.pop_back(); }, false, true},
      {"inputs in the other order", [](Io& io) { std::swap(io.inputs[0], io.inputs[1]); }, true, true},
      {"a fixed sequence length",
       [](Io& io) {
         // The mask keeps its dynamic length, so one input may fix its length without the other
         // doing so.
         io.inputs[0].dimensions = {1, 128};
       },
       true, true},
      {"a batch of 2",
       [](Io& io) {
         io.inputs[0].dimensions = {2, -1};
       },
       true, false},
      {"a sequence length of 0",
       [](Io& io) {
         io.inputs[1].dimensions = {1, 0};
       },
       true, false},
      {"a third input",
       [](Io& io) {
         // This input is well formed in type and shape; its presence alone must cause the refusal.
         io.inputs.push_back({"token_type_ids", true, kInt64, {1, -1}});
       },
       true, false},
      {"a mask that is not a tensor", [](Io& io) { io.inputs[1].is_tensor = false; }, true, false},
      {"float ids", [](Io& io) { io.inputs[0].element_type = kFloat; }, true, false},
      {"logits for 6 labels", [](Io& io) { io.outputs[0].dimensions[2] = 6; }, true, false},
      {"logits of any label count", [](Io& io) { io.outputs[0].dimensions[2] = -1; }, true, true},
      {"span_logits for 26 tags", [](Io& io) { io.outputs[1].dimensions[2] = 26; }, true, false},
      {"span_logits for 27 tags", [](Io& io) { io.outputs[1].dimensions[2] = 27; }, true, true},
      {"logits of rank 2",
       [](Io& io) {
         io.outputs[0].dimensions = {1, -1};
       },
       true, false},
      {"logits of 64-bit integers", [](Io& io) { io.outputs[0].element_type = kInt64; }, true, false},
      {"logits twice", [](Io& io) { io.outputs[1] = io.outputs[0]; }, true, false},
      {"span_logits where none is expected",
       [](Io& io) {
         // Leaves span_logits as the sole output. Its dynamic last dimension could hold 5 labels,
         // so the refusal rests on the name, not the shape.
         io.outputs[0] = io.outputs[1];
         io.outputs.pop_back();
       },
       false, false},
      {"span_logits alone", [](Io& io) { io.outputs.erase(io.outputs.begin()); }, true, false},
      {"spans expected but one output", [](Io& io) { io.outputs.pop_back(); }, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Built inside the loop so that no edit carries over into the next row.
    Io io;
    test.edit(io);
    // 5 is the label count for logits and 27 the tag count for span_logits: a declared 6 or 26 is
    // refused, while -1 passes.
    EXPECT_EQ(punctuation_session_io_fits(io.inputs, io.outputs, test.span_expected, 5, 27), test.fits);
  }
}

TEST(PunctuationWorkerEndpoint, OnlyLoopbackAddressesWithAPort) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Any 127.x.x.x address passes, but a host name does not, nor does loopback in its IPv4-mapped
  // form. Port 65536 is one past the 16-bit range, and an IPv6 address needs brackets to separate
  // it from its port.
  const Case cases[] = {
      {"127.0.0.1:4100", true},   {"127.9.9.9:1", true},     {"[::1]:4100", true}, {"[::ffff:127.0.0.1]:4100", false},
      {"10.0.0.5:4000", false},   {"localhost:4100", false}, {"127.0.0.1", false}, {"[::1]", false},
      {"127.0.0.1:65536", false}, {"::1:4100", false},       {"", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(punctuation_worker_endpoint_address(test.text).has_value(), test.accepted);
  }
}

}  // namespace
}  // namespace murmlet

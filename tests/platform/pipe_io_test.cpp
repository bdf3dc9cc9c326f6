/*
 * Tests the pipe helpers on real pipes: whole transfers larger than a pipe's buffer, an input that
 * ends early, a write that nobody can read, and duplicated descriptors. Each end is owned by a
 * UniqueFd, and a test closes one by assigning an empty UniqueFd to it.
 */
#include "platform/pipe_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "platform/process_watch.h"

namespace murmlet::platform {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe(int flags = O_CLOEXEC) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, flags), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TEST(PipeIo, ReadsWholeMessagesAndTellsAnEarlyEndOfInput) {
  // Non-blocking ends too: the transfers wait as long as it takes.
  Pipe pipe = make_pipe(O_CLOEXEC | O_NONBLOCK);
  const std::string message(1 << 20, 'm');  // larger than the pipe holds
  // The write cannot finish until someone reads, so it needs a thread of its own beside the read
  // below.
  std::thread writer([&] { EXPECT_TRUE(write_all_to_pipe(pipe.write_end, message)); });
  std::string got(message.size(), '\0');
  ASSERT_TRUE(read_exact(pipe.read_end, got.data(), got.size()));
  writer.join();
  EXPECT_EQ(got, message);

  ASSERT_TRUE(write_all_to_pipe(pipe.write_end, "abc"));
  // Closes the only write end. The reader asks for four bytes, finds three and then the end of
  // input, which is an error and not a short success.
  pipe.write_end = UniqueFd();
  char four[4];
  auto short_read = read_exact(pipe.read_end, four, sizeof four);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().code, kEndOfInput);
}

TEST(PipeIo, AWriteToAPipeWithoutReaderIsEpipeNotTheEndOfTheProcess) {
  Pipe pipe = make_pipe();
  pipe.read_end = UniqueFd();
  // By default such a write raises SIGPIPE, which would end the test program before any error
  // could be returned.
  auto wrote = write_all_to_pipe(pipe.write_end, "lost");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().code, EPIPE);
}

TEST(PipeIo, DuplicatesAboveAFloorWithCloseOnExecAndCopiesOntoATarget) {
  Pipe pipe = make_pipe();
  auto copy = duplicate_descriptor_from(pipe.write_end.fd, 20);
  ASSERT_TRUE(copy);
  // 20 is only the lowest number allowed; the copy lands higher if that one is taken.
  EXPECT_GE(copy->fd, 20);
  EXPECT_TRUE(is_close_on_exec(*copy).value_or(false));

  Pipe other = make_pipe();
  ASSERT_TRUE(copy_descriptor_onto(pipe.write_end.fd, other.write_end.fd));
  ASSERT_TRUE(write_all_to_pipe(other.write_end, "x"));  // now the first pipe's write end
  char byte = 0;
  ASSERT_TRUE(read_exact(pipe.read_end, &byte, 1));
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace murmlet::platform

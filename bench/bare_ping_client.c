/* The least a client of the control socket can do, for the ping benchmark to measure murmlet-cli
 * against: connect to the socket named by argv[1], send one ping request line, read the reply line
 * and exit 0 when it carries a result. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, argv[1]);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  static const char request[] = "{\"version\":1,\"command\":\"ping\",\"args\":{},\"detach\":false}\n";
  if (write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) return 1;
  char reply[4096];
  size_t used = 0;
  for (;;) {
    ssize_t got = read(fd, reply + used, sizeof reply - 1 - used);
    if (got <= 0) return 1;
    used += (size_t)got;
    reply[used] = '\0';
    if (memchr(reply, '\n', used) != NULL) break;
    if (used == sizeof reply - 1) return 1;
  }
  close(fd);
  return strstr(reply, "\"result\"") != NULL ? 0 : 1;
}

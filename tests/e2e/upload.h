// The stealer stand-ins' way to the loot server: a TCP connection to a port
// on loopback, and a send of every byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace e2e {

// A socket connected to the port on 127.0.0.1, or -1 with errno set.
inline int connectTo(const char* port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int err = errno;
    close(s);
    errno = err;
    return -1;
  }
  return s;
}

inline bool sendAll(int s, const char* data, size_t size) {
  for (size_t off = 0; off < size;) {
    const ssize_t n = send(s, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace e2e

/* TCP_NODELAY on a worker's connection to its master.
 *
 * A worker of a socket cluster writes each reply through R's serialization
 * in several writes: the header, then each long vector, then the rest.
 * Under Nagle's algorithm a short segment waits until every earlier short
 * one is acknowledged, and the master, which sends nothing while it reads,
 * acknowledges late (some 40 ms on Linux): a reply of more than a few
 * kilobytes waits that long, whatever its size.  Short replies go at once.
 *
 * qf_nodelay(port) sets TCP_NODELAY on the process's TCP connections whose
 * peer is at `port` (the master's, from the worker's command line) and
 * returns how many it set.  The option changes only when segments are
 * sent, never what arrives.  Elsewhere than on POSIX systems it does
 * nothing and returns 0. */
#include <R.h>
#include <Rinternals.h>

#ifndef _WIN32
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

SEXP qf_nodelay(SEXP port_) {
  int set = 0;
#ifndef _WIN32
  int port = Rf_asInteger(port_);
  if (port == NA_INTEGER || port <= 0 || port > 65535) Rf_error("the port must be 1 to 65535");
  /* the open descriptors, from /proc where it lists them, else the first
     1024 */
  int fds[1024];
  int nfd = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir != NULL) {
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL && nfd < 1024) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      fds[nfd++] = atoi(entry->d_name);
    }
    closedir(dir);
  } else {
    for (int fd = 0; fd < 1024; ++fd) fds[nfd++] = fd;
  }
  for (int i = 0; i < nfd; ++i) {
    int fd = fds[i];
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    struct sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (getpeername(fd, (struct sockaddr *) &peer, &plen) != 0) continue;
    int peer_port = -1;
    if (peer.ss_family == AF_INET)
      peer_port = ntohs(((struct sockaddr_in *) &peer)->sin_port);
    else if (peer.ss_family == AF_INET6)
      peer_port = ntohs(((struct sockaddr_in6 *) &peer)->sin6_port);
    if (peer_port != port) continue;
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++set;
  }
#else
  (void) port_;
#endif
  return Rf_ScalarInteger(set);
}

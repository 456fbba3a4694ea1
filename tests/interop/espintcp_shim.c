// TEST ONLY: preloaded into libreswan's pluto so that it can speak IKE over TCP on a kernel
// without ESP and without the espintcp upper-layer protocol.
//
// pluto reads the "IKETCP" prefix itself, then sets TCP_ULP "espintcp" on the socket and
// from there on relies on the kernel: each write is one message that the kernel frames with
// the 16-bit length, each read returns one whole message without it (non-ESP marker
// included), and ESP frames never reach the process. The shim does the same in user space:
//   1. setsockopt(TCP_ULP, "espintcp") succeeds and marks the socket;
//   2. a write/send on a marked socket goes out as one frame: length (itself included), body;
//   3. a read/recv on a marked socket returns the body of the next frame whose body starts
//      with the zero non-ESP marker; ESP frames and keepalives are dropped and logged;
//   4. the XFRM netlink requests that add, update or delete a kernel SA are turned into
//      NLMSG_NOOP before the kernel sees them, so the kernel acknowledges them as done
//      (with the sequence number pluto waits for) and pluto believes the SA is installed.
// Log lines are appended to the file that ESPINTCP_SHIM_LOG names (pluto takes over its
// standard error once its own log is open), else to standard error.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/udp.h>
#include <linux/xfrm.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kMaxFd = 65536, kXfrm = 1, kEspInTcp = 2, kMaxFrame = 65535 };

// One byte of marks per descriptor. pluto does its socket I/O on its main thread; the
// helper threads do cryptography only, so plain bytes suffice.
static unsigned char marks[kMaxFd];

static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_recv)(int, void*, size_t, int);
static ssize_t (*real_recvfrom)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
static ssize_t (*real_send)(int, const void*, size_t, int);
static ssize_t (*real_sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
static ssize_t (*real_sendmsg)(int, const struct msghdr*, int);
static int (*real_setsockopt)(int, int, int, const void*, socklen_t);
static int (*real_socket)(int, int, int);
static int (*real_accept)(int, struct sockaddr*, socklen_t*);
static int (*real_accept4)(int, struct sockaddr*, socklen_t*, int);
static int (*real_close)(int);

__attribute__((constructor)) static void init(void) {
  if (real_close) return;
  real_read = dlsym(RTLD_NEXT, "read");
  real_write = dlsym(RTLD_NEXT, "write");
  real_recv = dlsym(RTLD_NEXT, "recv");
  real_recvfrom = dlsym(RTLD_NEXT, "recvfrom");
  real_send = dlsym(RTLD_NEXT, "send");
  real_sendto = dlsym(RTLD_NEXT, "sendto");
  real_sendmsg = dlsym(RTLD_NEXT, "sendmsg");
  real_setsockopt = dlsym(RTLD_NEXT, "setsockopt");
  real_socket = dlsym(RTLD_NEXT, "socket");
  real_accept = dlsym(RTLD_NEXT, "accept");
  real_accept4 = dlsym(RTLD_NEXT, "accept4");
  real_close = dlsym(RTLD_NEXT, "close");
}

static void say(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if ((size_t)n > sizeof line - 2) n = sizeof line - 2;
  line[n++] = '\n';
  static const char prefix[] = "espintcp-shim: ";
  struct iovec iov[2] = {{(void*)prefix, sizeof prefix - 1}, {line, (size_t)n}};
  const char* path = getenv("ESPINTCP_SHIM_LOG");
  int fd = path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : 2;
  if (fd < 0) return;
  (void)!writev(fd, iov, 2);
  if (fd != 2) real_close(fd);
}

static unsigned char* mark(int fd) { return fd >= 0 && fd < kMaxFd ? &marks[fd] : NULL; }
static int marked(int fd, unsigned char m) { return fd >= 0 && fd < kMaxFd && (marks[fd] & m); }
static void unmark(int fd) {
  if (mark(fd)) *mark(fd) = 0;
}

// ---- 4. XFRM requests ----

static const char* xfrmName(uint16_t type) {
  switch (type) {
    case XFRM_MSG_NEWSA: return "NEWSA";
    case XFRM_MSG_UPDSA: return "UPDSA";
    case XFRM_MSG_DELSA: return "DELSA";
    default: return NULL;
  }
}

// The encapsulation a new SA asks for (0: none), from its attributes.
static uint16_t encapOf(const struct nlmsghdr* h) {
  size_t off = NLMSG_LENGTH(sizeof(struct xfrm_usersa_info));
  while (off + sizeof(struct nlattr) <= h->nlmsg_len) {
    const struct nlattr* a = (const struct nlattr*)((const char*)h + off);
    if (a->nla_len < sizeof *a || off + a->nla_len > h->nlmsg_len) break;
    if ((a->nla_type & NLA_TYPE_MASK) == XFRMA_ENCAP && a->nla_len >= NLA_HDRLEN + sizeof(struct xfrm_encap_tmpl)) {
      const struct xfrm_encap_tmpl* e = (const struct xfrm_encap_tmpl*)((const char*)a + NLA_HDRLEN);
      return e->encap_type;
    }
    off += NLA_ALIGN(a->nla_len);
  }
  return 0;
}

// Rewrites the SA requests in buf (len bytes, a copy) to NLMSG_NOOP; how many it rewrote.
static int neuterSARequests(char* buf, size_t len) {
  int n = 0;
  size_t left = len;
  for (struct nlmsghdr* h = (struct nlmsghdr*)buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    const char* name = xfrmName(h->nlmsg_type);
    if (!name) continue;
    uint32_t spi = 0;
    uint8_t proto = 0;
    const char* encap = "";
    if (h->nlmsg_type == XFRM_MSG_DELSA && h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct xfrm_usersa_id))) {
      const struct xfrm_usersa_id* id = NLMSG_DATA(h);
      spi = ntohl(id->spi);
      proto = id->proto;
    } else if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct xfrm_usersa_info))) {
      const struct xfrm_usersa_info* sa = NLMSG_DATA(h);
      spi = ntohl(sa->id.spi);
      proto = sa->id.proto;
      uint16_t e = encapOf(h);
      encap = e == TCP_ENCAP_ESPINTCP ? " encap espintcp" : e ? " encap udp" : "";
    }
    say("xfrm %s spi 0x%08x proto %u%s seq %u: acknowledged without a kernel SA", name, spi, proto, encap,
        h->nlmsg_seq);
    h->nlmsg_type = NLMSG_NOOP;
    n++;
  }
  return n;
}

// ---- 2. and 3. framing ----

// Waits until fd is readable or writable (events), up to 10 s; 0 when it is.
static int await(int fd, short events) {
  struct pollfd p = {.fd = fd, .events = events};
  int r;
  do r = poll(&p, 1, 10000);
  while (r < 0 && errno == EINTR);
  if (r == 0) errno = ETIMEDOUT;
  return r > 0 ? 0 : -1;
}

// Reads exactly n bytes; once a frame has begun the rest follows, so this waits for it even
// on a non-blocking socket. 1: done; 0: EOF before the first byte; -1: error (errno).
static int readFull(int fd, unsigned char* p, size_t n, int started) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = real_read(fd, p + got, n - got);
    if (r > 0) {
      got += (size_t)r;
      started = 1;
    } else if (r == 0) {
      if (!started) return 0;
      errno = ECONNRESET;  // the stream ended inside a frame
      return -1;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN && started) {
      if (await(fd, POLLIN) != 0) return -1;
    } else {
      return -1;
    }
  }
  return 1;
}

static int nonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

static ssize_t framedRead(int fd, void* buf, size_t len) {
  static unsigned char body[kMaxFrame];
  for (;;) {
    unsigned char hdr[2];
    int r = readFull(fd, hdr, 1, 0);
    if (r <= 0) return r;  // EOF, or EAGAIN with nothing begun
    if (readFull(fd, hdr + 1, 1, 1) < 0) return -1;
    size_t frame = (size_t)hdr[0] << 8 | hdr[1];
    if (frame < 2) {
      say("fd %d: frame length %zu is shorter than its own field", fd, frame);
      errno = EPROTO;
      return -1;
    }
    size_t n = frame - 2;
    if (readFull(fd, body, n, 1) < 0) return -1;
    if (n >= 4 && !memcmp(body, "\0\0\0\0", 4)) {
      size_t out = n < len ? n : len;
      memcpy(buf, body, out);
      return (ssize_t)out;
    }
    if (n == 1 && body[0] == 0xff) {
      say("fd %d: keepalive dropped", fd);
    } else if (n >= 8) {
      uint32_t spi = (uint32_t)body[0] << 24 | (uint32_t)body[1] << 16 | (uint32_t)body[2] << 8 | body[3];
      uint32_t seq = (uint32_t)body[4] << 24 | (uint32_t)body[5] << 16 | (uint32_t)body[6] << 8 | body[7];
      say("fd %d: ESP frame dropped: spi 0x%08x seq %u, %zu bytes", fd, spi, seq, n);
    } else {
      say("fd %d: %zu-byte frame dropped: neither IKE nor ESP", fd, n);
    }
    // Another frame may already be here; if not, a non-blocking caller hears EAGAIN.
    if (nonBlocking(fd)) {
      struct pollfd p = {.fd = fd, .events = POLLIN};
      if (poll(&p, 1, 0) <= 0) {
        errno = EAGAIN;
        return -1;
      }
    }
  }
}

static ssize_t framedWrite(int fd, const void* buf, size_t len) {
  if (len > kMaxFrame - 2) {
    errno = EMSGSIZE;
    return -1;
  }
  static unsigned char frame[kMaxFrame];
  frame[0] = (unsigned char)((len + 2) >> 8);
  frame[1] = (unsigned char)(len + 2);
  memcpy(frame + 2, buf, len);
  // A frame is written whole or not at all, as the kernel does.
  size_t sent = 0, total = len + 2;
  while (sent < total) {
    ssize_t r = real_write(fd, frame + sent, total - sent);
    if (r > 0) {
      sent += (size_t)r;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno == EAGAIN) {
      if (await(fd, POLLOUT) != 0) return -1;
    } else {
      return -1;
    }
  }
  return (ssize_t)len;
}

// ---- the wrapped calls ----
// Each resolves the real functions first: a library's constructor may call one before ours ran.

int socket(int domain, int type, int protocol) {
  init();
  int fd = real_socket(domain, type, protocol);
  if (mark(fd)) *mark(fd) = domain == AF_NETLINK && protocol == NETLINK_XFRM ? kXfrm : 0;
  return fd;
}

int accept(int fd, struct sockaddr* addr, socklen_t* alen) {
  init();
  int c = real_accept(fd, addr, alen);
  unmark(c);
  return c;
}

int accept4(int fd, struct sockaddr* addr, socklen_t* alen, int flags) {
  init();
  int c = real_accept4(fd, addr, alen, flags);
  unmark(c);
  return c;
}

int close(int fd) {
  init();
  unmark(fd);
  return real_close(fd);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  init();
  if (level == IPPROTO_TCP && name == TCP_ULP && value && len >= 8 && !memcmp(value, "espintcp", 8)) {
    if (mark(fd)) *mark(fd) |= kEspInTcp;
    say("fd %d: TCP_ULP espintcp taken over: framing in user space", fd);
    return 0;
  }
  return real_setsockopt(fd, level, name, value, len);
}

ssize_t read(int fd, void* buf, size_t len) {
  init();
  if (marked(fd, kEspInTcp)) return framedRead(fd, buf, len);
  return real_read(fd, buf, len);
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
  init();
  if (marked(fd, kEspInTcp) && !(flags & MSG_PEEK)) return framedRead(fd, buf, len);
  return real_recv(fd, buf, len, flags);
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* addr, socklen_t* alen) {
  init();
  if (marked(fd, kEspInTcp) && !(flags & MSG_PEEK)) return framedRead(fd, buf, len);
  return real_recvfrom(fd, buf, len, flags, addr, alen);
}

// Sends len bytes of an XFRM request with its SA messages neutered.
static ssize_t xfrmSend(int fd, const void* buf, size_t len, int flags, const struct sockaddr* addr, socklen_t alen) {
  char* copy = malloc(len ? len : 1);
  if (!copy) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(copy, buf, len);
  neuterSARequests(copy, len);
  ssize_t r = real_sendto(fd, copy, len, flags, addr, alen);
  free(copy);
  return r;
}

ssize_t write(int fd, const void* buf, size_t len) {
  init();
  if (marked(fd, kEspInTcp)) return framedWrite(fd, buf, len);
  if (marked(fd, kXfrm)) return xfrmSend(fd, buf, len, 0, NULL, 0);
  return real_write(fd, buf, len);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  init();
  if (marked(fd, kEspInTcp)) return framedWrite(fd, buf, len);
  if (marked(fd, kXfrm)) return xfrmSend(fd, buf, len, flags, NULL, 0);
  return real_send(fd, buf, len, flags);
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* addr, socklen_t alen) {
  init();
  if (marked(fd, kEspInTcp)) return framedWrite(fd, buf, len);
  if (marked(fd, kXfrm)) return xfrmSend(fd, buf, len, flags, addr, alen);
  return real_sendto(fd, buf, len, flags, addr, alen);
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  init();
  if (!marked(fd, kEspInTcp | kXfrm)) return real_sendmsg(fd, msg, flags);
  // Gathered into one buffer: one message either way.
  size_t len = 0;
  for (size_t i = 0; i < msg->msg_iovlen; i++) len += msg->msg_iov[i].iov_len;
  char* buf = malloc(len ? len : 1);
  if (!buf) {
    errno = ENOMEM;
    return -1;
  }
  size_t at = 0;
  for (size_t i = 0; i < msg->msg_iovlen; i++) {
    memcpy(buf + at, msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len);
    at += msg->msg_iov[i].iov_len;
  }
  ssize_t r = marked(fd, kEspInTcp)
                  ? framedWrite(fd, buf, len)
                  : xfrmSend(fd, buf, len, flags, (const struct sockaddr*)msg->msg_name, msg->msg_namelen);
  free(buf);
  return r;
}

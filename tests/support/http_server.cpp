/*
 * Serves test resources over HTTP or HTTPS on a loopback port and spoils the answers where a test
 * has set faults. Each accepted socket gets its own thread, which reads requests in a loop; for
 * each one answer() logs it and copies the path's resource and fault plan, decide() picks status,
 * headers and byte range, and send() frames and writes them while acting out the faults. One mutex
 * guards the path table, the log and the set of open sockets. Waits for time or for a release
 * share one condition variable, so that stopping the server ends them at once.
 */
#include "support/http_server.h"

// httplib gives the listening socket, the accept loop and its stop; each
// accepted connection is then spoken to here. httplib 0.11's own answer
// writer cannot be used for this kit: on the wire it sends 200 with a
// Content-Range for ranged requests, a wrapped-around Content-Length for a
// range past the end, a second Content-Length beside a lower-case one, and
// always adds Accept-Ranges to HEAD answers.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "helper/string_helpers.h"
#include "support/wait_for.h"

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds a request head, and also how much is buffered while looking for the end of a chunk size
// line.
constexpr std::size_t kMaxHead = 64 * 1024;
// 64 MiB, for a body with a stated length as well as a chunked one.
constexpr std::uint64_t kMaxRequestBody = 64ull << 20;
// The most body bytes in one write; in a chunked answer also the largest chunk.
constexpr std::uint64_t kChunk = 64 * 1024;
// Socket timeouts only bound a peer that vanished without closing; stop()
// ends every wait at once.
constexpr time_t kSocketTimeoutSeconds = 60;

// Changes A to Z only, whatever the locale, so that other bytes pass as they are.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCopy(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), lowerAscii);
  return s;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes a field only if all of it is a number: empty text, "12x", "+5", "-5" and values above 64
// bits give false. After false, out may still have been written ("12x" leaves 12), so callers must
// not use it.
bool parseNumber(std::string_view s, std::uint64_t& out, int base = 10) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A status not listed here still gets a well-formed status line, so tests may send any number.
const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// splitmix64: every 8-byte group of the pattern is a fresh 64-bit value.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Each byte depends on its absolute offset alone, so a range holds the same bytes as that part of
// the whole body. 8 bytes from offset 10 are bytes 2 to 7 of word 1, then bytes 0 and 1 of word 2,
// lowest byte first.
void fillPattern(std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t i = 0;
  while (i < size) {
    const std::uint64_t pos = offset + i;
    const std::uint64_t word = mix(pos >> 3);
    for (unsigned k = static_cast<unsigned>(pos & 7); k < 8 && i < size; ++k)
      out[i++] = static_cast<char>(word >> (8 * k));
  }
}

// Only Part comes with first and last filled in; both are inclusive.
enum class RangeAnswer { Whole, Part, Unsatisfiable };

// One "bytes=" range (a-b, a-, -n) against a body of total bytes. Several
// ranges or a malformed field are answered with the whole body, as a server
// may; a start at or past the end is unsatisfiable.
RangeAnswer parseRange(std::string_view field, std::uint64_t total, std::uint64_t& first,
                       std::uint64_t& last) {
  field = trim(field);
  constexpr std::string_view unit = "bytes=";
  if (!common::helper::iequalsString(std::string(field.substr(0, unit.size())), std::string(unit)))
    return RangeAnswer::Whole;
  const std::string_view spec = trim(field.substr(unit.size()));
  if (spec.find(',') != std::string_view::npos) return RangeAnswer::Whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Whole;
  const std::string_view a = trim(spec.substr(0, dash));
  const std::string_view b = trim(spec.substr(dash + 1));
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  if (a.empty()) {
    if (!parseNumber(b, to)) return RangeAnswer::Whole;
    // A suffix asks for the last bytes: of 1000, "-200" gives 800 to 999, and "-5000" gives
    // everything. Zero bytes, or a suffix of an empty body, cannot be satisfied.
    if (to == 0 || total == 0) return RangeAnswer::Unsatisfiable;
    first = total > to ? total - to : 0;
    last = total - 1;
    return RangeAnswer::Part;
  }
  if (!parseNumber(a, from)) return RangeAnswer::Whole;
  if (b.empty()) {
    // An open end becomes the largest number and is cut to the last byte below: "500-" of 1000
    // gives 500 to 999.
    to = UINT64_MAX;
  } else if (!parseNumber(b, to) || to < from) {
    return RangeAnswer::Whole;
  }
  // This also catches an empty body, so total - 1 below cannot wrap around.
  if (from >= total) return RangeAnswer::Unsatisfiable;
  first = from;
  last = std::min(to, total - 1);
  return RangeAnswer::Part;
}

// Lets unique_ptr release an OpenSSL object with the library's own function, also when setup
// throws halfway.
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

SslCtxPtr makeServerContext(const CertFiles& files) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    // OpenSSL queues errors per thread; left there, they could be taken for the failure of a later
    // call.
    ERR_clear_error();
    throw std::runtime_error("cannot load the server certificate " + files.cert);
  }
  return ctx;
}

// One accepted socket, plain or TLS, with blocking reads and writes; another
// thread's shutdown() of the socket makes them fail at once.
class Link {
 public:
  // Does not own the socket: serveConnection closes it once the link is gone. tls_ is kept apart
  // from ssl_ so that a failed SSL_new makes open() fail instead of going on in plain text.
  Link(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls) ssl_.reset(SSL_new(tls));
    tls_ = tls != nullptr;
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { ERR_clear_error(); }

  bool open() {
    if (!tls_) return true;
    // The handshake blocks on the socket, so stop() or the socket timeout can end it.
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_accept(ssl_.get()) != 1) return fail();
    return true;
  }

  // Appends what arrives next; false at end of stream or on error.
  bool readSome(std::string& buf) {
    char tmp[16384];
    if (tls_) {
      const int n = SSL_read(ssl_.get(), tmp, static_cast<int>(sizeof tmp));
      if (n <= 0) return fail();
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      // A signal is no reason to end the connection; a close by the peer, a timeout or any other
      // error is.
      if (n < 0 && errno == EINTR) continue;
      return fail();
    }
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      if (tls_) {
        // SSL_write takes an int, so longer data goes out in several rounds. A short write in
        // either branch just moves the view on.
        const int n = SSL_write(ssl_.get(), data.data(),
                                static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
        if (n <= 0) return fail();
        data.remove_prefix(static_cast<std::size_t>(n));
      } else {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail();
        data.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  // A fault ends the connection abruptly: no TLS close_notify.
  void abandon() { broken_ = true; }

  void close() {
    // Once a call has failed or a fault has struck, no close_notify goes out, so a TLS client can
    // tell a cut from a proper end. The socket itself stays open here.
    if (tls_ && ssl_ && !broken_) SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

 private:
  // Returns false for the caller to pass on, and marks the link so that close() does not attempt a
  // TLS goodbye on it.
  bool fail() {
    broken_ = true;
    ERR_clear_error();
    return false;
  }

  int fd_;
  bool tls_ = false;
  bool broken_ = false;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// One thread per connection, so a stalled answer never holds up another
// client; finished threads are joined as new ones start, the rest at shutdown.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  ~ConnectionThreads() override { shutdown(); }

  // Joins the threads that are done before starting a new one, so that a long test does not pile
  // them up. Only threads that have set their flag are joined, so the lock is not held for a
  // running connection.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared by the thread and the list entry. It is set as the thread's last act, so a join after
    // it returns almost at once.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  }

  void shutdown() override {
    std::list<Worker> all;
    {
      // The list is taken over under the lock but joined without it. A second call finds it empty,
      // so the destructor may follow an earlier shutdown. The joins wait for the connections to
      // end, which stop() brings about by shutting their sockets down.
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Worker> workers_;
};

// httplib's server with the connection handed over as soon as it is accepted.
class Listener : public httplib::Server {
 public:
  explicit Listener(std::function<void(int)> onSocket) : onSocket_(std::move(onSocket)) {
    // httplib asks for a queue when its accept loop starts and deletes it when the loop ends, so a
    // server that comes back gets a new one.
    new_task_queue = [] { return new ConnectionThreads; };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // The callback closes the socket too, as httplib expects of this override.
    onSocket_(sock);
    return true;
  }

  std::function<void(int)> onSocket_;
};

// One request as read from the connection: a chunked body is already joined together, and repeated
// header fields are merged into one value.
struct Incoming {
  std::string method;
  std::string target;
  std::string version;
  HeaderMap headers;
  std::string body;
};

// What a path serves; kind decides which of the other fields count. The bytes are shared and
// constant, so copying a resource under the lock is cheap, and replacing it leaves answers already
// under way untouched.
struct Resource {
  enum class Kind { None, Body, Generated, Redirect, Custom };
  Kind kind = Kind::None;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const std::string> prefix;  // generated bodies: their first bytes
  std::uint64_t size = 0;
  std::string contentType;
  std::string location;
  int status = 0;
  Handler handler;
};

// The request count goes on when the resource is replaced and starts again at 0 with a new fault
// plan, whose per-request faults are counted by it.
struct PathState {
  Resource resource;
  FaultPlan plan;
  std::uint64_t requests = 0;
};

// An answer before framing: status, headers and which body bytes to send.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> text;  // body bytes; null = generated pattern
  std::shared_ptr<const std::string> prefix;  // over the pattern's first bytes
  // The part of the body to send. The length is also what Content-Length states, unless the fault
  // plan leaves that field out.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The body repeats the status line's words: 404 gives "404 Not Found" and a newline, 14 bytes.
Answer textAnswer(int status) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "text/plain");
  a.text = std::make_shared<const std::string>(std::to_string(status) + " " + reason(status) + "\n");
  a.length = a.text->size();
  return a;
}

// The whole answer to a request that could not be read; the connection ends after it.
std::string refusal(int status) {
  const std::string text = std::to_string(status) + " " + reason(status) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace

// In a map ordered by this, "Range" and "range" are the same key. Comparing as unsigned keeps the
// order of bytes above 127 the same whether char is signed or not.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) {
                                        return static_cast<unsigned char>(lowerAscii(x)) <
                                               static_cast<unsigned char>(lowerAscii(y));
                                      });
}

struct HttpServer::Impl {
  explicit Impl(const CertFiles* certs);
  ~Impl() { stop(); }

  void stop();
  // Starts the accept loop on the bound port.
  void startListening();
  void goDown();
  void comeBack();
  void serveConnection(int fd);
  // 0 = a request was read; -1 = the peer closed; otherwise the status to refuse it with.
  int readRequest(Link& link, std::string& buf, Incoming& in);
  bool readBody(Link& link, std::string& buf, Incoming& in, int& refusal);
  // Returns whether the connection stays open for another request.
  bool answer(Link& link, const Incoming& in, std::uint64_t connection);
  Answer decide(const Incoming& in, const RequestRecord& rec, const Resource& res,
                const FaultPlan& plan, int forced);
  bool send(Link& link, bool head, const Answer& a, const FaultPlan& plan, bool keepAlive,
            std::size_t index);
  // Waits until `until` (true) or until the server stops (false).
  bool holdUntil(Clock::time_point until);
  // Waits until releaseHeld (true) or until the server stops (false).
  bool holdUntilReleased();
  void setPath(const std::string& path, const std::function<void(PathState&)>& change);

  SslCtxPtr tls;
  int port = 0;
  // Atomic so that loops can read it without the lock, but set to true under the mutex: otherwise
  // a waiter that has just checked it could go to sleep after the notification and miss it. The
  // same goes for released.
  std::atomic<bool> stopping{false};
  std::atomic<bool> released{false};
  std::atomic<bool> listenerDone{false};
  std::atomic<std::uint64_t> bodyBytes{0};
  std::atomic<std::uint64_t> connections{0};

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::map<std::string, PathState> paths;
  std::vector<RequestRecord> log;
  std::set<int> sockets;  // connections being served, for stop() to shut down
  // While the server is down: a socket bound to its port that does not
  // listen, so that connections are refused and the port stays ours.
  int portHold = -1;

  // The callback uses the members above, so none may come in before they exist; the constructor
  // starts listening as its last step.
  Listener server{[this](int fd) { serveConnection(fd); }};
  std::thread listener;
};

HttpServer::Impl::Impl(const CertFiles* certs) {
  // A client that hangs up mid-answer must not kill the test process (TLS
  // writes go through write(), which has no MSG_NOSIGNAL).
  std::signal(SIGPIPE, SIG_IGN);
  // No certificates means plain HTTP; the scheme in url() follows from this pointer as well.
  if (certs) tls = makeServerContext(*certs);
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
  startListening();
}

void HttpServer::Impl::startListening() {
  // Reset because comeBack() runs this a second time. The flag ends the wait below when the loop
  // returns without ever having run.
  listenerDone = false;
  listener = std::thread([this] {
    server.listen_after_bind();
    listenerDone = true;
  });
  // httplib's stop() does nothing until its loop runs, so a server destroyed
  // at once would never be stopped: wait for the loop before going on.
  waitFor([this] { return server.is_running() || listenerDone.load(); });
  if (!server.is_running()) {
    // The thread must be joined before the exception leaves: after a throw in the constructor
    // ~Impl does not run, and destroying a joinable std::thread ends the process.
    stop();
    throw std::runtime_error("the HTTP server did not start");
  }
}

void HttpServer::Impl::stop() {
  {
    // serveConnection checks the flag and enters its socket under this same lock, so each
    // connection is either shut down here or sees the flag and closes itself.
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    // Shut down, not closed: the serving thread still uses the number and closes it itself.
    for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  }
  // Ends the timed and held waits, which a socket shutdown would not reach; the join below would
  // otherwise wait for them.
  wake.notify_all();
  server.stop();
  // The accept loop joins every connection thread before it returns.
  if (listener.joinable()) listener.join();
  if (portHold >= 0) ::close(portHold);
  portHold = -1;
}

void HttpServer::Impl::goDown() {
  // An open hold socket is the mark of being down, so a second call does nothing. Paths, faults,
  // the log and the counters are kept while the server is away.
  if (portHold >= 0) return;
  stop();
  // Bound without listening: a connection to the port is refused. Both
  // reuse options let the accept loop bind the port again beside it.
  portHold = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (portHold < 0 || ::setsockopt(portHold, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(portHold, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::bind(portHold, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot keep the port of a server that went down");
  // Every connection thread has ended with the accept loop.
  std::lock_guard<std::mutex> lock(mutex);
  // Cleared only after every old thread is gone; earlier, one of them could have taken the server
  // for running and served on.
  stopping = false;
}

void HttpServer::Impl::comeBack() {
  if (portHold < 0) return;
  // Bound before the hold socket is closed, so that the port is free at no moment and no other
  // process can take it.
  if (!server.bind_to_port("127.0.0.1", port))
    throw std::runtime_error("cannot bind the port of a server coming back");
  ::close(portHold);
  portHold = -1;
  startListening();
}

// wait_until gives back the predicate's last value, so this is false only when the server is
// stopping. A time already past returns without waiting.
bool HttpServer::Impl::holdUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex);
  return !wake.wait_until(lock, until, [this] { return stopping.load(); });
}

// The release is not taken back, so once given, later holds pass at once. When both flags are set,
// stopping wins.
bool HttpServer::Impl::holdUntilReleased() {
  std::unique_lock<std::mutex> lock(mutex);
  wake.wait(lock, [this] { return stopping.load() || released.load(); });
  return !stopping.load();
}

void HttpServer::Impl::serveConnection(int fd) {
  // Connections are numbered from 1, and the log shows by this number which requests shared one.
  const std::uint64_t id = ++connections;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    sockets.insert(fd);
  }
  // Without this the system may hold small writes back to join them, which would blur the paced
  // answers and the exact byte counts of the faults.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{};
  tv.tv_sec = kSocketTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  {
    // The block ends the link, and with it the TLS state, before the socket is closed below.
    Link link(fd, tls.get());
    if (link.open()) {
      // Kept across requests: what was read past the end of one request is the start of the next.
      std::string buf;
      for (;;) {
        Incoming in;
        const int got = readRequest(link, buf, in);
        if (got < 0) break;
        if (got > 0) {
          link.write(refusal(got));
          break;
        }
        if (!answer(link, in, id) || stopping) break;
      }
      link.close();
    }
  }
  {
    // Taken out before the close: once closed, the number may belong to a new connection, and its
    // entry would be the one erased or wrongly shut down.
    std::lock_guard<std::mutex> lock(mutex);
    sockets.erase(fd);
  }
  ::close(fd);
}

// Reads until the empty line after the head, takes the head out of buf and parses it, then has
// readBody() take the body. Whatever follows stays in buf.
int HttpServer::Impl::readRequest(Link& link, std::string& buf, Incoming& in) {
  std::size_t end;
  for (;;) {
    // Stray empty lines before a request are allowed.
    while (buf.size() >= 2 && buf.compare(0, 2, "\r\n") == 0) buf.erase(0, 2);
    end = buf.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (buf.size() > kMaxHead) return 431;
    if (!link.readSome(buf)) return -1;
  }
  // Checked again because the last read may bring both the end of the head and too many bytes:
  // 60,000 buffered plus 16,384 new ones can pass the limit of 65,536.
  if (end > kMaxHead) return 431;
  const std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);

  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
  // Split at the first and the last space, so a target with a space in it stays whole. A line with
  // a single space lacks a part and is refused.
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return 400;
  in.method = std::string(requestLine.substr(0, sp1));
  in.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  in.version = std::string(requestLine.substr(sp2 + 1));
  if (in.method.empty() || in.target.empty() || in.version.compare(0, 5, "HTTP/") != 0) return 400;

  // Each round starts after the line break found before; a head of the request line alone skips
  // the loop.
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = std::string_view(head).substr(
        start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    const std::string name(line.substr(0, colon));
    const std::string value(trim(line.substr(colon + 1)));
    auto [it, fresh] = in.headers.emplace(name, value);
    // A repeated field is added to the first one's value after a comma, in order of arrival.
    if (!fresh) it->second += ", " + value;
  }

  int refusal = 0;
  // A failure without a status means that the connection broke, so there is nobody left to refuse.
  if (!readBody(link, buf, in, refusal)) return refusal != 0 ? refusal : -1;
  return 0;
}

// False with a refusal set asks for that status; false with refusal still 0 means the link failed.
// Without either framing field there is no body, and when both are there the chunked coding
// decides.
bool HttpServer::Impl::readBody(Link& link, std::string& buf, Incoming& in, int& refusal) {
  const auto te = in.headers.find("Transfer-Encoding");
  const auto cl = in.headers.find("Content-Length");
  const auto expect = in.headers.find("Expect");
  const bool wantsContinue =
      expect != in.headers.end() && common::helper::iequalsString(expect->second, "100-continue");
  const bool chunked =
      te != in.headers.end() && lowerCopy(te->second).find("chunked") != std::string::npos;
  if (!chunked && cl == in.headers.end()) return true;
  std::uint64_t length = 0;
  if (!chunked) {
    if (!parseNumber(cl->second, length)) {
      refusal = 400;
      return false;
    }
    if (length > kMaxRequestBody) {
      refusal = 413;
      return false;
    }
    if (length == 0) return true;
  }
  // Such a client waits for this line before it sends the body. If some of the body is already
  // here, it did not wait and needs no answer.
  if (wantsContinue && buf.empty() && !link.write("HTTP/1.1 100 Continue\r\n\r\n")) return false;

  if (!chunked) {
    while (buf.size() < length)
      if (!link.readSome(buf)) return false;
    // Only the stated length is taken; more bytes belong to the next request.
    in.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }
  for (;;) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) {
        refusal = 400;
        return false;
      }
      if (!link.readSome(buf)) return false;
    }
    // The size is hexadecimal, and an extension after ';' is dropped: "1a;x=y" means 26 bytes.
    std::string_view sizeField = std::string_view(buf).substr(0, eol);
    sizeField = trim(sizeField.substr(0, sizeField.find(';')));
    std::uint64_t size = 0;
    if (!parseNumber(sizeField, size, 16)) {
      refusal = 400;
      return false;
    }
    if (in.body.size() + size > kMaxRequestBody) {
      refusal = 413;
      return false;
    }
    buf.erase(0, eol + 2);
    if (size == 0) {
      // Trailer fields, if any, end with an empty line.
      for (;;) {
        while ((eol = buf.find("\r\n")) == std::string::npos)
          if (!link.readSome(buf)) return false;
        buf.erase(0, eol + 2);
        if (eol == 0) return true;
      }
    }
    // A line break of two bytes follows the data; it is waited for and removed with the chunk, but
    // not put into the body.
    while (buf.size() < size + 2)
      if (!link.readSome(buf)) return false;
    in.body.append(buf, 0, size);
    buf.erase(0, size + 2);
  }
}

// Turns the request into a log record, finds what its path serves, and reduces the fault plan to
// what applies to this one request before deciding and sending.
bool HttpServer::Impl::answer(Link& link, const Incoming& in, std::uint64_t connection) {
  RequestRecord rec;
  rec.connection = connection;
  rec.method = in.method;
  rec.target = in.target;
  rec.headers = in.headers;
  rec.body = in.body;
  rec.time = Clock::now();
  std::string_view path = in.target;
  // Absolute form, as sent to a proxy.
  if (const auto scheme = path.find("://");
      scheme != std::string_view::npos && path.compare(0, 4, "http") == 0) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    rec.query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  rec.path = std::string(path);
  if (const auto r = in.headers.find("Range"); r != in.headers.end()) rec.range = r->second;

  std::size_t index = 0;
  Resource res;
  FaultPlan plan;
  std::uint64_t nth = 0;
  {
    // One lock for the log entry, the copies and the count keeps them in step when requests arrive
    // together. The answer then works on the copies, so a test may change the path meanwhile. An
    // unknown path is looked up without being added.
    std::lock_guard<std::mutex> lock(mutex);
    index = log.size();
    log.push_back(rec);
    if (const auto it = paths.find(rec.path); it != paths.end()) {
      res = it->second.resource;
      plan = it->second.plan;
      nth = it->second.requests++;
    }
  }
  // Read before the plan may be emptied below, so the list of statuses is not limited by times.
  // With two 503s and times 1, both first requests get 503, but only the first suffers the other
  // faults. A 0 in the list means the ordinary answer.
  const int forced = nth < plan.statuses.size() ? plan.statuses[nth] : 0;
  if (plan.times != 0 && nth >= plan.times) plan = FaultPlan{};
  // The first holdFrom requests go through without a hold.
  if (nth < plan.holdFrom) plan.holdAfter.reset();
  if (plan.holdRangesFrom) {
    std::uint64_t begin = 0;
    const std::string_view range(rec.range);
    const auto prefix = std::string_view("bytes=");
    const bool ranged = range.substr(0, prefix.size()) == prefix &&
                        std::from_chars(range.data() + prefix.size(), range.data() + range.size(),
                                        begin).ec == std::errc();
    // With a limit of 1000, "bytes=2000-" is held, while "bytes=0-", a suffix such as "bytes=-5"
    // and a request without a range are not.
    if (!ranged || begin < *plan.holdRangesFrom) plan.holdAfter.reset();
  }

  const std::string connectionField = [&] {
    const auto it = in.headers.find("Connection");
    return it == in.headers.end() ? std::string() : lowerCopy(it->second);
  }();
  // HTTP/1.0 closes unless the client asks to keep the connection; later versions keep it unless
  // the client asks to close.
  const bool keepAlive = in.version == "HTTP/1.0"
                             ? connectionField.find("keep-alive") != std::string::npos
                             : connectionField.find("close") == std::string::npos;

  // Called without the lock, so a custom handler may itself use the server, for example read the
  // log.
  Answer a = decide(in, rec, res, plan, forced);
  return send(link, in.method == "HEAD", a, plan, keepAlive, index);
}

// The first match wins: a forced status, then the kind of resource, the method, the status set for
// HEAD, the 206 faults, and last the client's range. Redirects and custom handlers return before
// the faults treated here; those in send() reach them too.
Answer HttpServer::Impl::decide(const Incoming& in, const RequestRecord& rec, const Resource& res,
                                const FaultPlan& plan, int forced) {
  if (forced != 0) return textAnswer(forced);
  switch (res.kind) {
    case Resource::Kind::None:
      return textAnswer(404);
    case Resource::Kind::Redirect: {
      Answer a = textAnswer(res.status);
      a.headers.emplace_back("Location", res.location);
      return a;
    }
    case Resource::Kind::Custom: {
      Reply reply;
      try {
        reply = res.handler(rec);
      } catch (const std::exception&) {
        // A failing test handler answers 500 instead of ending the process.
        return textAnswer(500);
      }
      Answer a;
      a.status = reply.status;
      if (!reply.contentType.empty()) a.headers.emplace_back("Content-Type", reply.contentType);
      for (auto& h : reply.headers) a.headers.push_back(std::move(h));
      a.text = std::make_shared<const std::string>(std::move(reply.body));
      a.length = a.text->size();
      return a;
    }
    case Resource::Kind::Body:
    case Resource::Kind::Generated:
      break;
  }
  const bool head = in.method == "HEAD";
  if (!head && in.method != "GET") {
    Answer a = textAnswer(405);
    a.headers.emplace_back("Allow", "GET, HEAD");
    return a;
  }
  if (head && plan.headStatus != 0) {
    Answer a = textAnswer(plan.headStatus);
    if (plan.headStatus == 405) a.headers.emplace_back("Allow", "GET");
    return a;
  }
  Answer a;
  // Null for a generated resource, which tells send() to compute the bytes.
  a.text = res.body;
  a.prefix = res.prefix;
  a.length = res.size;
  a.headers.emplace_back("Content-Type", res.contentType);
  if (!plan.noAcceptRanges) a.headers.emplace_back("Accept-Ranges", "bytes");
  if (!plan.etag.empty()) a.headers.emplace_back("ETag", plan.etag);
  if (!plan.lastModified.empty()) a.headers.emplace_back("Last-Modified", plan.lastModified);
  if (plan.whole206 || plan.part206) {
    // These faults answer 206 whatever the client asked for. With 1000 bytes and part206 at 300
    // the field says "bytes 0-299/1000" and 300 bytes follow; a larger part is cut to the body.
    const std::uint64_t n = plan.whole206 ? res.size : std::min(*plan.part206, res.size);
    a.status = 206;
    a.length = n;
    a.headers.emplace_back("Content-Range", "bytes 0-" + std::to_string(n == 0 ? 0 : n - 1) +
                                                "/" + std::to_string(res.size));
    return a;
  }
  // A Range on HEAD is ignored: the head describes the whole body.
  if (head || rec.range.empty() || plan.ignoreRange) return a;
  if (const auto ifRange = rec.headers.find("If-Range");
      ifRange != rec.headers.end() && !plan.ignoreIfRange) {
    const std::string& v = ifRange->second;
    // The range counts only if the client's validator is exactly one of the two; otherwise the
    // whole body goes out. An empty value is ruled out first, as it would equal a validator that
    // is not set.
    if (v.empty() || (v != plan.etag && v != plan.lastModified)) return a;
  }
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  switch (parseRange(rec.range, res.size, first, last)) {
    case RangeAnswer::Whole:
      break;
    case RangeAnswer::Part:
      a.status = 206;
      a.offset = first;
      // last is inclusive: 500 to 999 are 500 bytes.
      a.length = last - first + 1;
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(res.size));
      break;
    case RangeAnswer::Unsatisfiable:
      a.status = 416;
      // A length of 0 keeps the body set above from being sent.
      a.length = 0;
      a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(res.size));
      break;
  }
  return a;
}

// Returns keepAlive when the answer went out in full, and false when a fault, a failed write or
// the server's stop cut it short.
bool HttpServer::Impl::send(Link& link, bool head, const Answer& a, const FaultPlan& plan,
                            bool keepAlive, std::size_t index) {
  // The log is brought up to date before each write rather than after it, so
  // that whatever a client has received is already in the log when it looks.
  auto record = [&](std::uint64_t sent, bool done) {
    std::lock_guard<std::mutex> lock(mutex);
    log[index].bytesSent = sent;
    if (done) log[index].finished = Clock::now();
  };
  // Closes the log entry with the bytes counted so far and makes the connection end without a TLS
  // goodbye.
  auto fail = [&](std::uint64_t sent) {
    record(sent, true);
    link.abandon();
    return false;
  };
  // The client gets no byte at all: the connection ends after the wait.
  if (plan.stallBeforeHead) {
    holdUntil(Clock::now() + plan.stallFor);
    return fail(0);
  }

  // Without a length, a GET body needs chunks to mark its end. A HEAD answer has no body, so there
  // the field is simply missing.
  const bool chunked = plan.noContentLength && !head;
  std::vector<std::pair<std::string, std::string>> headers = a.headers;
  if (!plan.noContentLength) headers.emplace_back("Content-Length", std::to_string(a.length));
  if (plan.secondContentLength)
    headers.emplace_back("Content-Length", std::to_string(*plan.secondContentLength));
  if (chunked) headers.emplace_back("Transfer-Encoding", "chunked");
  if (!keepAlive) headers.emplace_back("Connection", "close");
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  for (const auto& [name, value] : headers)
    out += (plan.lowerCaseHeaders ? lowerCopy(name) : name) + ": " + value + "\r\n";
  out += "\r\n";
  // An empty chunked body still needs its closing chunk, so it does not end with the head.
  const bool headOnly = head || (a.length == 0 && !chunked);
  {
    std::lock_guard<std::mutex> lock(mutex);
    log[index].status = a.status;
    if (headOnly) log[index].finished = Clock::now();
  }
  if (!link.write(out)) return fail(0);
  if (headOnly) return keepAlive;

  const auto start = Clock::now();
  std::uint64_t sent = 0;
  std::string piece;
  // Each fault first checks whether its byte is reached and else shortens the piece to end there:
  // dropAfter at 100,000 sends 65,536 and 34,464 bytes, then drops. The counts run from the start
  // of this answer, not of the resource, and a fault at or past the answer's end does not strike.
  while (sent < a.length) {
    if (stopping) return fail(sent);
    std::uint64_t n = std::min(kChunk, a.length - sent);
    if (plan.bytesPerSecond != 0)  // about 20 writes a second keeps the rate even
      n = std::min(n, std::max<std::uint64_t>(1, plan.bytesPerSecond / 20));
    if (plan.dropAfter) {
      if (sent >= *plan.dropAfter) return fail(sent);
      n = std::min(n, *plan.dropAfter - sent);
    }
    // "zz" is no hexadecimal number, so the client meets a broken size line after exactly this
    // many good bytes.
    if (chunked && plan.badChunkAfter) {
      if (sent >= *plan.badChunkAfter) {
        (void)link.write("zz\r\n");
        return fail(sent);
      }
      n = std::min(n, *plan.badChunkAfter - sent);
    }
    // Everything before the hold has been written by now. After the release the answer goes on to
    // its end from here.
    if (plan.holdAfter && sent >= *plan.holdAfter && !released) {
      if (!holdUntilReleased()) return fail(sent);
    }
    if (plan.holdAfter && sent < *plan.holdAfter) n = std::min(n, *plan.holdAfter - sent);
    if (plan.stallAfter) {
      if (sent >= *plan.stallAfter) {
        holdUntil(Clock::now() + plan.stallFor);
        return fail(sent);
      }
      n = std::min(n, *plan.stallAfter - sent);
    }
    if (plan.bytesPerSecond != 0) {
      // Counted from the start of the body, so one late write does not slow down the rest: at
      // 100,000 bytes a second, byte 250,000 is due after 2.5 s.
      const auto due = start + std::chrono::microseconds(sent * 1000000 / plan.bytesPerSecond);
      if (!holdUntil(due)) return fail(sent);
    }
    if (a.text)
      piece.assign(*a.text, a.offset + sent, n);
    else
      fillPattern(a.offset + sent, n, piece);
    if (!a.text && a.prefix) {
      // p is a position in the resource, so ranges see the prefix too: with a prefix of 12 bytes
      // and a range from 8, bytes 8 to 11 go to the piece's first four places.
      for (std::uint64_t p = a.offset + sent; p < a.prefix->size() && p < a.offset + sent + n; ++p)
        piece[p - a.offset - sent] = (*a.prefix)[p];
    }
    if (chunked) {
      char size[32];
      const auto r = std::to_chars(size, size + sizeof size, n, 16);
      // The framing is added after the piece is filled and is not part of n, so the counters hold
      // body bytes only. 65,536 bytes get the size line "10000".
      piece.insert(0, std::string(size, r.ptr) + "\r\n");
      piece += "\r\n";
    }
    bodyBytes += n;
    // A chunked answer is not finished with its last data; the closing chunk below is what ends
    // it.
    record(sent + n, !chunked && sent + n == a.length);
    if (!link.write(piece)) {
      // Counted ahead of the write, so a failed piece is taken back here, and fail() sets the log
      // back as well.
      bodyBytes -= n;
      return fail(sent);
    }
    sent += n;
  }
  if (chunked) {
    record(sent, true);
    if (!link.write("0\r\n\r\n")) return fail(sent);
  }
  return keepAlive;
}

// Adds the path if it is new, so faults may be set before there is a resource; until then it
// answers 404. The change runs under the lock and must not call back into the server.
void HttpServer::Impl::setPath(const std::string& path,
                               const std::function<void(PathState&)>& change) {
  std::lock_guard<std::mutex> lock(mutex);
  change(paths[path]);
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>(nullptr)) {}
HttpServer::HttpServer(const CertFiles& tls) : impl_(std::make_unique<Impl>(&tls)) {}
HttpServer::~HttpServer() = default;

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(const std::string& path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->port) + path;
}

void HttpServer::serve(const std::string& path, std::string body, const std::string& contentType) {
  Resource r;
  r.kind = Resource::Kind::Body;
  // Read before the body is moved away in the next line.
  r.size = body.size();
  r.body = std::make_shared<const std::string>(std::move(body));
  r.contentType = contentType;
  impl_->setPath(path, [&](PathState& s) { s.resource = std::move(r); });
}

void HttpServer::serveGenerated(const std::string& path, std::uint64_t size,
                                const std::string& contentType, const std::string& prefix) {
  Resource r;
  r.kind = Resource::Kind::Generated;
  r.size = size;
  // body stays null here, which marks the bytes as computed; a prefix is stored only when there is
  // one.
  if (!prefix.empty()) r.prefix = std::make_shared<const std::string>(prefix);
  r.contentType = contentType;
  impl_->setPath(path, [&](PathState& s) { s.resource = std::move(r); });
}

void HttpServer::redirect(const std::string& path, const std::string& location, int status) {
  Resource r;
  r.kind = Resource::Kind::Redirect;
  r.location = location;
  r.status = status;
  impl_->setPath(path, [&](PathState& s) { s.resource = std::move(r); });
}

void HttpServer::handle(const std::string& path, Handler handler) {
  Resource r;
  r.kind = Resource::Kind::Custom;
  r.handler = std::move(handler);
  impl_->setPath(path, [&](PathState& s) { s.resource = std::move(r); });
}

void HttpServer::releaseHeld() {
  {
    // Under the lock, so that a connection about to wait cannot miss the change.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->released = true;
  }
  impl_->wake.notify_all();
}

void HttpServer::goDown() { impl_->goDown(); }

void HttpServer::comeBack() { impl_->comeBack(); }

// Starting the count again makes the plan's statuses, times and holdFrom count from the next
// request on.
void HttpServer::setFaults(const std::string& path, FaultPlan plan) {
  impl_->setPath(path, [&](PathState& s) {
    s.plan = std::move(plan);
    s.requests = 0;
  });
}

// A copy made under the lock, which later requests do not change.
std::vector<RequestRecord> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

std::uint64_t HttpServer::bodyBytesSent() const { return impl_->bodyBytes.load(); }

// The bytes a generated resource sends at that offset, except where it has a prefix over them.
std::string HttpServer::pattern(std::uint64_t offset, std::size_t size) {
  std::string out;
  fillPattern(offset, size, out);
  return out;
}

}  // namespace testkit

#include "http/server.h"

// With optimisation g++ 12 pairs the coroutine frame's sized operator delete in Asio with the
// wrong operator new and warns falsely (-Wmismatched-new-delete) on every coroutine here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Asio's coroutine headers need std::exchange, which g++ 12 does not pull in by itself.
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/accept_backoff.h"
#include "http/request_input.h"
#include "http/wire.h"
#include "metrics/memstats.h"
#include "metrics/tasks.h"

namespace voltkeeper::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Stream = net::use_awaitable_t<>::as_default_on_t<beast::tcp_stream>;

constexpr int kKeepAliveSeconds = 180;
// After the last response of a connection the server stops sending and keeps reading for this
// long, so that request bytes still in flight do not make the kernel reset the connection
// before the client has read that response.
constexpr std::chrono::milliseconds kLingerTime(500);
constexpr std::chrono::milliseconds kLingerPoll(25);

std::string errnoText(int err) {
  char buffer[256];
  std::string text = strerror_r(err, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return ec.message();
}

bool isTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

Result<ListenAddress> parseListenAddress(const std::string& listenAddr) {
  std::size_t colon = listenAddr.rfind(':');
  if (colon == std::string::npos)
    return fail("listen tcp ", listenAddr, ": missing port in address");
  ListenAddress address;
  address.host = listenAddr.substr(0, colon);
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  std::string_view portText = std::string_view(listenAddr).substr(colon + 1);
  long long port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return fail("listen tcp ", listenAddr, ": invalid port");
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

// Opens, configures, binds and listens, naming the step that failed. An empty host means
// every address: IPv6 with IPv4-mapped addresses, or IPv4 when the host has no IPv6.
Result<void> openListener(tcp::acceptor& acceptor, const std::string& listenAddr) {
  Result<ListenAddress> address = parseListenAddress(listenAddr);
  if (!address) return std::unexpected(address.error());
  std::vector<tcp::endpoint> candidates;
  if (address->host.empty()) {
    candidates = {tcp::endpoint(net::ip::address_v6::any(), address->port),
                  tcp::endpoint(net::ip::address_v4::any(), address->port)};
  } else {
    error_code ec;
    net::ip::address ip = net::ip::make_address(address->host, ec);
    if (ec) return fail("listen tcp ", listenAddr, ": host is not an IP address");
    candidates = {tcp::endpoint(ip, address->port)};
  }
  auto failStep = [&](std::string_view step, std::string_view why) {
    return fail("listen tcp ", listenAddr, ": ", step, ": ", why);
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    bool fallbackLeft = i + 1 < candidates.size();
    int family = endpoint.protocol().family();
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      int err = errno;
      if (fallbackLeft && err == EAFNOSUPPORT) continue;
      return failStep("socket", errnoText(err));
    }
    error_code ec;
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return failStep("socket", errorText(ec));
    }
    if (family == AF_INET6 && address->host.empty()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
      if (ec) return failStep("setsockopt", errorText(ec));
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return failStep("setsockopt", errorText(ec));
    acceptor.bind(endpoint, ec);
    if (ec) {
      // A kernel with IPv6 switched off still creates the socket but has no "::" to bind.
      if (fallbackLeft && ec.value() == EADDRNOTAVAIL) {
        acceptor.close(ec);
        continue;
      }
      return failStep("bind", errorText(ec));
    }
    acceptor.listen(SOMAXCONN, ec);
    if (ec) return failStep("listen", errorText(ec));
    return {};
  }
  return failStep("socket", "no address family available");
}

std::string endpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// Stops sending, then drops what the client still sends until it closes or the linger time is
// over. The reads are polled between short sleeps rather than raced against a timer: nothing
// of a connection ever runs concurrently, so connections need no strand.
net::awaitable<void> lingeringClose(Stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  net::steady_timer timer(stream.get_executor());
  const int fd = stream.socket().native_handle();
  for (auto waited = std::chrono::milliseconds(0); waited < kLingerTime; waited += kLingerPoll) {
    std::array<char, 4096> scratch;
    ssize_t n;
    while ((n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT)) > 0) {
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    timer.expires_after(kLingerPoll);
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

net::awaitable<void> writeResponse(Stream& stream, const Response& response, unsigned version,
                                   error_code& ec) {
  std::string head = serializeHead(response, version, httpDate(std::time(nullptr)));
  std::string_view body = response.omitBody && !response.bare ? std::string_view() : response.body;
  std::array<net::const_buffer, 2> buffers{net::buffer(head),
                                           net::buffer(body.data(), body.size())};
  co_await net::async_write(stream, buffers, net::redirect_error(net::use_awaitable, ec));
}

// Connections may hold every descriptor but a reserve that the service keeps for itself: a
// poll's child takes four (two pipes, with room to spare here), and each gathering one at a time
// for its /proc reads, with a gathering on every thread that runs connections at once. Clients
// that take all the rest meet the accept-error back-off, as if the process were out of
// descriptors, which for connections it is; polls and scrapes go on.
constexpr long kReservedDescriptors = 8;
constexpr long kReservedPerThread = 1;

struct ConnectionBudget {
  std::atomic<long> open{0};
  long limit = 0;

  bool full() const { return open.load(std::memory_order_relaxed) >= limit; }
};

// One connection's share of the budget, given back when the connection ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ConnectionBudget& budget) : budget_(&budget) {
    budget.open.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (budget_ != nullptr) budget_->open.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  ConnectionBudget* budget_;
};

// The descriptors open now: the entries of /proc/self/fd, or, without /proc, those below 4096.
long openDescriptors() {
  std::error_code ec;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  if (!ec && count > 0) return count;
  count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

long connectionLimit(unsigned threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<long>::max();
  const long soft = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1u << 30
                        ? 1L << 30
                        : static_cast<long>(limit.rlim_cur);
  const long reserve = kReservedDescriptors + kReservedPerThread * static_cast<long>(threads);
  return std::max(0L, soft - openDescriptors() - reserve);
}

// Reads from the socket into the input until the step it asks for is more than "need more".
// nullopt: the connection failed.
template <class StepFn>
net::awaitable<std::optional<RequestInput::Step>> readUntil(Stream& stream, RequestInput& input,
                                                            StepFn step) {
  for (;;) {
    RequestInput::Step next = step();
    if (next != RequestInput::Step::kNeedMore) co_return next;
    error_code ec;
    std::size_t n =
        co_await stream.async_read_some(input.space(), net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::eof) {
      input.closed();
    } else if (ec) {
      co_return std::nullopt;
    } else {
      input.received(n);
    }
  }
}

Response unreadableResponse(RequestInput::Step step) {
  if (step == RequestInput::Step::kTooLarge) return bareError(431);
  if (step == RequestInput::Step::kPreface) {
    Response response;
    response.status = 400;
    response.close = true;
    return response;
  }
  return bareError(400);
}

// Hands the allocator's free memory back once the connection's large request is gone.
struct ReleaseAfterLarge {
  bool armed = false;
  ReleaseAfterLarge() = default;
  ReleaseAfterLarge(const ReleaseAfterLarge&) = delete;
  ReleaseAfterLarge& operator=(const ReleaseAfterLarge&) = delete;
  ~ReleaseAfterLarge() {
    if (armed) metrics::releaseFreeMemory();
  }
};

// One connection: its requests read, handled and answered in order until one side closes.
net::awaitable<void> session(Stream stream, const Routes& routes,
                             [[maybe_unused]] ConnectionSlot slot) {
  metrics::TaskScope task;
  ReleaseAfterLarge release;  // declared first: runs after the input's buffer is freed
  RequestInput input;
  using Step = RequestInput::Step;
  error_code ec;
  for (;;) {
    std::optional<Step> step =
        co_await readUntil(stream, input, [&] { return input.readHeader(); });
    if (!step || *step == Step::kAbandoned) co_return;  // failed, or the client left mid-request
    if (*step == Step::kEnd) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    release.armed = release.armed || input.largeHeader();
    if (*step != Step::kRequest) {
      co_await writeResponse(stream, unreadableResponse(*step), 11, ec);
      if (!ec) co_await lingeringClose(stream);
      co_return;
    }
    Response response = handle(input.request(), routes);
    const unsigned version = input.request().version;
    const bool expectsContinue = input.request().fieldHasToken("Expect", "100-continue");
    // From here on the connection holds the response and nothing of the request.
    input.releaseHeader();
    if (input.bodyPending() && !response.close) {
      // A client waiting for "100 Continue" would never send the body: the connection ends
      // with this response instead of waiting for it.
      if (input.bodyTooLong() || expectsContinue) {
        response.close = true;
      } else {
        step = co_await readUntil(stream, input, [&] { return input.drainBody(); });
        if (!step) co_return;
        if (*step != Step::kBodyDone) response.close = true;
      }
    }
    co_await writeResponse(stream, response, version, ec);
    if (ec) co_return;
    if (response.close) {
      co_await lingeringClose(stream);
      co_return;
    }
    if (release.armed) {
      response = Response();
      metrics::releaseFreeMemory();
      release.armed = false;
    }
    input.nextRequest();
  }
}

void setKeepAlive(int fd) {
  // Failures leave a connection without probes, which is no reason to refuse it.
  int on = 1;
  int period = kKeepAliveSeconds;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

void startSession(net::io_context& io, const tcp& protocol, int fd, const Routes& routes,
                  ConnectionSlot slot) {
  setKeepAlive(fd);
  // No strand: the connection's coroutine is its only user and runs one step at a time, on
  // whichever pool thread picks it up. A strand would only add a hand-off between threads to
  // every completion.
  Stream stream(io.get_executor());
  error_code ec;
  stream.socket().assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  net::co_spawn(io, session(std::move(stream), routes, std::move(slot)), [](std::exception_ptr) {
    // A connection that throws (out of memory) is dropped; the others go on.
  });
}

// Accepts with accept4 so that every connection is close-on-exec from its first moment: the
// poller's child must not inherit sockets.
net::awaitable<void> acceptLoop(net::io_context& io, tcp::acceptor& acceptor, const Routes& routes,
                                ConnectionBudget& budget, std::optional<Error>& failure) {
  metrics::TaskScope task;
  const tcp protocol = acceptor.local_endpoint().protocol();
  const std::string name = "accept tcp " + endpointText(acceptor.local_endpoint()) + ": ";
  AcceptBackoff backoff;
  net::steady_timer timer(io);
  error_code ec;
  for (;;) {
    int fd = -1;
    int err = EMFILE;
    if (!budget.full()) {
      fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      err = errno;
    }
    if (fd >= 0) {
      backoff.reset();
      startSession(io, protocol, fd, routes, ConnectionSlot(budget));
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                   net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        failure = Error{name + "poll: " + errorText(ec)};
        io.stop();
        co_return;
      }
      continue;
    }
    if (!isTemporaryAcceptError(err)) {
      failure = Error{name + "accept4: " + errnoText(err)};
      io.stop();
      co_return;
    }
    std::chrono::milliseconds delay = backoff.next();
    logAcceptError(name + "accept4: " + errnoText(err), delay);
    timer.expires_after(delay);
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

// The CPUs this process may run on: a service pinned to a few CPUs of a large host gets a pool
// of that size, not one thread per CPU of the host, whose extra threads would only wait in turn
// and take wake-ups from each other.
unsigned usableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

Error serveRoutes(const std::string& listenAddr, const Routes& routes) {
  const unsigned poolSize = std::max(2u, usableCpus());
  net::io_context io(static_cast<int>(poolSize + 1));
  std::optional<Error> failure;
  ConnectionBudget budget;
  {
    tcp::acceptor acceptor(io);
    if (Result<void> opened = openListener(acceptor, listenAddr); !opened) return opened.error();
    acceptor.native_non_blocking(true);
    budget.limit = connectionLimit(poolSize + 1);
    net::co_spawn(io, acceptLoop(io, acceptor, routes, budget, failure),
                  [&](std::exception_ptr thrown) {
                    if (thrown && !failure)
                      failure = Error{"accept tcp " + listenAddr + ": accept loop failed"};
                    io.stop();
                  });
    std::vector<std::jthread> pool;
    pool.reserve(poolSize);
    for (unsigned i = 0; i < poolSize; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    io.stop();
  }
  return failure.value_or(Error{"accept tcp " + listenAddr + ": server stopped"});
}

}  // namespace voltkeeper::http

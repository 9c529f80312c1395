#include "http/server.h"

// With optimisation g++ 12 pairs the coroutine frame's sized operator delete in Asio with the
// wrong operator new and warns falsely (-Wmismatched-new-delete) on every coroutine here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Asio's coroutine headers need std::exchange, which g++ 12 does not pull in by itself.
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/accept_backoff.h"
#include "http/connection_roster.h"
#include "http/long_request_pacer.h"
#include "http/request_input.h"
#include "http/wire.h"
#include "metrics/memstats.h"
#include "metrics/tasks.h"

namespace voltkeeper::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
// Every coroutine, socket and timer runs on its loop's own executor type, not the type-erased
// default, which would add a dispatch through a table to every step of every request.
using Executor = net::io_context::executor_type;
template <class T = void>
using Task = net::awaitable<T, Executor>;
constexpr net::use_awaitable_t<Executor> kAwait;
// A plain socket: the service sets no time-outs, so a stream with timers would only add work to
// every read and write.
using Stream = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;

constexpr int kKeepAliveSeconds = 180;
// The kernel's send queue of a connection, which it doubles for its own bookkeeping. A scrape's
// response fits whole; a client that sends requests and never reads makes the service compute
// only as many responses as fit here and in its own receive window before the write waits.
constexpr int kSendBuffer = 16 * 1024;
// The kernel may still accept a whole segment beyond that queue, and a client's receive window
// takes more: a request is handled only once the connection's queue, sent or not, has come down
// to this, so that a client that sends and never reads gets only what its window takes.
constexpr int kQueuedAhead = 4 * 1024;
constexpr std::chrono::milliseconds kQueuedPollLongest(128);
// Connections shed for newcomers whose descriptors are not closed yet: up to this many newcomers
// are accepted ahead of them, on descriptors kept in the reserve for that.
constexpr long kShedAhead = 16;
// A connection shed for a newcomer or for memory is closed by its own loop as soon as the loop
// sees the socket shut down; the accept loop waits this long between looks.
constexpr std::chrono::milliseconds kShedPoll(1);
constexpr std::chrono::milliseconds kHoldPollLongest(64);
constexpr std::chrono::milliseconds kHoldWaitLongest(2000);
// What connections may hold over all of them, for requests still arriving and responses not yet
// sent: enough for dozens of the largest requests at once, and one more, so that a single
// request of the largest size still reaches the header limit whatever the others hold.
constexpr std::size_t kMemoryBudget = (64u << 20) + RequestInput::kHeaderLimit;
// The cleaned path, the Location (each byte escaped to three at most), the body (the Location
// with HTML's entities, five at most) and the head that repeats the Location.
constexpr std::size_t kRedirectBytesPerByte = 12;
constexpr std::size_t kLongTarget = 1024;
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
Result<void> openListener(Acceptor& acceptor, const std::string& listenAddr) {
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
    acceptor.set_option(Acceptor::reuse_address(true), ec);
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
Task<> lingeringClose(Stream& stream) {
  error_code ec;
  stream.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  Timer timer(stream.get_executor());
  const int fd = stream.native_handle();
  for (auto waited = std::chrono::milliseconds(0); waited < kLingerTime; waited += kLingerPoll) {
    std::array<char, 4096> scratch;
    ssize_t n;
    while ((n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT)) > 0) {
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    timer.expires_after(kLingerPoll);
    co_await timer.async_wait(net::redirect_error(kAwait, ec));
  }
}

using Hold = ConnectionRoster::Hold;

// The bytes in the connection's send queue that the client has not acknowledged, or 0 once the
// connection has failed (reset, or closed both ways), when nothing will be acknowledged again.
int queuedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0) return 0;
  pollfd state{fd, 0, 0};
  if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)) != 0) return 0;
  return queued;
}

// Waits, looking less often the longer it takes, until the client has taken what the send queue
// holds. False: the connection was shed meanwhile.
Task<bool> waitForReader(Stream& stream, const ConnectionRoster::Entry& entry) {
  Timer timer(stream.get_executor());
  for (auto pause = kShedPoll; queuedBytes(stream.native_handle()) > kQueuedAhead;
       pause = std::min(2 * pause, kQueuedPollLongest)) {
    if (entry.shed()) co_return false;
    timer.expires_after(pause);
    error_code ec;
    co_await timer.async_wait(net::redirect_error(kAwait, ec));
  }
  co_return !entry.shed();
}

LongRequestPacer& loopPacer() {
  thread_local LongRequestPacer pacer;
  return pacer;
}

// Waits until this loop's pacer lets a long request go, and claims it: the caller handles the
// request before it suspends again. False: the connection was shed meanwhile, nothing claimed.
Task<bool> claimPacer(Stream& stream, const ConnectionRoster::Entry& entry) {
  using PacerClock = LongRequestPacer::Clock;
  Timer timer(stream.get_executor());
  while (!loopPacer().claim(PacerClock::now())) {
    if (entry.shed()) co_return false;
    // A claim is always handled within the handler that made it, so the wait is never for ever.
    const PacerClock::duration delay = loopPacer().delay(PacerClock::now());
    timer.expires_after(delay == PacerClock::duration::max() ? kShedPoll : delay);
    error_code ec;
    co_await timer.async_wait(net::redirect_error(kAwait, ec));
  }
  if (!entry.shed()) co_return true;
  loopPacer().handled(PacerClock::now(), PacerClock::now());
  co_return false;
}

// Asks again while the connections shed to make room are going, after pauses that grow, so that
// many connections waiting at once cost little; gives up after about two seconds, when something
// holds them far longer than a close takes.
Task<Hold> holdAfterWaiting(ConnectionRoster::Entry& entry, std::size_t bytes) {
  Timer timer(co_await net::this_coro::executor);
  Hold held = Hold::kWait;
  auto waited = std::chrono::milliseconds(0);
  for (auto pause = kShedPoll; held == Hold::kWait && waited < kHoldWaitLongest;
       waited += pause, pause = std::min(2 * pause, kHoldPollLongest)) {
    timer.expires_after(pause);
    error_code ec;
    co_await timer.async_wait(net::redirect_error(kAwait, ec));
    held = entry.hold(bytes);
  }
  co_return held == Hold::kWait ? Hold::kRefused : held;
}

std::string responseHead(const Response& response, unsigned version) {
  // The Date text changes once a second; each thread keeps the one it wrote last.
  thread_local std::time_t dateSecond = -1;
  thread_local std::string date;
  if (const std::time_t now = std::time(nullptr); now != dateSecond) {
    date = httpDate(now);
    dateSecond = now;
  }
  return serializeHead(response, version, date);
}

// The response's head. Its fields are freed once they are in it, so that a long Location is not
// held twice while the client reads.
std::string takeHead(Response& response, unsigned version) {
  std::string head = responseHead(response, version);
  Fields().swap(response.fields);
  return head;
}

// The bytes a connection holds while it sends a response: its input's and the response's.
std::size_t sendingBytes(std::size_t inputBytes, const std::string& head,
                         const Response& response) {
  return inputBytes + head.capacity() + response.body.capacity();
}

Task<> writeResponse(Stream& stream, const std::string& head, const Response& response,
                     error_code& ec) {
  std::string_view body = response.omitBody && !response.bare ? std::string_view() : response.body;
  std::array<net::const_buffer, 2> buffers{net::buffer(head),
                                           net::buffer(body.data(), body.size())};
  co_await net::async_write(stream, buffers, net::redirect_error(kAwait, ec));
}

// Connections may hold every descriptor but a reserve that the service keeps for itself: a
// poll's child takes five (two pipes and one to wait on it, with room to spare here), each
// gathering one at a time for its /proc reads, with a gathering on every thread that runs
// connections at once, and newcomers accepted ahead of the connections shed for them. When
// clients hold all the rest, a newcomer takes the place of one of them (ConnectionRoster).
constexpr long kReservedDescriptors = 8 + kShedAhead;
constexpr long kReservedPerThread = 1;

struct ConnectionBudget {
  std::atomic<long> open{0};
  long limit = 0;
};

// One event loop: its own reactor (epoll) and queue, run by one thread. A connection stays on
// the loop it was given, so its completions never pass between threads: no wake-up of another
// thread, no shared queue, per request. Concurrency hint 1 tells Asio that one thread runs it.
struct EventLoop {
  net::io_context io{1};
  std::atomic<long> open{0};  // connections on this loop
};

// One connection's share of the budget and of its loop's load, given back when the connection
// ends.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionBudget& budget, EventLoop& loop) : budget_(&budget), loop_(&loop) {
    budget.open.fetch_add(1, std::memory_order_relaxed);
    loop.open.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), loop_(other.loop_) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (budget_ == nullptr) return;
    budget_->open.fetch_sub(1, std::memory_order_relaxed);
    loop_->open.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  ConnectionBudget* budget_;
  EventLoop* loop_;
};

// The loop with the fewest connections, the first of those after the one chosen last, so that
// connections spread evenly whether they come and go or stay.
EventLoop& leastLoaded(std::vector<std::unique_ptr<EventLoop>>& loops, std::size_t& last) {
  std::size_t best = (last + 1) % loops.size();
  for (std::size_t step = 1; step < loops.size(); ++step) {
    const std::size_t i = (last + 1 + step) % loops.size();
    if (loops[i]->open.load(std::memory_order_relaxed) <
        loops[best]->open.load(std::memory_order_relaxed)) {
      best = i;
    }
  }
  last = best;
  return *loops[best];
}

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

// The CPUs this process may run on: a service pinned to a few CPUs of a large host gets that
// many loops, not one per CPU of the host, whose extra threads would only wait in turn.
unsigned usableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  return std::thread::hardware_concurrency();
}

// The soft limit on descriptors, with "unlimited" and absurd values held at 2^30.
long descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1L << 30;
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1u << 30
             ? 1L << 30
             : static_cast<long>(limit.rlim_cur);
}

long connectionLimit(unsigned threads) {
  const long reserve = kReservedDescriptors + kReservedPerThread * static_cast<long>(threads);
  return std::max(0L, descriptorLimit() - openDescriptors() - reserve);
}

// Each loop holds three descriptors (epoll, its wake-up event, its timer). Loops may take a
// quarter of the limit, so that a process started with a small one still has room for
// connections, and never so many that no connection fits; one loop always runs.
constexpr long kLoopDescriptors = 3;

// What serving with one loop needs: the descriptors open now, the listener, the loop's own and
// its share of the reserve, the reserve, and room for one connection.
long descriptorsNeeded() {
  return openDescriptors() + 1 + kLoopDescriptors + kReservedPerThread + kReservedDescriptors + 1;
}

unsigned loopCount() {
  const long limit = descriptorLimit();
  const long fitting = 1 + (limit - descriptorsNeeded()) / (kLoopDescriptors + kReservedPerThread);
  const long byLimit = std::max(1L, std::min(limit / (4 * kLoopDescriptors), fitting));
  return static_cast<unsigned>(std::min<long>(std::max(2u, usableCpus()), byLimit));
}

Error descriptorLimitError(long limit, long needed) {
  return Error{"open-file limit " + std::to_string(limit) +
               " is too low: the service needs at least " + std::to_string(needed)};
}

// Takes a connection out by its descriptor, from any thread: the reset drops what it holds in
// the kernel, and the shutdown wakes its loop, whose next read or write ends it. The descriptor
// stays its connection's until that loop closes it.
void shedSocket(int fd) {
  linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  (void)::shutdown(fd, SHUT_RDWR);
}

bool requestBytesWaiting(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

// Reads from the socket into the input until the step it asks for is more than "need more".
// nullopt: the connection failed, or must close without an answer (shed, or the largest at the
// memory limit).
template <class StepFn>
Task<std::optional<RequestInput::Step>> readUntil(Stream& stream, RequestInput& input,
                                                  ConnectionRoster::Entry& entry, StepFn step) {
  for (;;) {
    RequestInput::Step next = step();
    if (next != RequestInput::Step::kNeedMore) co_return next;
    const std::size_t bytes = input.capacityForSpace();
    Hold held = entry.hold(bytes);
    if (held == Hold::kWait) held = co_await holdAfterWaiting(entry, bytes);
    if (held != Hold::kHeld) co_return std::nullopt;
    error_code ec;
    std::size_t n = co_await stream.async_read_some(input.space(), net::redirect_error(kAwait, ec));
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
Task<> session(Stream stream, const Routes& routes, ConnectionRoster& roster,
               std::uint64_t accepted, ConnectionSlot slot) {
  metrics::TaskScope task;
  // Declared before the entry, so that the entry leaves the roster first: a connection shed
  // stops counting as pending only once its slot is about to be free.
  [[maybe_unused]] const ConnectionSlot place = std::move(slot);
  ConnectionRoster::Entry entry(roster, stream.native_handle(), accepted);
  ReleaseAfterLarge release;  // declared before the input: runs after its buffer is freed
  RequestInput input;
  using Step = RequestInput::Step;
  error_code ec;
  for (;;) {
    std::optional<Step> step =
        co_await readUntil(stream, input, entry, [&] { return input.readHeader(); });
    if (!step || *step == Step::kAbandoned) co_return;  // failed, or the client left mid-request
    if (*step == Step::kEnd) {
      stream.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    entry.answering();
    release.armed = release.armed || input.largeHeader();
    if (*step != Step::kRequest) {
      Response response = unreadableResponse(*step);
      const std::string head = takeHead(response, 11);
      const std::size_t bytes = sendingBytes(input.capacity(), head, response);
      Hold held = entry.hold(bytes);
      if (held == Hold::kWait) held = co_await holdAfterWaiting(entry, bytes);
      if (held != Hold::kHeld) co_return;
      co_await writeResponse(stream, head, response, ec);
      if (!ec) co_await lingeringClose(stream);
      co_return;
    }
    if (queuedBytes(stream.native_handle()) > kQueuedAhead) {
      entry.reading();
      if (!co_await waitForReader(stream, entry)) co_return;
      entry.answering();
    }
    // A target not in clean form comes back in a redirect's Location and body, escaped: up to
    // twelve bytes for each of its own while the answer is built and sent, held beforehand.
    const bool longTarget = input.request().target.size() > kLongTarget;
    if (longTarget) {
      const std::size_t bytes =
          input.capacity() + kRedirectBytesPerByte * input.request().target.size();
      Hold held = entry.hold(bytes);
      if (held == Hold::kWait) held = co_await holdAfterWaiting(entry, bytes);
      if (held != Hold::kHeld) co_return;
      if (!co_await claimPacer(stream, entry)) co_return;
    }
    // Nothing suspends between a claim and its end.
    const auto started =
        longTarget ? LongRequestPacer::Clock::now() : LongRequestPacer::Clock::time_point();
    Response response = handle(input.request(), routes);
    if (longTarget) loopPacer().handled(started, LongRequestPacer::Clock::now());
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
        entry.reading();
        step = co_await readUntil(stream, input, entry, [&] { return input.drainBody(); });
        if (!step) co_return;
        if (*step != Step::kBodyDone) response.close = true;
        entry.answering();
      }
    }
    // The coroutines called per request stay small, so that the loop's recycled frames fit them:
    // the head and the account are handled here.
    const std::string head = takeHead(response, version);
    const std::size_t bytes = sendingBytes(input.capacity(), head, response);
    Hold held = entry.hold(bytes);
    if (held == Hold::kWait) held = co_await holdAfterWaiting(entry, bytes);
    if (held != Hold::kHeld) co_return;
    co_await writeResponse(stream, head, response, ec);
    if (ec) co_return;
    entry.responseWritten();
    if (entry.hold(input.capacity()) != Hold::kHeld) co_return;
    giveBodyBuffer(std::move(response.body));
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
    if (entry.hold(input.capacity()) != Hold::kHeld) co_return;
  }
}

void setSocketOptions(int fd) {
  // Failures leave a connection without probes or with the default send queue, which is no
  // reason to refuse it.
  int on = 1;
  int period = kKeepAliveSeconds;
  int sendBuffer = kSendBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

// Runs on the connection's own loop, so that its socket is registered with that loop's reactor
// by the thread that runs it.
void startSession(net::io_context& io, const tcp& protocol, int fd, const Routes& routes,
                  ConnectionRoster& roster, std::uint64_t accepted, ConnectionSlot slot) {
  setSocketOptions(fd);
  Stream stream(io.get_executor());
  error_code ec;
  stream.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  net::co_spawn(io, session(std::move(stream), routes, roster, accepted, std::move(slot)),
                [](std::exception_ptr) {
                  // A connection that throws (out of memory) is dropped; the others go on.
                });
}

// Accepts with accept4 so that every connection is close-on-exec from its first moment: the
// poller's child must not inherit sockets.
Task<> acceptLoop(net::io_context& io, Acceptor& acceptor,
                  std::vector<std::unique_ptr<EventLoop>>& loops, const Routes& routes,
                  ConnectionBudget& budget, ConnectionRoster& roster,
                  std::optional<Error>& failure) {
  metrics::TaskScope task;
  const tcp protocol = acceptor.local_endpoint().protocol();
  const std::string name = "accept tcp " + endpointText(acceptor.local_endpoint()) + ": ";
  AcceptBackoff backoff;
  Timer timer(io.get_executor());
  error_code ec;
  std::size_t last = loops.size() - 1;
  std::uint64_t accepted = 0;
  auto waitForNewcomer = [&]() -> Task<bool> {
    co_await acceptor.async_wait(Acceptor::wait_read, net::redirect_error(kAwait, ec));
    if (!ec) co_return true;
    failure = Error{name + "poll: " + errorText(ec)};
    io.stop();
    co_return false;
  };
  for (;;) {
    const long open = budget.open.load(std::memory_order_relaxed);
    const long pending = static_cast<long>(roster.pendingSheds());
    if (open - pending >= budget.limit || open >= budget.limit + kShedAhead) {
      // Full: once a newcomer waits, a connection goes to make room for it. While the
      // connections shed so far still hold their descriptors, the newcomer waits for them.
      if (!co_await waitForNewcomer()) co_return;
      if (open - pending >= budget.limit && pending < kShedAhead && roster.shedForNewcomer()) {
        continue;
      }
      timer.expires_after(kShedPoll);
      co_await timer.async_wait(net::redirect_error(kAwait, ec));
      continue;
    }
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int err = errno;
    if (fd >= 0) {
      backoff.reset();
      EventLoop& loop = leastLoaded(loops, last);
      const std::uint64_t order = accepted++;
      if (&loop.io == &io) {
        startSession(io, protocol, fd, routes, roster, order, ConnectionSlot(budget, loop));
      } else {
        net::post(loop.io, [&loop, protocol, fd, &routes, &roster, order,
                            slot = ConnectionSlot(budget, loop)]() mutable {
          startSession(loop.io, protocol, fd, routes, roster, order, std::move(slot));
        });
      }
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      if (!co_await waitForNewcomer()) co_return;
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
    co_await timer.async_wait(net::redirect_error(kAwait, ec));
  }
}

// One loop per usable CPU, at least two; the main thread runs the first, which also accepts.
Error serveOn(const std::string& listenAddr, const Routes& routes) {
  const unsigned count = loopCount();
  // Declared before the loops: the connections still on them leave it when the loops go.
  ConnectionRoster roster(kMemoryBudget, {shedSocket, requestBytesWaiting});
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<EventLoop>());
    // Asio opens a loop's reactor (epoll, its wake-up and timer descriptors) with the loop's
    // first timer or socket. A timer made now opens it while descriptors are there to take, and
    // before they are counted for the budget.
    Timer opensReactor(loops.back()->io.get_executor());
  }
  net::io_context& io = loops.front()->io;
  std::optional<Error> failure;
  ConnectionBudget budget;
  auto stopAll = [&loops] {
    for (auto& loop : loops) loop->io.stop();
  };
  {
    Acceptor acceptor(io.get_executor());
    if (Result<void> opened = openListener(acceptor, listenAddr); !opened) return opened.error();
    acceptor.native_non_blocking(true);
    // Counted after every loop holds its descriptors.
    budget.limit = connectionLimit(count);
    if (budget.limit < 1) return descriptorLimitError(descriptorLimit(), descriptorsNeeded());
    net::co_spawn(io, acceptLoop(io, acceptor, loops, routes, budget, roster, failure),
                  [&](std::exception_ptr thrown) {
                    if (thrown && !failure)
                      failure = Error{"accept tcp " + listenAddr + ": accept loop failed"};
                    stopAll();
                  });
    std::vector<std::jthread> pool;
    pool.reserve(count - 1);
    for (unsigned i = 1; i < count; ++i) {
      pool.emplace_back([loop = loops[i].get()] {
        // Kept running while it has no connection, until the server stops.
        auto work = net::make_work_guard(loop->io);
        loop->io.run();
      });
    }
    io.run();
    stopAll();
  }
  return failure.value_or(Error{"accept tcp " + listenAddr + ": server stopped"});
}

}  // namespace

Result<void> checkDescriptorLimit() {
  const long limit = descriptorLimit();
  if (const long needed = descriptorsNeeded(); limit < needed) {
    return std::unexpected(descriptorLimitError(limit, needed));
  }
  return {};
}

Error serveRoutes(const std::string& listenAddr, const Routes& routes) {
  // Asio reports a reactor or a thread it cannot create by throwing; nothing is serving yet then.
  try {
    return serveOn(listenAddr, routes);
  } catch (const std::exception& thrown) {
    return Error{"listen tcp " + listenAddr + ": " + thrown.what()};
  }
}

}  // namespace voltkeeper::http

#pragma once
// The connections the server holds, and which of them to let go under pressure. No sockets: the
// server gives each connection a handle (its descriptor) and the roster two hooks, one that
// closes a connection by its handle and one that tells whether request bytes of it wait unread;
// tests pass their own.
//
// Two pressures, two rules. Until either is reached nothing is shed, and a connection stays open
// as long as its client wants.
// - Descriptors: when the connection budget is full and a client waits to be accepted, one
//   connection makes room. First one that has never been answered, the earliest accepted first
//   (idle since connect, or its request or body still arriving); else the one idle longest since
//   its last response, unless request bytes of it already wait in its socket or it is answering;
//   else, since there is always one to shed, the one whose last response is oldest.
// - Memory: the buffer capacity that connections hold for requests still arriving and responses
//   not yet sent stays within one limit over all of them. A connection whose growth would pass
//   it makes the connection holding the most go, which may be itself, and waits until the
//   connections shed have given their bytes back.
// A shed connection is closed without an answer, by its own loop, moments later; its bytes stay
// in the account until it has gone.
//
// Thread-safe: the connections of every loop report to it, and the accept loop asks it for
// victims. Reports of a connection's own state take no lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace voltkeeper::http {

class ConnectionRoster {
 public:
  using Clock = std::chrono::steady_clock;
  using Handle = int;

  struct Hooks {
    std::function<void(Handle)> shed;     // closes the connection without an answer
    std::function<bool(Handle)> waiting;  // request bytes of it wait unread
  };

  class Entry;

  enum class Hold {
    kHeld,     // the connection holds the bytes now
    kWait,     // others are going to make room: ask again in a moment
    kRefused,  // the connection must close without an answer
  };

  // Growth up to this much is held at once, without waiting for the connections shed for it to
  // go: a read buffer's step or a scrape's response. All such growth together passes the limit
  // by a quarter of it at most.
  static constexpr std::size_t kPromptGrowth = 64 * 1024;

  ConnectionRoster(std::size_t memoryLimit, Hooks hooks, std::size_t promptGrowth = kPromptGrowth);
  ConnectionRoster(const ConnectionRoster&) = delete;
  ConnectionRoster& operator=(const ConnectionRoster&) = delete;

  // Sheds one connection to make room for a newcomer, by the descriptor rule. Returns false when
  // there is none left to shed (every connection is already going).
  bool shedForNewcomer();

  // Connections shed whose entries are still there: their descriptors are not yet free.
  std::size_t pendingSheds() const { return pending_.load(std::memory_order_relaxed); }
  // Bytes held over all connections.
  std::size_t held() const { return total_.load(std::memory_order_relaxed); }

 private:
  void shedLocked(Entry& victim);
  Hold growLocked(Entry& entry, std::size_t bytes);

  const std::size_t memoryLimit_;
  const Hooks hooks_;
  const std::size_t promptGrowth_;
  std::mutex mutex_;       // the list, and every decision to shed
  Entry* head_ = nullptr;  // in the order of acceptance
  Entry* tail_ = nullptr;
  std::atomic<std::size_t> total_{0};    // every entry's bytes, those shed included
  std::atomic<std::size_t> pending_{0};  // entries shed, not yet gone
  std::size_t going_ = 0;  // bytes the entries shed held when they were shed, under the lock
};

// One connection's place in the roster, from its acceptance to its end: the constructor admits
// it, the destructor takes it out. Its connection's coroutine reports through it.
class ConnectionRoster::Entry {
 public:
  // order: the connection's place in the order of acceptance. Connections start on their loops
  // in any order; the roster keeps them in this one.
  Entry(ConnectionRoster& roster, Handle handle, std::uint64_t order);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The connection holds a whole request and is answering it; or it is reading again (the next
  // request, or the body of this one).
  void answering() { answering_.store(true, std::memory_order_relaxed); }
  void reading() { answering_.store(false, std::memory_order_relaxed); }
  // A response went out whole; the connection reads again.
  void responseWritten(Clock::time_point now = Clock::now());

  // Sets the bytes the connection holds to bytes, or says why not. Shrinking always takes
  // effect, and is refused only for a connection shed. Growth that would pass the limit sheds
  // the connection holding the most, and more while that is not enough, and waits for them to
  // go unless it is small (kPromptGrowth); when this connection holds the most, it is refused
  // and keeps the bytes it had.
  [[nodiscard]] Hold hold(std::size_t bytes);

  bool shed() const { return shed_.load(std::memory_order_relaxed); }
  std::size_t bytes() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionRoster;

  ConnectionRoster& roster_;
  const Handle handle_;
  const std::uint64_t order_;
  Entry* prev_ = nullptr;
  Entry* next_ = nullptr;
  std::atomic<bool> served_{false};
  std::atomic<bool> answering_{false};
  std::atomic<std::int64_t> lastResponse_{0};  // steady clock, nanoseconds
  std::atomic<std::size_t> held_{0};           // written by the connection's own thread alone
  std::atomic<bool> shed_{false};
  std::size_t going_ = 0;  // its bytes when it was shed, under the roster's lock
};

}  // namespace voltkeeper::http

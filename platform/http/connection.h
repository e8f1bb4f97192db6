#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace http::detail {

class ConnectionManager;
class LoopConnections;

// Storage for objects of one size, in blocks mapped apart from the heap.
// Asio keeps a record of every socket it has seen for good, in the heap;
// connections made among those records would pin their pages after a
// burst. From here a burst's connections leave nothing behind in the heap,
// and a block whose objects have all gone is given back whole.
class BlockPool {
 public:
  explicit BlockPool(std::size_t objectSize);
  // Every object must have gone.
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Throws std::bad_alloc.
  void* Allocate();
  void Free(void* p) noexcept;
  // Unmaps the empty blocks of every pool: after a burst, never per
  // request, so that a steady load maps nothing.
  static void ReleaseEmptyBlocks();

  // The pool of one size; never destroyed, as a connection may outlive
  // static destruction.
  template <std::size_t Size>
  static BlockPool& Of() {
    static BlockPool& pool = *new BlockPool(Size);
    return pool;
  }

 private:
  struct Block;
  void releaseEmpty();
  bool full(const Block* b) const;
  void link(Block* b);
  void unlink(Block* b);

  const std::size_t slotSize_;
  std::mutex mu_;
  Block* available_ = nullptr;  // blocks with a free slot
};

// For std::allocate_shared: one pool per size of what it allocates.
template <class T>
struct PooledAllocator {
  using value_type = T;
  static_assert(alignof(T) <= 16, "pooled objects are 16-byte aligned");

  PooledAllocator() = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n != 1) throw std::bad_alloc();
    return static_cast<T*>(BlockPool::Of<sizeof(T)>().Allocate());
  }
  void deallocate(T* p, std::size_t) noexcept { BlockPool::Of<sizeof(T)>().Free(p); }

  template <class U>
  bool operator==(const PooledAllocator<U>&) const {
    return true;
  }
};

// A connection, in a pool of its own kind.
template <class T, class... Args>
std::shared_ptr<T> MakeConnection(Args&&... args) {
  return std::allocate_shared<T>(PooledAllocator<T>(), std::forward<Args>(args)...);
}

// What the server's bookkeeping sees of a connection, whatever its stream.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  // From any thread: the server is going down. An idle connection closes at
  // once; a busy one finishes its response with keep-alive off. self is
  // moved onto the connection's loop, so that the connection is never
  // destroyed on another thread.
  virtual void Shutdown(std::shared_ptr<Connection> self) = 0;

 protected:
  // On the connection's loop: its deadline passed, or the server needs its
  // room. Closes it and returns true; but one waiting for a request (on
  // the idle list) that has one arrived unread is kept (false), and reads
  // it under the head deadline: a request that reached the server is
  // answered.
  virtual bool Expire(bool waitingForRequest) = 0;
  // On the connection's loop: it has waited for a request through a whole
  // sweep, and may go on waiting parked (LoopConnections::Park).
  virtual void Park() = 0;
  // On the connection's loop: its parked socket is readable.
  virtual void Wake() = 0;

 private:
  friend class LoopConnections;
  friend class ConnectionManager;
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  std::uint8_t idleSweeps_ = 0;  // sweeps it has been idle through, up to the one that parks it
  // In the server's registry: a link, so that a connection costs it no
  // allocation of its own.
  Connection* registeredPrev_ = nullptr;
  Connection* registeredNext_ = nullptr;
  std::uint8_t list_ = 0;  // which of its loop's lists it is on, when on one
  std::chrono::steady_clock::time_point deadline_;
};

// The deadlines of one event loop's connections. A connection is on one of
// three lists or on none: idle (no byte of a request yet; oldest first, so
// eviction and the sweep stop early), reading (a request, or a handshake,
// on its way; then a drain), or writing (a response). Each list is in the
// order its connections joined it, which is the order of their deadlines.
// One coarse timer per loop sweeps them, so a state change costs two
// pointer swaps and a clock read, never a timer operation.
//
// The loop's thread uses all of it; a worker that has just sent a response
// also puts its connection back on the idle list and returns the response
// writer, which is why the lists and the writers are under one lock. A
// listed connection always has an operation pending on the loop, so it is
// never a worker's, and it dies only on the loop's thread.
class LoopConnections {
 public:
  // burstPassed asks the server's registry whether a burst of connections
  // has gone, so that its memory can go back to the system.
  LoopConnections(boost::asio::io_context& loop, std::function<bool()> burstPassed)
      : loop_(loop), burstPassed_(std::move(burstPassed)) {}
  LoopConnections(const LoopConnections&) = delete;
  LoopConnections& operator=(const LoopConnections&) = delete;

  using Lock = std::unique_lock<std::mutex>;

  boost::asio::io_context& Loop() { return loop_; }

  // Held by a worker across the steps that give its connection back to the
  // loop, so that no sweep or eviction sees it halfway.
  Lock Hold() { return Lock(mu_); }

  void Idle(Connection* c, std::chrono::steady_clock::time_point deadline) { Idle(Hold(), c, deadline); }
  void Idle(const Lock& held, Connection* c, std::chrono::steady_clock::time_point deadline);
  void Reading(Connection* c, std::chrono::steady_clock::time_point deadline);
  void Writing(Connection* c, std::chrono::steady_clock::time_point deadline);
  // No deadline: a handler is running.
  void Untimed(Connection* c);

  // Sweeps every interval until StopSweeping.
  void StartSweeping(std::chrono::milliseconds interval);
  // Lets the loop end: nothing of this stays pending on it. Also drops the
  // timer, which must not outlive the loop.
  void StopSweeping();
  // Makes room for a waiting client: closes up to count connections that
  // are idle or still reading a request, the one that has waited longest
  // without a whole request first (since its last answer, or since its
  // request began: a client sends its head at once, so one that trickles
  // it holds a slot). One whose request has arrived is kept, and so are the
  // connections that joined a list during the call. Returns how many it
  // closed. The timeouts are those the lists' deadlines were set with.
  std::size_t Evict(std::size_t count, std::chrono::milliseconds idleTimeout, std::chrono::milliseconds headTimeout);

  // Asio keeps a record of every socket it has waited on for good (in
  // its reactor's free list), so that a burst of idle connections would
  // leave that much memory behind. A connection that has been idle a while
  // gives its socket back to Asio and waits on this loop's own epoll set
  // instead, until it is readable (Wake) or closed (Unpark). The loop's
  // thread only; false when the connection must wait as before.
  bool Park(int fd, Connection* c);
  void Unpark(int fd);

  // Responses are borrowed per request rather than kept per connection, so
  // that retained body buffers follow the requests in progress, not the
  // connections open. Bounded in count and in retained bytes.
  std::unique_ptr<ResponseWriter> BorrowWriter();
  void ReturnWriter(std::unique_ptr<ResponseWriter> w);

  // The same for a connection's read buffer and response head: a
  // connection holds them from the first byte of a request to the end of
  // its answer, so that an idle one holds neither. Borrow fills empty ones
  // (capacity 0); Return takes their storage and leaves them empty.
  void BorrowBuffers(boost::beast::flat_buffer& read, std::string& head);
  void ReturnBuffers(boost::beast::flat_buffer& read, std::string& head);

 private:
  struct List {
    Connection* head = nullptr;
    Connection* tail = nullptr;
  };
  enum ListName : std::uint8_t { idle, reading, writing };
  void link(ListName name, Connection* c, std::chrono::steady_clock::time_point deadline);
  void unlink(Connection* c);
  bool linked(const Connection* c) const;
  void sweep();
  void arm();
  void armParking();

  struct Buffers {
    boost::beast::flat_buffer read;
    std::string head;
  };

  boost::asio::io_context& loop_;
  std::function<bool()> burstPassed_;
  std::mutex mu_;
  std::array<List, 3> lists_;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::milliseconds interval_{0};
  std::vector<Connection*> expired_;  // the loop's thread only
  std::vector<Connection*> parking_;  // the loop's thread only
  int parkingFd_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> parked_;  // waits on parkingFd_
  std::vector<std::unique_ptr<ResponseWriter>> writers_;
  std::size_t retainedBytes_ = 0;
  std::vector<Buffers> buffers_;
};

}  // namespace http::detail

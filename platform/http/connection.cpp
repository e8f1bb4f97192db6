#include "platform/http/connection.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>


namespace http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for the requests in progress on one loop at a time; the bytes
// bound keeps large bodies from pinning memory once the load has passed.
constexpr std::size_t keptWriters = 8;
constexpr std::size_t keptWriterBytes = 16 << 20;
// Read buffers and heads for the requests in progress on one loop. A read
// buffer grows past its read size only for a long head, bounded by the
// header limit; one that grew further is not worth keeping.
constexpr std::size_t keptBuffers = 32;
constexpr std::size_t keptReadBytes = 16 << 10;

// The heap keeps what a burst of connections freed; this hands the free
// pages back to the system. Once per burst, never per request.
void returnFreeMemory() {
  BlockPool::ReleaseEmptyBlocks();
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Blocks are aligned to their size, so that an object finds its block.
constexpr std::size_t blockSize = 64 << 10;
constexpr std::size_t slotAlign = 16;

std::mutex poolsMu;
std::vector<BlockPool*>& pools() {
  static std::vector<BlockPool*>& all = *new std::vector<BlockPool*>;
  return all;
}

void* mapAligned() {
  void* p = ::mmap(nullptr, 2 * blockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(p);
  auto aligned = (start + blockSize - 1) & ~(blockSize - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  if (std::uintptr_t end = start + 2 * blockSize; end > aligned + blockSize) {
    ::munmap(reinterpret_cast<void*>(aligned + blockSize), end - aligned - blockSize);
  }
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

// A block's head, then its slots; a slot never used is past fresh, so that
// a block's pages are touched only as it fills.
struct BlockPool::Block {
  Block* prev = nullptr;
  Block* next = nullptr;
  void* freed = nullptr;  // slots given back, each holding the next
  std::size_t used = 0;
  std::size_t fresh = 0;  // offset of the first slot never used
};

BlockPool::BlockPool(std::size_t objectSize) : slotSize_((objectSize + slotAlign - 1) & ~(slotAlign - 1)) {
  std::lock_guard lock(poolsMu);
  pools().push_back(this);
}

BlockPool::~BlockPool() {
  {
    std::lock_guard lock(poolsMu);
    std::erase(pools(), this);
  }
  releaseEmpty();
}

bool BlockPool::full(const Block* b) const { return b->freed == nullptr && b->fresh + slotSize_ > blockSize; }

void BlockPool::link(Block* b) {
  b->prev = nullptr;
  b->next = available_;
  if (available_ != nullptr) available_->prev = b;
  available_ = b;
}

void BlockPool::unlink(Block* b) {
  (b->prev != nullptr ? b->prev->next : available_) = b->next;
  if (b->next != nullptr) b->next->prev = b->prev;
  b->prev = b->next = nullptr;
}

void* BlockPool::Allocate() {
  std::lock_guard lock(mu_);
  if (available_ == nullptr) {
    Block* b = new (mapAligned()) Block;
    b->fresh = (sizeof(Block) + slotAlign - 1) & ~(slotAlign - 1);
    link(b);
  }
  Block* b = available_;
  void* p;
  if (b->freed != nullptr) {
    p = b->freed;
    b->freed = *static_cast<void**>(p);
  } else {
    p = reinterpret_cast<char*>(b) + b->fresh;
    b->fresh += slotSize_;
  }
  ++b->used;
  if (full(b)) unlink(b);
  return p;
}

void BlockPool::Free(void* p) noexcept {
  auto* b = reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(p) & ~(blockSize - 1));
  std::lock_guard lock(mu_);
  if (full(b)) link(b);
  *static_cast<void**>(p) = b->freed;
  b->freed = p;
  --b->used;
}

void BlockPool::releaseEmpty() {
  std::lock_guard lock(mu_);
  for (Block* b = available_; b != nullptr;) {
    Block* next = b->next;
    if (b->used == 0) {
      unlink(b);
      ::munmap(b, blockSize);
    }
    b = next;
  }
}

void BlockPool::ReleaseEmptyBlocks() {
  std::lock_guard lock(poolsMu);
  for (BlockPool* pool : pools()) pool->releaseEmpty();
}

bool LoopConnections::linked(const Connection* c) const {
  return c->prev_ != nullptr || lists_[c->list_].head == c;
}

void LoopConnections::link(ListName name, Connection* c, Clock::time_point deadline) {
  unlink(c);
  List& list = lists_[name];
  c->list_ = name;
  c->deadline_ = deadline;
  c->prev_ = list.tail;
  c->next_ = nullptr;
  if (list.tail != nullptr) {
    list.tail->next_ = c;
  } else {
    list.head = c;
  }
  list.tail = c;
}

void LoopConnections::unlink(Connection* c) {
  if (!linked(c)) return;
  List& list = lists_[c->list_];
  (c->prev_ != nullptr ? c->prev_->next_ : list.head) = c->next_;
  (c->next_ != nullptr ? c->next_->prev_ : list.tail) = c->prev_;
  c->prev_ = c->next_ = nullptr;
}

void LoopConnections::Idle(const Lock&, Connection* c, Clock::time_point deadline) {
  c->idleSweeps_ = 0;
  link(idle, c, deadline);
}

void LoopConnections::Untimed(Connection* c) {
  Lock held(mu_);
  unlink(c);
}

void LoopConnections::Reading(Connection* c, Clock::time_point deadline) {
  Lock held(mu_);
  link(reading, c, deadline);
}

void LoopConnections::Writing(Connection* c, Clock::time_point deadline) {
  Lock held(mu_);
  link(writing, c, deadline);
}

void LoopConnections::StartSweeping(std::chrono::milliseconds interval) {
  interval_ = interval;
  timer_.emplace(loop_);
  arm();
  // Without an epoll set of its own, the loop parks nothing.
  parkingFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (parkingFd_ < 0) return;
  parked_.emplace(loop_, parkingFd_);
  armParking();
}

void LoopConnections::StopSweeping() {
  timer_.reset();
  parked_.reset();
  parkingFd_ = -1;
}

bool LoopConnections::Park(int fd, Connection* c) {
  if (parkingFd_ < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = c;
  return ::epoll_ctl(parkingFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void LoopConnections::Unpark(int fd) {
  if (parkingFd_ >= 0) ::epoll_ctl(parkingFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void LoopConnections::armParking() {
  parked_->async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    if (ec || !parked_) return;
    // Waiting again before the events are taken: the loop's reactor hears
    // of the set once per change, and one that came while they were taken
    // would go unseen by a wait begun after. For the same reason the set is
    // emptied of what is ready, not left readable for the next round.
    armParking();
    // A woken connection leaves the set before it can close: the events
    // name only connections that are alive and parked.
    std::array<epoll_event, 64> events;
    int n;
    do {
      n = ::epoll_wait(parkingFd_, events.data(), static_cast<int>(events.size()), 0);
      for (int i = 0; i < n; ++i) static_cast<Connection*>(events[i].data.ptr)->Wake();
    } while (n == static_cast<int>(events.size()));
  });
}

void LoopConnections::arm() {
  timer_->expires_after(interval_);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec || !timer_) return;
    sweep();
    arm();
  });
}

void LoopConnections::sweep() {
  std::size_t expiredIdle = 0;  // the first ones of expired_ came off the idle list
  {
    Lock held(mu_);
    const Clock::time_point now = Clock::now();
    // Each list shares one timeout and is in the order of its deadlines.
    for (List& list : lists_) {
      while (list.head != nullptr && list.head->deadline_ <= now) {
        expired_.push_back(list.head);
        unlink(list.head);
      }
      if (&list == &lists_[idle]) expiredIdle = expired_.size();
    }
    // Idle through a whole sweep: parked, so that a keep-alive client
    // between two scrapes costs no Asio record, and a busy one is never
    // parked between requests.
    for (Connection* c = lists_[idle].head; c != nullptr; c = c->next_) {
      if (c->idleSweeps_ < 2 && ++c->idleSweeps_ == 2) parking_.push_back(c);
    }
  }
  // Outside the lock: closing a connection takes it off its list.
  for (std::size_t i = 0; i < expired_.size(); ++i) expired_[i]->Expire(i < expiredIdle);
  expired_.clear();
  // Parking never destroys a connection: one closed above has a pending
  // operation holding it, and refuses to park.
  for (Connection* c : parking_) c->Park();
  parking_.clear();
  // Once a burst has passed and this loop has no request under way, what
  // the burst left free in the heap goes back: off every request's path.
  bool requestUnderWay;
  {
    Lock held(mu_);
    requestUnderWay = lists_[reading].head != nullptr || lists_[writing].head != nullptr;
  }
  if (!requestUnderWay && burstPassed_()) returnFreeMemory();
}

// Nothing but this loop's thread unlinks or destroys a listed connection,
// and a worker only appends its own: the walk holds the lock just to step.
std::size_t LoopConnections::Evict(std::size_t count, std::chrono::milliseconds idleTimeout,
                                   std::chrono::milliseconds headTimeout) {
  struct Walk {
    Connection* next;
    Connection* last;
    std::chrono::milliseconds timeout;
    Clock::time_point since() const { return next->deadline_ - timeout; }
  };
  Walk idleWalk, readingWalk;
  {
    Lock held(mu_);
    idleWalk = {lists_[idle].head, lists_[idle].tail, idleTimeout};
    readingWalk = {lists_[reading].head, lists_[reading].tail, headTimeout};
  }
  std::size_t closed = 0;
  while (closed < count && (idleWalk.next != nullptr || readingWalk.next != nullptr)) {
    bool isIdle = readingWalk.next == nullptr ||
                  (idleWalk.next != nullptr && idleWalk.since() <= readingWalk.since());
    Walk& walk = isIdle ? idleWalk : readingWalk;
    Connection* c = walk.next;
    {
      Lock held(mu_);
      walk.next = c == walk.last ? nullptr : c->next_;
    }
    if (c->Expire(isIdle)) ++closed;
  }
  return closed;
}

std::unique_ptr<ResponseWriter> LoopConnections::BorrowWriter() {
  Lock held(mu_);
  if (writers_.empty()) return std::make_unique<ResponseWriter>();
  std::unique_ptr<ResponseWriter> w = std::move(writers_.back());
  writers_.pop_back();
  retainedBytes_ -= w->BodyView().capacity();
  return w;
}

void LoopConnections::ReturnWriter(std::unique_ptr<ResponseWriter> w) {
  w->Reset();
  std::size_t bytes = w->BodyView().capacity();
  Lock held(mu_);
  if (writers_.size() >= keptWriters || retainedBytes_ + bytes > keptWriterBytes) return;
  retainedBytes_ += bytes;
  writers_.push_back(std::move(w));
}

void LoopConnections::BorrowBuffers(boost::beast::flat_buffer& read, std::string& head) {
  Lock held(mu_);
  if (buffers_.empty()) return;
  read = std::move(buffers_.back().read);
  head = std::move(buffers_.back().head);
  buffers_.pop_back();
}

void LoopConnections::ReturnBuffers(boost::beast::flat_buffer& read, std::string& head) {
  read.clear();
  head.clear();
  {
    Lock held(mu_);
    if (buffers_.size() < keptBuffers && read.capacity() <= keptReadBytes) {
      buffers_.push_back(Buffers{std::move(read), std::move(head)});
      return;
    }
  }
  read.shrink_to_fit();
  std::string().swap(head);
}

}  // namespace http::detail

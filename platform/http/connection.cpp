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
  return c->prev_ != nullptr || idle_.head == c || timed_.head == c;
}

void LoopConnections::link(List& list, Connection* c) {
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
  List& list = c->idle_ ? idle_ : timed_;
  (c->prev_ != nullptr ? c->prev_->next_ : list.head) = c->next_;
  (c->next_ != nullptr ? c->next_->prev_ : list.tail) = c->prev_;
  c->prev_ = c->next_ = nullptr;
}

void LoopConnections::Idle(const Lock&, Connection* c, Clock::time_point deadline) {
  unlink(c);
  c->idle_ = true;
  c->idleSweeps_ = 0;
  c->deadline_ = deadline;
  link(idle_, c);
}

void LoopConnections::Untimed(Connection* c) {
  Lock held(mu_);
  unlink(c);
}

void LoopConnections::Timed(Connection* c, Clock::time_point deadline) {
  Lock held(mu_);
  unlink(c);
  c->idle_ = false;
  c->deadline_ = deadline;
  link(timed_, c);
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
    // A woken connection leaves the set before it can close: the events
    // name only connections that are alive and parked. Those left for
    // the next round keep the set readable.
    std::array<epoll_event, 64> events;
    int n = ::epoll_wait(parkingFd_, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; ++i) static_cast<Connection*>(events[i].data.ptr)->Wake();
    armParking();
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
  {
    Lock held(mu_);
    const Clock::time_point now = Clock::now();
    // Idle connections share one timeout and are listed oldest first.
    while (idle_.head != nullptr && idle_.head->deadline_ <= now) {
      expired_.push_back(idle_.head);
      unlink(idle_.head);
    }
    // Idle through a whole sweep: parked, so that a keep-alive client
    // between two scrapes costs no Asio record, and a busy one is never
    // parked between requests.
    for (Connection* c = idle_.head; c != nullptr; c = c->next_) {
      if (c->idleSweeps_ < 2 && ++c->idleSweeps_ == 2) parking_.push_back(c);
    }
    for (Connection* c = timed_.head; c != nullptr;) {
      Connection* next = c->next_;
      if (c->deadline_ <= now) {
        expired_.push_back(c);
        unlink(c);
      }
      c = next;
    }
  }
  expireCollected();
  // Parking never destroys a connection: one closed above has a pending
  // operation holding it, and refuses to park.
  for (Connection* c : parking_) c->Park();
  parking_.clear();
  // Once a burst has passed and this loop has no request under way, what
  // the burst left free in the heap goes back: off every request's path.
  bool requestUnderWay;
  {
    Lock held(mu_);
    requestUnderWay = timed_.head != nullptr;
  }
  if (!requestUnderWay && burstPassed_()) returnFreeMemory();
}

void LoopConnections::EvictIdle(std::size_t count) {
  {
    Lock held(mu_);
    for (; count > 0 && idle_.head != nullptr; --count) {
      expired_.push_back(idle_.head);
      unlink(idle_.head);
    }
  }
  expireCollected();
}

void LoopConnections::expireCollected() {
  for (Connection* c : expired_) c->Expire();
  expired_.clear();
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

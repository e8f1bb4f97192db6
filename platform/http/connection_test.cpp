#include "platform/http/connection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/http/connection_manager.h"

namespace http::detail {
namespace {

// More objects than one block holds: a slot never serves two live objects,
// a freed one is used again, and emptied blocks can go and come back.
TEST(BlockPool, SlotsAcrossBlocksNeverOverlapAndComeBack) {
  constexpr std::size_t size = 1000;
  BlockPool pool(size);
  for (int round = 0; round < 2; ++round) {
    std::vector<unsigned char*> held;
    for (int i = 0; i < 300; ++i) {
      auto* p = static_cast<unsigned char*>(pool.Allocate());
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
      std::memset(p, i & 0xff, size);
      held.push_back(p);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      ASSERT_EQ(held[i][0], i & 0xff) << i;
      ASSERT_EQ(held[i][size - 1], i & 0xff) << i;
    }
    void* freed = held[7];
    pool.Free(freed);
    EXPECT_EQ(pool.Allocate(), freed);
    for (unsigned char* p : held) pool.Free(p);
    BlockPool::ReleaseEmptyBlocks();
  }
}

class Idle final : public Connection {
 public:
  void Shutdown(std::shared_ptr<Connection>) override {}

 private:
  bool Expire(bool) override { return true; }
  void Park() override {}
  void Wake() override {}
};

// The memory of a burst goes back once it is over: not while its
// connections are still closing, and once only.
TEST(ConnectionManager, BurstPassesOnceItsConnectionsHaveGone) {
  ConnectionManager connections;
  std::vector<Idle> burst(ConnectionManager::burstConnections);
  for (Idle& c : burst) connections.Add(&c);
  for (std::size_t i = 0; i < burst.size() / 2; ++i) connections.Remove(&burst[i]);
  EXPECT_FALSE(connections.BurstPassed());  // still closing
  for (std::size_t i = burst.size() / 2; i < burst.size(); ++i) connections.Remove(&burst[i]);
  EXPECT_FALSE(connections.BurstPassed());
  EXPECT_TRUE(connections.BurstPassed());
  EXPECT_FALSE(connections.BurstPassed());
  EXPECT_EQ(connections.Count(), 0u);
}

}  // namespace
}  // namespace http::detail

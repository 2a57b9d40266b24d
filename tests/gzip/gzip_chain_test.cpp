// The chain of gzip units driven in-process, without decoding: every unit ends where the next one
// starts and leaves what its kind leaves (a member or a chunk with 32 KiB of bytes: its window; a
// chunk whose last symbols hold markers: its tail; a chunk that ends where a member begins:
// nothing). Every order of those events, on one thread, must leave every chunk's window ready and
// equal to the plain reference (the window before it, then its own tail resolved); the same events
// on a thread per unit must let every chunk take its window.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "searcher/decode/compressed_formats.h"
#include "searcher/gzip/gzip_chunks.h"
#include "searcher/inflate/inflate_markers.h"

namespace wispmark {
namespace {

using inflate::kFirstMarker;
using inflate::kWindowBytes;

enum class Role : uint8_t {
  Member,         // starts at a member's header; its window is bytes
  ChunkBytes,     // starts at a block; its last 32 KiB are bytes
  ChunkTail,      // starts at a block; its last symbols hold markers
  ChunkToMember,  // starts at a block and ends where the next member begins
  Last,           // the unit behind them all; it only waits for its window
};

struct ChainCase {
  const char* Name;
  std::vector<Role> Roles;
};

const ChainCase kCases[] = {
    // The schedule that hung: the member's window and the chunk's tail behind it both waited until a
    // unit two places before them ended, and that unit's end resolved nothing past the unit between.
    {"a member behind a chunk that ends at it",
     {Role::Member, Role::ChunkToMember, Role::Member, Role::ChunkTail, Role::Last}},
    {"tails behind tails", {Role::Member, Role::ChunkTail, Role::ChunkTail, Role::ChunkTail, Role::Last}},
    {"bytes between tails", {Role::Member, Role::ChunkTail, Role::ChunkBytes, Role::ChunkTail, Role::Last}},
    {"two members, tails in both", {Role::Member, Role::ChunkTail, Role::Member, Role::ChunkTail, Role::Last}},
    {"a chunk to a member behind a tail",
     {Role::Member, Role::ChunkTail, Role::ChunkToMember, Role::Member, Role::Last}},
};

constexpr uint64_t kUnitBytes = 1000;

bool IsChunk(Role role) { return role != Role::Member; }

// A unit's own bytes: a pattern of its own, so that a window taken from the wrong unit shows.
std::string OwnBytes(size_t unit) {
  std::string bytes(kWindowBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + unit * 31) % 251);
  return bytes;
}

// A tail: literals and markers that reach into every part of the window before it.
std::vector<uint16_t> TailOf(size_t unit) {
  std::vector<uint16_t> tail;
  for (uint32_t i = 0; i < 300; ++i) {
    tail.push_back(static_cast<uint16_t>(kFirstMarker + (i * 977 + unit) % kWindowBytes));
    tail.push_back(static_cast<uint16_t>('a' + (i + unit) % 26));
  }
  return tail;
}

// The plain reference: the member's last 32 KiB at each unit's end, from the windows before it.
std::vector<std::string> ExpectedWindows(const std::vector<Role>& roles) {
  std::vector<std::string> windows(roles.size());
  for (size_t u = 0; u < roles.size(); ++u) {
    if (roles[u] == Role::Member || roles[u] == Role::ChunkBytes) windows[u] = OwnBytes(u);
    if (roles[u] != Role::ChunkTail) continue;
    std::string joined = windows[u - 1];
    for (uint16_t symbol : TailOf(u))
      joined += symbol < kFirstMarker ? static_cast<char>(symbol) : windows[u - 1][symbol - kFirstMarker];
    windows[u] = joined.substr(joined.size() - kWindowBytes);
  }
  return windows;
}

struct Chain {
  std::vector<uint8_t> Compressed;
  UnitLayout Layout;
  GzipChain* Records;
};

void MakeChain(Chain& chain, const std::vector<Role>& roles) {
  chain.Compressed.assign((roles.size() + 1) * kUnitBytes, 0);
  std::vector<GzipUnitStart> starts;
  for (size_t u = 0; u < roles.size(); ++u)
    starts.push_back({u * kUnitBytes * 8, roles[u] == Role::Member ? GzipStartKind::Member : GzipStartKind::Block});
  chain.Layout = GzipLayoutFromStarts(chain.Compressed, starts);
  chain.Records = static_cast<GzipChain*>(chain.Layout.FormatRecords.get());
}

// One event of a unit's decoder: its end, then what it leaves the unit behind it.
void RunEvent(GzipChain& chain, const std::vector<Role>& roles, size_t unit, int event) {
  if (event == 0) return NoteEnded(chain, static_cast<int64_t>(unit), (unit + 1) * kUnitBytes * 8, false);
  if (roles[unit] == Role::ChunkTail) {
    const std::vector<uint16_t> tail = TailOf(unit);
    return PublishTail(chain, static_cast<int64_t>(unit), tail);
  }
  const std::string bytes = OwnBytes(unit);
  PublishWindow(chain, static_cast<int64_t>(unit), {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

int EventsOf(Role role) { return role == Role::Last ? 0 : role == Role::ChunkToMember ? 1 : 2; }

// Every interleaving of the units' events, each unit's own in its order.
void EveryOrder(const std::vector<Role>& roles, std::vector<std::pair<size_t, int>>& order, std::vector<int>& next,
                const std::function<void(const std::vector<std::pair<size_t, int>>&)>& visit) {
  bool any = false;
  for (size_t u = 0; u < roles.size(); ++u) {
    if (next[u] == EventsOf(roles[u])) continue;
    any = true;
    order.push_back({u, next[u]++});
    EveryOrder(roles, order, next, visit);
    --next[u];
    order.pop_back();
  }
  if (!any) visit(order);
}

std::string OrderText(const std::vector<std::pair<size_t, int>>& order) {
  std::string text;
  for (const auto& [unit, event] : order) text += (event == 0 ? " end " : " leave ") + std::to_string(unit);
  return text;
}

TEST(GzipChain, EveryOrderOfEndsAndWindowsLeavesEveryChunkItsWindow) {
  for (const ChainCase& chainCase : kCases) {
    SCOPED_TRACE(chainCase.Name);
    const std::vector<Role>& roles = chainCase.Roles;
    const std::vector<std::string> expected = ExpectedWindows(roles);
    std::vector<std::pair<size_t, int>> order;
    std::vector<int> next(roles.size(), 0);
    EveryOrder(roles, order, next, [&](const std::vector<std::pair<size_t, int>>& events) {
      Chain chain;
      MakeChain(chain, roles);
      for (const auto& [unit, event] : events) RunEvent(*chain.Records, roles, unit, event);
      for (size_t u = 1; u < roles.size(); ++u) {
        int64_t before = -1;
        ASSERT_EQ(WaitForFate(*chain.Records, static_cast<int64_t>(u), before), ChunkFate::True);
        ASSERT_EQ(before, static_cast<int64_t>(u) - 1);
        if (!IsChunk(roles[u])) continue;
        // A window not ready now never will be: every event has run.
        ASSERT_TRUE(chain.Records->Links[u - 1].WindowReady) << "unit " << u << " waits, after" << OrderText(events);
        std::string window(kWindowBytes, '\0');
        ASSERT_EQ(TakeWindow(*chain.Records, before, reinterpret_cast<uint8_t*>(window.data())), kWindowBytes);
        ASSERT_TRUE(window == expected[u - 1]) << "unit " << u << "'s window, after" << OrderText(events);
      }
    });
  }
}

// The same events on a thread per unit, each chunk then taking its window as its decoder does:
// the waits and wake-ups of the chain, for ThreadSanitizer and a loaded machine.
TEST(GzipChain, ThreadsPerUnitEachTakeTheirWindow) {
  for (const ChainCase& chainCase : kCases) {
    SCOPED_TRACE(chainCase.Name);
    const std::vector<Role>& roles = chainCase.Roles;
    const std::vector<std::string> expected = ExpectedWindows(roles);
    for (int round = 0; round < 50; ++round) {
      Chain chain;
      MakeChain(chain, roles);
      std::vector<std::string> taken(roles.size());
      std::vector<std::thread> units;
      for (size_t u = 0; u < roles.size(); ++u)
        units.emplace_back([&, u] {
          for (int event = 0; event < EventsOf(roles[u]); ++event) RunEvent(*chain.Records, roles, u, event);
          if (u == 0 || !IsChunk(roles[u])) return;
          int64_t before = -1;
          if (WaitForFate(*chain.Records, static_cast<int64_t>(u), before) != ChunkFate::True) return;
          taken[u].assign(kWindowBytes, '\0');
          if (TakeWindow(*chain.Records, before, reinterpret_cast<uint8_t*>(taken[u].data())) != kWindowBytes)
            taken[u].clear();
        });
      for (std::thread& unit : units) unit.join();
      for (size_t u = 1; u < roles.size(); ++u) {
        if (!IsChunk(roles[u])) continue;
        EXPECT_TRUE(taken[u] == expected[u - 1]) << "unit " << u << ", round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace wispmark

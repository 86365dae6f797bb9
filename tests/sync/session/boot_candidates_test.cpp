#include "sync/session/boot_candidates.h"

#include <gtest/gtest.h>

namespace qv::sync::transport {
namespace {

using Ids = std::vector<std::string>;

// Plays a session's snapshot requests: who is asked, in order, as requests fail in given ways.
struct Session {
  BootCandidates c;
  Ids asked;
  void ask() {
    if (auto next = c.next_to_ask()) {
      asked.push_back(*next);
      c.asked(*next);
    }
  }
  // A request or transfer that broke (refused offer, broken stream, request deadline): give up the
  // target, ask the next at once.
  void broken() {
    c.give_up(c.target());
    ask();
  }
  // An import that failed: the import clears the target; the give-up rotates on the sender; the
  // deadline that follows gives up the target (none by then) and asks.
  void import_failed() {
    const auto sender = c.take_target();
    c.give_up(sender);
    c.give_up(c.target());
    ask();
  }
  void offline(const std::string& d) {
    if (c.on_offline(d)) c.give_up(c.target());
    ask();
  }
};

TEST(BootCandidates, EachPeerIsAskedInTurn) {
  struct Case {
    const char* name;
    Ids online;
    std::function<void(Session&)> run;
    Ids asked;
  };
  const Case cases[] = {
      {"failed import asks the next, once each", {"C", "A"},
       [](Session& s) { s.ask(), s.import_failed(); }, {"C", "A"}},
      {"failed imports cycle through three", {"C", "A", "B"},
       [](Session& s) { s.ask(), s.import_failed(), s.import_failed(), s.import_failed(); }, {"C", "A", "B", "C"}},
      {"broken transfers cycle", {"A", "B", "C"}, [](Session& s) { s.ask(), s.broken(), s.broken(); },
       {"A", "B", "C"}},
      {"one candidate is asked again", {"A"}, [](Session& s) { s.ask(), s.broken(), s.import_failed(); },
       {"A", "A", "A"}},
      {"offline target: the next in report order", {"A", "B", "C"}, [](Session& s) { s.ask(), s.offline("A"); },
       {"A", "B"}},
      {"offline non-target changes no turn", {"A", "B", "C"},
       [](Session& s) { s.ask(), s.offline("B"), s.broken(); }, {"A", "C"}},
      {"a request out asks nobody else", {"A", "B"}, [](Session& s) { s.ask(), s.ask(); }, {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    for (const auto& d : c.online) s.c.on_online(d);
    c.run(s);
    EXPECT_EQ(s.asked, c.asked);
  }
}

TEST(BootCandidates, OnlineTwiceIsQueuedOnce) {
  BootCandidates c;
  for (const char* d : {"A", "B", "A"}) c.on_online(d);
  EXPECT_EQ(c.queue(), (std::deque<std::string>{"A", "B"}));
  EXPECT_FALSE(c.on_offline("A"));  // not the target
  EXPECT_EQ(c.queue(), (std::deque<std::string>{"B"}));
}

TEST(BootCandidates, OnlyTheTargetsOfferAndThisTransfersChunksCount) {
  EXPECT_TRUE(offer_wanted(false, "A", "A"));
  EXPECT_FALSE(offer_wanted(false, "A", "B"));       // another peer's offer
  EXPECT_FALSE(offer_wanted(false, std::nullopt, "A"));
  EXPECT_FALSE(offer_wanted(true, "A", "A"));        // the space is already here
  EXPECT_FALSE(chunk_rearms(boot::ChunkOutcome::Ignored));  // another transfer's chunk
  EXPECT_TRUE(chunk_rearms(boot::ChunkOutcome::Accepted));
}

}  // namespace
}  // namespace qv::sync::transport

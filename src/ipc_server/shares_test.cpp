#include "shares.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellmora_agent::ipc_server {
namespace {

using Refusal = ConnectionShares::Refusal;

PeerIdentity share_user(uid_t uid) { return PeerIdentity{"pid=1", false, uid, 1}; }
PeerIdentity share_root() { return PeerIdentity{"pid=2", true, 0u, 2}; }

// Takes places for `peer` until one is refused; the places taken stay held.
std::pair<std::size_t, Refusal> take_all(ConnectionShares& shares, const PeerIdentity& peer,
                                         std::vector<ConnectionShares::Place>& held) {
  for (std::size_t n = 0;; ++n) {
    auto place = shares.try_take(peer);
    if (!place) return {n, place.error()};
    held.push_back(std::move(*place));
  }
}

TEST(ConnectionShares, NoUserLocksOutRootOrTheOtherUsers) {
  ConnectionShares shares({});
  std::vector<ConnectionShares::Place> held;
  EXPECT_EQ(take_all(shares, share_user(65534), held), std::make_pair(std::size_t{8}, Refusal::UserShare));
  EXPECT_EQ(take_all(shares, share_user(1000), held), std::make_pair(std::size_t{8}, Refusal::UserShare));
  // Three users hold every place unprivileged peers may have.
  EXPECT_EQ(take_all(shares, share_user(1001), held), std::make_pair(std::size_t{8}, Refusal::UnprivilegedShare));
  EXPECT_EQ(take_all(shares, share_user(1002), held), std::make_pair(std::size_t{0}, Refusal::UnprivilegedShare));
  // The rest is root's, and then nobody's.
  EXPECT_EQ(take_all(shares, share_root(), held), std::make_pair(std::size_t{8}, Refusal::Full));
  EXPECT_EQ(shares.limit_of(Refusal::Full), 32u);
  EXPECT_EQ(shares.limit_of(Refusal::UnprivilegedShare), 24u);
  EXPECT_EQ(shares.limit_of(Refusal::UserShare), 8u);

  // A place given back is taken again by whoever comes next.
  held.erase(held.begin());  // one of uid 65534's
  EXPECT_EQ(take_all(shares, share_user(1000), held), std::make_pair(std::size_t{0}, Refusal::UserShare));
  EXPECT_EQ(take_all(shares, share_user(1002), held), std::make_pair(std::size_t{1}, Refusal::Full));
  held.clear();
  EXPECT_EQ(take_all(shares, share_root(), held), std::make_pair(std::size_t{32}, Refusal::Full));
}

TEST(ConnectionShares, RootMayHoldEveryPlaceAndUnreadablePeersShareOneAccount) {
  ConnectionShares shares({});
  std::vector<ConnectionShares::Place> held;
  EXPECT_EQ(take_all(shares, share_root(), held), std::make_pair(std::size_t{32}, Refusal::Full));
  held.clear();
  const PeerIdentity unknown{"named-pipe client", false};
  EXPECT_EQ(take_all(shares, unknown, held), std::make_pair(std::size_t{8}, Refusal::UserShare));
}

// However many accounts (or subordinate uids of one) fill the unprivileged
// share, users at the machine still come in, a few each, and root keeps
// room; each step takes places until one is refused.
TEST(ConnectionShares, UsersAtTheMachineComeInPastTheOthersShare) {
  struct Step {
    const char* what;
    PeerIdentity peer;
    bool at_the_machine;
    std::size_t taken;
    Refusal refused;
  };
  const std::vector<Step> steps = {
      {"an account", share_user(65534), false, 8, Refusal::UserShare},
      {"a subordinate uid", share_user(100000), false, 8, Refusal::UserShare},
      {"another subordinate uid", share_user(100001), false, 8, Refusal::UnprivilegedShare},
      {"one more", share_user(100002), false, 0, Refusal::UnprivilegedShare},
      {"a user at the machine", share_user(1000), true, 2, Refusal::UserShare},
      {"that user, not found at the machine", share_user(1000), false, 0, Refusal::UnprivilegedShare},
      {"a second user at the machine", share_user(1001), true, 2, Refusal::UnprivilegedShare},
      {"a third", share_user(1002), true, 0, Refusal::UnprivilegedShare},
      {"root", share_root(), false, 4, Refusal::Full},
  };
  ConnectionShares shares({});
  std::vector<ConnectionShares::Place> held;
  for (const auto& step : steps) {
    std::size_t n = 0;
    for (;; ++n) {
      auto place = step.at_the_machine ? shares.try_take_at_the_machine(step.peer) : shares.try_take(step.peer);
      if (!place) {
        EXPECT_EQ(place.error(), step.refused) << step.what;
        break;
      }
      held.push_back(std::move(*place));
    }
    EXPECT_EQ(n, step.taken) << step.what;
  }
  // A place kept for the users at the machine, given back, is theirs again.
  held.erase(held.begin() + 24);  // the first of uid 1000's
  EXPECT_FALSE(shares.try_take(share_user(100002)));
  EXPECT_TRUE(shares.try_take_at_the_machine(share_user(1002)));
}

// A user at the machine is held to its own share like anyone: places it took
// while the share had room count against it.
TEST(ConnectionShares, AUserAtTheMachineKeepsItsOwnShare) {
  ConnectionShares shares({});
  std::vector<ConnectionShares::Place> held;
  EXPECT_EQ(take_all(shares, share_user(1000), held), std::make_pair(std::size_t{8}, Refusal::UserShare));
  EXPECT_EQ(shares.try_take_at_the_machine(share_user(1000)).error(), Refusal::UserShare);
  // Where the share has room, a user at the machine takes an ordinary place.
  EXPECT_EQ(take_all(shares, share_user(65534), held), std::make_pair(std::size_t{8}, Refusal::UserShare));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(shares.try_take_at_the_machine(share_user(1001))) << i;
}

// Places are given back on the connections' own threads.
TEST(ConnectionShares, PlacesGivenBackFromManyThreads) {
  ConnectionShares shares({});
  std::vector<std::thread> threads;
  for (uid_t uid = 1000; uid < 1004; ++uid) {
    threads.emplace_back([&shares, uid] {
      for (int i = 0; i < 2000; ++i) {
        auto place = shares.try_take(share_user(uid));
        auto moved = std::move(place);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<ConnectionShares::Place> held;
  EXPECT_EQ(take_all(shares, share_root(), held), std::make_pair(std::size_t{32}, Refusal::Full));
}

}  // namespace
}  // namespace pellmora_agent::ipc_server

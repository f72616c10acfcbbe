#include "http/loop/budget.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using http::budget;
using http::holding;
using stall = holding::stall;

constexpr std::size_t KiB = 1024;

// A case's name as GoogleTest takes it.
std::string test_name(std::string name) {
    for (char& ch : name)
        if (ch == ' ')
            ch = '_';
    return name;
}

// One connection as a case sets it up: what its session holds, the unfinished head among it, and why
// it reads no more, if it does not.
struct conn {
    std::size_t bytes, head;
    stall why = stall::none;
    bool read_since_sweep = false; // stalled on unread replies, some of them moved after the sweep
};

struct ending_case {
    std::string name;
    std::size_t limit;
    std::vector<conn> conns;
    bool after_a_sweep;                      // a sweep has passed since they stalled
    std::vector<std::pair<int, bool>> ended; // which end, in order, and whether as a refused head
    bool backlogged = false;                 // connections wait in the listener's queue for room
};

void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class budget_decisions : public testing::TestWithParam<ending_case> {};

TEST_P(budget_decisions, end_the_largest_holders_only_where_the_sum_cannot_hold_otherwise) {
    const ending_case& c = GetParam();
    budget b;
    b.set_limit(c.limit);
    std::vector<holding> hs(c.conns.size());
    for (std::size_t i = 0; i < hs.size(); ++i) {
        b.open(hs[i]);
        b.hold(hs[i], c.conns[i].bytes, c.conns[i].head);
        if (c.conns[i].why != stall::none)
            b.stall(hs[i], c.conns[i].why);
        b.progress(hs[i]); // its replies moved as it stalled, while its client's window filled
    }
    if (c.after_a_sweep)
        b.release(budget::clock::now(), false, [](holding&) {});
    for (std::size_t i = 0; i < hs.size(); ++i)
        if (c.conns[i].read_since_sweep)
            b.progress(hs[i]);
    b.set_backlogged(c.backlogged);
    std::vector<std::pair<int, bool>> ended;
    for (budget::ending e; (e = b.next_to_end()).who != nullptr;) {
        ended.emplace_back(static_cast<int>(e.who - hs.data()), e.head);
        b.close(*e.who); // as the loop does for a refused head soon after, and for a client it resets
    }
    EXPECT_EQ(ended, c.ended);
}

// What each connection is counted at: its session, its socket, and what the kernel may hold for it.
constexpr std::size_t socket = budget::socket_bytes;
constexpr std::size_t waiting = budget::receive_bound;
constexpr std::size_t unread = budget::receive_bound + budget::send_bound;

INSTANTIATE_TEST_SUITE_P(
    cases, budget_decisions,
    testing::Values(
        // The sum under the budget: nothing ends, whatever the heads' sizes and stalls.
        ending_case{"under",
                    4 * (512 * KiB + socket + unread),
                    {{512 * KiB, 512 * KiB},
                     {512 * KiB, 0, stall::unread_replies},
                     {512 * KiB, 0, stall::unread_replies},
                     {60 * KiB, 60 * KiB, stall::waiting_head}},
                    true,
                    {}},
        // Over it: the heads beyond the floor are refused, largest first, until it holds again.
        ending_case{
            "large heads",
            400 * KiB,
            {{300 * KiB, 300 * KiB}, {400 * KiB, 400 * KiB}, {100 * KiB, 100 * KiB}, {64 * KiB, 64 * KiB}},
            false,
            {{1, true}, {0, true}}},
        // Over it but below the hard line: the stalled wait, the heads at the floor read on.
        ending_case{"short",
                    800 * KiB,
                    {{300 * KiB, 0, stall::unread_replies},
                     {64 * KiB, 64 * KiB, stall::waiting_head},
                     {400 * KiB, 64 * KiB}},
                    true,
                    {}},
        // Beyond the hard line: waiting heads are refused whatever their size, largest holder first, and
        // a client that left its replies unread for a sweep is closed, until the sum is back at the line.
        ending_case{"hard line",
                    40 * KiB,
                    {{10 * KiB, 10 * KiB, stall::waiting_head},
                     {64 * KiB, 0, stall::unread_replies},
                     {40 * KiB, 40 * KiB, stall::waiting_head},
                     {5 * KiB, 0}},
                    true,
                    {{1, false}, {2, true}}},
        // Beyond the hard line, a client whose sends moved bytes only while its window filled, none
        // since the last sweep, reads nothing: it is ended. One whose replies moved since reads them,
        // however slowly: it is not.
        ending_case{"sends moved then none",
                    40 * KiB,
                    {{64 * KiB, 0, stall::unread_replies, true},
                     {64 * KiB, 0, stall::unread_replies},
                     {64 * KiB, 0, stall::unread_replies, true}},
                    true,
                    {{1, false}}},
        // Three waiting heads beyond the hard line: ending the largest brings the sum back to it...
        ending_case{"waiting heads",
                    80 * KiB,
                    {{40 * KiB, 40 * KiB, stall::waiting_head},
                     {30 * KiB, 30 * KiB, stall::waiting_head},
                     {20 * KiB, 20 * KiB, stall::waiting_head}},
                    true,
                    {{0, true}}},
        // ... but while connections wait to be accepted, the stalled end down to the budget, to make
        // room for them.
        ending_case{"waiting heads and a queue",
                    80 * KiB,
                    {{40 * KiB, 40 * KiB, stall::waiting_head},
                     {30 * KiB, 30 * KiB, stall::waiting_head},
                     {20 * KiB, 20 * KiB, stall::waiting_head}},
                    true,
                    {{0, true}, {1, true}},
                    true},
        // Under the budget a queue ends no one.
        ending_case{"a queue under the budget",
                    300 * KiB,
                    {{40 * KiB, 40 * KiB, stall::waiting_head}, {64 * KiB, 0, stall::unread_replies}},
                    true,
                    {},
                    true},
        // A client whose replies stalled in this very sweep may yet read them: only the waiting go.
        ending_case{"fresh stall",
                    100 * KiB,
                    {{64 * KiB, 0, stall::unread_replies},
                     {40 * KiB, 40 * KiB, stall::waiting_head},
                     {30 * KiB, 30 * KiB, stall::waiting_head}},
                    false,
                    {{1, true}, {2, true}}},
        // Connections that read and whose replies are read are never ended, even beyond the hard line.
        ending_case{"readers", 100 * KiB, {{200 * KiB, 0}, {64 * KiB, 64 * KiB}}, true, {}}),
    [](const testing::TestParamInfo<ending_case>& i) { return test_name(i.param.name); });

TEST(budget, counts_what_the_kernel_may_hold_for_each_connection) {
    budget b;
    holding h;
    b.open(h); // its first head is coming
    EXPECT_EQ(b.held(), socket + waiting);
    b.hold(h, 0, 0); // nothing of it read yet
    EXPECT_EQ(b.held(), socket + waiting);
    b.hold(h, 10 * KiB, 0); // a request in hand whole: its socket alone besides
    EXPECT_EQ(b.held(), 10 * KiB + socket);
    b.hold(h, 0, 0); // between requests
    EXPECT_EQ(b.held(), socket);
    b.hold(h, 10 * KiB, 10 * KiB); // a head coming: the rest of it may wait in the receive buffer
    EXPECT_EQ(b.held(), 10 * KiB + socket + waiting);
    b.hold(h, 10 * KiB, 0);
    b.stall(h, stall::unread_replies); // and its unread replies in the send buffer
    EXPECT_EQ(b.held(), 10 * KiB + socket + unread);
    b.stall(h, stall::waiting_head);
    EXPECT_EQ(b.held(), 10 * KiB + socket + waiting);
    b.unstall(h);
    EXPECT_EQ(b.held(), 10 * KiB + socket);
    b.hold(h, 10 * KiB, 10 * KiB);
    b.stall(h, stall::waiting_head);
    b.close(h);
    EXPECT_EQ(b.held(), 0u);
    EXPECT_FALSE(b.timed()); // nothing waits any more

    holding silent;
    b.open(silent, false); // its client has sent nothing yet: it holds nothing in the kernel
    EXPECT_EQ(b.held(), socket);
    b.hold(silent, 0, 0);
    EXPECT_EQ(b.held(), socket);
    b.hold(silent, KiB, KiB); // its first bytes came, the rest of its head may wait in the receive buffer
    EXPECT_EQ(b.held(), KiB + socket + waiting);
    b.close(silent);
}

// Waiting heads read on as room appears, those that waited longest first, as many as the room holds
// at the floor; each sweep lets the longest waiting out whatever the room, to learn whether their
// clients are still there, but not at the hard line unless the loop is idle.
TEST(budget, lets_waiting_heads_read_on_in_order) {
    budget b;
    b.set_limit(1024 * KiB);
    std::vector<holding> hs(4);
    for (holding& h : hs) {
        b.open(h);
        b.hold(h, 64 * KiB, 64 * KiB);
        b.stall(h, stall::waiting_head);
    }
    holding big;
    b.open(big);
    b.hold(big, 1200 * KiB, 0);
    std::vector<holding*> read;
    const auto read_on = [&](holding& h) {
        EXPECT_FALSE(h.waiting());
        read.push_back(&h);
    };
    b.release_by_room(read_on); // over the budget: no room
    EXPECT_TRUE(read.empty());
    b.unstall(hs[1]); // its peer ended: it left the queue, its head still coming
    b.hold(big, 1024 * KiB - 2 * budget::head_floor - 4 * 64 * KiB - 5 * socket - 4 * waiting, 0);
    b.release_by_room(read_on); // room for two at the floor
    EXPECT_EQ(read, (std::vector<holding*>{&hs[0], &hs[2]}));
    EXPECT_TRUE(b.timed());

    read.clear();
    b.hold(big, 2048 * KiB, 0); // beyond the hard line
    const budget::clock::time_point now = budget::clock::now();
    b.release(now, false, read_on);
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(b.next_sweep(), now + budget::sweep_every);
    b.release(now + budget::sweep_every, true, read_on); // idle: out all the same
    EXPECT_EQ(read, (std::vector<holding*>{&hs[3]}));
    EXPECT_TRUE(hs[3].released_by_sweep);
    EXPECT_FALSE(b.timed());
    // Let out, it reads on while its head grows; at the hard line it waits again, to be refused.
    b.hold(big, 500 * KiB, 0);
    b.hold(hs[3], 100 * KiB, 100 * KiB);
    EXPECT_TRUE(hs[3].released_by_sweep);
    b.hold(big, 2048 * KiB, 0);
    b.hold(hs[3], 104 * KiB, 104 * KiB);
    EXPECT_FALSE(hs[3].released_by_sweep);
}

// A connection is accepted only while what the kernel may hold for it, its first head coming, stays
// within the hard line of the whole budget, whichever loop holds the rest.
TEST(budget, admits_connections_within_the_hard_line) {
    const std::size_t total = 1000 * KiB, line = total + total / 4;
    const std::size_t fresh = socket + waiting;
    struct admission_case {
        std::size_t mine, theirs; // what each of two loops sharing the budget holds, a socket at least
        bool admits;
    };
    for (const admission_case& c : std::vector<admission_case>{{socket, socket, true},
                                                               {line - fresh - socket, socket, true},
                                                               {line - fresh - socket + 1, socket, false},
                                                               {socket, line - fresh - socket, true},
                                                               {socket, line - fresh - socket + 1, false}}) {
        http::budget_pool pool(total, 2);
        budget mine, theirs;
        mine.share(pool, 0);
        theirs.share(pool, 1);
        holding a, b;
        mine.open(a);
        mine.hold(a, KiB, 0); // its first request came whole
        mine.hold(a, c.mine - socket, 0);
        theirs.open(b);
        theirs.hold(b, KiB, 0);
        theirs.hold(b, c.theirs - socket, 0);
        theirs.sync();
        EXPECT_EQ(mine.admits(), c.admits) << "mine " << c.mine << ", theirs " << c.theirs;
    }
    budget alone;
    alone.set_limit(total);
    holding h;
    alone.open(h);
    alone.hold(h, line - fresh - socket, 0);
    EXPECT_TRUE(alone.admits());
    alone.hold(h, line - fresh - socket + 1, 0);
    EXPECT_FALSE(alone.admits());
}

} // namespace

namespace {

// Loops sharing one budget by need, each holding what a case gives it (one head each, beyond the floor,
// so that any of them could be refused), each looking at the others in turn, in either order: nothing is
// refused while the sum is under the budget, whichever loop holds it; over it, only loops beyond their
// equal shares refuse, and once they have, the sum holds.
struct shared_case {
    std::string name;
    std::vector<std::size_t> heads; // in KiB, one per loop
};

void PrintTo(const shared_case& c, std::ostream* os) { *os << c.name; }

class shared_budget : public testing::TestWithParam<shared_case> {};

TEST_P(shared_budget, refuses_only_where_the_sum_is_over) {
    const shared_case& c = GetParam();
    constexpr std::size_t total = 4096 * KiB;
    http::budget_pool pool(total, c.heads.size());
    std::size_t sum = 0;
    for (const std::size_t h : c.heads)
        sum += h * KiB;
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "the last loop looks first" : "the first loop looks first");
        std::vector<budget> loops(c.heads.size());
        std::vector<holding> hs(c.heads.size());
        for (std::size_t i = 0; i < loops.size(); ++i)
            loops[i].share(pool, i);
        for (std::size_t i = 0; i < loops.size(); ++i)
            loops[i].hold(hs[i], c.heads[i] * KiB, c.heads[i] * KiB);
        std::size_t refused = 0;
        for (std::size_t n = 0; n < loops.size(); ++n) {
            const std::size_t i = backwards ? loops.size() - 1 - n : n;
            loops[i].sync(); // as a sweep does, a few times a second
            if (loops[i].next_to_end().who == nullptr)
                continue;
            EXPECT_GT(c.heads[i] * KiB, total / c.heads.size()) << "loop " << i << " within its equal share";
            refused += c.heads[i] * KiB;
            loops[i].hold(hs[i], 0, 0); // the refused head's memory is freed at once
        }
        if (sum <= total) {
            EXPECT_EQ(refused, 0u);
        }
        EXPECT_LE(sum - refused, total);
        for (std::size_t i = 0; i < loops.size(); ++i)
            loops[i].hold(hs[i], 0, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, shared_budget,
                         testing::Values(shared_case{"one loop holds nearly all", {3900, 0, 0}},
                                         shared_case{"uneven under the sum", {2000, 1000, 900}},
                                         shared_case{"over the sum", {2000, 1500, 900}},
                                         shared_case{"two beyond their shares", {2000, 1900, 200}},
                                         shared_case{"all beyond", {1600, 1500, 1400}},
                                         shared_case{"the first alone over it", {5000, 0}}),
                         [](const testing::TestParamInfo<shared_case>& i) {
                             return test_name(i.param.name);
                         });

} // namespace

#include "http/loop/ticketed_queue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace {

struct member {
    char name;
};

// Steps, each a letter and a member's name: "+a" a joins, "-a" a leaves, "<a" the first member leaves
// and is a ("<." none is in). Then what the queue holds: its first member's name, or "." when empty;
// what it keeps for that member is the order in which it joined.
struct case_ {
    const char* name;
    const char* steps;
    char first;
};

void PrintTo(const case_& c, std::ostream* os) { *os << c.name; }

class ticketed : public testing::TestWithParam<case_> {};

TEST_P(ticketed, members_leave_in_order_or_early) {
    const case_& c = GetParam();
    std::map<char, member> members;
    std::map<char, std::uint32_t> tickets;
    std::map<char, int> kept;
    http::ticketed_queue<member, int> q;
    int joined = 0;
    for (const char* s = c.steps; *s != '\0'; s += 2) {
        const char who = s[1];
        if (*s == '+') {
            members[who] = {who};
            kept[who] = joined++;
            tickets[who] = q.join(&members[who], kept[who]);
        } else if (*s == '-') {
            q.leave(tickets.at(who));
        } else {
            const member* m = q.pop();
            EXPECT_EQ(m == nullptr ? '.' : m->name, who) << "at step " << (s - c.steps) / 2;
        }
    }
    if (c.first == '.') {
        EXPECT_TRUE(q.empty());
    } else {
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(q.front().member->name, c.first);
        EXPECT_EQ(q.front().kept, kept.at(c.first));
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, ticketed,
    testing::Values(case_{"in_order", "+a+b+c<a", 'b'}, case_{"the_first_leaves_early", "+a+b+c-a", 'b'},
                    case_{"one_in_the_middle_leaves", "+a+b+c-b<a<c", '.'},
                    case_{"the_last_leaves_and_its_place_goes", "+a+b-b-a", '.'},
                    case_{"all_but_the_last_leave_early", "+a+b+c-a-b", 'c'},
                    case_{"tickets_go_on_after_the_queue_empties", "+a<a+b+c-b<c<.", '.'},
                    case_{"a_member_joins_behind_empty_places", "+a+b+c-b-c+d-a", 'd'},
                    case_{"none_to_pop", "<.", '.'}),
    [](const testing::TestParamInfo<case_>& info) { return std::string(info.param.name); });

} // namespace

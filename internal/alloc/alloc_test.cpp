/*
 * Checks Allocate in two ways: a table of small pools with the exact plan expected for each, and
 * thousands of generated pools for which only general rules are checked. The short builder
 * functions keep the table readable by filling in just the fields a case depends on. Plans are
 * compared whole, so the order of assignments and steals is part of what is tested. The random
 * test derives its expectations from the input alone, then calls Allocate again on reordered and
 * rotated copies, which must give the same plan.
 */
#include "internal/alloc/alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace skeldrin::alloc {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Plan
// and outside the unnamed one below. A plan with one entry in each list prints as "{assign: s1->A;
// steal: a1:A->B}".
void PrintTo(const Plan& p, std::ostream* os) {
  *os << "{assign:";
  for (const Assignment& a : p.Assign)
    *os << " " << a.Slot << "->" << a.Target;
  *os << "; steal:";
  for (const Steal& s : p.Steal)
    *os << " " << s.Slot << ":" << s.From << "->" << s.To;
  *os << "}";
}

namespace {

// Seconds since the epoch; enough to order times.
base::Time at(int64_t sec) {
  // The largest times used here stay within 64 bits: clock(10, 10) is about 1.7e18 nanoseconds,
  // and the limit is about 9.2e18.
  return base::Time::FromUnixNano(sec * 1'000'000'000);
}
// A wall-clock time of day, for demand times.
base::Time clock(int hour, int minute) {
  // Only the order of these times matters to Allocate; clock(10, 5) is 300 seconds later than
  // clock(10, 0).
  return at(1'700'000'000 + hour * 3600 + minute * 60);
}

// A default lastDemand is the zero time, which stands for demand never seen. A cold target built
// that way can still receive a spare runner but not another target's last one.
Target tgt(std::string name, int64_t queued, base::Time lastDemand = {}, bool failing = false) {
  return Target{
      .Name = std::move(name), .Queued = queued, .LastDemand = lastDemand, .Failing = failing};
}
// Beside a healthy target the need of a failing one is capped at one slot, less what is pending.
// With 5 queued and nothing pending, A needs min(5, 1) = 1: it gets s1, is then blocked, and s2 to
// s4 all go to the healthy B.
Target failing(std::string name, int64_t queued) {
  return tgt(std::move(name), queued, {}, true);
}

// Relies on the defaults of Slot, which are Phase::Free and an empty target.
Slot freeSlot(std::string name) {
  return Slot{.Name = std::move(name)};
}
// The since time decides which runner leaves first, the oldest going before the others and equal
// times falling back to the name.
Slot idle(std::string name, std::string target, base::Time since) {
  return Slot{.Name = std::move(name),
              .Target = std::move(target),
              .Phase = Phase::Idle,
              .IdleSince = since};
}
// A busy slot counts towards what its target holds but does not reduce its need: with 3 queued, 1
// busy, 1 idle and 1 pending, the need is 3 - 2 = 1.
Slot busy(std::string name, std::string target) {
  return Slot{.Name = std::move(name), .Target = std::move(target), .Phase = Phase::Busy};
}
// A pending slot covers one queued run and makes its target warm, yet it can never be stolen,
// since steals draw on idle slots alone.
Slot pending(std::string name, std::string target) {
  return Slot{.Name = std::move(name), .Target = std::move(target), .Phase = Phase::Pending};
}

Assignment give(std::string slot, std::string target) {
  return Assignment{.Slot = std::move(slot), .Target = std::move(target)};
}
// The arguments go slot, donor, receiver, the same order in which PrintTo shows a steal.
Steal moveIdle(std::string slot, std::string from, std::string to) {
  return Steal{.Slot = std::move(slot), .From = std::move(from), .To = std::move(to)};
}

// An empty want is a real expectation: it demands that nothing is assigned and nothing is stolen.
struct Case {
  std::string name;
  Input in;
  Plan want;
};

// Fewest held is judged again after every gift. Take A and B with 2 queued each and one busy
// runner on A: B holds 0 against 1, so s1 goes to B. Now both hold 1 and A wins on rank with s2,
// then B at 1 against 2 gets s3, and s4 meets the last need, that of A.
TEST(Allocate, Table) {
  // The cursor cases follow (Cursor % n + n) % n, the index that gets rank 0. With three targets,
  // -1 gives 2 and so C, while 4 gives 1 and so B. For the most negative value the remainder is
  // -2, and -2 + 3 = 1 gives B; taking the remainder first is what keeps the sum from overflowing.
  const std::vector<Case> cases = {
      {"draining plans nothing",
       {.Targets = {tgt("A", 3)},
        .Slots = {freeSlot("s1"), idle("i1", "A", at(1))},
        .Draining = true},
       {}},
      {"no targets plans nothing", {.Slots = {freeSlot("s1"), idle("i1", "A", at(1))}}, {}},

      // Free slots.
      {"demand first, then the cold target",
       {.Targets = {tgt("A", 3), tgt("B", 0)},
        .Slots = {freeSlot("s1"), freeSlot("s2"), freeSlot("s3"), freeSlot("s4")}},
       {.Assign = {give("s1", "A"), give("s2", "A"), give("s3", "A"), give("s4", "B")}}},
      {"cursor 0 breaks a tie for the first target",
       {.Targets = {tgt("A", 0), tgt("B", 0)}, .Slots = {freeSlot("s1")}, .Cursor = 0},
       {.Assign = {give("s1", "A")}}},
      {"cursor 1 breaks a tie for the second target",
       {.Targets = {tgt("A", 0), tgt("B", 0)}, .Slots = {freeSlot("s1")}, .Cursor = 1},
       {.Assign = {give("s1", "B")}}},
      {"cursor -1 of three starts at the third",
       {.Targets = {tgt("A", 0), tgt("B", 0), tgt("C", 0)},
        .Slots = {freeSlot("s1")},
        .Cursor = -1},
       {.Assign = {give("s1", "C")}}},
      {"cursor past the end wraps",
       {.Targets = {tgt("A", 0), tgt("B", 0), tgt("C", 0)}, .Slots = {freeSlot("s1")}, .Cursor = 4},
       {.Assign = {give("s1", "B")}}},
      {"most negative cursor wraps without overflow",
       {.Targets = {tgt("A", 0), tgt("B", 0), tgt("C", 0)},
        .Slots = {freeSlot("s1")},
        .Cursor = std::numeric_limits<int64_t>::min()},
       {.Assign = {give("s1", "B")}}},
      {"more recent demand wins a cold tie over rank",
       {.Targets = {tgt("A", 0, clock(10, 0)), tgt("B", 0, clock(10, 5))},
        .Slots = {freeSlot("s1")}},
       {.Assign = {give("s1", "B")}}},
      {"free slots go out in byte-wise name order",
       {.Targets = {tgt("A", 3)},
        .Slots = {freeSlot("\xc3\xa9"), freeSlot("s2"), freeSlot("s10"), freeSlot("s1")}},
       {.Assign = {give("s1", "A"), give("s10", "A"), give("s2", "A"), give("\xc3\xa9", "A")}}},
      {"busy runners do not meet queued work, idle and pending ones do",
       {.Targets = {tgt("A", 3), tgt("B", 0)},
        .Slots = {busy("b", "A"), idle("i", "A", at(1)), pending("p", "A"), freeSlot("s1"),
                  freeSlot("s2")}},
       {.Assign = {give("s1", "A"), give("s2", "B")}}},
      {"demand goes to the target holding fewest",
       {.Targets = {tgt("A", 2), tgt("B", 2)},
        .Slots = {busy("b1", "A"), freeSlot("s1"), freeSlot("s2"), freeSlot("s3"), freeSlot("s4")}},
       {.Assign = {give("s1", "B"), give("s2", "A"), give("s3", "B"), give("s4", "A")}}},
      {"spread counts idle and pending but not busy, ties by recent demand",
       {.Targets = {tgt("A", 0), tgt("B", 0, clock(10, 0))},
        .Slots = {busy("b1", "A"), busy("b2", "A"), busy("b3", "A"), idle("i1", "B", at(1)),
                  freeSlot("s1"), freeSlot("s2"), freeSlot("s3"), freeSlot("s4")}},
       {.Assign = {give("s1", "A"), give("s2", "B"), give("s3", "A"), give("s4", "B")}}},
      {"a failing target gets one slot beside a healthy one",
       {.Targets = {failing("A", 5), tgt("B", 0)},
        .Slots = {freeSlot("s1"), freeSlot("s2"), freeSlot("s3"), freeSlot("s4")}},
       {.Assign = {give("s1", "A"), give("s2", "B"), give("s3", "B"), give("s4", "B")}}},
      {"with every target failing there is no cap",
       {.Targets = {failing("A", 5), failing("B", 0)},
        .Slots = {freeSlot("s1"), freeSlot("s2"), freeSlot("s3"), freeSlot("s4")}},
       {.Assign = {give("s1", "A"), give("s2", "A"), give("s3", "A"), give("s4", "A")}}},
      {"a failing target already pending gets nothing more",
       {.Targets = {failing("A", 5), tgt("B", 0)},
        .Slots = {pending("p", "A"), freeSlot("s1"), freeSlot("s2")}},
       {.Assign = {give("s1", "B"), give("s2", "B")}}},
      {"a failing cold target gets one slot, then is left out of the spread",
       {.Targets = {failing("A", 0), tgt("B", 0)},
        .Slots = {freeSlot("s1"), freeSlot("s2"), freeSlot("s3")}},
       {.Assign = {give("s1", "A"), give("s2", "B"), give("s3", "B")}}},

      // Input out of shape.
      {"a repeated target keeps its first occurrence",
       {.Targets = {tgt("B", 0), tgt("A", 0), tgt("A", 2)},
        .Slots = {freeSlot("s1"), freeSlot("s2")}},
       {.Assign = {give("s1", "B"), give("s2", "A")}}},
      {"ranks follow the input index past a dropped repeat",
       {.Targets = {tgt("A", 0), tgt("A", 0), tgt("B", 0), tgt("C", 0)},
        .Slots = {freeSlot("s1")},
        .Cursor = 2},
       {.Assign = {give("s1", "B")}}},
      {"a slot of an unknown target is neither assigned, counted nor stolen",
       {.Targets = {tgt("A", 1), tgt("B", 1)},
        .Slots = {pending("p", "gone"), idle("g", "gone", at(1)), freeSlot("f")}},
       {.Assign = {give("f", "A")}}},
      {"a slot of an unknown phase is neither free nor counted",
       {.Targets = {tgt("A", 1), tgt("B", 0)},
        .Slots = {Slot{.Name = "x", .Target = "A", .Phase = static_cast<Phase>(7)},
                  Slot{.Name = "y", .Phase = static_cast<Phase>(-1)}, freeSlot("f")}},
       {.Assign = {give("f", "A")}}},

      // Steals for queued work.
      {"oldest idle runners move from a target with no queued work",
       {.Targets = {tgt("A", 0), tgt("B", 2)},
        .Slots = {idle("a3", "A", at(3)), idle("a1", "A", at(1)), idle("a2", "A", at(2))}},
       {.Steal = {moveIdle("a1", "A", "B"), moveIdle("a2", "A", "B")}}},
      {"queued work may take a last idle runner",
       {.Targets = {tgt("A", 0, clock(10, 0)), tgt("B", 1)}, .Slots = {idle("a1", "A", at(1))}},
       {.Steal = {moveIdle("a1", "A", "B")}}},
      {"a target with queued work never donates",
       {.Targets = {tgt("A", 1), tgt("B", 2)},
        .Slots = {idle("a1", "A", at(1)), idle("a2", "A", at(2)), idle("a3", "A", at(3))}},
       {}},
      {"idle runners order by time, equal times by name",
       {.Targets = {tgt("A", 0), tgt("B", 2)},
        .Slots = {idle("z", "A", at(1)), idle("a", "A", at(2)), idle("m", "A", at(1))}},
       {.Steal = {moveIdle("m", "A", "B"), moveIdle("z", "A", "B")}}},
      {"an unset idle time counts as oldest",
       {.Targets = {tgt("A", 0), tgt("B", 1)},
        .Slots = {idle("a", "A", at(5)), idle("b", "A", {})}},
       {.Steal = {moveIdle("b", "A", "B")}}},
      {"the preferred donor has the oldest idle runner",
       {.Targets = {tgt("A", 0), tgt("B", 1), tgt("C", 0)},
        .Slots = {idle("a1", "A", at(3)), idle("a2", "A", at(4)), idle("c1", "C", at(2)),
                  idle("c2", "C", at(5))}},
       {.Steal = {moveIdle("c1", "C", "B")}}},
      {"preferred donors tied on time go by the oldest runner's name",
       {.Targets = {tgt("A", 0), tgt("B", 1), tgt("C", 0)},
        .Slots = {idle("x", "A", at(2)), idle("y", "A", at(3)), idle("c", "C", at(2)),
                  idle("d", "C", at(3))}},
       {.Steal = {moveIdle("c", "C", "B")}}},
      {"a donor with two idle runners comes before a last runner",
       {.Targets = {tgt("A", 0, clock(9, 0)), tgt("B", 1), tgt("C", 0, clock(10, 0))},
        .Slots = {idle("a1", "A", at(1)), idle("c1", "C", at(5)), idle("c2", "C", at(6))}},
       {.Steal = {moveIdle("c1", "C", "B")}}},
      {"negative queued work donates spare runners",
       {.Targets = {tgt("A", -1), tgt("B", 1)},
        .Slots = {idle("a1", "A", at(1)), idle("a2", "A", at(2))}},
       {.Steal = {moveIdle("a1", "A", "B")}}},
      {"negative queued work keeps its last runner",
       {.Targets = {tgt("A", -1), tgt("B", 1)}, .Slots = {idle("a1", "A", at(1))}},
       {}},
      {"a last runner comes from the earliest demand",
       {.Targets = {tgt("A", 0, clock(10, 0)), tgt("B", 1), tgt("C", 0, clock(9, 0))},
        .Slots = {idle("a1", "A", at(1)), idle("c1", "C", at(2))}},
       {.Steal = {moveIdle("c1", "C", "B")}}},
      {"last runners tied on demand go by rank, cursor 0",
       {.Targets = {tgt("A", 0, clock(9, 0)), tgt("B", 1), tgt("C", 0, clock(9, 0))},
        .Slots = {idle("a1", "A", at(2)), idle("c1", "C", at(1))},
        .Cursor = 0},
       {.Steal = {moveIdle("a1", "A", "B")}}},
      {"last runners tied on demand go by rank, cursor 2",
       {.Targets = {tgt("A", 0, clock(9, 0)), tgt("B", 1), tgt("C", 0, clock(9, 0))},
        .Slots = {idle("a1", "A", at(2)), idle("c1", "C", at(1))},
        .Cursor = 2},
       {.Steal = {moveIdle("c1", "C", "B")}}},
      {"queued work takes by fewest held, then the last runner",
       {.Targets = {tgt("A", 0), tgt("B", 2), tgt("C", 2)},
        .Slots = {idle("a1", "A", at(1)), idle("a2", "A", at(2)), idle("a3", "A", at(3)),
                  busy("b1", "B")}},
       {.Steal = {moveIdle("a1", "A", "C"), moveIdle("a2", "A", "B"), moveIdle("a3", "A", "C")}}},
      {"a failing target takes no runner",
       {.Targets = {tgt("A", 0), failing("B", 2)},
        .Slots = {idle("a1", "A", at(1)), idle("a2", "A", at(2))}},
       {}},
      {"free slots first, then steals for what is left",
       {.Targets = {tgt("A", 3), tgt("B", 0)},
        .Slots = {freeSlot("s1"), idle("b1", "B", at(1)), idle("b2", "B", at(2))}},
       {.Assign = {give("s1", "A")},
        .Steal = {moveIdle("b1", "B", "A"), moveIdle("b2", "B", "A")}}},

      // Steals for cold targets.
      {"a cold target with more recent demand takes a last runner",
       {.Targets = {tgt("A", 0, clock(10, 0)), tgt("B", 0, clock(10, 5))},
        .Slots = {idle("a1", "A", at(1))}},
       {.Steal = {moveIdle("a1", "A", "B")}}},
      {"a cold target that never saw demand takes no last runner",
       {.Targets = {tgt("A", 0, clock(10, 0)), tgt("B", 0)}, .Slots = {idle("a1", "A", at(1))}},
       {}},
      {"a cold target holding a busy runner takes no last runner",
       {.Targets = {tgt("A", 0, clock(10, 0)), tgt("B", 0, clock(10, 5))},
        .Slots = {idle("a1", "A", at(1)), busy("b1", "B")}},
       {}},
      {"a cold target with equally recent demand takes no last runner",
       {.Targets = {tgt("A", 0, clock(10, 0)), tgt("B", 0, clock(10, 0))},
        .Slots = {idle("a1", "A", at(1))}},
       {}},
      {"a cold target takes a spare runner whatever its demand",
       {.Targets = {tgt("A", 0, clock(10, 0)), tgt("B", 0)},
        .Slots = {idle("a1", "A", at(1)), idle("a2", "A", at(2)), busy("b1", "B")}},
       {.Steal = {moveIdle("a1", "A", "B")}}},
      {"a cold target gets a single runner",
       {.Targets = {tgt("A", 0), tgt("B", 0)},
        .Slots = {idle("a1", "A", at(1)), idle("a2", "A", at(2)), idle("a3", "A", at(3)),
                  idle("a4", "A", at(4))}},
       {.Steal = {moveIdle("a1", "A", "B")}}},
      {"the cold target with the most recent demand goes first",
       {.Targets = {tgt("A", 0, clock(9, 0)), tgt("B", 0, clock(10, 5)),
                    tgt("C", 0, clock(10, 10))},
        .Slots = {idle("a1", "A", at(1))}},
       {.Steal = {moveIdle("a1", "A", "C")}}},
      {"a failing cold target takes no runner",
       {.Targets = {tgt("A", 0, clock(10, 0)), tgt("B", 0, clock(10, 5), true)},
        .Slots = {idle("a1", "A", at(1)), idle("a2", "A", at(2))}},
       {}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; the loop then carries on, so one run reports each
    // mismatching case.
    SCOPED_TRACE(c.name);
    // Order matters here too. With three idle runners on A, one busy on B, and 2 queued on both B
    // and C, C holds 0 and takes a1. B then ties with C at 1 and wins on rank with a2, and C takes
    // a3, the last runner of A, because queued work may do that.
    EXPECT_EQ(Allocate(c.in), c.want);
  }
}

// Either list alone must make a plan count as not empty, hence one check with only an assignment
// and one with only a steal.
TEST(Plan, Empty) {
  EXPECT_TRUE(Plan{}.Empty());
  EXPECT_FALSE(Plan{.Assign = {give("s", "A")}}.Empty());
  EXPECT_FALSE(Plan{.Steal = {moveIdle("s", "A", "B")}}.Empty());
}

// Random pools with repeated targets, unknown targets, odd phases and tied times.
Input randomInput(std::mt19937& rng) {
  // Both bounds are inclusive, and rng is captured by reference so that each draw advances the
  // caller's sequence.
  const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
  // Up to five targets are drawn from these four names, so repeats are common, and five targets
  // are certain to contain one.
  const std::vector<std::string> names = {"a/x", "a/y", "org:a", "b/z"};
  Input in;
  in.Draining = pick(0, 9) == 0;
  in.Cursor = pick(-7, 7);
  for (int i = pick(0, 5); i > 0; --i) {
    // The narrow ranges are deliberate pressure on the tie-breaks: three distinct demand times, a
    // third of them unset on average, and a queue length that can be -1, which means no need but
    // still lets spare runners go.
    in.Targets.push_back(tgt(names[pick(0, 3)], pick(-1, 4),
                             pick(0, 2) == 0 ? base::Time{} : at(pick(1, 3)), pick(0, 3) == 0));
  }
  std::vector<int> ids(16);
  for (int i = 0; i < 16; ++i)
    ids[i] = i;
  // Shuffled ids give each slot a distinct name with no relation to its position. The checks below
  // look slots up by name, so a repeated name would make them ambiguous.
  std::shuffle(ids.begin(), ids.end(), rng);
  for (int i = pick(0, 12); i > 0; --i) {
    Slot s{.Name = std::string("s").append(std::to_string(ids[i]))};
    const int phase = pick(0, 4);
    // Draw 4 becomes a value outside the four phases. The cast is well defined because Phase has
    // int as its fixed underlying type.
    s.Phase = phase == 4 ? static_cast<Phase>(9) : static_cast<Phase>(phase);
    // One free slot in five, on average, still carries a target name. Allocate tests for the free
    // phase before it looks at the target, so such a slot must be handed out like any other.
    if (s.Phase != Phase::Free || pick(0, 4) == 0) {
      const int t = pick(0, 4);
      // "gone" is not among the names, so it never matches a target; a listed name may also be
      // absent from this pool's targets.
      s.Target = t == 4 ? "gone" : names[t];
    }
    if (pick(0, 2) != 0) s.IdleSince = at(pick(1, 4));
    in.Slots.push_back(std::move(s));
  }
  return in;
}

TEST(Allocate, RandomPools) {
  // The fixed seed repeats the same pools on each run of one build. Distributions and shuffles may
  // differ between standard libraries, so a round number need not mean the same pool elsewhere.
  std::mt19937 rng(20240501);
  for (int round = 0; round < 3000; ++round) {
    const Input in = randomInput(rng);
    const Plan plan = Allocate(in);
    SCOPED_TRACE(testing::Message()
                 << "round " << round << " plan " << testing::PrintToString(plan));

    // These pools must leave before the checks below, because their free slots rightly stay
    // unassigned.
    if (in.Draining || in.Targets.empty()) {
      EXPECT_TRUE(plan.Empty());
      continue;
    }

    std::map<std::string, const Slot*> slots;
    for (const Slot& s : in.Slots)
      slots[s.Name] = &s;
    // try_emplace keeps the first target of a name, as Allocate does. Assigning through the index
    // operator would keep the last, and the checks on Queued and Failing would then read the wrong
    // entry.
    std::map<std::string, const Target*> targets;
    for (const Target& t : in.Targets)
      targets.try_emplace(t.Name, &t);

    // Shared by both lists, so it also catches a slot that is assigned and stolen in the same
    // plan.
    std::set<std::string> seen;
    std::set<std::string> assigned;
    for (const Assignment& a : plan.Assign) {
      EXPECT_TRUE(seen.insert(a.Slot).second) << a.Slot << " appears twice";
      assigned.insert(a.Slot);
      // Has to be fatal: the index operator on the next line would insert a null pointer for an
      // unknown name and dereference it.
      ASSERT_TRUE(slots.contains(a.Slot));
      EXPECT_EQ(slots[a.Slot]->Phase, Phase::Free) << a.Slot << " was not free";
      EXPECT_TRUE(targets.contains(a.Target)) << a.Target;
    }
    // No free slot may remain, because some target is always open to one. A healthy target is
    // never blocked, and without a healthy target the cap on failing ones is off.
    for (const Slot& s : in.Slots) {
      if (s.Phase == Phase::Free) {
        EXPECT_TRUE(assigned.contains(s.Name)) << s.Name << " left free";
      }
    }
    for (const Steal& st : plan.Steal) {
      EXPECT_TRUE(seen.insert(st.Slot).second) << st.Slot << " appears twice";
      ASSERT_TRUE(slots.contains(st.Slot));
      const Slot& s = *slots[st.Slot];
      EXPECT_EQ(s.Phase, Phase::Idle) << st.Slot;
      EXPECT_EQ(s.Target, st.From) << st.Slot;
      EXPECT_NE(st.From, st.To);
      ASSERT_TRUE(targets.contains(st.From) && targets.contains(st.To));
      // A queue of 0 or -1 may donate; the difference, that -1 keeps its last runner, is left to
      // the table.
      EXPECT_LE(targets[st.From]->Queued, 0) << st.From << " donated despite queued work";
      EXPECT_FALSE(targets[st.To]->Failing) << st.To << " is failing";
    }

    // The slot list's order carries no meaning, and the cursor counts modulo the target count.
    Input shuffled = in;
    // Allocate sorts slots by name first, and the names are unique here, so the input order has
    // nothing left to decide.
    std::shuffle(shuffled.Slots.begin(), shuffled.Slots.end(), rng);
    EXPECT_EQ(Allocate(shuffled), plan) << "slot order changed the plan";
    Input turned = in;
    // The step is a multiple of the full target count, dropped repeats included, because ranks are
    // computed on input positions. With three targets, cursor 2 turned by -9 is -7, and (-7 % 3 +
    // 3) % 3 is 2 again.
    turned.Cursor +=
        static_cast<int64_t>(in.Targets.size()) * std::uniform_int_distribution(-3, 3)(rng);
    EXPECT_EQ(Allocate(turned), plan) << "a full turn of the cursor changed the plan";
  }
}

}  // namespace
}  // namespace skeldrin::alloc

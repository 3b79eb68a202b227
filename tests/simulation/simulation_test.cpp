// The simulated world itself: a clean upgrade takes the time of the wake-up half and the
// line, and the property check has teeth: a stray copy of a reply landing in a later
// request's time, which no tool can tell from that request's reply, is caught as wrong
// memory behind "Programming Succesfull".
#include <gtest/gtest.h>

#include "tests/simulation/fault_schedule.h"
#include "tests/simulation/simulation.h"

namespace {

using sim::Fault;
using sim::FaultSchedule;

class SimulationTest : public ::testing::Test {
protected:
  static sim::Simulation &Simulation() {
    static sim::Simulation simulation;
    return simulation;
  }
};

TEST_F(SimulationTest, CleanUpgradeTakesTheWakeUpHalfAndTheLinesTime) {
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "line at 19200 baud" : "line that delivers at once");
    FaultSchedule clean;
    clean.timedLine = timed;
    const sim::Verdict verdict = Simulation().Run(clean);
    EXPECT_TRUE(verdict.succeeded);
    EXPECT_TRUE(verdict.violations.empty()) << verdict.violations.front();
    // Ten wake-up lines 300 ms apart; at 19200 baud 31,338 bytes cross the line (16.3 s).
    if (timed) {
      EXPECT_GT(verdict.seconds, 3.0 + 16.3);
      EXPECT_LT(verdict.seconds, 3.0 + 16.3 + 0.5);
    } else {
      EXPECT_GE(verdict.seconds, 3.0);
      EXPECT_LT(verdict.seconds, 3.1);
    }
  }
}

// Each kind of fault once, on the 50th copy (an erase request): the upgrade comes through or
// fails and says so, and after a failure the next upgrade on a clean line succeeds.
TEST_F(SimulationTest, EveryKindOfFaultKeepsTheProperties) {
  for (int kind = 0; kind < sim::FaultKinds; ++kind) {
    for (const bool timed : {true, false}) {
      FaultSchedule schedule;
      schedule.timedLine = timed;
      schedule.copies[50] = sim::CopyFault{static_cast<Fault>(kind), kind == 4 ? 600u : 3u, 12345u};
      SCOPED_TRACE(schedule.Describe());
      const sim::Verdict verdict = Simulation().Run(schedule);
      EXPECT_TRUE(verdict.violations.empty()) << verdict.violations.front();
      const bool ends = static_cast<Fault>(kind) == Fault::ResetToFirmware || static_cast<Fault>(kind) == Fault::LineGone;
      EXPECT_EQ(verdict.succeeded, !ends);
    }
  }
}

// The second copy of erase 60's reply comes 60 byte times (31 ms) after the first, while the
// tool waits for the answer to erase 61, which the line lost: taken for it, erase 61's row is
// never erased and the writes into it leave wrong bytes. No timing tells this copy apart
// (it comes after erase 61 could have been answered), so it is outside the schedules the
// simulation draws; here it shows that the property check sees what such a fault does.
TEST_F(SimulationTest, StrayCopyOfAReplyLandingInTheNextRequestsTimeIsCaught) {
  FaultSchedule schedule;
  schedule.timedLine = true;
  schedule.copies[61] = sim::CopyFault{Fault::DuplicateReply, 60, 0};
  schedule.copies[62] = sim::CopyFault{Fault::LoseRequest, 0, 0};
  const sim::Verdict verdict = Simulation().Run(schedule);
  EXPECT_TRUE(verdict.succeeded);
  ASSERT_EQ(verdict.violations.size(), 1u);
  EXPECT_NE(verdict.violations.front().find("\"Programming Succesfull\" but program memory at"), std::string::npos)
      << verdict.violations.front();
}

// Each request frame and each wake-up line reaches the port in one write call, and a clean
// upgrade sends no request twice.
TEST_F(SimulationTest, EveryFrameGoesToThePortInOneWrite) {
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "line at 19200 baud" : "line that delivers at once");
    FaultSchedule clean;
    clean.timedLine = timed;
    const sim::Verdict verdict = Simulation().Run(clean);
    ASSERT_TRUE(verdict.succeeded);
    EXPECT_EQ(verdict.repeats, 0u);
    EXPECT_EQ(verdict.writeCalls, 10u + 1435u);  // ten wake-up lines, 1,435 request frames
  }
}

// A line without faults needs no repeat however late the system makes the tool and however
// its port hands the bytes over: the pieces' times say when a reply can have come, and a reply
// read late is never taken for one that came too soon.
TEST_F(SimulationTest, CleanLineNeedsNoRepeatHoweverLateTheToolRuns) {
  struct Case {
    bool timed;
    sim::Delivery delivery;
    uint32_t lateReads;  // per thousand
  };
  const Case cases[] = {
      {true, sim::Delivery::AsTheyCome, 300}, {true, sim::Delivery::AsTheyCome, 30},
      {true, sim::Delivery::Pieces, 300},     {true, sim::Delivery::Pieces, 0},
      {false, sim::Delivery::AsTheyCome, 300}, {false, sim::Delivery::AsTheyCome, 30},
  };
  uint64_t seed = 1;
  for (const Case &c : cases) {
    FaultSchedule clean;
    clean.seed = seed++;
    clean.timedLine = c.timed;
    clean.delivery = c.delivery;
    clean.lateReadsPerThousand = c.lateReads;
    SCOPED_TRACE(clean.Describe());
    const sim::Verdict verdict = Simulation().Run(clean);
    EXPECT_TRUE(verdict.succeeded);
    EXPECT_EQ(verdict.repeats, 0u);
    EXPECT_TRUE(verdict.violations.empty()) << verdict.violations.front();
  }
}

// A device that answers at once behind an adapter that hands its replies over in pieces 1 to
// 16 ms apart looks like a paced line whose replies come too soon. It may cost a repeat, but
// the upgrade takes no longer than a clean one at 19200 baud (it took over 200 s, with a
// repeat every few exchanges, when each repeat re-armed the judgement).
TEST_F(SimulationTest, DeviceFasterThanItsLineCostsNoMoreThanAPacedUpgrade) {
  for (const uint32_t late : {0u, 30u}) {
    FaultSchedule clean;
    clean.seed = 40 + late;
    clean.timedLine = false;
    clean.delivery = sim::Delivery::Pieces;
    clean.lateReadsPerThousand = late;
    SCOPED_TRACE(clean.Describe());
    const sim::Verdict verdict = Simulation().Run(clean);
    EXPECT_TRUE(verdict.succeeded);
    EXPECT_TRUE(verdict.violations.empty()) << verdict.violations.front();
    EXPECT_LE(verdict.repeats, 2u);
    EXPECT_LT(verdict.seconds, sim::Simulation::CleanPacedSeconds);
  }
}

// A device slow on every copy of one request (here the 400th, a program-memory write), one
// copy of which is answered later still: the first copy times out, the second takes the
// first's answer, and the second's own answer comes long after. A request the line damages
// soon after leaves a window in which that answer could be taken for its reply, read by a tool
// the system holds up as it comes. The wait for a quiet line must outlast it, wherever the
// damaged request falls.
TEST_F(SimulationTest, LateAnswerOfASlowRequestsCopyNeverAnswersALaterRequest) {
  struct Case {
    uint32_t slowMs, lateMs;
    bool timed;
    sim::Delivery delivery;
    uint32_t lateReads;  // per thousand
  };
  const Case cases[] = {
      {414, 692, true, sim::Delivery::AsTheyCome, 0},   {414, 692, true, sim::Delivery::AsTheyCome, 300},
      {300, 800, true, sim::Delivery::AsTheyCome, 300}, {550, 800, true, sim::Delivery::Pieces, 300},
      {1200, 800, true, sim::Delivery::AsTheyCome, 30}, {3000, 800, true, sim::Delivery::AsTheyCome, 0},
      {414, 692, false, sim::Delivery::AsTheyCome, 300}, {300, 800, false, sim::Delivery::AsTheyCome, 0},
  };
  for (const Case &c : cases) {
    for (uint32_t damaged = 402; damaged <= 450; damaged += 4) {
      FaultSchedule schedule;
      schedule.seed = damaged;
      schedule.timedLine = c.timed;
      schedule.delivery = c.delivery;
      schedule.lateReadsPerThousand = c.lateReads;
      schedule.slowExchanges[400] = c.slowMs;
      schedule.copies[401] = sim::CopyFault{Fault::LateReply, c.lateMs, 0};
      schedule.copies[damaged] = sim::CopyFault{Fault::DamageRequest, 0, damaged * 7919u};
      SCOPED_TRACE(schedule.Describe());
      const sim::Verdict verdict = Simulation().Run(schedule);
      EXPECT_TRUE(verdict.succeeded);
      EXPECT_TRUE(verdict.violations.empty()) << verdict.violations.front();
    }
  }
}

// Schedules of long runs that once ended in "Programming Succesfull" with wrong memory:
// - 31421444: a device slow by 414 ms on every copy of one request, one copy's answer 692 ms
//   later still, taken for the reply of a request the line damaged after the quiet wait;
// - 50025614: on a line whose pace no reply had yet proved (the tool held up before a fifth
//   of its reads), a reply sent twice answered the next request's first copy too soon; that
//   was taken for a device faster than its line, nothing was judged by its time from then on,
//   and a later reply sent twice, then a lost request, put a block out of step.
TEST_F(SimulationTest, SchedulesThatOnceEndedInAFalseSuccess) {
  for (const uint64_t seed : {31421444ull, 50025614ull}) {
    const FaultSchedule schedule = sim::ScheduleFromSeed(seed);
    SCOPED_TRACE(schedule.Describe());
    const sim::Verdict verdict = Simulation().Run(schedule);
    EXPECT_TRUE(verdict.violations.empty()) << verdict.violations.front();
  }
}

// The same schedule from the same seed, always.
TEST_F(SimulationTest, ASeedReplaysItsSchedule) {
  const FaultSchedule a = sim::ScheduleFromSeed(777), b = sim::ScheduleFromSeed(777);
  EXPECT_EQ(a.Describe(), b.Describe());
  const sim::Verdict first = Simulation().Run(a), second = Simulation().Run(b);
  EXPECT_EQ(first.succeeded, second.succeeded);
  EXPECT_EQ(first.seconds, second.seconds);
}

}  // namespace

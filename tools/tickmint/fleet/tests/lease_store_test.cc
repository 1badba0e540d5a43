// The stored form of the fleet: key names, marks and the records of who
// holds, who wrote a mark and who asks, as the lease and the fleet command
// read what the other wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lease_store.h"

namespace tickmint::lease {
namespace {

TEST(LeaseStore, NamesEachKeyOfAWorkerIdUnderThePrefix) {
  EXPECT_EQ(worker_key("/p", 7), "/p/workers/07");
  EXPECT_EQ(mark_key("/p", 63), "/p/marks/63");
  EXPECT_EQ(marked_by_key("/p", 0), "/p/marked-by/00");
  EXPECT_EQ(release_key("/p", 12), "/p/release/12");
  // Every worker key lies in its folder, and no mark does.
  EXPECT_EQ(worker_key("/p", 7).rfind(workers_folder("/p"), 0), 0u);
  EXPECT_NE(mark_key("/p", 7).rfind(workers_folder("/p"), 0), 0u);
  EXPECT_EQ(mark_key("/p", 7).rfind(marks_folder("/p"), 0), 0u);
}

TEST(LeaseStore, AMarkIsDecimalMillisecondsAndNothingElse) {
  EXPECT_EQ(mark_value(1800000000123), "1800000000123");
  EXPECT_EQ(read_mark("1800000000123"), 1800000000123);
  for (const char* bad : {"", "12x", "1.5", "ahead", "99999999999999999999"}) {
    EXPECT_FALSE(read_mark(bad)) << bad;
  }
}

TEST(LeaseStore, TheHolderAndTheRequestReadBackAsWritten) {
  const std::vector<std::string> command = {"svc", "--name", "a b\n"};
  const Who holder = read_who(holder_value("web\x01", 4711, 1800000000123, command));
  EXPECT_EQ(holder.host, "web\x01");
  EXPECT_EQ(holder.pid, 4711);
  EXPECT_EQ(holder.started, "2027-01-15T08:00:00.123Z");
  EXPECT_EQ(holder.command, command);
  EXPECT_EQ(who_text(holder_value("web-1", 4711, 0, {})), "host 'web-1' (pid 4711)");

  const std::string request = request_value("ops-1", 812, 1800000000000);
  EXPECT_EQ(read_who(request).asked, "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(who_text(request), "host 'ops-1' (pid 812)");
  // A value from an older or foreign writer is shown as it is.
  EXPECT_EQ(who_text("operator\n"), "'operator\\x0a'");
  EXPECT_TRUE(read_who("operator").host.empty());
}

TEST(LeaseStore, AMarksRecordNamesItsWriterForThatMarkOnly) {
  const std::string holder = holder_value("web-1", 4711, 0, {"svc"});
  const std::string record = marked_by_value(1800000005001, holder);
  EXPECT_EQ(mark_writer_text(record, 1800000005001), "host 'web-1' (pid 4711)");
  EXPECT_FALSE(mark_writer_text(record, 1800000005002));
  EXPECT_EQ(mark_writer_text(marked_by_value(5, "me"), 5), "'me'");
  EXPECT_FALSE(mark_writer_text("not json", 5));
}

}  // namespace
}  // namespace tickmint::lease

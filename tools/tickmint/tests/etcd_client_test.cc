// The etcd client against a real etcd: TICKMINT_TEST_ETCD holds its client
// URL (scripts/suites/lease.sh starts one). Each test works under its own
// key prefix.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "etcd_client.h"

namespace tickmint::lease {
namespace {

constexpr Millis kBudget{3000};

// ADD_FAILURE marks the test as failed but does not return, and FAIL cannot be used in a function
// that returns a value. So a URL is still returned and the test runs on with it.
std::string server() {
  const char* url = std::getenv("TICKMINT_TEST_ETCD");
  if (url == nullptr) {
    ADD_FAILURE() << "TICKMINT_TEST_ETCD names no etcd";
    return "http://127.0.0.1:1";
  }
  return url;
}

// Must be called from inside a running test, since current_test_info is null elsewhere. Only the
// test's name goes in, not its suite's, so tests of the same name in two suites would share keys.
std::string prefix() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("/client-test/") + test->name() + "/";
}

EtcdClient client_of(std::vector<std::string> endpoints) {
  EtcdConfig config;
  config.endpoints = std::move(endpoints);
  return EtcdClient(config);
}

// One, two and three bytes cover two, one and no padding characters. The last case needs its
// explicit length because of the zero byte. Its bits split into 63, 48, 3 and 62, which gives
// "/wD+" and so covers both non-alphanumeric digits.
TEST(EtcdBase64, RoundTripsEveryLength) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"/tickmint/workers/07", "L3RpY2ttaW50L3dvcmtlcnMvMDc="},
               {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
  // A character outside the alphabet and padding before the last digit must both throw, not yield
  // a partial result.
  EXPECT_THROW(base64_decode("Zm9*"), BackendError);
  EXPECT_THROW(base64_decode("Z=g="), BackendError);
}

TEST(EtcdClient, LeasesRenewUntilRevokedAndTakeTheirKeysAlong) {
  EtcdClient etcd = client_of({server()});
  const std::int64_t lease = etcd.grant(5, kBudget);
  EXPECT_TRUE(etcd.keep_alive(lease, kBudget));
  const std::string key = prefix() + "held";
  // An assertion that stops the test: had the key never been created, its absence after the revoke
  // would prove nothing.
  ASSERT_TRUE(etcd.create_if_absent(key, "v", lease, prefix() + "other", kBudget).created);
  etcd.revoke(lease, kBudget);
  EXPECT_FALSE(etcd.keep_alive(lease, kBudget));
  EXPECT_FALSE(etcd.get(key, kBudget));
  etcd.revoke(lease, kBudget);  // already gone: nothing to do
}

TEST(EtcdClient, CreatesOnlyAbsentKeysAndReadsTheOtherKeyInTheSameStep) {
  EtcdClient etcd = client_of({server()});
  const std::int64_t lease = etcd.grant(5, kBudget);
  const std::string key = prefix() + "workers/00";
  const std::string mark = prefix() + "marks/00";
  // Two bytes that are not printable text, then nine of JSON, to show that values pass through
  // unchanged.
  const std::string binary("\x01\xff{\"pid\":1}", 11);
  // Written without a lease, so unlike the worker keys it outlives the revoke at the end. A rerun
  // against the same etcd overwrites it.
  etcd.put(mark, "1234", kBudget);

  const CreateResult first = etcd.create_if_absent(key, binary, lease, mark, kBudget);
  EXPECT_TRUE(first.created);
  EXPECT_GT(first.revision, 0);
  EXPECT_EQ(first.also_read, "1234");
  EXPECT_EQ(etcd.get(key, kBudget), binary);

  // The key is taken, so nothing is written, and the mark is not handed back although it exists.
  const CreateResult second = etcd.create_if_absent(key, "intruder", lease, mark, kBudget);
  EXPECT_FALSE(second.created);
  EXPECT_FALSE(second.also_read);
  EXPECT_EQ(etcd.get(key, kBudget), binary);

  // A missing mark leaves also_read empty even though the key was created, so callers must look at
  // created to tell this from a refusal.
  const CreateResult unmarked =
      etcd.create_if_absent(prefix() + "workers/01", "v", lease, prefix() + "marks/01", kBudget);
  EXPECT_TRUE(unmarked.created);
  EXPECT_FALSE(unmarked.also_read);
  // The comparison depends on order, 00 before 01, and the key under marks/ must not appear.
  EXPECT_EQ(etcd.keys_with_prefix(prefix() + "workers/", kBudget),
            (std::vector<std::string>{key, prefix() + "workers/01"}));
  etcd.revoke(lease, kBudget);
}

TEST(EtcdClient, PutsBehindAGuardOnlyWhileTheGuardKeepsItsRevision) {
  EtcdClient etcd = client_of({server()});
  const std::int64_t lease = etcd.grant(5, kBudget);
  const std::string guard = prefix() + "guard";
  const std::string target = prefix() + "target";
  const CreateResult created = etcd.create_if_absent(guard, "g", lease, target, kBudget);
  ASSERT_TRUE(created.created);
  EXPECT_TRUE(etcd.put_if_created_at(guard, created.revision, target, "one", kBudget));
  EXPECT_EQ(etcd.get(target, kBudget), "one");
  // The guard still exists here but with another creation revision, as if it had been deleted and
  // claimed again.
  EXPECT_FALSE(etcd.put_if_created_at(guard, created.revision + 1, target, "two", kBudget));
  EXPECT_EQ(etcd.get(target, kBudget), "one");
  // The guard goes with its lease while the target, put without one, stays. The refused put must
  // therefore leave "one" in place.
  etcd.revoke(lease, kBudget);
  EXPECT_FALSE(etcd.put_if_created_at(guard, created.revision, target, "three", kBudget));
  EXPECT_EQ(etcd.get(target, kBudget), "one");
}

TEST(EtcdClient, FailsOverToAnEndpointThatAnswers) {
  // The dead endpoint comes first, so the grant succeeds only by moving on to the second, which
  // must then remain the current one.
  EtcdClient etcd = client_of({"http://127.0.0.1:1", server()});
  const std::int64_t lease = etcd.grant(5, kBudget);
  EXPECT_EQ(etcd.current_endpoint(), server());
  EXPECT_TRUE(etcd.keep_alive(lease, kBudget));
  etcd.revoke(lease, kBudget);
}

TEST(EtcdClient, NamesTheKindOfFailure) {
  EtcdClient nowhere = client_of({"http://127.0.0.1:1"});
  try {
    nowhere.grant(5, kBudget);
    // Reached only if the grant returns. FAIL leaves the whole test, so the second half is then
    // skipped.
    FAIL() << "granted by no server";
  } catch (const BackendError& error) {
    EXPECT_EQ(error.kind(), FailureKind::unreachable);
    EXPECT_NE(std::string(error.what()).find("http://127.0.0.1:1"), std::string::npos);
  }
  EtcdClient etcd = client_of({server()});
  try {
    // This server is reachable but rejects the empty key, so the error must be of the other kind
    // and carry etcd's own message.
    etcd.put("", "no key", kBudget);
    FAIL() << "put without a key";
  } catch (const BackendError& error) {
    EXPECT_EQ(error.kind(), FailureKind::server);
    EXPECT_NE(std::string(error.what()).find("key is not provided"), std::string::npos);
  }
}

}  // namespace
}  // namespace tickmint::lease

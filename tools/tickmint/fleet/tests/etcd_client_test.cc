// The etcd client against a real etcd: TICKMINT_TEST_ETCD holds its client
// URL (scripts/suites/lease.sh starts one). Each test works under its own
// key prefix.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "etcd_client.h"

namespace tickmint::lease {
namespace {

// The limit, in milliseconds, for calls whose timing is not under test. The tests about the budget
// itself pass 1000 ms to keep_alive instead.
constexpr Millis kBudget{3000};

std::string server() {
  const char* url = std::getenv("TICKMINT_TEST_ETCD");
  // ADD_FAILURE marks the test failed but lets it run on: gtest's fatal macros return nothing, so
  // they cannot be used in a function that returns a string. The URL returned here only gives the
  // client something well formed to fail on.
  if (url == nullptr) {
    ADD_FAILURE() << "TICKMINT_TEST_ETCD names no etcd";
    return "http://127.0.0.1:1";
  }
  return url;
}

// Built from the running test's name, such as "/client-test/NamesTheKindOfFailure/", so it must be
// called inside a test body. The suite's name is not part of it: two suites with a test of the
// same name would share their keys.
std::string prefix() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("/client-test/") + test->name() + "/";
}

// The order of `endpoints` matters to the failover tests, which put the endpoint that is to be
// tried first at the front. The rest of the configuration keeps its defaults.
EtcdClient client_of(std::vector<std::string> endpoints) {
  EtcdConfig config;
  config.endpoints = std::move(endpoints);
  return EtcdClient(config);
}

// A loopback HTTP server that answers every request with one reply: some
// other service, or a proxy, where an etcd endpoint was expected.
class OneReplyServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for url().
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns: its connection waits in the backlog until accept.
  explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~OneReplyServer() {
    // Shutting the listener down wakes the thread blocked in accept, which then returns -1 and
    // ends serve(). Without that the join could wait forever.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  void serve() {
    // Connections are served one after another, each closed by the loop's step once its one reply
    // is written. A reply should therefore announce "Connection: close", as the test's does.
    for (int client; (client = accept(listener_, nullptr, nullptr)) >= 0; close(client)) {
      std::string request;
      char buffer[4096];
      // The client sends a small body: the headers and it come in a few reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        // The blank line that ends the headers may be split across two reads, so the search runs
        // over everything received so far and not over the last piece.
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const ssize_t sent = write(client, reply_.data(), reply_.size());
      static_cast<void>(sent);
    }
  }

  std::string reply_;
  int listener_ = -1;
  std::string url_;
  std::thread thread_;
};

// A loopback TCP proxy in front of etcd that counts the connections made
// through it, can hold every byte for `delay` in each direction (a slow
// link: a round trip costs twice it), and can go silent (a partition that
// drops every packet: connections stay open, nothing comes through).
class LinkProxy {
 public:
  explicit LinkProxy(const std::string& target_url) {
    const auto port_at = target_url.rfind(':');
    target_port_ = static_cast<std::uint16_t>(std::stoi(target_url.substr(port_at + 1)));
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    acceptor_ = std::thread([this] { accept_all(); });
  }
  // The order counts. `stopping_` makes the forwarders leave at their next turn; the acceptor is
  // joined before the list is walked, so no forwarder can be added meanwhile. Joining under the
  // lock cannot deadlock, because forward() does not take it.
  ~LinkProxy() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& forwarder : forwarders_) forwarder.join();
  }
  const std::string& url() const { return url_; }
  int connections() const { return connections_; }
  // The forwarders read this for each piece they pass on, so a change also reaches connections
  // that are already open.
  void set_delay(Millis delay) { delay_ms_ = delay.count(); }
  void set_silent(bool silent) { silent_ = silent; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  void accept_all() {
    for (int client; (client = accept(listener_, nullptr, nullptr)) >= 0;) {
      // Counted before the proxy connects to etcd, so an attempt that etcd refuses counts as well.
      ++connections_;
      const int upstream = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in target = loopback(target_port_);
      if (connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        close(client);
        close(upstream);
        continue;
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      forwarders_.emplace_back([this, client, upstream] { forward(client, upstream); });
    }
  }
  // Both directions in one thread: a request and its reply each wait out
  // the delay once, as on a link whose every packet is late.
  void forward(int client, int upstream) {
    pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_) {
      // The 50 ms timeout bounds how long an idle connection takes to notice `stopping_`, and so
      // how long the destructor waits for it.
      if (poll(ends, 2, 50) <= 0) continue;
      bool closed = false;
      for (int side = 0; side < 2; ++side) {
        // A hang-up or an error must lead to the read too: it then returns 0 or -1 and ends the
        // connection. Were they skipped, poll would report them again at once and the loop would
        // spin.
        if ((ends[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = read(ends[side].fd, buffer, sizeof buffer);
        if (got <= 0) {
          closed = true;
          break;
        }
        // The bytes have been read already, so they are lost and not kept for later. The sender
        // sees its write succeed and no answer come, while a closed end is still noticed above.
        if (silent_) continue;
        std::this_thread::sleep_for(Millis(delay_ms_.load()));
        // `1 - side` is the other end. A short write counts as a broken connection, since the rest
        // of the piece would be missing from the stream.
        if (write(ends[1 - side].fd, buffer, static_cast<std::size_t>(got)) != got) closed = true;
      }
      if (closed) break;
    }
    close(client);
    close(upstream);
  }

  std::uint16_t target_port_ = 0;
  int listener_ = -1;
  std::string url_;
  std::atomic<int> connections_{0};
  std::atomic<std::int64_t> delay_ms_{0};
  std::atomic<bool> silent_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<std::thread> forwarders_;
  std::thread acceptor_;
};

TEST(EtcdBase64, RoundTripsEveryLength) {
  // Lengths of 1, 2 and 3 bytes give two, one and no padding signs. The last case needs its
  // explicit length because of the zero byte, and it reaches both special signs: ff 00 fe splits
  // into the values 63, 48, 3 and 62, which are "/", "w", "D" and "+".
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
  // Bad text must throw and not yield the part decoded so far: first a sign outside the alphabet,
  // then padding with a letter after it.
  EXPECT_THROW(base64_decode("Zm9*"), BackendError);
  EXPECT_THROW(base64_decode("Z=g="), BackendError);
}

TEST(EtcdClient, LeasesRenewUntilRevokedAndTakeTheirKeysAlong) {
  EtcdClient etcd = client_of({server()});
  const std::int64_t lease = etcd.grant(5, kBudget);
  EXPECT_TRUE(etcd.keep_alive(lease, kBudget));
  const std::string key = prefix() + "held";
  // Asserted, because the check after the revoke that the key is gone would prove nothing had the
  // key not been created.
  ASSERT_TRUE(etcd.create_if_absent(key, "v", lease, prefix() + "other", kBudget).created);
  etcd.revoke(lease, kBudget);
  // A lease that is gone is an ordinary answer, false, and not an exception; the holder learns
  // from it that its claim ended.
  EXPECT_FALSE(etcd.keep_alive(lease, kBudget));
  EXPECT_FALSE(etcd.get(key, kBudget));
  etcd.revoke(lease, kBudget);  // already gone: nothing to do
}

TEST(EtcdClient, CreatesOnlyAbsentKeysAndReadsTheOtherKeyInTheSameStep) {
  EtcdClient etcd = client_of({server()});
  const std::int64_t lease = etcd.grant(5, kBudget);
  const std::string key = prefix() + "workers/00";
  const std::string mark = prefix() + "marks/00";
  // Eleven bytes: two raw ones and nine of JSON. 0xff occurs in no valid UTF-8, so the value
  // survives only if it is carried as bytes.
  const std::string binary("\x01\xff{\"pid\":1}", 11);
  etcd.put(mark, "1234", kBudget);

  const CreateResult first = etcd.create_if_absent(key, binary, lease, mark, kBudget);
  EXPECT_TRUE(first.created);
  EXPECT_GT(first.revision, 0);
  EXPECT_EQ(first.also_read, "1234");
  EXPECT_EQ(etcd.get(key, kBudget), binary);

  const CreateResult second = etcd.create_if_absent(key, "intruder", lease, mark, kBudget);
  EXPECT_FALSE(second.created);
  // The mark still holds "1234", but a create that loses reports nothing read. An empty
  // `also_read` thus means "no mark" only when `created` is true, as in the next case.
  EXPECT_FALSE(second.also_read);
  EXPECT_EQ(etcd.get(key, kBudget), binary);

  const CreateResult unmarked =
      etcd.create_if_absent(prefix() + "workers/01", "v", lease, prefix() + "marks/01", kBudget);
  EXPECT_TRUE(unmarked.created);
  EXPECT_FALSE(unmarked.also_read);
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
  // One revision off stands for a guard that was deleted and created again by another holder: the
  // key exists, yet the write must not happen.
  EXPECT_FALSE(etcd.put_if_created_at(guard, created.revision + 1, target, "two", kBudget));
  EXPECT_EQ(etcd.get(target, kBudget), "one");
  etcd.revoke(lease, kBudget);
  // The guard went with its lease. The target was put without one, so it stays, still with the
  // last value the guard let through.
  EXPECT_FALSE(etcd.put_if_created_at(guard, created.revision, target, "three", kBudget));
  EXPECT_EQ(etcd.get(target, kBudget), "one");
}

TEST(EtcdClient, GuardedWritesAttachToALeaseAndReadAnotherKey) {
  EtcdClient etcd = client_of({server()});
  const std::string guard = prefix() + "guard";
  const std::string request = prefix() + "request";
  const std::int64_t lease = etcd.grant(5, kBudget);
  const CreateResult created = etcd.create_if_absent(guard, "g", lease, prefix() + "x", kBudget);
  ASSERT_TRUE(created.created);
  // Lease 0 attaches the keys to no lease. `request` is read in the same transaction and does not
  // exist yet, so the write succeeds with nothing read.
  const GuardedWrite first = etcd.write_if_created_at(
      guard, created.revision, {{prefix() + "a", "1"}, {prefix() + "b", "2"}}, 0, request, kBudget);
  EXPECT_TRUE(first.succeeded);
  EXPECT_FALSE(first.also_read);
  EXPECT_TRUE(
      etcd.write_if_created_at(guard, created.revision, {{request, "stop"}}, lease, "", kBudget)
          .succeeded);
  // The same call now brings back the request written above: a holder can renew its record and
  // learn of a stop request in one step.
  const GuardedWrite second = etcd.write_if_created_at(
      guard, created.revision, {{prefix() + "a", "3"}}, 0, request, kBudget);
  EXPECT_EQ(second.also_read, "stop");
  EXPECT_FALSE(
      etcd.write_if_created_at(guard, created.revision + 1, {{prefix() + "a", "4"}}, 0, "", kBudget)
          .succeeded);

  const auto entries = etcd.entries_with_prefix(prefix(), kBudget);
  // Entries come in key order, which the indexes below rely on. Entry 0 is "a", whose value "3"
  // also shows that the refused write of "4" left no trace.
  ASSERT_EQ(entries.size(), 4u);  // a, b, guard, request
  EXPECT_EQ(entries[0].value, "3");
  EXPECT_EQ(entries[2].lease, lease);
  EXPECT_EQ(entries[2].create_revision, created.revision);
  EXPECT_EQ(etcd.read(request, kBudget).value().lease, lease);
  const auto left = etcd.time_left(lease, kBudget);
  ASSERT_TRUE(left);
  EXPECT_GT(*left, Millis(0));
  EXPECT_LE(*left, Millis(5000));
  etcd.revoke(lease, kBudget);
  EXPECT_FALSE(etcd.read(request, kBudget)) << "the request outlived its lease";
  EXPECT_FALSE(etcd.time_left(lease, kBudget));
}

TEST(EtcdClient, ReadsTheServersClockFromItsReplies) {
  EtcdClient etcd = client_of({server()});
  EXPECT_FALSE(etcd.last_reply_date_ms());
  const auto before = std::chrono::system_clock::now();
  // The key does not exist and the result is ignored: only the reply's date matters.
  etcd.get(prefix() + "any", kBudget);
  const auto after = std::chrono::system_clock::now();
  const auto ms = [](auto t) {
    return std::chrono::duration_cast<Millis>(t.time_since_epoch()).count();
  };
  const auto date = etcd.last_reply_date_ms();
  ASSERT_TRUE(date);
  // The date drops the milliseconds, so the lower bound must drop them as well: a call begun at
  // 12700 ms may be dated 12000, and 12700 - 700 allows it.
  EXPECT_EQ(*date % 1000, 0);  // whole seconds
  // The same machine's clock: the date lies in the second of the call.
  EXPECT_GE(*date, ms(before) - ms(before) % 1000);
  EXPECT_LE(*date, ms(after));
}

TEST(EtcdClient, FailsOverToAnEndpointThatAnswers) {
  EtcdClient etcd = client_of({"http://127.0.0.1:1", server()});
  const std::int64_t lease = etcd.grant(5, kBudget);
  EXPECT_EQ(etcd.current_endpoint(), server());
  EXPECT_TRUE(etcd.keep_alive(lease, kBudget));
  etcd.revoke(lease, kBudget);
}

TEST(EtcdClient, AnEndpointThatAnswersAForeignJsonErrorIsPassedOver) {
  const std::string body = R"({"error":"not found","code":404})";
  OneReplyServer foreign(
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EtcdClient etcd = client_of({foreign.url(), server()});
  // The foreign error must not end the call while another endpoint is left to ask.
  const std::int64_t lease = etcd.grant(5, kBudget);
  EXPECT_EQ(etcd.current_endpoint(), server());
  etcd.revoke(lease, kBudget);
  // Alone, it is etcd answering with something unreadable.
  EtcdClient alone = client_of({foreign.url()});
  try {
    alone.grant(5, kBudget);
    FAIL() << "granted by a foreign server";
  } catch (const BackendError& error) {
    // The kind is `server` and not `unreachable`, since something did answer.
    EXPECT_EQ(error.kind(), FailureKind::server);
    EXPECT_EQ(
        std::string(error.what()),
        "etcd at " + foreign.url() + ": HTTP 404 with an error that is not etcd's: not found");
  }
}

TEST(EtcdClient, ACreateUnderALeaseThatIsGoneSaysSo) {
  EtcdClient etcd = client_of({server()});
  const std::int64_t lease = etcd.grant(5, kBudget);
  etcd.revoke(lease, kBudget);
  const CreateResult result =
      etcd.create_if_absent(prefix() + "k", "v", lease, prefix() + "m", kBudget);
  EXPECT_FALSE(result.created);
  // `created` is false for a taken key too; `lease_gone` tells the two apart, so that the caller
  // knows it needs a new lease and not another key.
  EXPECT_TRUE(result.lease_gone);
  EXPECT_FALSE(etcd.get(prefix() + "k", kBudget));
}

TEST(EtcdClient, NamesTheKindOfFailure) {
  EtcdClient nowhere = client_of({"http://127.0.0.1:1"});
  try {
    nowhere.grant(5, kBudget);
    FAIL() << "granted by no server";
  } catch (const BackendError& error) {
    EXPECT_EQ(error.kind(), FailureKind::unreachable);
    EXPECT_NE(std::string(error.what()).find("http://127.0.0.1:1"), std::string::npos);
  }
  EtcdClient etcd = client_of({server()});
  try {
    etcd.put("", "no key", kBudget);
    FAIL() << "put without a key";
  } catch (const BackendError& error) {
    EXPECT_EQ(error.kind(), FailureKind::server);
    // The words are etcd's own, passed through in the exception's message.
    EXPECT_NE(std::string(error.what()).find("key is not provided"), std::string::npos);
  }
}

// A client that opened a connection per call paid a round trip for the
// connection before each request: on a slow link every renewal cost two.
TEST(EtcdClient, KeepsItsConnectionOpenBetweenCalls) {
  LinkProxy link(server());
  EtcdClient etcd = client_of({link.url()});
  const std::int64_t lease = etcd.grant(5, kBudget);
  for (int renewal = 0; renewal < 5; ++renewal) {
    // Idle between renewals, as a holder is for a third of the TTL.
    std::this_thread::sleep_for(Millis(300));
    ASSERT_TRUE(etcd.keep_alive(lease, kBudget));
  }
  etcd.revoke(lease, kBudget);
  // One connection carried the grant, five renewals and the revoke.
  EXPECT_EQ(link.connections(), 1);
}

// Three endpoints and a budget of 1000 ms: split evenly, the endpoint that
// answered last got 333 ms, less than one round trip of 400 ms, and every
// renewal failed although that member answered every one.
TEST(EtcdClient, GivesTheEndpointThatAnsweredTheRoundTripsItNeeds) {
  LinkProxy slow(server());
  EtcdClient etcd = client_of({slow.url(), "http://127.0.0.1:1", "http://127.0.0.1:2"});
  const std::int64_t lease = etcd.grant(5, kBudget);
  // Set only after the grant, so that this endpoint is already the one that answered last, with
  // its connection open. 200 ms each way make the round trip of 400 ms.
  slow.set_delay(Millis(200));
  for (int renewal = 0; renewal < 3; ++renewal) {
    EXPECT_TRUE(etcd.keep_alive(lease, Millis(1000))) << "renewal " << renewal;
  }
  slow.set_delay(Millis(0));
  etcd.revoke(lease, kBudget);
  // Had a renewal been given up and tried again on a new connection, the count would be higher.
  EXPECT_EQ(slow.connections(), 1);
}

// The endpoint that answered last goes silent (a partition): the call must
// still leave time for another endpoint to answer within the budget.
TEST(EtcdClient, FailsOverFromASilentEndpointWithinTheBudget) {
  // Both proxies lead to the same etcd, so the lease granted through the first can be renewed
  // through the second.
  LinkProxy first(server());
  LinkProxy second(server());
  EtcdClient etcd = client_of({first.url(), second.url()});
  const std::int64_t lease = etcd.grant(5, kBudget);
  EXPECT_EQ(etcd.current_endpoint(), first.url());
  // The open connection shows no error, so only the client's own time limit can tell it to move
  // on.
  first.set_silent(true);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(etcd.keep_alive(lease, Millis(1000)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, Millis(1000));
  EXPECT_EQ(etcd.current_endpoint(), second.url());
  etcd.revoke(lease, kBudget);
}

}  // namespace
}  // namespace tickmint::lease

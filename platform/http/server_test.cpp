#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/test_pipe_gate.h"
#include "platform/http/test_socket.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for anything that should be prompt: a hang fails the test
// instead of blocking the run, and a slow machine does not make it flaky.
constexpr auto prompt = 10s;

struct Reply {
  int status = 0;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A blocking test client on raw sockets, so that any bytes can be sent.
class Client {
 public:
  explicit Client(unsigned short port, int receiveBuffer = 0) {
    fd_ = testutil::ConnectLoopback(port, prompt, &connected_, receiveBuffer);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response; a HEAD response has no body whatever its length says.
  Reply read(bool head = false) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    std::string headText = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t lineEnd = headText.find("\r\n");
    std::string statusLine = headText.substr(0, lineEnd);
    r.version = statusLine.substr(0, 8);
    r.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      std::size_t next = headText.find("\r\n", lineEnd + 2);
      std::string line = headText.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(colon + 2);
      lineEnd = next;
    }
    if (r.status == 100) return r;
    std::size_t length = head ? 0 : std::stoul(r.headers.at("content-length"));
    while (buf_.size() < length) {
      if (!fill()) return r;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  Reply roundTrip(std::string_view request, bool head = false) {
    send(request);
    return read(head);
  }

  // True when the server closed the connection with nothing more to say.
  bool closedByPeer() {
    if (!buf_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  bool readSome() { return fill(); }

  // Reads until the server closes or resets; the bytes that came.
  std::size_t readToEnd() {
    while (fill()) {
    }
    return buf_.size();
  }

  // Sends the bytes, says it has no more, and returns all the server says
  // until it closes.
  std::string exchange(std::string_view bytes) {
    send(bytes);
    ::shutdown(fd_, SHUT_WR);
    while (fill()) {
    }
    return std::move(buf_);
  }

  // Resets the connection instead of closing it politely.
  void abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

ServerOptions threads(unsigned io, unsigned workers) {
  ServerOptions o;
  o.ioThreads = io;
  o.workerThreads = workers;
  return o;
}

// Holds blocking handlers until opened, asleep on a pipe as a scrape is on
// a FIFO without a writer, and counts them.
class Gate {
 public:
  void Wait() {
    {
      std::lock_guard lock(mu_);
      ++waiting_;
      changed_.notify_all();
    }
    pipe_.Wait();
    std::lock_guard lock(mu_);
    --waiting_;
  }
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, prompt, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    pipe_.Open();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  testutil::PipeGate pipe_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mux = std::make_shared<ServeMux>();
    mux_ = mux;
    ASSERT_FALSE(mux->Handle("/", [](ResponseWriter& w, const Request& r) {
      if (r.path != "/") return NotFound(w, r);
      w.header().Set("Content-Type", "text/html; charset=UTF-8");
      w.Write("home");
    }));
    ASSERT_FALSE(mux->Handle("/hello", [](ResponseWriter& w, const Request& r) {
      w.header().Set("Content-Type", "text/plain");
      w.Write("hello " + r.method + " " + r.rawQuery);
    }));
    ASSERT_FALSE(mux->Handle("/big", [](ResponseWriter& w, const Request&) { w.Body().assign(8 << 20, 'x'); }));
    ASSERT_FALSE(mux->Handle("/throw", [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); }));
    ASSERT_FALSE(mux->HandleBlocking("/block", [gate = gate_](ResponseWriter& w, const Request&) {
      gate->Wait();
      w.Write("unblocked");
    }));
    // Blocking routes that return at once: the worker sends their answers.
    ASSERT_FALSE(mux->HandleBlocking("/quick", [](ResponseWriter& w, const Request& r) {
      w.header().Set("Content-Type", "text/plain");
      w.Write("quick " + r.method + " " + r.rawQuery);
    }));
    ASSERT_FALSE(
        mux->HandleBlocking("/bigblock", [](ResponseWriter& w, const Request&) { w.Body().assign(8 << 20, 'y'); }));
    server_ = std::make_unique<Server>("127.0.0.1:0", mux, threads(2, 2));
    ASSERT_FALSE(server_->Listen());
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
  }

  void TearDown() override {
    gate_->Open();
    if (!serving_.valid()) return;
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(Clock::now() + prompt));
    }
    ASSERT_EQ(serving_.wait_for(prompt), std::future_status::ready);
    EXPECT_TRUE(IsServerClosed(serving_.get()));
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<const ServeMux> mux_;
  std::unique_ptr<Server> server_;
  unsigned short port_ = 0;
  std::future<errors::Error> serving_;
};

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  Reply r = c.roundTrip(get("/hello?a=1"));
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello GET a=1");
  EXPECT_EQ(r.headers["content-length"], "13");
  EXPECT_EQ(r.headers["content-type"], "text/plain");
  EXPECT_TRUE(r.headers.count("date"));
  EXPECT_FALSE(r.headers.count("connection"));

  // Every method reaches the handler; a request body is read and dropped.
  r = c.roundTrip("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(r.body, "hello POST ");
  r = c.roundTrip("PUT /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(r.body, "hello PUT ");

  // Three requests in one write, answered in order on the same connection.
  ASSERT_TRUE(c.send(get("/hello?1") + get("/nothing") + get("//hello?3")));
  EXPECT_EQ(c.read().body, "hello GET 1");
  r = c.read();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  r = c.read();
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "/hello?3");

  // Empty lines a client sends after a body are skipped, even one that
  // arrives split across reads.
  ASSERT_TRUE(c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r"));
  EXPECT_EQ(c.read().body, "hello POST ");
  EXPECT_EQ(c.roundTrip("\n\r\n" + get("/hello?after")).body, "hello GET after");

  EXPECT_EQ(c.roundTrip(get("/")).body, "home");
}

TEST_F(ServerTest, HeadSendsGetHeadersWithoutBody) {
  Client c(port_);
  Reply r = c.roundTrip("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", /*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], "4");
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=UTF-8");
  // Had a body been sent, it would be read as the next response's start.
  r = c.roundTrip(get("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "home");
}

TEST_F(ServerTest, ConnectionLifetimeFollowsTheRequest) {
  {
    Client c(port_);
    Reply r = c.roundTrip(get("/", "Connection: close\r\n"));
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(port_);
    Reply r = c.roundTrip("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_EQ(r.body, "home");
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(port_);
    Reply r = c.roundTrip("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r.headers["connection"], "keep-alive");
    EXPECT_EQ(c.roundTrip(get("/")).body, "home");
  }
  {
    Client c(port_);
    Reply r = c.roundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], "0");
    EXPECT_EQ(c.roundTrip(get("/")).body, "home");
  }
  {
    Client c(port_);
    ASSERT_TRUE(c.send("POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    EXPECT_EQ(c.read().status, 100);
    EXPECT_EQ(c.roundTrip("abc").body, "hello POST ");
  }
}

TEST_F(ServerTest, HostileRequestsGetAClientErrorAndAClose) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"no target", "GET\r\n\r\n", 400},
      {"zero bytes", std::string(1000, '\0'), 400},
      {"unknown version", "GET / HTTP/9.9\r\n\r\n", 400},
      {"bad escape", get("/%zz"), 400},
      {"relative target", get("hello"), 400},
      {"star without OPTIONS", get("*"), 400},
      {"control bytes in a field", get("/", "Accept: \x01\x02\r\n"), 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"huge field", get("/", "X-Big: " + std::string(200000, 'a') + "\r\n"), 431},
      {"many fields", "GET / HTTP/1.1\r\n" + [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "X: y\r\n";
         return s;
       }() + "\r\n", 431},
      {"huge length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"coding not chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + get("/"), 400},
      {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"target over the limit", get("/" + std::string(9000, 'a')), 414},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(0x100000, 'a') +
           "\r\n100000\r\n" + std::string(0x100000, 'a') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    // The whole request may not be read before the answer comes; sending
    // happens beside reading so that neither side waits for the other.
    std::thread sender([&] { client.send(c.request); });
    Reply r = client.read();
    sender.join();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["connection"], "close");
  }
  // Non-UTF-8 paths are just paths.
  Client c(port_);
  EXPECT_EQ(c.roundTrip(get("/\xff\xfe")).status, 404);
  EXPECT_EQ(c.roundTrip(get("/%ff%fe")).status, 404);
  EXPECT_EQ(c.roundTrip(get("/")).body, "home");
}

TEST_F(ServerTest, RandomBytesNeverCrashOrHang) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string payload(std::uniform_int_distribution<int>(1, 3000)(rng), '\0');
    for (char& c : payload) c = static_cast<char>(rng());
    // Half of them behind a valid request line, so the header parser sees them.
    if (i % 2 == 1) payload = "GET / HTTP/1.1\r\n" + payload;
    std::string answer = Client(port_).exchange(payload);
    SCOPED_TRACE(i);
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 4") || answer.starts_with("HTTP/1.1 200"))
        << answer.substr(0, 80);
  }
  EXPECT_EQ(Client(port_).roundTrip(get("/")).body, "home");
}

TEST_F(ServerTest, ThrowingHandlerGetsA500) {
  Client c(port_);
  Reply r = c.roundTrip(get("/throw"));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(Client(port_).roundTrip(get("/")).body, "home");
}

TEST_F(ServerTest, ClientsThatVanishMidResponse) {
  for (int i = 0; i < 20; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.send(get("/big")));
    c.abort();
  }
  for (int i = 0; i < 5; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.send(get("/big")));
    EXPECT_TRUE(c.readSome());  // a little of the 8 MiB answer, then the client goes
  }
  Client c(port_);
  EXPECT_EQ(c.roundTrip(get("/")).body, "home");
}

TEST_F(ServerTest, StuckBlockingHandlersDoNotHoldUpOthers) {
  // Twice as many stuck requests as warm workers: more workers start.
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(stuck.back()->send(get("/block")));
  }
  ASSERT_TRUE(gate_->WaitForWaiters(4));

  Client c(port_);
  EXPECT_EQ(c.roundTrip(get("/")).body, "home");
  EXPECT_EQ(c.roundTrip(get("/nothing")).status, 404);
  EXPECT_EQ(c.roundTrip(get("//hello")).status, 301);
  EXPECT_EQ(Client(port_).roundTrip(get("/hello")).status, 200);
  // A blocking route that would not block is not queued behind them.
  EXPECT_EQ(Client(port_).roundTrip(get("/quick?x")).body, "quick GET x");

  gate_->Open();
  for (auto& s : stuck) EXPECT_EQ(s->read().body, "unblocked");
}

// A blocking handler's answer goes out from the worker when it can, and
// through the event loop otherwise; the wire must not tell the difference.
TEST_F(ServerTest, BlockingRoutesAnswerLikeInlineOnes) {
  Client c(port_);
  for (int i = 0; i < 50; ++i) {
    Reply r = c.roundTrip(get("/quick?" + std::to_string(i)));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body, "quick GET " + std::to_string(i));
    EXPECT_FALSE(r.headers.count("connection"));
  }
  // Pipelined: the next requests are already buffered when the first is answered.
  ASSERT_TRUE(c.send(get("/quick?a") + get("/hello?b") + get("/quick?c") + get("/quick?d")));
  EXPECT_EQ(c.read().body, "quick GET a");
  EXPECT_EQ(c.read().body, "hello GET b");
  EXPECT_EQ(c.read().body, "quick GET c");
  EXPECT_EQ(c.read().body, "quick GET d");
  Reply r = c.roundTrip("HEAD /quick HTTP/1.1\r\nHost: x\r\n\r\n", /*head=*/true);
  EXPECT_EQ(r.headers["content-length"], "11");
  EXPECT_EQ(c.roundTrip(get("/quick?e")).body, "quick GET e");

  // Larger than the socket takes at once: the event loop sends the rest.
  r = c.roundTrip(get("/bigblock"));
  EXPECT_EQ(r.body.size(), 8u << 20);
  EXPECT_EQ(r.body.find_first_not_of('y'), std::string::npos);
  EXPECT_EQ(c.roundTrip(get("/quick?f")).body, "quick GET f");

  {
    Client last(port_);
    r = last.roundTrip(get("/quick", "Connection: close\r\n"));
    EXPECT_EQ(r.body, "quick GET ");
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(last.closedByPeer());
  }
  {
    Client old(port_);
    r = old.roundTrip("GET /quick HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(old.closedByPeer());
  }
  for (int i = 0; i < 5; ++i) {
    Client gone(port_);
    ASSERT_TRUE(gone.send(get("/bigblock")));
    gone.abort();
  }
  EXPECT_EQ(c.roundTrip(get("/quick")).status, 200);
}

// Shutdown lands at any point of a blocking request's round trip, the
// worker's send and re-armed read included: every answer is whole, every
// connection ends, and nothing waits for the deadline. The window is narrow,
// so the race is run on many servers.
TEST_F(ServerTest, ShutdownDuringBusyKeepAliveTraffic) {
  constexpr int rounds = 20;
  constexpr int clients = 8;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    Server server("127.0.0.1:0", mux_, threads(2, 2));
    ASSERT_FALSE(server.Listen());
    auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
    std::atomic<int> answered{0};
    std::promise<void> busy;  // enough answers for the shutdown to land mid-traffic
    // Once set, half of the clients stop asking and wait to be closed.
    std::atomic<bool> quiet{false};
    std::vector<std::string> faults(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i, port = server.Port()] {
        Client c(port);
        const std::string query = std::to_string(i);
        for (;;) {
          if (!c.send(get("/quick?" + query))) return;  // closed while idle
          Reply r = c.read();
          if (r.status == 0) return;  // closed before an answer began
          if (r.status != 200 || r.body != "quick GET " + query) {
            faults[i] = "bad answer: " + std::to_string(r.status) + " " + r.body;
            return;
          }
          if (++answered == 100) busy.set_value();
          if (r.headers["connection"] == "close" || (i % 2 == 0 && quiet)) {
            if (!c.closedByPeer()) faults[i] = "left open";
            return;
          }
        }
      });
    }
    ASSERT_EQ(busy.get_future().wait_for(prompt), std::future_status::ready);
    quiet = true;
    EXPECT_FALSE(server.Shutdown(Clock::now() + prompt));
    for (auto& t : threads) t.join();
    for (int i = 0; i < clients; ++i) EXPECT_EQ(faults[i], "") << "client " << i;
    ASSERT_EQ(serving.wait_for(prompt), std::future_status::ready);
    EXPECT_TRUE(IsServerClosed(serving.get()));
  }
}

TEST_F(ServerTest, HundredsOfIdleConnectionsCostNoThreads) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Some have been served once and stay open.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(idle[i]->roundTrip(get("/")).status, 200);

  for (int i = 0; i < 50; ++i) EXPECT_EQ(Client(port_).roundTrip(get("/hello")).status, 200);

  // Shutdown closes them all at once: nothing is in progress.
  EXPECT_FALSE(server_->Shutdown(Clock::now() + prompt));
  for (auto& c : idle) EXPECT_TRUE(c->closedByPeer());
  ASSERT_EQ(serving_.wait_for(prompt), std::future_status::ready);
  EXPECT_TRUE(IsServerClosed(serving_.get()));
}

TEST_F(ServerTest, ShutdownWaitsForTheRequestInProgress) {
  Client idle(port_);
  EXPECT_EQ(idle.roundTrip(get("/")).status, 200);
  Client busy(port_);
  ASSERT_TRUE(busy.send(get("/block")));
  ASSERT_TRUE(gate_->WaitForWaiters(1));

  auto shutdown = std::async(std::launch::async, [this] { return server_->Shutdown(Clock::now() + prompt); });
  // The idle connection goes at once, new ones are refused, the busy one stays.
  EXPECT_TRUE(idle.closedByPeer());
  // It cannot end while the handler holds the request.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  gate_->Open();
  Reply r = busy.read();
  EXPECT_EQ(r.body, "unblocked");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(busy.closedByPeer());
  ASSERT_EQ(shutdown.wait_for(prompt), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
  ASSERT_EQ(serving_.wait_for(prompt), std::future_status::ready);
  EXPECT_TRUE(IsServerClosed(serving_.get()));
  EXPECT_FALSE(Client(port_).connected());
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  Client busy(port_);
  ASSERT_TRUE(busy.send(get("/block")));
  ASSERT_TRUE(gate_->WaitForWaiters(1));

  auto started = Clock::now();
  errors::Error err = server_->Shutdown(started + 300ms);
  auto took = Clock::now() - started;
  EXPECT_TRUE(err.Is(ErrShutdownDeadline()));
  EXPECT_GE(took, 300ms);
  // The stuck request still gets its answer once it is freed.
  gate_->Open();
  EXPECT_EQ(busy.read().body, "unblocked");
}

// Free loopback ports, to bind again at once.
std::vector<unsigned short> freePorts(int count) {
  std::vector<unsigned short> ports;
  std::vector<std::unique_ptr<Server>> holders;  // held together, so that no port comes twice
  for (int i = 0; i < count; ++i) {
    holders.push_back(std::make_unique<Server>("127.0.0.1:0", std::make_shared<ServeMux>()));
    EXPECT_FALSE(holders.back()->Listen());
    ports.push_back(holders.back()->Port());
  }
  for (auto& holder : holders) EXPECT_FALSE(holder->Shutdown(Clock::now()));
  return ports;
}

std::vector<std::string> loopbackAddresses(const std::vector<unsigned short>& ports) {
  std::vector<std::string> addresses;
  for (unsigned short port : ports) addresses.push_back("127.0.0.1:" + std::to_string(port));
  return addresses;
}

// A server of the test's own, with short limits; stopped at the end of the test.
class OwnServer {
 public:
  OwnServer(std::shared_ptr<const ServeMux> mux, ServerOptions options, std::shared_ptr<Gate> gate)
      : server_("127.0.0.1:0", std::move(mux), std::move(options)), gate_(std::move(gate)) {
    EXPECT_FALSE(server_.Listen());
    serving_ = std::async(std::launch::async, [this] { return server_.ListenAndServe(); });
  }
  ~OwnServer() {
    gate_->Open();
    EXPECT_FALSE(server_.Shutdown(Clock::now() + prompt));
    EXPECT_EQ(serving_.wait_for(prompt), std::future_status::ready);
  }
  unsigned short port() const { return server_.Port(); }

 private:
  Server server_;
  std::shared_ptr<Gate> gate_;
  std::future<errors::Error> serving_;
};

ServerOptions shortLimits(std::chrono::milliseconds head, std::chrono::milliseconds idle,
                          std::chrono::milliseconds write) {
  ServerOptions o = threads(1, 2);
  o.headTimeout = head;
  o.idleTimeout = idle;
  o.writeTimeout = write;
  return o;
}

// Each client is closed by the deadline of the state it lingers in; the
// others are out of reach.
TEST_F(ServerTest, DeadlinesCloseLingeringClients) {
  constexpr auto never = std::chrono::hours(1);
  constexpr auto soon = std::chrono::milliseconds(50);
  struct Case {
    std::string name;
    ServerOptions options;
    std::function<void(Client&)> linger;
  };
  const Case cases[] = {
      {"head sent in part", shortLimits(soon, never, never),
       [](Client& c) { ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n")); }},
      {"body sent in part", shortLimits(soon, never, never),
       [](Client& c) { ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc")); }},
      {"connected, silent", shortLimits(never, soon, never), [](Client&) {}},
      {"idle after an answer", shortLimits(never, soon, never),
       [](Client& c) { EXPECT_EQ(c.roundTrip(get("/")).body, "home"); }},
      {"no bye after the last answer", shortLimits(soon, never, never),
       [](Client& c) { EXPECT_EQ(c.roundTrip(get("/", "Connection: close\r\n")).body, "home"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnServer server(mux_, c.options, gate_);
    Client client(server.port());
    c.linger(client);
    EXPECT_TRUE(client.closedByPeer());
  }
}

// A keep-alive client that pauses between requests waits parked, apart
// from Asio, meanwhile; it is answered after each pause, on the loop or by a
// worker, and so is one parked before its first request.
TEST_F(ServerTest, ClientsParkedBetweenRequestsAreAnswered) {
  // A short head timeout makes the sweeps, and so the parking, frequent.
  OwnServer server(mux_, shortLimits(20ms, std::chrono::hours(1), std::chrono::hours(1)), gate_);
  Client c(server.port());
  for (const char* target : {"/hello?1", "/quick?2", "/hello?3"}) {
    std::this_thread::sleep_for(60ms);
    Reply r = c.roundTrip(get(target));
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body.back(), std::string_view(target).back()) << r.body;
  }
  Client silent(server.port());
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(silent.roundTrip(get("/")).body, "home");
}

// A client that does not take its answer holds the only connection slot
// until the write deadline frees it for the next client.
TEST_F(ServerTest, StalledWriteEndsAtItsDeadline) {
  ServerOptions options = shortLimits(std::chrono::hours(1), std::chrono::hours(1), std::chrono::milliseconds(50));
  options.maxConnections = 1;
  OwnServer server(mux_, options, gate_);
  Client stalled(server.port(), 4096);
  ASSERT_TRUE(stalled.send(get("/big")));
  EXPECT_EQ(Client(server.port()).roundTrip(get("/")).body, "home");
  EXPECT_LT(stalled.readToEnd(), std::size_t{8} << 20);
}

// At the cap the connection that has waited longest without a whole
// request makes room, idle or with a request begun: a client that trickles
// its head cannot hold a slot against one that sends it at once. The
// newer one is left alone.
TEST_F(ServerTest, FullServerClosesWhatWaitedLongestWithoutARequest) {
  struct Case {
    const char* name;
    std::function<void(Client&)> older;
    std::string newerStart, newerEnd, newerAnswer;
  };
  const Case cases[] = {
      {"idle, then a request begun", [](Client& c) { EXPECT_EQ(c.roundTrip(get("/")).body, "home"); },
       "GET /hello HTTP/1.1\r\n", "Host: x\r\n\r\n", "hello GET "},
      {"two requests begun", [](Client& c) { ASSERT_TRUE(c.send("GET /hello?older HTTP/1.1\r\nHo")); },
       "GET /hello?newer HTTP/1.1\r\nHo", "st: x\r\n\r\n", "hello GET newer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options = shortLimits(std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1));
    options.maxConnections = 2;
    OwnServer server(mux_, options, gate_);
    Client older(server.port());
    c.older(older);
    Client newer(server.port());
    ASSERT_TRUE(newer.send(c.newerStart));

    EXPECT_EQ(Client(server.port()).roundTrip(get("/")).body, "home");
    EXPECT_TRUE(older.closedByPeer());
    EXPECT_EQ(newer.roundTrip(c.newerEnd).body, c.newerAnswer);
  }
}

// A keep-alive request that reaches the server as its idle deadline
// passes, while the event loop is busy, is answered rather than closed
// with the connection; a connection that stays idle is still closed.
TEST_F(ServerTest, RequestArrivingAtTheIdleDeadlineIsAnswered) {
  auto mux = std::make_shared<ServeMux>();
  std::promise<void> stalled;
  ASSERT_FALSE(mux->Handle("/", [](ResponseWriter& w, const Request&) { w.Write("home"); }));
  // Inline: holds the one event loop while the deadlines pass.
  ASSERT_FALSE(mux->Handle("/stall", [&stalled](ResponseWriter& w, const Request&) {
    stalled.set_value();
    std::this_thread::sleep_for(300ms);
    w.Write("stalled");
  }));
  // Parked (two sweeps) before its deadline, or still waiting in Asio.
  for (auto idle : {50ms, 1000ms}) {
    SCOPED_TRACE(idle.count());
    stalled = {};
    OwnServer server(mux, shortLimits(std::chrono::hours(1), idle, std::chrono::hours(1)), gate_);
    Client keepAlive(server.port());
    Client quiet(server.port());
    EXPECT_EQ(keepAlive.roundTrip(get("/")).body, "home");
    EXPECT_EQ(quiet.roundTrip(get("/")).body, "home");
    if (idle > 100ms) std::this_thread::sleep_for(idle - 100ms);
    Client staller(server.port());
    ASSERT_TRUE(staller.send(get("/stall")));
    stalled.get_future().wait();
    std::this_thread::sleep_for(200ms);  // past the idle deadline, the loop still held
    ASSERT_TRUE(keepAlive.send(get("/")));
    EXPECT_EQ(keepAlive.read().body, "home");
    EXPECT_EQ(staller.read().body, "stalled");
    EXPECT_TRUE(quiet.closedByPeer());
  }
}

// Two sockets share one cap: a client of either makes room by closing an
// idle connection of the other, and both go on accepting.
TEST_F(ServerTest, SocketsShareOneConnectionCap) {
  ServerOptions options = shortLimits(std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1));
  options.maxConnections = 2;
  const std::vector<unsigned short> ports = freePorts(2);
  Server server(loopbackAddresses(ports), mux_, options);
  ASSERT_FALSE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });

  Client idle(ports[0]);
  EXPECT_EQ(idle.roundTrip(get("/")).body, "home");
  Client started(ports[1]);
  ASSERT_TRUE(started.send("GET /hello HTTP/1.1\r\n"));
  EXPECT_EQ(Client(ports[1]).roundTrip(get("/")).body, "home");
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_EQ(Client(ports[0]).roundTrip(get("/")).body, "home");
  EXPECT_EQ(started.roundTrip("Host: x\r\n\r\n").body, "hello GET ");

  EXPECT_FALSE(server.Shutdown(Clock::now() + prompt));
  ASSERT_EQ(serving.wait_for(prompt), std::future_status::ready);
}

// Past the worker bound a blocking route answers 503 at once; steps still
// answer on the I/O thread while every worker is stuck.
TEST_F(ServerTest, StuckWorkersNeverQueueOthers) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_FALSE(mux->Handle("/", [](ResponseWriter& w, const Request&) { w.Write("home"); }));
  ASSERT_FALSE(mux->HandleBlocking("/block", [gate = gate_](ResponseWriter& w, const Request&) {
    gate->Wait();
    w.Write("unblocked");
  }));
  const Step refuse = [](ResponseWriter& w, const Request&, bool) {
    w.WriteHeader(429);
    w.Write("rate limited");
    return StepOutcome::answered;
  };
  ASSERT_FALSE(mux->HandleBlocking("/limited", [](ResponseWriter& w, const Request&) { w.Write("gathered"); }, {refuse}));
  ServerOptions options = threads(1, 1);
  options.maxWorkerThreads = 2;
  OwnServer server(mux, options, gate_);

  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 2; ++i) {
    stuck.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(stuck.back()->send(get("/block")));
  }
  ASSERT_TRUE(gate_->WaitForWaiters(2));

  Client c(server.port());
  Reply r = c.roundTrip(get("/block"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "503 Service Unavailable: too many requests in progress\n");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  r = c.roundTrip(get("/limited"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "rate limited");
  EXPECT_EQ(c.roundTrip(get("/")).body, "home");

  gate_->Open();
  for (auto& s : stuck) EXPECT_EQ(s->read().body, "unblocked");
  EXPECT_EQ(c.roundTrip(get("/block")).body, "unblocked");
}

TEST_F(ServerTest, HostHeader) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string missing = "400 Bad Request: missing required Host header\n";
  const std::string repeated = "400 Bad Request: too many Host headers\n";
  const std::string malformed = "400 Bad Request: malformed Host header\n";
  const Case cases[] = {
      {"missing", "GET / HTTP/1.1\r\n\r\n", 400, missing},
      {"missing on a blocking route", "GET /quick HTTP/1.1\r\n\r\n", 400, missing},
      {"two", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, repeated},
      {"two in other cases", "GET / HTTP/1.1\r\nhost: a\r\nHOST: b\r\n\r\n", 400, repeated},
      {"a bad target comes first", "GET hello HTTP/1.1\r\n\r\n", 400, "400 Bad Request\n"},
      {"empty", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 200, "home"},
      {"HTTP/1.0 without", "GET / HTTP/1.0\r\n\r\n", 200, "home"},
      {"HTTP/1.0 with two", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 200, "home"},
      {"user info", "GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", 400, malformed},
      {"folded onto a second line", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400, malformed},
      {"HTTP/1.0 with a space", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", 400, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    Reply r = client.roundTrip(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 400) {
      EXPECT_EQ(r.headers["connection"], "close");
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}

// The server's extra fields go on every answer, and never over a field
// the answer already has or the server's own framing.
TEST_F(ServerTest, ExtraHeadersOnEveryAnswer) {
  ServerOptions options = threads(1, 1);
  options.extraHeaders = {{"X-Frame-Options", "DENY"}, {"content-type", "text/evil"}, {"Date", "never"},
                          {"Connection", "keep-alive"}};
  OwnServer server(mux_, options, gate_);
  const std::pair<std::string, int> cases[] = {
      {get("/hello"), 200}, {get("/quick"), 200}, {get("/nothing"), 404}, {get("//hello"), 301},
      {get("/throw"), 500}, {"GET / HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    Client c(server.port());
    Reply r = c.roundTrip(request);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_NE(r.headers["content-type"], "text/evil");
    EXPECT_NE(r.headers["date"], "never");
    EXPECT_NE(r.headers["connection"], "keep-alive");
  }
}

// Every answer is told once with its status, whoever wrote it: a handler
// inline or on a worker, the mux, the parser's refusals, the worker bound;
// an interim 100 Continue is no answer.
TEST_F(ServerTest, EveryAnswerIsToldOnce) {
  std::mutex mu;
  std::multiset<int> told;
  ServerOptions options = threads(1, 1);
  options.maxWorkerThreads = 2;
  options.onResponse = [&](int status) {
    std::lock_guard lock(mu);
    told.insert(status);
  };
  OwnServer server(mux_, options, gate_);
  const std::pair<std::string, int> cases[] = {
      {get("/hello"), 200},
      {get("/quick"), 200},
      {get("/nothing"), 404},
      {get("//hello"), 301},
      {get("/throw"), 500},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", 200},
  };
  std::multiset<int> want;
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    Client c(server.port());
    std::thread sender([&] { c.send(request); });
    Reply r = c.read();
    if (r.status == 100) r = c.read();
    sender.join();
    EXPECT_EQ(r.status, status);
    want.insert(status);
  }

  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 2; ++i) {
    stuck.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(stuck.back()->send(get("/block")));
  }
  ASSERT_TRUE(gate_->WaitForWaiters(2));
  EXPECT_EQ(Client(server.port()).roundTrip(get("/block")).status, 503);
  gate_->Open();
  for (auto& s : stuck) EXPECT_EQ(s->read().status, 200);
  want.insert({503, 200, 200});

  std::lock_guard lock(mu);
  EXPECT_EQ(told, want);
}

// The first stop signal is handed over once; later ones neither come again
// nor end the process.
TEST(ServerSignals, FirstStopSignalOnly) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_FALSE(mux->Handle("/", [](ResponseWriter& w, const Request&) { w.Write("home"); }));
  Server server("127.0.0.1:0", mux, threads(1, 1));
  std::atomic<int> calls{0};
  std::promise<int> first;
  server.OnStopSignal([&](int signo) {
    if (calls++ == 0) first.set_value(signo);
  });
  ASSERT_FALSE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto signo = first.get_future();
  ASSERT_EQ(signo.wait_for(prompt), std::future_status::ready);
  EXPECT_EQ(signo.get(), SIGTERM);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // The one loop that watches the signals has seen them by the time it has
  // taken a whole request after them.
  EXPECT_EQ(Client(server.Port()).roundTrip(get("/")).body, "home");
  EXPECT_EQ(calls.load(), 1);

  EXPECT_FALSE(server.Shutdown(Clock::now() + prompt));
  ASSERT_EQ(serving.wait_for(prompt), std::future_status::ready);
}

TEST(ServerListen, Errors) {
  auto mux = std::make_shared<ServeMux>();
  Server first("127.0.0.1:0", mux);
  ASSERT_FALSE(first.Listen());
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());

  const std::pair<std::string, std::string> cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& [address, want] : cases) {
    Server s(address, mux);
    EXPECT_EQ(s.ListenAndServe().message(), want);
  }
  Server lookup("no-such-host.invalid:0", mux);
  EXPECT_EQ(lookup.ListenAndServe().message().rfind("listen tcp: lookup no-such-host.invalid: ", 0), 0u);
  EXPECT_FALSE(first.Shutdown(Clock::now()));
}

TEST(ServerListen, AddressForms) {
  auto mux = std::make_shared<ServeMux>();
  for (std::string address : {":0", "localhost:0", "0.0.0.0:0", "[::1]:0"}) {
    Server s(address, mux);
    errors::Error err = s.Listen();
    if (address == "[::1]:0" && err.message().find("cannot assign") != std::string::npos) continue;  // no IPv6 here
    EXPECT_FALSE(err) << address;
    EXPECT_NE(s.Port(), 0) << address;
    if (address != "[::1]:0") {
      EXPECT_TRUE(Client(s.Port()).connected()) << address;  // every form reaches the IPv4 loopback
    }
  }
}

// Every address answers alike; one that cannot be bound fails the whole
// server, named, and leaves none of the others open.
TEST(ServerListen, SeveralAddresses) {
  auto mux = std::make_shared<ServeMux>();
  ASSERT_FALSE(mux->Handle("/", [](ResponseWriter& w, const Request&) { w.Write("home"); }));
  const std::vector<unsigned short> ports = freePorts(2);
  const std::vector<std::string> addresses = loopbackAddresses(ports);

  Server both(addresses, mux, threads(1, 1));
  ASSERT_FALSE(both.Listen());
  EXPECT_EQ(both.Port(), ports[0]);
  auto serving = std::async(std::launch::async, [&] { return both.ListenAndServe(); });
  for (unsigned short port : ports) EXPECT_EQ(Client(port).roundTrip(get("/")).body, "home") << port;

  Server clash(std::vector<std::string>{"127.0.0.1:0", addresses[1]}, mux);
  EXPECT_EQ(clash.Listen().message(), "listen tcp " + addresses[1] + ": bind: address already in use");
  EXPECT_EQ(clash.Port(), 0);

  EXPECT_FALSE(both.Shutdown(Clock::now() + prompt));
  ASSERT_EQ(serving.wait_for(prompt), std::future_status::ready);
  for (unsigned short port : ports) EXPECT_FALSE(Client(port).connected()) << port;
}

TEST(ServerListen, ShutdownBeforeServing) {
  auto mux = std::make_shared<ServeMux>();
  Server never("127.0.0.1:0", mux);
  EXPECT_FALSE(never.Shutdown(Clock::now()));
  EXPECT_TRUE(IsServerClosed(never.ListenAndServe()));

  Server listening("127.0.0.1:0", mux);
  ASSERT_FALSE(listening.Listen());
  unsigned short port = listening.Port();
  EXPECT_FALSE(listening.Shutdown(Clock::now()));
  EXPECT_TRUE(IsServerClosed(listening.ListenAndServe()));
  EXPECT_FALSE(Client(port).connected());
}

}  // namespace
}  // namespace http

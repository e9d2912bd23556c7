// The listener and resolver against real clients (dig, dnspython) and a real
// upstream (dnsmasq started with its own configuration), inside a network
// namespace of this test program's own. Needs root; skipped otherwise.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/hooks.h"
#include "base/testutil.h"
#include "virozurav/internal.h"
#include "virozurav/nettest.h"

namespace qvl::virozurav {
namespace {

// Set by main before any test runs. While it is false the network tests skip, since they bind port
// 53 and change loopback addresses, which must not happen on the machine's own network.
bool g_netns = false;

// A program started by the test, killed at the end.
struct Child {
  pid_t pid = -1;
  // argv[0] has to be a full path, as execv doesn't search PATH. The strings are taken by value
  // and so outlive the pointers made from them.
  explicit Child(std::vector<std::string> argv) {
    pid = fork();
    if (pid == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      // Reached only if execv failed. _exit leaves out the exit handlers and buffered output the
      // child inherited from the test program.
      _exit(127);
    }
  }
  ~Child() {
    // The check matters: after a failed fork pid is -1, and kill(-1, SIGKILL) would hit every
    // process this one may signal. Waiting afterwards reaps the child, so no zombie is left.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Asks up to 100 times until an answer arrives, since a started program needs a moment to bind its
// port. It gives up without a word; the test's own checks then fail.
void WaitUDP(const std::string& ip, int port) {
  for (int i = 0; i < 100; ++i) {
    auto out = qvl::Run(Command{.argv = {"/usr/bin/dig", "@" + ip, "-p", std::to_string(port), "+time=1", "+tries=1",
                                    "+short", "ping.shop.test"},
                           .timeout = std::chrono::seconds(3)});
    if (out && out->Success() && !out->out.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Asks the shield's address and returns dig's output, or the error's text if dig couldn't be run,
// so that a failed comparison shows the cause. One try only: a retry would hide a lost answer and
// upset the counts.
std::string Dig(int port, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/dig", "@" + std::string(kShieldAddr), "-p", std::to_string(port),
                                   "+time=3", "+tries=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = qvl::Run(Command{.argv = argv, .timeout = std::chrono::seconds(15)});
  // Blanks and tabs as one blank: dig aligns its columns by name length.
  std::string text = out ? out->out : out.error().Text(), squeezed;
  // A blank or tab is skipped when the text so far ends in a blank: "a\t\t5  IN" becomes "a 5 IN".
  // Newlines stay, so whole lines can be compared.
  for (char c : text)
    if (!((c == ' ' || c == '\t') && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c == '\t' ? ' ' : c;
  return squeezed;
}

std::string Py(const std::string& script, std::vector<std::string> args = {}, int timeout = 30) {
  testutil::TempDir d;
  testutil::WriteText(d / "s.py", script);
  std::vector<std::string> argv = {"/usr/bin/python3", d / "s.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = qvl::Run(Command{.argv = argv, .timeout = std::chrono::seconds(timeout)});
  EXPECT_TRUE(out && out->Success()) << (out ? out->err : out.error().Text());
  return out ? out->out : "";
}

// A loopback address apart from the shield's own, so both can listen in one namespace.
const char* kUpstream = "127.0.0.2";

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "needs root (a network namespace of its own)";
    // Four strings of 200 characters, 804 bytes with their length bytes: more than the 512 a plain
    // UDP answer may hold, so big.test forces truncation.
    std::string big;
    for (int i = 0; i < 4; ++i) big += "," + std::string(200, static_cast<char>('a' + i));
    // -k keeps dnsmasq in the foreground; otherwise it would fork away and Child would kill the
    // wrong process. The system's configuration, hosts and resolvers are shut out, and without a
    // cache each query is worked out anew.
    dnsmasq = std::make_unique<Child>(std::vector<std::string>{
        "/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
        "--listen-address=" + std::string(kUpstream), "--bind-interfaces", "--port=53", "--cache-size=0",
        "--address=/shop.test/192.0.2.7", "--txt-record=big.test" + big});
    WaitUDP(kUpstream, 53);
    resolver = std::make_unique<Resolver>(std::string(kShieldAddr));
    resolver->SetUpstreams({*ParseAddrPort(std::string(kUpstream) + ":53")}, {});
    auto l = ParseList("ads.shop.test\n", 10);
    ASSERT_TRUE(l);
    std::vector<uint8_t> cats(l->Hashes.size(), 1);
    resolver->SetSet(std::make_shared<const Set>(l->Hashes, cats));
    // Lies below the blocked ads.shop.test, so the tests can see an allowed name win over a
    // blocked parent.
    resolver->SetAllow({"ok.ads.shop.test"});
    resolver->SetOn(true);
    // Port 0 lets the kernel choose a free port, which is read back after Start. The handler uses
    // the resolver, so the resolver has to exist first.
    server = std::make_unique<Server>(std::string(kShieldAddr), 0, [this](auto ctx, View q, bool tcp, Reply done) {
      resolver->Handle(ctx, q, tcp, std::move(done));
    });
    ASSERT_TRUE(server->Start());
    port = server->Addr()->port;
  }
  // Destroyed in reverse order: the server goes first, as its handler calls the resolver, and the
  // upstream goes last.
  std::unique_ptr<Child> dnsmasq;
  std::unique_ptr<Resolver> resolver;
  std::unique_ptr<Server> server;
  int port = 0;
};

TEST_F(Live, DigSeesSelfCheckBlocksAndForwards) {
  const std::string self = Dig(port, {"+noall", "+answer", "+comments", std::string(SelfCheckName)});
  EXPECT_NE(self.find(std::string(SelfCheckName) + ". 5 IN A 127.113.118.108"), std::string::npos) << self;
  EXPECT_NE(self.find("flags: qr rd ra;"), std::string::npos) << self;
  const std::string soa = Dig(port, {"+noall", "+authority", "AAAA", std::string(SelfCheckName)});
  EXPECT_EQ(soa, std::string(SelfCheckName) + ". 5 IN SOA qvl. qvl. 1 3600 600 86400 5\n");
  EXPECT_EQ(Dig(port, {"+short", "x.ads.shop.test"}), "0.0.0.0\n");
  EXPECT_EQ(Dig(port, {"+short", "AAAA", "x.ads.shop.test"}), "::\n");
  EXPECT_EQ(Dig(port, {"+short", "a.ok.ads.shop.test"}), "192.0.2.7\n");
  EXPECT_EQ(Dig(port, {"+short", "www.shop.test"}), "192.0.2.7\n");
  EXPECT_EQ(Dig(port, {"+short", "+tcp", "www.shop.test"}), "192.0.2.7\n");
  auto v = resolver->stats.Snapshot();
  EXPECT_EQ(v.BlockedTotal, 2);
  EXPECT_EQ(v.Answered, 3);

  // Without EDNS the limit is 512 bytes, and +ignore stops dig from retrying over TCP, so the
  // truncated reply itself is seen: tc set and no answers.
  const std::string tc = Dig(port, {"+noedns", "+ignore", "+comments", "TXT", "big.test"});
  EXPECT_NE(tc.find("flags: qr aa tc rd ra;"), std::string::npos) << tc;
  EXPECT_NE(tc.find("ANSWER: 0,"), std::string::npos) << tc;
  // Now dig follows the tc flag to TCP. The run of d's is the record's last string, so finding it
  // shows that the end arrived too.
  const std::string whole = Dig(port, {"+noedns", "+short", "TXT", "big.test"});
  EXPECT_NE(whole.find(std::string(200, 'd')), std::string::npos) << whole;

  ASSERT_TRUE(Probe(std::string(kShieldAddr) + ":" + std::to_string(port), std::chrono::seconds(1)));
  // Nothing listens there, so the probe has to fail rather than report success.
  auto silent = Probe("127.0.0.9:9", std::chrono::milliseconds(300));
  ASSERT_FALSE(silent);
}

TEST_F(Live, MalformedQueriesAndTCPLimits) {
  // raw() sends bytes as they are and reports the reply code, or silence after half a second. The
  // ptr case is a name at offset 12 that points to offset 12, itself; label64 has a label one byte
  // over the limit of 63.
  const std::string out = Py(R"(import sys, socket, struct, time, dns.message, dns.query, dns.rcode
port = int(sys.argv[1]); addr = "127.113.118.108"
def raw(b):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.5)
    s.sendto(b, (addr, port))
    try:
        r = s.recv(4096)
        return "rcode=%d qr=%d" % (r[3] & 15, r[2] >> 7)
    except socket.timeout:
        return "silence"
q = dns.message.make_query("x.shop.test", "A").to_wire()
hdr, body = q[:12], q[12:]
print("qd0", raw(hdr[:4] + b"\0\0" + hdr[6:] + body))
print("qd2", raw(hdr[:4] + b"\0\2" + hdr[6:] + body + body))
print("ptr", raw(hdr + b"\xc0\x0c\0\1\0\1"))
print("label64", raw(hdr + b"\x40" + b"a" * 64 + b"\4test\0\0\1\0\1"))
print("opcode2", raw(hdr[:2] + bytes([0x10 | hdr[2]]) + hdr[3:] + body))
print("qr", raw(hdr[:2] + bytes([0x80 | hdr[2]]) + hdr[3:] + body))
print("runt", raw(q[:11]))
m = dns.message.make_query("X.ADS.Shop.test", "A")
r = dns.query.udp(m, addr, port=port, timeout=2)
print("upper", r.answer[0][0].address, r.question[0].name.to_text())
# 33 queries on one connection: 32 answers, then the connection closes. The
# 33rd is sent once half the answers are in, so it waits unread at the server
# while the rest are worked out: that must not cost the answers still unread here.
s = socket.create_connection((addr, port), timeout=5)
def q(i):
    w = dns.message.make_query("n%d.shop.test" % i, "A").to_wire()
    return struct.pack(">H", len(w)) + w
s.sendall(b"".join(q(i) for i in range(32)))
got, buf, sent = 0, b"", False
while True:
    d = s.recv(65536 if sent else 1)
    if not d: break
    buf += d
    while len(buf) >= 2 and len(buf) >= 2 + struct.unpack(">H", buf[:2])[0]:
        buf = buf[2 + struct.unpack(">H", buf[:2])[0]:]; got += 1
    if got == 16 and not sent:
        s.sendall(q(32)); sent = True; time.sleep(0.3)
print("tcp", got)
s = socket.create_connection((addr, port), timeout=5)
s.sendall(b"\0\0")
print("zero", s.recv(10) == b"")
)", {std::to_string(port)});
  // Broken questions get FORMERR (1) and an unsupported opcode NOTIMP (4). A message that is
  // itself a response, or is shorter than the 12-byte header, gets no reply at all. A blocked name
  // keeps the asker's capitals in the echoed question, and a TCP message of length zero closes the
  // connection.
  EXPECT_EQ(out,
            "qd0 rcode=1 qr=1\nqd2 rcode=1 qr=1\nptr rcode=1 qr=1\nlabel64 rcode=1 qr=1\nopcode2 rcode=4 qr=1\n"
            "qr silence\nrunt silence\nupper 0.0.0.0 X.ADS.Shop.test.\ntcp 32\nzero True\n");
}

// An upstream that takes 2 s: 256 queries fill every slot, the other 44 UDP
// queries get SERVFAIL at once; over TCP the others wait their turn.
TEST_F(Live, TokensAreSharedAndBounded) {
  Child slow({"/usr/bin/python3", "-c", R"(import asyncio, dns.message
class P(asyncio.DatagramProtocol):
    def connection_made(self, t): self.t = t
    def datagram_received(self, d, a): asyncio.get_event_loop().call_later(2, self.answer, d, a)
    def answer(self, d, a):
        q = dns.message.from_wire(d); r = dns.message.make_response(q); self.t.sendto(r.to_wire(), a)
async def tcp(reader, writer):
    while True:
        n = int.from_bytes(await reader.readexactly(2), "big"); d = await reader.readexactly(n)
        await asyncio.sleep(2)
        w = dns.message.make_response(dns.message.from_wire(d)).to_wire()
        writer.write(len(w).to_bytes(2, "big") + w); await writer.drain()
async def main():
    await asyncio.get_event_loop().create_datagram_endpoint(P, local_addr=("127.0.0.3", 53))
    await asyncio.start_server(tcp, "127.0.0.3", 53)
    await asyncio.sleep(3600)
asyncio.run(main())
)"});
  // Gives Python time to bind its sockets; queries sent earlier would find nobody listening.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  resolver->SetUpstreams({*ParseAddrPort("127.0.0.3:53")}, {});
  const std::string out = Py(R"(import sys, socket, time, selectors, struct, dns.message, concurrent.futures
port = int(sys.argv[1]); addr = "127.113.118.108"
socks = []
t0 = time.time()
for i in range(300):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(dns.message.make_query("u%d.shop.test" % i, "A").to_wire(), (addr, port)); socks.append(s)
sel = selectors.DefaultSelector()
for s in socks: sel.register(s, selectors.EVENT_READ)
fast, ok, left = 0, 0, 300
while left and time.time() - t0 < 8:
    for k, _ in sel.select(0.5):
        r = k.fileobj.recv(4096); sel.unregister(k.fileobj); left -= 1
        if r[3] & 15 == 2 and time.time() - t0 < 1.5: fast += 1
        elif r[3] & 15 == 0: ok += 1
print("udp", fast, ok)
def one(i):
    import dns.query
    return dns.query.tcp(dns.message.make_query("t%d.shop.test" % i, "A"), addr, port=port, timeout=10).rcode()
with concurrent.futures.ThreadPoolExecutor(300) as ex:
    print("tcp", sum(1 for r in ex.map(one, range(300)) if r == 0))
)", {std::to_string(port)}, 40);
  // 300 - 256 = 44 are turned away. The script counts a SERVFAIL only within 1.5 s, less than the
  // upstream's 2 s, so it must have been given without waiting. Over TCP the last 44 wait for a
  // free slot, about 4 s in all, within the client's 10.
  EXPECT_EQ(out, "udp 44 256\ntcp 300\n");
}

// A silent first server costs one hedge delay, then goes to the back; its
// forged answer is ignored.
TEST_F(Live, SilentUpstreamIsSkippedAndForgeriesIgnored) {
  // The "silent" upstream never answers truly: it forges a reply with the
  // wrong ID and notes each datagram it gets in a file, so the test sees
  // which server was asked without measuring time.
  testutil::TempDir d;
  // `ready` is created only after the socket is bound, so once it exists no query can be lost.
  // `asked` gains one line per datagram, written before the forged reply goes out.
  const std::string log = d.Path() + "/asked", ready = d.Path() + "/ready";
  Child silent({"/usr/bin/python3", "-c", R"(import socket, sys, dns.message, dns.rrset
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.4", 53))
open(sys.argv[2], "w").close()
while True:
    d, a = s.recvfrom(4096)
    with open(sys.argv[1], "a") as f: f.write("x\n")
    r = dns.message.make_response(dns.message.from_wire(d)); r.id ^= 0x5555
    r.answer.append(dns.rrset.from_text(r.question[0].name, 60, "IN", "A", "6.6.6.6"))
    s.sendto(r.to_wire(), a)
)", log, ready});
  // Waits at most 300 * 20 ms = 6 s.
  for (int i = 0; i < 300 && access(ready.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the silent upstream never started";
  const auto asked = [&] {
    std::ifstream f(log);
    return std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n');
  };
  // The silent server stands first, so a fresh resolver tries it before the real one.
  resolver->SetUpstreams({*ParseAddrPort("127.0.0.4:53"), *ParseAddrPort(std::string(kUpstream) + ":53")}, {});
  // First: the silent one is tried, its forgery ignored, and the hedge asks
  // the real one no sooner than 400 ms later.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Dig(port, {"+short", "a.shop.test"}), "192.0.2.7\n");
  // 10 ms less than the hedge delay, to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(390));
  EXPECT_EQ(asked(), 1);
  // Then: marked slow, it is skipped.
  EXPECT_EQ(Dig(port, {"+short", "b.shop.test"}), "192.0.2.7\n");
  // The count still stands at 1, so the second query never went to the silent server.
  EXPECT_EQ(asked(), 1);
}

TEST(LiveServer, StopReturnsWhileAHandlerHangs) {
  if (!g_netns) GTEST_SKIP() << "needs root (a network namespace of its own)";
  // Declared before the server and so destroyed after it: the held replies outlive the server they
  // belong to.
  std::vector<Reply> held;
  // The handler keeps the reply and never calls it, which leaves one query open for as long as the
  // test likes.
  Server s("127.0.0.5", 0, [&](auto, View, bool, Reply done) { held.push_back(std::move(done)); });
  s.StopWait = std::chrono::milliseconds(300);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Start());  // running: nothing changes
  const int port = s.Addr()->port;
  // dig gets no answer and gives up after its single second; its result is ignored. The call is
  // only there to put one query in the handler's hands.
  auto out = qvl::Run(Command{.argv = {"/usr/bin/dig", "@127.0.0.5", "-p", std::to_string(port), "+time=1", "+tries=1",
                                  "x.test"},
                         .timeout = std::chrono::seconds(5)});
  const auto t0 = std::chrono::steady_clock::now();
  s.Stop();
  // Stop may wait StopWait, 300 ms here, for open queries, but not for ever. The bound of 3 s
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(s.Addr());
  ASSERT_EQ(held.size(), 1u);
  held[0](Bytes{1, 2, 3});  // a late answer after Stop goes nowhere
  ASSERT_TRUE(s.Start());   // and it serves again
  EXPECT_TRUE(s.Addr());
}

TEST(LiveServer, LoopbackAddress) {
  if (!g_netns) GTEST_SKIP() << "needs root (a network namespace of its own)";
  // The address is added to lo as a /32, and adding it again succeeds without change, so callers
  // needn't check first.
  ASSERT_TRUE(PrepareAddr("127.77.0.1"));
  auto out = qvl::Run(Command{.argv = {"/usr/sbin/ip", "-4", "addr", "show", "dev", "lo"}});
  ASSERT_TRUE(out);
  EXPECT_NE(out->out.find("127.77.0.1/32"), std::string::npos) << out->out;
  ASSERT_TRUE(PrepareAddr("127.77.0.1"));  // already there
  // Releasing reports whether an address was removed: true the first time, false once it is gone.
  // Neither is an error.
  auto gone = ReleaseAddr("127.77.0.1");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  auto again = ReleaseAddr("127.77.0.1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The system's own loopback address is left in place, even though it is present on lo.
  EXPECT_FALSE(*ReleaseAddr("127.0.0.1"));
}

}  // namespace
}  // namespace qvl::virozurav

// Without root, or if the namespace or its loopback can't be set up, g_netns stays false and the
// program still runs, skipping the network tests. unshare moves only the calling thread, and
// threads and children started later inherit the new namespace; one started earlier would stay in
// the old network.
int main(int argc, char** argv) {
  // Before any thread: the whole program moves into a network namespace of
  // its own, where only its loopback exists.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) qvl::virozurav::g_netns = qvl::virozurav::nettest::LoopbackUp();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

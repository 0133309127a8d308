// One line's publisher against the real mosquitto broker on 127.0.0.1:
// what arrives where, in order, across the broker's absence and the
// service's restart, with a password and with TLS.
#include "service/publisher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "mosquitto_broker.h"
#include "link/engine.h"

namespace vx340::service {
namespace {

using nlohmann::json;
using testing::MosquittoBroker;
using testing::MqttProbe;
using testing::ReceivedMessage;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The counter also shifts the wall time by as many milliseconds, so a delivered sample can be
// matched to its own time. Without an answer the status stays unset. Relay bits 0b0010 mean that
// relay 2 is on, as bit 0 stands for relay 1.
StatusSample Sample(int counter, bool answered = true) {
  StatusSample s;
  s.wallMs = 1798794309000 + counter;
  s.outcome = answered ? LinkOutcome::Answered : LinkOutcome::Timeout;
  if (answered) {
    StatusBlock b;
    b.counter = static_cast<int16_t>(counter);
    b.channels[0] = 4000;
    b.relayBits = 0b0010;
    s.status = b;
  }
  return s;
}

// Keeps arrival order and repeats, so callers can see reordering and duplicates. A payload that is
// not JSON with a numeric seq throws and fails the test.
std::vector<uint64_t> SeqsOn(const std::vector<ReceivedMessage>& messages, const std::string& topic) {
  std::vector<uint64_t> seqs;
  for (const ReceivedMessage& m : messages) {
    if (m.topic == topic) seqs.push_back(json::parse(m.payload)["seq"].get<uint64_t>());
  }
  return seqs;
}

class PublisherBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::MosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed";
    // The process id and the test name keep one test from resuming samples that another test or a
    // parallel run left in its spool.
    spoolDir = testing::TempPath("spool-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Opens the same spool folder on each call within a test, so a second publisher takes over what
  // the first left. Tests that make two destroy the first before making the next. The publisher
  // owns both the spool and the link.
  std::unique_ptr<Publisher> Make(const MqttConfig& config, const std::string& password = {}) {
    std::string error;
    auto spool = Spool::Open(spoolDir, 1 << 20, &error);
    EXPECT_NE(spool, nullptr) << error;
    auto link = std::make_unique<MqttLink>(config, "vx340d-test-bench",
                                           MqttWill{Topics{}.LineStatus("bench"), "offline"}, password);
    // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void. Start
    // has to succeed with the broker down too: one test calls Make while it is stopped.
    EXPECT_TRUE(link->Start(&error)) << error;
    auto p = std::make_unique<Publisher>("bench", config, std::move(spool), std::move(link));
    p->log = [this](const std::string& m) { logged += m + "\n"; };
    return p;
  }

  // Reads the broker's port, so tests call it after broker.Start. The copy must stay valid across
  // a stop and a new start, since publishers made from it reconnect.
  MqttConfig Config() const {
    MqttConfig c;
    c.host = "127.0.0.1";
    c.port = broker.port();
    c.keepaliveS = 5;
    return c;
  }

  // The service's loop, for a while or until `done`.
  template <typename Pred>
  bool PumpUntil(Publisher& p, int ms, Pred done) {
    // Poll returns on an event or after 20 ms, so Pump also runs when nothing arrives and timed
    // work goes on. The condition is checked after a Pump, never before the first. A condition
    // that is never true makes this a plain wait that keeps pumping.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd fd{p.eventFd(), POLLIN, 0};
      ::poll(&fd, 1, 20);
      p.Pump(MonotonicMs());
      if (done()) return true;
    }
    return false;
  }

  MosquittoBroker broker;
  MqttProbe probe;
  std::string spoolDir;
  // Declared in the fixture so that it outlives the publishers, which are local to the test bodies
  // and append to it through their log callback.
  std::string logged;
};

TEST_F(PublisherBroker, SamplesStateAvailabilityAndDiscoveryArrive) {
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  // Subscribes to everything before the publisher exists, so that its first messages are seen as
  // well.
  ASSERT_TRUE(probe.Connect(broker.port(), "#", &error)) << error;
  auto p = Make(Config());
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] { return p->connected(); })) << logged;
  p->OnIdentity(1, 340);
  for (int i = 1; i <= 3; ++i) p->OnSample(1, Sample(i), Health::Answering);
  const Topics t;
  // Pump until the spool is empty before waiting on the probe: WaitFor does not run Pump, and
  // samples leave the spool only while it runs.
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] { return p->spool().pending() == 0; }));
  ASSERT_TRUE(probe.WaitFor(5000, [&](const auto& m) { return SeqsOn(m, t.Samples("bench", 1)).size() == 3; }));
  const auto messages = probe.messages();
  EXPECT_EQ(SeqsOn(messages, t.Samples("bench", 1)), (std::vector<uint64_t>{1, 2, 3}));
  size_t configs = 0;
  std::string availability, status, relay2;
  json state;
  // Later messages overwrite earlier ones, so each variable ends up with the last payload on its
  // topic. The state is therefore that of sample 3.
  for (const ReceivedMessage& m : messages) {
    if (m.topic.rfind("homeassistant/", 0) == 0) ++configs;
    if (m.topic == t.Availability("bench", 1)) availability = m.payload;
    if (m.topic == t.LineStatus("bench")) status = m.payload;
    if (m.topic == t.State("bench", 1)) state = json::parse(m.payload);
    if (m.topic == t.RelayState("bench", 1, 2)) relay2 = m.payload;
  }
  EXPECT_EQ(configs, 15u);
  EXPECT_EQ(availability, "online");
  EXPECT_EQ(status, "online");
  EXPECT_EQ(state["seq"], 3);
  EXPECT_EQ(state["counter"], 3);
  EXPECT_EQ(relay2, "ON");

  // Two silent polls: unavailable, and the state keeps the last answer.
  probe.Clear();
  p->OnSample(1, Sample(0, false), Health::Degraded);
  p->OnSample(1, Sample(0, false), Health::Degraded);
  // Nothing pumps the publisher during this wait, so the availability change has to go out from
  // OnSample and not from a later Pump.
  ASSERT_TRUE(probe.WaitFor(5000, [&](const auto& m) {
    for (const ReceivedMessage& r : m) {
      if (r.topic == t.Availability("bench", 1) && r.payload == "offline") return true;
    }
    return false;
  }));
  for (const ReceivedMessage& m : probe.messages()) EXPECT_NE(m.topic, t.State("bench", 1)) << "a silence is no state";
}

// The broker is away while samples come: none is lost, none comes twice,
// and they arrive in order with their own seq and time.
TEST_F(PublisherBroker, NothingLostNothingTwiceWhileTheBrokerIsAway) {
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  auto p = Make(Config());
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] { return p->connected(); }));
  for (int i = 1; i <= 5; ++i) p->OnSample(2, Sample(i), Health::Answering);
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] { return p->spool().pending() == 0; }));
  broker.Stop();
  // The samples below must find the publisher already aware of the loss; otherwise some might be
  // sent into a dying connection and blur the count of 200.
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] { return !p->connected(); }));
  for (int i = 6; i <= 205; ++i) {
    p->OnSample(2, Sample(i), Health::Answering);
    p->Pump(MonotonicMs());
  }
  EXPECT_EQ(p->spool().pending(), 200u);
  ASSERT_TRUE(broker.Start(&error)) << error;
  // Listening before the publisher may send again: it sends only from Pump.
  ASSERT_TRUE(probe.Connect(broker.port(), "vx340/bench/2/samples", &error)) << error;
  ASSERT_TRUE(PumpUntil(*p, 20000, [&] { return p->connected() && p->spool().pending() == 0; })) << logged;
  // Waits for at least 200, not exactly 200, so that duplicates end the wait too and are then
  // caught by the size check.
  ASSERT_TRUE(probe.WaitFor(5000, [](const auto& m) { return m.size() >= 200; }));
  const std::vector<uint64_t> seqs = SeqsOn(probe.messages(), "vx340/bench/2/samples");
  ASSERT_EQ(seqs.size(), 200u);
  // The first five samples went out before the outage, so index 0 must hold seq 6 and index 199
  // seq 205.
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 6) << "out of order or twice at " << i;
  const json first = json::parse(probe.messages().front().payload);
  EXPECT_EQ(first["time_ms"], 1798794309006) << "the sample keeps its own time";
  EXPECT_NE(logged.find("the broker went away"), std::string::npos) << logged;
}

TEST_F(PublisherBroker, ARestartOfTheServiceMidOutageResumesTheSpool) {
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  // The broker was started only so that its port is known. Both publishers and the later restart
  // rely on that same port.
  MqttConfig config = Config();
  broker.Stop();
  {
    auto p = Make(config);
    for (int i = 1; i <= 30; ++i) p->OnSample(3, Sample(i), Health::Answering);
    p->Pump(MonotonicMs());
  }  // the service stops while the broker is away
  // Opens the folder that the first publisher left with 30 unsent samples. Its own ten must be
  // numbered from 31, so the numbering has to continue from the spool and not start again at 1.
  auto again = Make(config);
  for (int i = 31; i <= 40; ++i) again->OnSample(3, Sample(i), Health::Answering);
  ASSERT_TRUE(broker.Start(&error)) << error;
  ASSERT_TRUE(probe.Connect(broker.port(), "vx340/bench/3/samples", &error)) << error;
  ASSERT_TRUE(PumpUntil(*again, 20000, [&] { return again->spool().pending() == 0; })) << logged;
  ASSERT_TRUE(probe.WaitFor(5000, [](const auto& m) { return m.size() >= 40; }));
  const std::vector<uint64_t> seqs = SeqsOn(probe.messages(), "vx340/bench/3/samples");
  ASSERT_EQ(seqs.size(), 40u);
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

TEST_F(PublisherBroker, AWrongPasswordIsRefusedInWordsAndSamplesAreKept) {
  std::string error;
  ASSERT_TRUE(broker.Start({"line", "right", nullptr}, &error)) << error;
  MqttConfig config = Config();
  config.username = "line";
  config.passwordFile = "/unused";
  auto p = Make(config, "wrong");
  p->OnSample(1, Sample(1), Health::Answering);
  // The first logged line ends the wait, so the refusal must be the first thing the publisher
  // reports.
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] { return !logged.empty(); }));
  EXPECT_NE(logged.find("refused the user name or password"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("wrong"), std::string::npos) << "the password is never shown";
  EXPECT_FALSE(p->connected());
  EXPECT_EQ(p->spool().pending(), 1u);
  p.reset();
  // No new sample is given here: what drains is the one stored while the password was wrong.
  auto right = Make(config, "right");
  ASSERT_TRUE(PumpUntil(*right, 5000, [&] { return right->spool().pending() == 0; })) << logged;
}

TEST_F(PublisherBroker, OverTlsTheBrokerIsCheckedAgainstTheCa) {
  testing::TestCertificates certs;
  std::string error;
  const std::string folder = testing::TempPath("tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(certs.Make(folder, &error)) << error;
  ASSERT_TRUE(broker.Start({{}, {}, &certs}, &error)) << error;
  // The broker now speaks TLS on its port, so the probe needs the certificates as well.
  ASSERT_TRUE(probe.Connect(broker.port(), "vx340/bench/1/samples", &error, &certs)) << error;
  MqttConfig config = Config();
  // The CA file is the only difference from the plain configuration used at the end of this test.
  config.caFile = certs.caFile;
  auto p = Make(config);
  p->OnSample(1, Sample(1), Health::Answering);
  ASSERT_TRUE(PumpUntil(*p, 10000, [&] { return p->spool().pending() == 0; })) << logged;
  EXPECT_TRUE(probe.WaitFor(5000, [](const auto& m) { return m.size() == 1; }));
  p.reset();

  // Without TLS to a TLS port nothing gets through.
  auto plain = Make(Config());
  plain->OnSample(1, Sample(2), Health::Answering);
  EXPECT_FALSE(PumpUntil(*plain, 2000, [&] { return plain->connected(); }));
  // Only sample 2 is pending, because sample 1 had left the spool before the first publisher was
  // destroyed.
  EXPECT_EQ(plain->spool().pending(), 1u);
}

TEST_F(PublisherBroker, RelayCommandsAndHomeAssistantsReturn) {
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  ASSERT_TRUE(probe.Connect(broker.port(), "homeassistant/#", &error)) << error;
  auto p = Make(Config());
  std::vector<std::tuple<unsigned, int, bool>> commands;
  p->onRelayCommand = [&](unsigned a, int k, bool on) { commands.emplace_back(a, k, on); };
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] { return p->connected(); }));
  p->OnSample(4, Sample(1), Health::Answering);
  p->OnIdentity(4, 340);
  // The probe hears only homeassistant/#, so these 15 messages are the discovery configs of the
  // one module. Waiting for them also makes sure that they do not arrive after the Clear below.
  ASSERT_TRUE(probe.WaitFor(5000, [](const auto& m) { return m.size() == 15; }));
  probe.Publish("vx340/bench/4/relay/2/set", "ON");
  probe.Publish("vx340/bench/5/relay/2/set", "ON");    // not on this line's list
  probe.Publish("vx340/bench/4/relay/1/set", "blink");  // no command
  probe.Publish("vx340/bench/4/relay/3/set", "OFF");
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] { return commands.size() == 2; }));
  // Keeps pumping for 300 ms after the second command, so that a command wrongly made from address
  // 5 or from "blink" would still show up in the count.
  PumpUntil(*p, 300, [] { return false; });
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], std::make_tuple(4u, 2, true));
  EXPECT_EQ(commands[1], std::make_tuple(4u, 3, false));
  EXPECT_NE(logged.find("address 5"), std::string::npos) << logged;

  // Home Assistant's birth asks for every config again.
  probe.Clear();
  probe.Publish("homeassistant/status", "online");
  EXPECT_TRUE(PumpUntil(*p, 5000, [&] {
    size_t configs = 0;
    // The probe also receives its own "online" on homeassistant/status, so only topics ending in
    // /config are counted.
    for (const ReceivedMessage& m : probe.messages()) configs += m.topic.ends_with("/config");
    return configs == 15;
  }));
}

// A service too busy to read: the link keeps at most 1,000 messages, the
// newest, and drops a payload too large to be a command without keeping it.
TEST_F(PublisherBroker, TheLinkKeepsABoundedQueueOfTheNewestMessages) {
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  ASSERT_TRUE(probe.Connect(broker.port(), "vx340/none", &error)) << error;
  // A bare link without a publisher: its events pile up until this test calls TakeEvents, which
  // plays the part of the busy service.
  MqttLink link(Config(), "vx340d-test-queue", MqttWill{}, {});
  ASSERT_TRUE(link.Start(&error)) << error;
  for (int i = 0; i < 250 && !link.connected(); ++i) SleepMs(20);
  ASSERT_TRUE(link.connected());
  ASSERT_TRUE(link.Subscribe("vx340/q/#", 1));
  // Subscribed once a message on the topic comes back.
  bool heard = false;
  // Publishes anew in each round, because the broker does not deliver a message sent before the
  // subscription took effect. 250 rounds of 20 ms give it about 5 seconds.
  for (int i = 0; i < 250 && !heard; ++i) {
    probe.Publish("vx340/q/hello", "ON");
    SleepMs(20);
    for (const MqttEvent& e : link.TakeEvents()) heard |= e.kind == MqttEvent::Kind::Message;
  }
  ASSERT_TRUE(heard);
  // Lets the remaining hello messages land, then the next line empties the queue, so they neither
  // take up room nor count as drops below.
  SleepMs(200);
  link.TakeEvents();
  const uint64_t droppedBefore = link.droppedMessages();
  probe.Publish("vx340/q/big", std::string(kMaxMessageBytes + 1, 'x'));
  const int kMessages = 3000;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(probe.Publish("vx340/q/n", std::to_string(i)));
  // One oversized message plus 3000 - 1000 pushed out of the queue: 2001.
  const uint64_t expectDropped = 1 + kMessages - kMaxQueuedMessages;
  for (int i = 0; i < 500 && link.droppedMessages() - droppedBefore < expectDropped; ++i) SleepMs(20);
  // The loop stops once the count is reached; this extra wait would expose drops beyond it.
  SleepMs(200);
  EXPECT_EQ(link.droppedMessages() - droppedBefore, expectDropped);
  std::vector<std::string> kept;
  for (const MqttEvent& e : link.TakeEvents()) {
    if (e.kind == MqttEvent::Kind::Message) kept.push_back(e.payload);
  }
  ASSERT_EQ(kept.size(), kMaxQueuedMessages);
  // The oldest 2000 are gone, so the queue runs from "2000" to "2999" without the oversized
  // payload.
  EXPECT_EQ(kept.front(), std::to_string(kMessages - kMaxQueuedMessages));
  EXPECT_EQ(kept.back(), std::to_string(kMessages - 1));
  link.Stop();
}

// 10,000 set messages in a burst: one command per relay goes on at once,
// the newest of the rest waits for the module's next sample, and the
// ignored ones are logged once.
TEST_F(PublisherBroker, AFloodOfRelayCommandsLeavesOneWaitingPerRelay) {
  std::string error;
  ASSERT_TRUE(broker.Start(&error)) << error;
  ASSERT_TRUE(probe.Connect(broker.port(), "vx340/none", &error)) << error;
  auto p = Make(Config());
  std::vector<std::tuple<unsigned, int, bool>> commands;
  p->onRelayCommand = [&](unsigned a, int k, bool on) { commands.emplace_back(a, k, on); };
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] { return p->connected(); }));
  p->OnSample(4, Sample(1), Health::Answering);
  // Subscribed once the broker has taken a message on the command topic.
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] {
    probe.Publish("vx340/bench/4/relay/1/set", "ON");
    return !commands.empty();
  }));
  // The first sample sends what waited, the second frees the relay.
  p->OnSample(4, Sample(2), Health::Answering);
  p->OnSample(4, Sample(2), Health::Answering);
  commands.clear();
  logged.clear();
  const int kMessages = 10000;
  for (int i = 0; i < kMessages; ++i) {
    // Relay k's last message: ON for relays 1 and 3, OFF for 2 and 4.
    const int relay = i % 4 + 1;
    // Flips with each round of four, so neighbouring commands for a relay differ. In the last
    // round i / 4 is 2499: relay 1 gives 2500, even, so ON; relay 2 gives 2501, odd, so OFF.
    const bool on = (i / 4 + relay) % 2 == 0;
    ASSERT_TRUE(probe.Publish("vx340/bench/4/relay/" + std::to_string(relay) + "/set", on ? "ON" : "OFF"));
  }
  for (int i = 0; i < 100; ++i) probe.Publish("vx340/bench/4/relay/2/set", "blink");
  probe.Publish("vx340/bench/4/relay/4/set", "OFF");  // the last word for relay 4
  // Delivered in order: once the bad payloads after the burst are told,
  // only relay 4's last word may still be on its way.
  ASSERT_TRUE(PumpUntil(*p, 30000, [&] { return logged.find("ignored") != std::string::npos; })) << logged;
  PumpUntil(*p, 500, [] { return false; });
  ASSERT_EQ(commands.size(), 4u) << "one command per relay before the next sample";
  commands.clear();
  p->OnSample(4, Sample(3), Health::Answering);
  ASSERT_EQ(commands.size(), 4u) << "the newest of each relay's waiting commands";
  // The order among relays is not checked. Tuples sort by address, then relay, so the comparison
  // below is stable.
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, (std::vector<std::tuple<unsigned, int, bool>>{
                          {4u, 1, true}, {4u, 2, false}, {4u, 3, true}, {4u, 4, false}}));
  // Nothing waits any more.
  commands.clear();
  // This sample also frees the relays after the commands just sent, which the next step needs: a
  // relay still busy would hold back the ON.
  p->OnSample(4, Sample(4), Health::Answering);
  EXPECT_TRUE(commands.empty());
  // A failed command frees its relay at once.
  probe.Publish("vx340/bench/4/relay/2/set", "ON");
  probe.Publish("vx340/bench/4/relay/2/set", "OFF");
  ASSERT_TRUE(PumpUntil(*p, 5000, [&] { return commands.size() == 1; }));
  // Gives the OFF time to arrive and start waiting behind the ON; the result below has to find it
  // there.
  PumpUntil(*p, 300, [] { return false; });
  // An empty result stands for a failed command. The waiting OFF must go out within this call, as
  // the size is checked with no Pump in between.
  p->OnRelayResult(4, 2, std::nullopt);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1], std::make_tuple(4u, 2, false));
  size_t said = 0;
  // Counts the mentions of "ignored" in the log. The 100 bad payloads may leave at most five, so
  // the log cannot grow with the flood.
  for (size_t at = logged.find("ignored"); at != std::string::npos; at = logged.find("ignored", at + 1)) ++said;
  EXPECT_GE(said, 1u);
  EXPECT_LE(said, 5u) << logged;
}

}  // namespace
}  // namespace vx340::service

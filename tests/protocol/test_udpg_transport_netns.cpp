// Multicast on the loopback interface of a private network namespace.
#include "velta/source/protocol/udpg/UdpgProtocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/protocol/test_udpg_sockets.h"
#include "velta/source/base/ErrorCode.h"
#include "velta/source/base/Log.h"
#include "velta/source/base/Logger.h"
#include "velta/source/base/NullLogger.h"
#include "velta/source/base/Packet.h"
#include "velta/source/base/PacketBufferExt.h"
#include "velta/source/base/SocketFunctions.h"
#include "velta/source/protocol/ProtocolStack.h"
#include "velta/source/protocol/udpg/UdpgChannel.h"
#include "velta/source/task/SelectReactor.h"

namespace {

// Takes whole datagrams, but refuses those that start with "bad" or
// "short", the way a protocol refuses a malformed or cut packet.
struct DatagramDemuxer : Demuxer {
    int handle_packet(Protocol*, const ProtocolKey*, Packet* packet) override
    {
        std::string datagram(packet->data(), packet->length());
        m_datagrams.push_back(datagram);
        if (datagram.compare(0, 3, "bad") == 0)
            return EC_FORMAT;
        if (datagram.compare(0, 5, "short") == 0)
            return EC_WOULDBLOCK;
        packet->pop(packet->length());
        return 0;
    }
    int handle_error(Protocol*, const ProtocolKey*, int error) override
    {
        m_errors.push_back(error);
        return 0;
    }
    std::vector<std::string> m_datagrams;
    std::vector<int> m_errors;
};

struct EventCapture : Logger {
    EventCapture() { reg_logger(LOG_EVENT_SLOT, this, 6); }
    ~EventCapture() override { reg_logger(LOG_EVENT_SLOT, &NullLogger::m_instance, 0); }
    void output(const char* line) override { m_lines.emplace_back(line); }
    std::vector<std::string> m_lines;
};

bool step_until(Reactor& reactor, const std::function<bool()>& done)
{
    for (int i = 0; i < 2000 && !done(); ++i)
        reactor.wake_up();
    return done();
}

// A plain sender from a chosen loopback address.
int sender_from(const char* source)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(source);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    in_addr lo;
    lo.s_addr = inet_addr("127.0.0.1");
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo)), 0);
    return fd;
}

void send_to(int fd, const sockaddr_in& to, const std::string& data)
{
    ASSERT_EQ(
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
        static_cast<ssize_t>(data.size()));
}

void send_to_group(int fd, const UdpgProtocolKey& key, const std::string& data)
{
    send_to(fd, key.m_group_addr, data);
}

// A unicast datagram to the group's port on a local address.
void send_to_port(int fd, const char* address, const UdpgProtocolKey& key, const std::string& data)
{
    sockaddr_in to = key.m_group_addr;
    to.sin_addr.s_addr = inet_addr(address);
    send_to(fd, to, data);
}

struct UdpgTransportTest : ::testing::Test {
    UdpgTransportTest() : m_protocol(new UdpgProtocol(&m_reactor)) {}
    ~UdpgTransportTest() override { delete m_protocol; }

    const UdpgProtocolKey& bind_location(const char* location, Demuxer* demuxer)
    {
        m_keys.emplace_back(new ProtocolStackKey);
        EXPECT_EQ(m_keys.back()->push_client(location), 0);
        EXPECT_EQ(m_protocol->bind_upper_demuxer(m_keys.back()->get_key(0), demuxer), 0);
        return *static_cast<const UdpgProtocolKey*>(m_keys.back()->get_key(0));
    }

    // Outlive the protocol, whose channels may still report to them.
    DatagramDemuxer m_demuxer;
    DatagramDemuxer m_other;
    SelectReactor m_reactor;
    UdpgProtocol* m_protocol;
    std::vector<std::unique_ptr<ProtocolStackKey>> m_keys;
};

}  // namespace

TEST_F(UdpgTransportTest, AnySourceJoinReceivesFromTheSession)
{
    DatagramDemuxer& demuxer = m_demuxer;
    const UdpgProtocolKey& key = bind_location("udpg://239.1.2.3:17001@127.255.255.255", &demuxer);
    std::unique_ptr<Session> session(m_protocol->open_session(&key, nullptr, nullptr));
    ASSERT_NE(session, nullptr);
    PacketBufferExt<64> buffer;
    buffer.reset(0);
    buffer.append("hello group", 11);
    ASSERT_EQ(session->write(buffer), 0);
    ASSERT_TRUE(step_until(m_reactor, [&] { return demuxer.m_datagrams.size() == 1; }));
    EXPECT_EQ(demuxer.m_datagrams[0], "hello group");
    EXPECT_EQ(session->get_protocol(), m_protocol);
    EXPECT_EQ(session->get_protocol_key()->protocol_id(), PROTOCOL_ID_UDPG);
}

TEST_F(UdpgTransportTest, SourceSpecificJoinIgnoresOtherSources)
{
    DatagramDemuxer& demuxer = m_demuxer;
    const UdpgProtocolKey& key =
        bind_location("udpg://232.1.1.1:17002@127.255.255.255#127.0.0.1", &demuxer);
    // Same group and selector, other source: shares the first one's channel.
    bind_location("udpg://232.1.1.1:17002@127.255.255.255#127.0.0.2", &demuxer);
    EXPECT_EQ(m_protocol->channel_count(), 1u);

    int wanted = sender_from("127.0.0.1");
    int other = sender_from("127.0.0.2");
    send_to_group(other, key, "not for us");
    send_to_group(wanted, key, "from the source");
    send_to_group(other, key, "not for us either");
    send_to_group(wanted, key, "end");
    ASSERT_TRUE(step_until(m_reactor, [&] { return demuxer.m_datagrams.size() >= 2; }));
    for (int i = 0; i < 20; ++i)
        m_reactor.wake_up();
    EXPECT_EQ(demuxer.m_datagrams, (std::vector<std::string>{"from the source", "end"}));
    close(wanted);
    close(other);
}

// Anyone who reaches the host can send to the port; only what was sent to
// the group (and, for a source-specific join, by the source) is the feed.
TEST_F(UdpgTransportTest, UnicastToTheGroupsPortIsNotRead)
{
    const UdpgProtocolKey& any = bind_location("udpg://239.1.2.11:17009", &m_demuxer);
    const UdpgProtocolKey& ssm =
        bind_location("udpg://232.1.1.3:17010@127.255.255.255#127.0.0.1", &m_other);
    int source = sender_from("127.0.0.1");
    int other = sender_from("127.0.0.2");
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        send_to_port(source, address, any, "unicast from the source");
        send_to_port(other, address, any, "unicast from another address");
        send_to_port(source, address, ssm, "unicast from the source");
        send_to_port(other, address, ssm, "unicast from another address");
    }
    send_to_group(other, ssm, "another source");
    send_to_group(source, any, "end");
    send_to_group(source, ssm, "end");
    ASSERT_TRUE(step_until(
        m_reactor, [&] { return !m_demuxer.m_datagrams.empty() && !m_other.m_datagrams.empty(); }));
    for (int i = 0; i < 20; ++i)
        m_reactor.wake_up();
    EXPECT_EQ(m_demuxer.m_datagrams, std::vector<std::string>{"end"});
    EXPECT_EQ(m_other.m_datagrams, std::vector<std::string>{"end"});
    close(source);
    close(other);
}

TEST_F(UdpgTransportTest, ReadsFortyDatagramsPerWakeUp)
{
    DatagramDemuxer& demuxer = m_demuxer;
    const UdpgProtocolKey& key = bind_location("udpg://239.1.2.4:17003", &demuxer);
    int sender = sender_from("127.0.0.1");
    for (int i = 0; i < 100; ++i)
        ASSERT_NO_FATAL_FAILURE(send_to_group(sender, key, std::to_string(i)));
    std::vector<size_t> bursts;
    size_t seen = 0;
    ASSERT_TRUE(step_until(m_reactor, [&] {
        if (demuxer.m_datagrams.size() != seen)
            bursts.push_back(demuxer.m_datagrams.size() - seen);
        seen = demuxer.m_datagrams.size();
        return seen == 100;
    }));
    EXPECT_EQ(bursts, (std::vector<size_t>{40, 40, 20}));
    EXPECT_EQ(demuxer.m_datagrams[99], "99");
    // The last burst ended waiting for readability again.
    send_to_group(sender, key, "more");
    ASSERT_TRUE(step_until(m_reactor, [&] { return demuxer.m_datagrams.size() == 101; }));
    close(sender);
}

TEST_F(UdpgTransportTest, RefusedOrEmptyDatagramIsDroppedAloneAndTheQueueBehindItIsRead)
{
    DatagramDemuxer& demuxer = m_demuxer;
    const UdpgProtocolKey& key = bind_location("udpg://239.1.2.5:17004", &demuxer);
    int sender = sender_from("127.0.0.1");
    std::vector<std::string> expected{"before", "bad header", "short one"};
    send_to_group(sender, key, "before");
    send_to_group(sender, key, "");
    send_to_group(sender, key, "bad header");
    send_to_group(sender, key, "short one");
    for (int i = 0; i < 100; ++i) {
        expected.push_back(std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(send_to_group(sender, key, expected.back()));
    }
    ASSERT_TRUE(
        step_until(m_reactor, [&] { return demuxer.m_datagrams.size() == expected.size(); }));
    EXPECT_EQ(demuxer.m_datagrams, expected);
    EXPECT_TRUE(demuxer.m_errors.empty());
    EXPECT_EQ(m_protocol->channel_count(), 1u);
    close(sender);
}

TEST_F(UdpgTransportTest, ReceiveErrorClosesAndUnbindTellsNobody)
{
    DatagramDemuxer& broken = m_demuxer;
    const UdpgProtocolKey& key = bind_location("udpg://239.1.2.6:17005", &broken);
    ASSERT_TRUE(udpg_test::break_socket(udpg_test::find_group_socket(17005)));
    ASSERT_TRUE(step_until(m_reactor, [&] { return !broken.m_errors.empty(); }));
    EXPECT_EQ(broken.m_errors, std::vector<int>{EC_ERROR});
    EXPECT_EQ(m_protocol->channel_count(), 0u);
    // Unbinding a closed group is harmless.
    EXPECT_EQ(m_protocol->unbind_upper_demuxer(&key), 0);

    DatagramDemuxer& quiet = m_other;
    const UdpgProtocolKey& other = bind_location("udpg://239.1.2.7:17006", &quiet);
    EXPECT_EQ(m_protocol->channel_count(), 1u);
    EXPECT_EQ(m_protocol->unbind_upper_demuxer(&other), 0);
    EXPECT_EQ(m_protocol->channel_count(), 0u);
    EXPECT_TRUE(quiet.m_errors.empty());
}

TEST_F(UdpgTransportTest, TwoGroupsOnOnePortEachHearOnlyTheirOwn)
{
    const UdpgProtocolKey& first = bind_location("udpg://239.1.2.8:17007", &m_demuxer);
    const UdpgProtocolKey& second = bind_location("udpg://239.1.2.9:17007", &m_other);
    int sender = sender_from("127.0.0.1");
    send_to_group(sender, first, "first");
    send_to_group(sender, second, "second");
    send_to_group(sender, first, "end");
    send_to_group(sender, second, "end");
    ASSERT_TRUE(step_until(m_reactor, [&] {
        return m_demuxer.m_datagrams.size() >= 2 && m_other.m_datagrams.size() >= 2;
    }));
    for (int i = 0; i < 20; ++i)
        m_reactor.wake_up();
    EXPECT_EQ(m_demuxer.m_datagrams, (std::vector<std::string>{"first", "end"}));
    EXPECT_EQ(m_other.m_datagrams, (std::vector<std::string>{"second", "end"}));
    close(sender);
}

TEST_F(UdpgTransportTest, SocketOptionsAndAShortReceiveBufferIsReported)
{
    EventCapture events;
    const UdpgProtocolKey& key =
        bind_location("udpg://239.1.2.10:17008@127.255.255.255", &m_demuxer);
    std::unique_ptr<Session> session(m_protocol->open_session(&key, nullptr, nullptr));
    int sending = static_cast<UdpgSession*>(session.get())->fd();
    int ttl = 0;
    socklen_t length = sizeof(ttl);
    ASSERT_EQ(getsockopt(sending, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &length), 0);
    EXPECT_EQ(ttl, 32);
    in_addr interface {
    };
    length = sizeof(interface);
    ASSERT_EQ(getsockopt(sending, IPPROTO_IP, IP_MULTICAST_IF, &interface, &length), 0);
    EXPECT_EQ(interface.s_addr, inet_addr("127.0.0.1"));

    // The kernel grants up to its maximum and reports twice what it grants.
    long maximum = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> maximum;
    if (maximum <= 0)
        GTEST_SKIP() << "net.core.rmem_max cannot be read";
    int receiving = udpg_test::find_group_socket(17008);
    int granted = 0;
    length = sizeof(granted);
    ASSERT_EQ(getsockopt(receiving, SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
    long expected = std::min<long>(maximum, UDPG_RECEIVE_BUFFER);
    EXPECT_EQ(granted, 2 * expected);
    std::string report = "event EnvError 2 multicast receive buffer of 10485760 bytes asked, " +
                         std::to_string(expected) + " granted";
    if (expected == UDPG_RECEIVE_BUFFER) {
        EXPECT_TRUE(events.m_lines.empty());
    } else {
        ASSERT_EQ(events.m_lines.size(), 1u);
        EXPECT_EQ(events.m_lines[0].compare(0, report.size(), report), 0) << events.m_lines[0];
    }
}

TEST(SocketFunctions, SubnetSelectorPicksTheLoopbackInterface)
{
    EXPECT_EQ(get_subnet_if_addr(inet_addr("127.255.255.255")), inet_addr("127.0.0.1"));
    EXPECT_EQ(get_subnet_if_addr(inet_addr("127.0.0.1")), inet_addr("127.0.0.1"));
    EXPECT_EQ(get_subnet_if_addr(0), 0u);
    EXPECT_EQ(get_subnet_if_addr(inet_addr("10.255.255.255")), 0u);
}

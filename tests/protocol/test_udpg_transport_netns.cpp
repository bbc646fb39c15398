// Multicast on the loopback interface of a private network namespace.
#include "velta/source/protocol/udpg/UdpgProtocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velta/source/base/ErrorCode.h"
#include "velta/source/base/Packet.h"
#include "velta/source/base/PacketBufferExt.h"
#include "velta/source/base/SocketFunctions.h"
#include "velta/source/protocol/ProtocolStack.h"
#include "velta/source/task/SelectReactor.h"

namespace {

// Takes whole datagrams; answers a set result when told to.
struct DatagramDemuxer : Demuxer {
    int handle_packet(Protocol*, const ProtocolKey*, Packet* packet) override
    {
        m_datagrams.emplace_back(packet->data(), packet->length());
        packet->pop(packet->length());
        return m_result;
    }
    int handle_error(Protocol*, const ProtocolKey*, int error) override
    {
        m_errors.push_back(error);
        return 0;
    }
    int m_result = 0;
    std::vector<std::string> m_datagrams;
    std::vector<int> m_errors;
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

void send_to_group(int fd, const UdpgProtocolKey& key, const std::string& data)
{
    ASSERT_EQ(
        sendto(fd, data.data(), data.size(), 0,
               reinterpret_cast<const sockaddr*>(&key.m_group_addr), sizeof(key.m_group_addr)),
        static_cast<ssize_t>(data.size()));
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

TEST_F(UdpgTransportTest, ZeroLengthDatagramClosesTheChannel)
{
    DatagramDemuxer& demuxer = m_demuxer;
    const UdpgProtocolKey& key = bind_location("udpg://239.1.2.5:17004", &demuxer);
    int sender = sender_from("127.0.0.1");
    send_to_group(sender, key, "before");
    send_to_group(sender, key, "");
    send_to_group(sender, key, "after");
    ASSERT_TRUE(step_until(m_reactor, [&] { return !demuxer.m_errors.empty(); }));
    EXPECT_EQ(demuxer.m_errors, std::vector<int>{EC_ERROR});
    EXPECT_EQ(demuxer.m_datagrams, std::vector<std::string>{"before"});
    EXPECT_EQ(m_protocol->channel_count(), 0u);
    // Unbinding a closed group is harmless.
    EXPECT_EQ(m_protocol->unbind_upper_demuxer(&key), 0);
    close(sender);
}

TEST_F(UdpgTransportTest, DemuxerErrorClosesAndUnbindTellsNobody)
{
    DatagramDemuxer& failing = m_demuxer;
    failing.m_result = EC_FORMAT;
    const UdpgProtocolKey& key = bind_location("udpg://239.1.2.6:17005", &failing);
    int sender = sender_from("127.0.0.1");
    send_to_group(sender, key, "bad");
    ASSERT_TRUE(step_until(m_reactor, [&] { return !failing.m_errors.empty(); }));
    EXPECT_EQ(failing.m_errors, std::vector<int>{EC_FORMAT});

    DatagramDemuxer& quiet = m_other;
    const UdpgProtocolKey& other = bind_location("udpg://239.1.2.7:17006", &quiet);
    EXPECT_EQ(m_protocol->channel_count(), 1u);
    EXPECT_EQ(m_protocol->unbind_upper_demuxer(&other), 0);
    EXPECT_EQ(m_protocol->channel_count(), 0u);
    EXPECT_TRUE(quiet.m_errors.empty());
    close(sender);
}

TEST(SocketFunctions, SubnetSelectorPicksTheLoopbackInterface)
{
    EXPECT_EQ(get_subnet_if_addr(inet_addr("127.255.255.255")), inet_addr("127.0.0.1"));
    EXPECT_EQ(get_subnet_if_addr(inet_addr("127.0.0.1")), inet_addr("127.0.0.1"));
    EXPECT_EQ(get_subnet_if_addr(0), 0u);
    EXPECT_EQ(get_subnet_if_addr(inet_addr("10.255.255.255")), 0u);
}

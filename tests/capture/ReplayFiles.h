// Test helper: capture files made by hand for the replay: MIRP packets,
// MDQP messages, and a pcapng file of raw IPv4 packets with groups and a
// query session, written with the capture's own writer.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "source/korv_capture/Ipv4Frame.h"
#include "source/korv_capture/PcapngWriter.h"
#include "source/korv_capture/TcpStreamRecorder.h"
#include "source/mdqp_protocol/MdqpHeader.h"
#include "source/mdqp_protocol/MdqpRecords.h"
#include "source/mirp_protocol/MirpHeader.h"

namespace replay_files {

inline std::string read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A MIRP packet of the topic with content_length bytes of content.
inline std::string mirp_packet(uint16_t topic, uint32_t packet_no,
                               char type = BRAX::KORV::MIRP_TYPE_MarketEvent,
                               uint16_t content_length = 0)
{
    MirpHeader header;
    header.init();
    header.TransId = uint8_t(type);
    header.TopicID = topic;
    header.PacketNo = packet_no;
    header.ContentLength = content_length;
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
           std::string(content_length, 'c');
}

// One MDQP field: header and body.
inline std::string field(uint16_t id, const std::string& body)
{
    uint16_t size = uint16_t(body.size());
    std::string out(4, '\0');
    memcpy(&out[0], &id, 2);
    memcpy(&out[2], &size, 2);
    return out + body;
}

template <class T>
std::string field(const T& record)
{
    std::string body(size_t(T::stream_size()), '\0');
    record.to_stream(&body[0]);
    return field(T::field_id(), body);
}

// One MDQP packet around a body of fields.
inline std::string mdqp_packet(uint8_t trans_id, uint32_t request_id, bool more,
                               const std::string& body)
{
    std::string out(8, '\0');
    out[0] = char(MDQP_VERSION | (more ? MDQP_FLAG_CONTINUE << 4 : 0));
    out[1] = char(trans_id);
    uint16_t length = uint16_t(body.size());
    memcpy(&out[2], &length, 2);
    memcpy(&out[4], &request_id, 4);
    return out + body;
}

inline std::string login_answer(uint32_t request_id)
{
    BRAX::KORV::MDQP_RspInfo info = BRAX::KORV::MDQP_RspInfo();
    return mdqp_packet(BRAX::KORV::MDQP_TID_RspUserLogin, request_id, false, field(info));
}

inline std::string snapshot_request(uint32_t request_id, int16_t topic)
{
    BRAX::KORV::MDQP_TopicSnapTag tag = BRAX::KORV::MDQP_TopicSnapTag();
    tag.TopicID = topic;
    tag.SnapNo = -1;
    return mdqp_packet(BRAX::KORV::MDQP_TID_ReqQryTopicSnap, request_id, false, field(tag));
}

// A snapshot reply consistent with packet_no, in two packets (the first
// carries filler fields, so that it spans several segments).
inline std::string snapshot_answer(uint32_t request_id, int16_t topic, uint32_t packet_no)
{
    BRAX::KORV::MDQP_TopicSnapTag tag = BRAX::KORV::MDQP_TopicSnapTag();
    tag.TopicID = topic;
    tag.SnapNo = 5;
    BRAX::KORV::MDQP_MirpPakcetNo number = BRAX::KORV::MDQP_MirpPakcetNo();
    number.PacketNo = int32_t(packet_no);
    return mdqp_packet(BRAX::KORV::MDQP_TID_RspQryTopicSnap, request_id, true,
                       field(tag) + field(0x7777, std::string(1000, 'f'))) +
           mdqp_packet(BRAX::KORV::MDQP_TID_RspQryTopicSnap, request_id, false, field(number));
}

inline std::string gap_answer(uint32_t request_id, uint16_t topic,
                              const std::vector<uint32_t>& packets)
{
    std::string body;
    for (uint32_t packet_no : packets)
        body += field(0x0500, mirp_packet(topic, packet_no));
    return mdqp_packet(BRAX::KORV::MDQP_TID_RspQryTopicGap, request_id, false, body);
}

// A pcapng file of one group (interface 0) and a query session
// (interface 1), in time order as the calls come.
class FileBuilder {
public:
    explicit FileBuilder(const std::string& path, bool query = true)
    {
        EXPECT_EQ(m_writer.open(path), 0);
        std::vector<std::string> comments = {query ? "korv.query=recorded"
                                                   : "korv.query=none reason=test",
                                             "korv.version=1"};
        EXPECT_EQ(m_writer.start_section(comments, {"udpg://239.3.0.1:30001@127.0.0.1",
                                                    "udpg://239.3.0.2:30002@127.0.0.1",
                                                    "tcp://127.0.0.1:30007"}),
                  0);
        m_session.reset(new TcpStreamRecorder(m_writer, 2, endpoint("127.0.0.1", 40000),
                                              endpoint("127.0.0.1", 30007)));
    }

    static Ipv4Endpoint endpoint(const char* address, uint16_t port)
    {
        Ipv4Endpoint e;
        e.addr = inet_addr(address);
        e.port = port;
        return e;
    }

    // A datagram of line 0 (239.3.0.1:30001) or 1 (239.3.0.2:30002).
    void datagram(const std::string& payload, int line = 0)
    {
        std::vector<uint8_t> packet(payload.size() + 64);
        Ipv4Endpoint group = line == 0 ? endpoint("239.3.0.1", 30001)
                                       : endpoint("239.3.0.2", 30002);
        size_t n = build_udp_packet(endpoint("10.0.0.9", 5000), group, m_ip_id++,
                                    reinterpret_cast<const uint8_t*>(payload.data()),
                                    payload.size(), packet.data());
        EXPECT_EQ(m_writer.write_packet(uint32_t(line), tick(), packet.data(), n), 0);
    }

    void open_session() { EXPECT_EQ(m_session->open(tick()), 0); }
    void client_sent(const std::string& bytes)
    {
        EXPECT_EQ(m_session->client_sent(tick(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size()),
                  0);
    }
    void client_received(const std::string& bytes)
    {
        EXPECT_EQ(m_session->client_received(
                      tick(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  0);
    }
    // Any raw IPv4 packet on the query interface.
    void raw(const std::vector<uint8_t>& packet)
    {
        EXPECT_EQ(m_writer.write_packet(2, tick(), packet.data(), packet.size()), 0);
    }

    void close()
    {
        m_session->close(tick());
        m_session.reset();
        EXPECT_EQ(m_writer.close(), 0);
    }

private:
    int64_t tick() { return m_time_ns += 1000000; }

    PcapngWriter m_writer;
    std::unique_ptr<TcpStreamRecorder> m_session;
    int64_t m_time_ns = 1767605400000000000;
    uint16_t m_ip_id = 1;
};

}  // namespace replay_files

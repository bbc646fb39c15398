// The replay's reading of capture files made by hand: the recorded model
// (login, snapshots, gap replies, packets per line) and what it vouches
// for, every cut of a file, the classic format in both resolutions and byte
// orders with every link type and every cut of one, frames that hold no
// whole packet skipped, fragments put back together, TCP segments
// repeated, reordered and lost, and the replay tool's refusals.
#include "source/korv_replay/ReplayCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "source/korv_replay/Ipv4Reassembler.h"
#include "source/korv_replay/ReplaySummary.h"
#include "tests/ChildProcess.h"
#include "tests/capture/ReplayFiles.h"
#include "velta/source/base/ErrorCode.h"

using namespace replay_files;

namespace {

std::string login_request(uint32_t request_id)
{
    BRAX::KORV::MDQP_ReqUserLogin login = BRAX::KORV::MDQP_ReqUserLogin();
    return mdqp_packet(BRAX::KORV::MDQP_TID_ReqUserLogin, request_id, false, field(login));
}

// Topic 7 on two lines: packets 1-3 and 6-7 on line 0, 4 on line 1, 5 in a
// gap reply (unless left out), a snapshot at 2 after three datagrams, and a
// heartbeat that announces 8.
void write_two_lines(const std::string& path, bool gap_reply_holds_5 = true)
{
    FileBuilder file(path);
    file.datagram(mirp_packet(7, 1) + mirp_packet(7, 2));
    file.open_session();
    file.client_sent(login_request(1));
    file.client_received(login_answer(1));
    file.client_sent(snapshot_request(2, 7));
    file.datagram(mirp_packet(7, 3));
    file.datagram(mirp_packet(7, 4), 1);
    file.client_received(snapshot_answer(2, 7, 2));
    file.datagram(mirp_packet(7, 6) + mirp_packet(7, 7));
    file.client_received(gap_answer(3, 7, gap_reply_holds_5 ? std::vector<uint32_t>{5}
                                                            : std::vector<uint32_t>{}));
    file.datagram(mirp_packet(7, 8, BRAX::KORV::MIRP_TYPE_Heartbeat));
    file.close();
}

std::string ranges(const PacketRanges& r)
{
    std::string out;
    for (const auto& range : r.get())
        out += std::to_string(range.first) + "-" + std::to_string(range.second - 1) + " ";
    return out;
}

// The offsets at which the blocks of a block-format file end.
std::set<size_t> block_ends(const std::string& bytes)
{
    std::set<size_t> ends;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        uint32_t length;
        memcpy(&length, bytes.data() + at + 4, 4);
        at += length;
        ends.insert(at);
    }
    return ends;
}

// A datagram of 10.0.0.1:1234 to 239.3.0.1:30001 as a raw IPv4 packet.
std::string udp_packet(const std::string& payload)
{
    std::vector<uint8_t> ip(payload.size() + 64);
    size_t length = build_udp_packet(FileBuilder::endpoint("10.0.0.1", 1234),
                                     FileBuilder::endpoint("239.3.0.1", 30001), 1,
                                     reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size(), ip.data());
    return std::string(reinterpret_cast<const char*>(ip.data()), length);
}

// A classic file (microseconds, this machine's byte order) of raw IPv4
// frames, one record each.
std::string classic_file(const std::vector<std::string>& frames)
{
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    std::string file = u32(0xa1b2c3d4) + std::string("\x02\x00\x04\x00", 4) + u32(0) + u32(0) +
                       u32(65535) + u32(228);
    uint32_t usec = 0;
    for (const std::string& frame : frames)
        file += u32(1767605400) + u32(usec += 1500) + u32(uint32_t(frame.size())) +
                u32(uint32_t(frame.size())) + frame;
    return file;
}

}  // namespace

TEST(ReplayFiles, ARecordedFileHoldsItsLoginSnapshotGapRepliesAndEachLinesPackets)
{
    write_two_lines("two_lines.pcapng");
    ReplayCapture capture;
    std::string error;
    ASSERT_EQ(capture.load("two_lines.pcapng", error), 0) << error;
    ASSERT_EQ(capture.get_lines().size(), 2u);
    EXPECT_EQ(capture.get_lines()[0].name, "udpg://239.3.0.1:30001@127.0.0.1");
    EXPECT_EQ(capture.get_datagrams().size(), 5u);
    EXPECT_TRUE(capture.has_query_side());
    EXPECT_EQ(capture.get_query_note(), "recorded");
    ASSERT_EQ(capture.get_snapshots().size(), 1u);
    const ReplaySnapshot& snapshot = capture.get_snapshots()[0];
    EXPECT_EQ(snapshot.topic_id, 7);
    EXPECT_EQ(snapshot.packet_no, 2u);
    EXPECT_EQ(snapshot.position, 3u);  // after the first three datagrams
    EXPECT_EQ(snapshot.bodies.size(), 2u);
    const ReplayCapture::Topic& topic = capture.get_topics().at(7);
    EXPECT_EQ(ranges(topic.lines.at(0)), "1-3 6-7 ");
    EXPECT_EQ(ranges(topic.lines.at(1)), "4-4 ");
    EXPECT_EQ(ranges(topic.replied), "5-5 ");
    EXPECT_EQ(topic.gap_replies, 1u);
    size_t length = 0;
    ASSERT_NE(capture.find_packet(7, 5, length), nullptr);
    EXPECT_EQ(length, size_t(MIRP_HLEN));
    EXPECT_EQ(capture.find_packets(7, 3, 100, 3).size(), 3u);  // 3, 4, 5

    ReplayTopicPlan plan = capture.plan(7);
    EXPECT_TRUE(plan.vouched());
    EXPECT_EQ(plan.first_packet_no, 1u);
    EXPECT_EQ(plan.snapshot_packet_no, 2u);
    EXPECT_EQ(plan.last_packet_no, 7u);
    std::string summary = replay_summary(capture);
    EXPECT_NE(summary.find("line 1 udpg://239.3.0.2:30002@127.0.0.1: datagrams 1"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("replays without holes from packet 3 to 7"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("replays without holes: yes"), std::string::npos) << summary;
}

TEST(ReplayFiles, AHoleNothingCoversIsWhereTheTopicStopsBeingVouchedFor)
{
    write_two_lines("hole.pcapng", false);
    ReplayCapture capture;
    std::string error;
    ASSERT_EQ(capture.load("hole.pcapng", error), 0) << error;
    ReplayTopicPlan plan = capture.plan(7);
    EXPECT_FALSE(plan.vouched());
    EXPECT_EQ(plan.hole_begin, 5u);
    EXPECT_EQ(plan.hole_end, 6u);
    // A snapshot that another query side claims at 5 is past the hole.
    uint32_t assumed = 5;
    EXPECT_TRUE(capture.plan(7, &assumed).vouched());
    std::string summary = replay_summary(capture);
    EXPECT_NE(summary.find("up to a hole nothing covers at 5"), std::string::npos) << summary;
    EXPECT_NE(summary.find("replays without holes: no"), std::string::npos) << summary;
}

TEST(ReplayFiles, EveryCutOfAFileReadsItsWholeBlocksAndNoMore)
{
    write_two_lines("whole.pcapng");
    const std::string bytes = read_bytes("whole.pcapng");
    const std::set<size_t> ends = block_ends(bytes);
    size_t previous = 0;
    for (size_t length = 0; length <= bytes.size(); ++length) {
        write_bytes("cut.pcapng", bytes.substr(0, length));
        ReplayCapture capture;
        std::string error;
        if (capture.load("cut.pcapng", error) != 0) {
            EXPECT_NE(error.find("cut.pcapng: not a readable capture file"), std::string::npos);
            EXPECT_LT(length, 4u);
            continue;
        }
        size_t datagrams = capture.get_datagrams().size();
        EXPECT_GE(datagrams, previous) << length;
        previous = datagrams;
        EXPECT_EQ(capture.is_truncated(), length != 0 && ends.count(length) == 0) << length;
    }
    EXPECT_EQ(previous, 5u);
}

TEST(ReplayFiles, ClassicFilesOfEveryLinkTypeInBothResolutionsAndByteOrdersReadAlike)
{
    const std::string payload = mirp_packet(9, 42);
    std::vector<uint8_t> ip(payload.size() + 64);
    size_t ip_length = build_udp_packet(FileBuilder::endpoint("10.0.0.1", 1234),
                                        FileBuilder::endpoint("239.3.0.1", 30001), 1,
                                        reinterpret_cast<const uint8_t*>(payload.data()),
                                        payload.size(), ip.data());
    const std::string packet(reinterpret_cast<const char*>(ip.data()), ip_length);
    struct Link {
        uint32_t type;
        std::string header;
    };
    const std::vector<Link> links = {
        {1, std::string("\x01\x00\x5e\x03\x00\x01\x02\x00\x00\x00\x00\x01\x08\x00", 14)},
        {1, std::string("\x01\x00\x5e\x03\x00\x01\x02\x00\x00\x00\x00\x01\x81\x00\x00\x05\x08\x00",
                        18)},
        {113, std::string(14, '\0') + std::string("\x08\x00", 2)},
        {276, std::string("\x08\x00", 2) + std::string(18, '\0')},
        {228, ""},
        {101, ""}};
    for (bool nano : {false, true}) {
        for (bool swapped : {false, true}) {
            for (const Link& link : links) {
                auto u32 = [swapped](uint32_t v) {
                    if (swapped)
                        v = __builtin_bswap32(v);
                    return std::string(reinterpret_cast<const char*>(&v), 4);
                };
                std::string frame = link.header + packet;
                std::string file = u32(nano ? 0xa1b23c4d : 0xa1b2c3d4) +
                                   (swapped ? std::string("\x00\x02\x00\x04", 4)
                                            : std::string("\x02\x00\x04\x00", 4)) +
                                   u32(0) + u32(0) + u32(65535) + u32(link.type);
                file += u32(1767605400) + u32(nano ? 1500 : 15) + u32(uint32_t(frame.size())) +
                        u32(uint32_t(frame.size())) + frame;
                write_bytes("classic.pcap", file);
                ReplayCapture capture;
                std::string error;
                ASSERT_EQ(capture.load("classic.pcap", error), 0) << error;
                ASSERT_EQ(capture.get_datagrams().size(), 1u) << link.type;
                const ReplayDatagram& d = capture.get_datagrams()[0];
                EXPECT_EQ(d.time_ns, 1767605400000000000 + (nano ? 1500 : 15000));
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(capture.payload(d)), d.length),
                          payload);
                EXPECT_EQ(capture.get_lines()[0].name, "udpg://239.3.0.1:30001");
                EXPECT_TRUE(capture.get_topics().at(9).lines.at(0).contains(42));
            }
        }
    }
}

TEST(ReplayFiles, EveryCutOfAClassicFileReadsItsWholeRecordsAndNoMore)
{
    const std::vector<std::string> payloads = {
        mirp_packet(9, 1), mirp_packet(9, 2, BRAX::KORV::MIRP_TYPE_MarketEvent, 300),
        mirp_packet(9, 3)};
    std::vector<std::string> frames;
    std::set<size_t> ends = {24};  // the file header, then each record
    for (const std::string& payload : payloads) {
        frames.push_back(udp_packet(payload));
        ends.insert(*ends.rbegin() + 16 + frames.back().size());
    }
    const std::string bytes = classic_file(frames);
    ASSERT_EQ(*ends.rbegin(), bytes.size());
    for (size_t length = 0; length <= bytes.size(); ++length) {
        write_bytes("cut.pcap", bytes.substr(0, length));
        ReplayCapture capture;
        std::string error;
        if (capture.load("cut.pcap", error) != 0) {
            EXPECT_LT(length, 24u);
            EXPECT_NE(error.find("cut.pcap: not a readable capture file"), std::string::npos)
                << error;
            continue;
        }
        EXPECT_GE(length, 24u);
        // Exactly the records that end within the cut, each as it was.
        size_t whole = 0;
        for (size_t end : ends)
            whole += end != 24 && end <= length;
        ASSERT_EQ(capture.get_datagrams().size(), whole) << length;
        for (size_t i = 0; i < whole; ++i) {
            const ReplayDatagram& d = capture.get_datagrams()[i];
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(capture.payload(d)), d.length),
                      payloads[i]);
        }
        EXPECT_EQ(capture.is_truncated(), ends.count(length) == 0) << length;
        EXPECT_TRUE(capture.get_error_after_load().empty()) << capture.get_error_after_load();
    }
}

TEST(ReplayFiles, FramesThatHoldNoWholeIpv4PacketAreSkipped)
{
    const std::string ip = udp_packet("ab");
    const std::string ethernet =
        std::string("\x01\x00\x5e\x03\x00\x01\x02\x00\x00\x00\x00\x01\x08\x00", 14) + ip;
    Ipv4Reassembler reassembler;
    IpDatagram out;
    uint64_t skipped = 0;
    // Every cut, in a copy exactly as long, so that a read past it is
    // caught by the address sanitizer.
    for (int link : {LINK_ETHERNET, LINK_IPV4}) {
        const std::string& frame = link == LINK_ETHERNET ? ethernet : ip;
        for (size_t length = 0; length < frame.size(); ++length) {
            std::unique_ptr<uint8_t[]> cut(new uint8_t[length]);
            memcpy(cut.get(), frame.data(), length);
            EXPECT_EQ(reassembler.take(link, cut.get(), length, out), 0) << link << " " << length;
            ++skipped;
        }
        std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size()]);
        memcpy(copy.get(), frame.data(), frame.size());
        ASSERT_EQ(reassembler.take(link, copy.get(), frame.size(), out), 1) << link;
        EXPECT_EQ(out.protocol, IP_PROTOCOL_UDP);
        EXPECT_EQ(out.destination, FileBuilder::endpoint("239.3.0.1", 0).addr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.payload), out.length),
                  ip.substr(20));
    }
    // Not IPv4 behind the link header, an IPv6 packet, a header shorter
    // than the least IPv4 allows, and a link type no capture of this
    // traffic uses.
    std::string ipv6 = ethernet;
    ipv6[12] = '\x86';
    ipv6[13] = '\xdd';
    std::string version6 = ip;
    version6[0] = '\x65';
    std::string short_header = ip;
    short_header[0] = '\x44';
    const std::vector<std::pair<int, std::string>> foreign = {
        {LINK_ETHERNET, ipv6}, {LINK_RAW, version6}, {LINK_IPV4, short_header}, {147, ethernet}};
    for (const auto& frame : foreign) {
        EXPECT_EQ(reassembler.take(frame.first, reinterpret_cast<const uint8_t*>(frame.second.data()),
                                   frame.second.size(), out),
                  0)
            << frame.first;
        ++skipped;
    }
    EXPECT_EQ(reassembler.get_skipped(), skipped);
    EXPECT_EQ(reassembler.get_reassembled(), 0u);

    // In a file: the skipped frames are counted, and a UDP header that
    // claims more than its packet holds is no datagram either.
    std::string long_udp = ip;
    long_udp[24] = 0;
    long_udp[25] = 11;  // one byte more than the 10 there are
    write_bytes("skipped.pcap", classic_file({ip.substr(0, 25), long_udp, ip}));
    ReplayCapture capture;
    std::string error;
    ASSERT_EQ(capture.load("skipped.pcap", error), 0) << error;
    EXPECT_EQ(capture.get_datagrams().size(), 1u);
    EXPECT_EQ(capture.get_skipped_frames(), 2u);
}

TEST(ReplayFiles, FragmentsArePutBackTogetherInAnyOrderAndAnIncompleteDatagramIsLeftOut)
{
    std::string payload;
    for (uint32_t n = 1; n <= 3; ++n)
        payload += mirp_packet(9, n, BRAX::KORV::MIRP_TYPE_MarketEvent, 1000);
    std::vector<uint8_t> whole(payload.size() + 64);
    size_t length = build_udp_packet(FileBuilder::endpoint("10.0.0.1", 1234),
                                     FileBuilder::endpoint("239.3.0.1", 30001), 77,
                                     reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size(), whole.data());
    // Pieces of 1480 bytes of the UDP datagram behind their own IPv4 headers.
    auto fragment = [&](size_t offset, uint16_t id) {
        size_t body = length - 20;
        size_t n = std::min<size_t>(1480, body - offset);
        std::vector<uint8_t> piece(20 + n);
        memcpy(piece.data(), whole.data(), 20);
        memcpy(piece.data() + 20, whole.data() + 20 + offset, n);
        uint16_t total = uint16_t(20 + n);
        piece[2] = uint8_t(total >> 8);
        piece[3] = uint8_t(total);
        piece[4] = uint8_t(id >> 8);
        piece[5] = uint8_t(id);
        uint16_t flags = uint16_t((offset / 8) | (offset + n < body ? 0x2000 : 0));
        piece[6] = uint8_t(flags >> 8);
        piece[7] = uint8_t(flags);
        return piece;
    };
    FileBuilder file("fragments.pcapng");
    file.raw(fragment(2960, 77));
    file.raw(fragment(0, 78));  // its datagram never completes
    file.raw(fragment(0, 77));
    file.raw(fragment(1480, 77));
    file.close();
    ReplayCapture capture;
    std::string error;
    ASSERT_EQ(capture.load("fragments.pcapng", error), 0) << error;
    ASSERT_EQ(capture.get_datagrams().size(), 1u);
    const ReplayDatagram& d = capture.get_datagrams()[0];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(capture.payload(d)), d.length), payload);
    EXPECT_EQ(capture.get_reassembled(), 1u);
    EXPECT_EQ(capture.get_incomplete_fragments(), 1u);
    EXPECT_EQ(ranges(capture.get_topics().at(9).lines.at(0)), "1-3 ");
}

// A query session written segment by segment: the snapshot reply of topic
// 7 in three segments, sent in the given order (indexes into the three);
// the client acknowledges all of it.
void write_segments(const std::string& path, const std::vector<int>& order)
{
    FileBuilder file(path);
    Ipv4Endpoint client = FileBuilder::endpoint("127.0.0.1", 41000);
    Ipv4Endpoint server = FileBuilder::endpoint("127.0.0.1", 30007);
    std::vector<uint8_t> packet(4096);
    auto send = [&](bool from_client, uint32_t seq, uint32_t ack, uint8_t flags,
                    const std::string& data) {
        size_t n = build_tcp_packet(from_client ? client : server, from_client ? server : client,
                                    1, seq, ack, flags,
                                    reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                    packet.data());
        file.raw(std::vector<uint8_t>(packet.begin(), packet.begin() + long(n)));
    };
    uint32_t c = 1000;
    uint32_t s = 900000;
    send(true, c, 0, TCP_FLAG_SYN, "");
    send(false, s, c + 1, TCP_FLAG_SYN | TCP_FLAG_ACK, "");
    ++c;
    ++s;
    std::string request = login_request(1) + snapshot_request(2, 7);
    send(true, c, s, TCP_FLAG_ACK, request);
    c += uint32_t(request.size());
    std::string reply = login_answer(1) + snapshot_answer(2, 7, 40);
    size_t third = reply.size() / 3;
    std::vector<std::string> pieces = {reply.substr(0, third), reply.substr(third, third),
                                       reply.substr(2 * third)};
    for (int i : order) {
        uint32_t seq = s;
        for (int j = 0; j < i; ++j)
            seq += uint32_t(pieces[size_t(j)].size());
        send(false, seq, c, TCP_FLAG_ACK, pieces[size_t(i)]);
    }
    send(true, c, s + uint32_t(reply.size()), TCP_FLAG_ACK, "");
    file.datagram(mirp_packet(7, 41));
    file.close();
}

TEST(ReplayFiles, SegmentsRepeatedOrReorderedReadWholeAndALostOneLeavesItsTopicOut)
{
    for (const std::vector<int>& order :
         {std::vector<int>{0, 1, 2}, {0, 2, 1}, {1, 0, 0, 2, 1}, {2, 1, 0}}) {
        write_segments("segments.pcapng", order);
        ReplayCapture capture;
        std::string error;
        ASSERT_EQ(capture.load("segments.pcapng", error), 0) << error;
        EXPECT_TRUE(capture.has_query_side());
        ASSERT_EQ(capture.get_snapshots().size(), 1u) << order.size();
        EXPECT_EQ(capture.get_snapshots()[0].packet_no, 40u);
        EXPECT_TRUE(capture.plan(7).vouched());
        EXPECT_EQ(capture.get_lost_sessions(), 0u);
    }
    // The middle segment never made it into the file, though the client got it.
    write_segments("lost.pcapng", {0, 2});
    ReplayCapture capture;
    std::string error;
    ASSERT_EQ(capture.load("lost.pcapng", error), 0) << error;
    EXPECT_TRUE(capture.get_snapshots().empty());
    EXPECT_TRUE(capture.plan(7).touched_by_loss);
    EXPECT_EQ(capture.get_lost_sessions(), 1u);
}

TEST(ReplayFiles, TheReplayRefusesWhatItCannotVouchForAndSaysWhy)
{
    const std::string replay = child_process::build_dir() + "/apps/korv_md_replay";
    // The multicast alone.
    {
        FileBuilder file("multicast_only.pcapng", false);
        file.datagram(mirp_packet(7, 1));
        file.close();
    }
    // A login, but no snapshot of topic 7.
    {
        FileBuilder file("no_snapshot.pcapng");
        file.open_session();
        file.client_sent(login_request(1));
        file.client_received(login_answer(1));
        file.datagram(mirp_packet(7, 1));
        file.close();
    }
    write_two_lines("hole.pcapng", false);
    write_segments("lost.pcapng", {0, 2});
    write_bytes("foreign.pcap", "timestamp,price\n1,4000\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"multicast_only.pcapng",
         "multicast_only.pcapng: the file holds no query side (no login answer, capture says: "
         "none reason=test)"},
        {"no_snapshot.pcapng", "topic 7: the file holds no snapshot of it: not replayed"},
        {"hole.pcapng",
         "topic 7: packets 5 to 5 are in no datagram and no gap reply of the file: its lines end "
         "at packet 4"},
        {"lost.pcapng",
         "topic 7: the capture lost a TCP segment of a query reply that concerned it"},
        {"foreign.pcap", "foreign.pcap: not a readable capture file (unknown file format)"},
        {"missing.pcap", "missing.pcap: not a readable capture file (cannot open it)"}};
    for (const auto& c : cases) {
        pid_t pid = child_process::spawn({"/bin/sh", "-c", replay + " " + c.first + " 2>&1"},
                                         c.first + ".txt");
        EXPECT_EQ(child_process::wait_exit(pid), 1) << c.first;
        std::string output = read_bytes(c.first + ".txt");
        EXPECT_NE(output.find("korv_md_replay: " + c.second), std::string::npos) << output;
    }
    // Market options without saying they make up the market.
    pid_t pid = child_process::spawn(
        {"/bin/sh", "-c", replay + " --seed 2 multicast_only.pcapng 2>&1"}, "options.txt");
    EXPECT_EQ(child_process::wait_exit(pid), 2);
    EXPECT_NE(read_bytes("options.txt").find("give --sim-market with them"), std::string::npos);
}

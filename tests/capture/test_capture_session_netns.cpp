// korv_md_capture against the simulator run with a market the capture is
// not told about, in a private network namespace: the file holds the
// groups' datagrams, its own login, a snapshot of every topic and replies
// that fill the holes its line lost; files rotated by time or size each
// start a session of their own; a capture killed mid-write still reads; without a login the
// file holds the multicast alone and says why; a second group is recorded
// on its own interface and a group not asked for not at all; the kernel's
// drops reach the summary and the file. tshark reads the files. About 20
// seconds.
#include "tests/capture/CaptureFileView.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "source/mirp_protocol/MirpHeader.h"
#include "source/mirp_protocol/MirpPacket.h"
#include "tests/ChildProcess.h"
#include "tests/SimTruth.h"

using child_process::build_dir;
using child_process::spawn;
using child_process::wait_exit;
using namespace capture_view;

namespace {

constexpr uint8_t REQ_LOGIN = 0x11;
constexpr uint8_t RSP_LOGIN = 0x12;
constexpr uint8_t REQ_SNAP = 0x31;
constexpr uint8_t RSP_SNAP = 0x32;
constexpr uint8_t REQ_GAP = 0x33;
constexpr uint8_t RSP_GAP = 0x34;

struct MirpRef {
    uint16_t topic;
    uint32_t no;
    bool heartbeat;
};

std::vector<MirpRef> mirp_packets(const std::string& bytes)
{
    std::vector<MirpRef> out;
    Packet rest(bytes.data(), int(bytes.size()));
    while (rest.length() > 0) {
        MirpPacket packet(rest);
        int size = packet.valid_packet();
        if (size <= 0)
            break;
        rest.pop(static_cast<unsigned long>(size));
        out.push_back(MirpRef{packet.topic_id(), packet.packet_no(),
                              packet.type() == BRAX::KORV::MIRP_TYPE_Heartbeat});
    }
    return out;
}

std::string apps(const std::string& name)
{
    return build_dir() + "/apps/" + name;
}

// Runs a shell command line; its standard output, and its exit status in
// status.
std::string shell(const std::string& command, int& status)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// What tshark reads in the file: one line per packet matching the filter,
// with the fields given (tab-separated), after checking that it read the
// file without complaint.
std::vector<std::string> tshark(const std::string& path, const std::string& filter = "",
                                const std::string& fields = "")
{
    int status = 0;
    std::string out = shell(std::string(TSHARK_PATH) + " -r " + path +
                                (filter.empty() ? "" : " -Y '" + filter + "'") +
                                (fields.empty() ? "" : " -T fields " + fields) + " 2> tshark.err",
                            status);
    std::string err = sim_truth::read_file("tshark.err");
    EXPECT_EQ(status, 0) << path << ": " << err;
    EXPECT_EQ(err.find("cut short"), std::string::npos) << err;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    return lines;
}

// Starts the capture with the arguments, its standard error into err.
pid_t start_capture(const std::vector<std::string>& args, const std::string& err)
{
    std::string line = "exec " + apps("korv_md_capture");
    for (const std::string& arg : args)
        line += " '" + arg + "'";
    return spawn({"/bin/sh", "-c", line + " 2> " + err}, err + ".out");
}

// The MDQP session of a file recorded with a query server on port.
struct Session {
    std::vector<Mdqp> sent;
    std::vector<Mdqp> received;
    size_t streams = 0;
    bool well_formed = true;  // handshake, sequence numbers in order, close
};

Session session_of(const File& file, uint16_t port)
{
    Session session;
    for (const auto& entry : streams(file, uint32_t(file.interfaces.size() - 1), port)) {
        ++session.streams;
        session.well_formed =
            session.well_formed && entry.second.syn && entry.second.fin && entry.second.in_order;
        for (const Mdqp& p : mdqp_packets(entry.second.sent))
            session.sent.push_back(p);
        for (const Mdqp& p : mdqp_packets(entry.second.received))
            session.received.push_back(p);
    }
    return session;
}

// Topics whose snapshot reply the session holds complete and without error.
std::set<uint16_t> snapshot_topics(const Session& session)
{
    std::set<uint16_t> topics;
    for (const Mdqp& p : session.received)
        if (p.trans_id == RSP_SNAP)
            for (const auto& field : fields(p.body))
                if (field.first == 0x1001)
                    topics.insert(le16(field.second, 0));
    return topics;
}

bool logged_in(const Session& session, const std::string& user, const std::string& participant)
{
    bool asked = false;
    for (const Mdqp& p : session.sent)
        if (p.trans_id == REQ_LOGIN && fields(p.body).size() == 1) {
            const std::string login = fields(p.body)[0].second;
            asked = login.compare(0, user.size() + 1, user + '\0') == 0 &&
                    login.compare(16, participant.size() + 1, participant + '\0') == 0;
        }
    for (const Mdqp& p : session.received)
        if (p.trans_id == RSP_LOGIN)
            for (const auto& field : fields(p.body))
                if (field.first == 1 && le32(field.second, 0) == 0)
                    return asked;
    return false;
}

// A TCP socket listening on 127.0.0.1 at port.
int listener(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 5), 0);
    return fd;
}

class CaptureSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mkdir("capture_session", 0755);
        ASSERT_EQ(chdir("capture_session"), 0);
        ASSERT_EQ(access(TSHARK_PATH, X_OK), 0) << "no tshark (" TSHARK_PATH "): install tshark";
    }
    static void TearDownTestSuite() { EXPECT_EQ(chdir(".."), 0); }
};

}  // namespace

TEST_F(CaptureSession, ARecordedFileHoldsTheLoginASnapshotPerTopicAndFillsItsHoles)
{
    const std::string group = "udpg://239.3.2.1:32101@127.0.0.1";
    const std::vector<std::string> login = {
        "--query", "tcp://127.0.0.1:32107", "--participant", "P9", "--user", "trader", "--password",
        "pw9"};
    pid_t simulator = spawn({apps("korv_md_simulator"),
                             "--listen",
                             "tcp://127.0.0.1:32107",
                             "--publish",
                             "udpg://239.3.2.1:32101",
                             "--topic",
                             "2001",
                             "--topic",
                             "2002",
                             "--instruments",
                             "7",
                             "--seed",
                             "5",
                             "--depth",
                             "3",
                             "--drop",
                             "0.05",
                             "--heartbeat",
                             "100",
                             "--duration",
                             "2",
                             "--linger",
                             "2.5",
                             "--participant",
                             "P9",
                             "--user",
                             "trader",
                             "--password",
                             "pw9"},
                            "sim.txt");
    usleep(300000);
    std::vector<std::string> recorded = {"--group",         group,        "--out",
                                         "recorded.pcapng", "--duration", "3"};
    std::vector<std::string> rotated = {"--group",          group, "--out",      "rotated.pcapng",
                                        "--rotate-seconds", "1",   "--duration", "3.5"};
    std::vector<std::string> sized = {"--group",       group,  "--out",      "sized.pcapng",
                                      "--rotate-size", "0.02", "--duration", "2.5"};
    std::vector<std::string> killed = {"--group", group, "--out", "killed.pcapng"};
    for (auto* args : {&recorded, &rotated, &sized, &killed})
        args->insert(args->end(), login.begin(), login.end());
    pid_t first = start_capture(recorded, "recorded.err");
    pid_t second = start_capture(rotated, "rotated.err");
    pid_t third = start_capture(killed, "killed.err");
    pid_t fourth = start_capture(sized, "sized.err");
    usleep(1500000);
    kill(third, SIGKILL);
    EXPECT_EQ(wait_exit(first), 0);
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_EQ(wait_exit(fourth), 0);
    wait_exit(third);
    EXPECT_EQ(wait_exit(simulator), 0);

    File file = read("recorded.pcapng");
    EXPECT_TRUE(file.whole);
    EXPECT_EQ(file.sections, 1u);
    EXPECT_EQ(file.application, "korv_md_capture");
    EXPECT_TRUE(file.has_comment("korv.query=recorded"));
    EXPECT_TRUE(file.has_comment("korv.version=1"));
    std::string rcvbuf = file.comment_starting("korv.rcvbuf=");
    ASSERT_FALSE(rcvbuf.empty());
    EXPECT_GT(std::stol(rcvbuf.substr(12)), 0);
    // The summary line reports the buffer the file records.
    EXPECT_NE(sim_truth::read_file("recorded.err").find("rcvbuf " + rcvbuf.substr(12)),
              std::string::npos);
    ASSERT_EQ(file.interfaces, (std::vector<std::string>{group, "tcp://127.0.0.1:32107"}));
    EXPECT_EQ(file.link_types, (std::vector<uint16_t>{228, 228}));
    EXPECT_EQ(file.resolutions, (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(file.drops.count(0), 1u);

    // The group's datagrams, in their receive order, addressed as sent.
    std::vector<Datagram> datagrams = capture_view::datagrams(file, 0);
    EXPECT_GT(datagrams.size(), 100u);
    int64_t last_time = 0;
    std::map<uint16_t, std::set<uint32_t>> numbers;
    std::map<uint16_t, uint32_t> last_market;
    for (const Record& p : file.packets)
        if (p.interface_id == 0) {
            EXPECT_GE(p.time_ns, last_time);
            last_time = p.time_ns;
        }
    for (const Datagram& d : datagrams) {
        EXPECT_EQ(d.destination, inet_addr("239.3.2.1"));
        EXPECT_EQ(d.port, 32101);
        EXPECT_TRUE(d.checksum_ok);
        for (const MirpRef& m : mirp_packets(d.payload))
            if (!m.heartbeat) {
                numbers[m.topic].insert(m.no);
                last_market[m.topic] = m.no;
            }
    }
    EXPECT_EQ(numbers.size(), 2u);

    // Its own session: login, one snapshot per topic, and gap replies that
    // hold every packet the line lost after its first one.
    Session session = session_of(file, 32107);
    EXPECT_EQ(session.streams, 1u);
    EXPECT_TRUE(session.well_formed);
    EXPECT_TRUE(logged_in(session, "trader", "P9"));
    EXPECT_EQ(snapshot_topics(session), (std::set<uint16_t>{2001, 2002}));
    size_t gap_queries = 0;
    for (const Mdqp& p : session.sent)
        gap_queries += p.trans_id == REQ_GAP;
    EXPECT_GT(gap_queries, 0u);
    std::map<uint16_t, std::set<uint32_t>> replied;
    for (const Mdqp& p : session.received)
        if (p.trans_id == RSP_GAP)
            for (const auto& field : fields(p.body))
                for (const MirpRef& m : mirp_packets(field.second))
                    replied[m.topic].insert(m.no);
    for (const auto& topic : numbers) {
        size_t holes = 0;
        for (uint32_t no = *topic.second.begin(); no != last_market[topic.first]; ++no)
            if (topic.second.count(no) == 0) {
                ++holes;
                EXPECT_EQ(replied[topic.first].count(no), 1u)
                    << "topic " << topic.first << " packet " << no;
            }
        EXPECT_GT(holes, 0u) << "topic " << topic.first;
    }

    // tshark reads the same file, with a TCP stream it finds nothing wrong
    // with.
    size_t udp = 0;
    size_t tcp_data = 0;
    for (const std::string& line : tshark("recorded.pcapng", "", "-e ip.proto -e tcp.len")) {
        udp += line == "17\t";
        tcp_data += line.compare(0, 2, "6\t") == 0 && line != "6\t0";
    }
    EXPECT_EQ(udp, datagrams.size());
    EXPECT_GT(tcp_data, 3u);
    EXPECT_EQ(tshark("recorded.pcapng",
                     "tcp.analysis.lost_segment || tcp.analysis.retransmission || "
                     "tcp.analysis.out_of_order || tcp.analysis.ack_lost_segment")
                  .size(),
              0u);

    // Rotated files each hold a section and a session of their own, with a
    // snapshot of every topic.
    for (const char* name : {"rotated-0001.pcapng", "rotated-0002.pcapng", "rotated-0003.pcapng",
                             "sized-0001.pcapng", "sized-0002.pcapng", "sized-0003.pcapng"}) {
        File part = read(name);
        EXPECT_TRUE(part.whole) << name;
        EXPECT_EQ(part.sections, 1u) << name;
        EXPECT_TRUE(part.has_comment("korv.query=recorded")) << name;
        ASSERT_EQ(part.interfaces.size(), 2u) << name;
        Session own = session_of(part, 32107);
        EXPECT_EQ(own.streams, 1u) << name;
        EXPECT_TRUE(own.well_formed) << name;
        EXPECT_TRUE(logged_in(own, "trader", "P9")) << name;
        EXPECT_EQ(snapshot_topics(own), (std::set<uint16_t>{2001, 2002})) << name;
    }
    EXPECT_EQ(tshark("rotated-0002.pcapng").size(), read("rotated-0002.pcapng").packets.size());

    // Killed mid-run: every block up to the last is whole, and tshark reads
    // all of them.
    File cut = read("killed.pcapng");
    EXPECT_TRUE(cut.whole);
    EXPECT_GT(capture_view::datagrams(cut, 0).size(), 50u);
    EXPECT_EQ(tshark("killed.pcapng").size(), cut.packets.size());
}

TEST_F(CaptureSession, WithoutALoginTheFileHoldsTheMulticastAloneAndSaysWhy)
{
    const std::string group = "udpg://239.3.2.2:32201@127.0.0.1";
    pid_t simulator =
        spawn({apps("korv_md_simulator"), "--listen", "tcp://127.0.0.1:32207", "--publish",
               "udpg://239.3.2.2:32201", "--duration", "1.8", "--linger", "0.3"},
              "sim.txt");
    usleep(300000);
    const std::vector<std::string> common = {"--group",       group, "--duration", "1.2",
                                             "--participant", "P01", "--user",     "U01"};
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"refused",
         {"--query", "tcp://127.0.0.1:32207", "--password", "wrong"},
         "login refused: -7003"},
        {"unasked",
         {"--query", "tcp://127.0.0.1:32207", "--password", "secret", "--no-login"},
         "--no-login"},
        {"unreachable",
         {"--query", "tcp://127.0.0.1:32299", "--password", "secret"},
         "query server tcp://127.0.0.1:32299 unreachable"},
        {"serverless", {}, "no query server given"},
        {"silent",
         {"--query", "tcp://127.0.0.1:32298", "--password", "secret"},
         "the capture ended before the login was answered"},
        {"slammed",
         {"--query", "tcp://127.0.0.1:32297", "--password", "secret"},
         "login refused: -7001 go away"}};
    // A server that takes the connection and never answers, and one that
    // refuses the login and closes the connection at once.
    int silent = listener(32298);
    int slamming = listener(32297);
    std::vector<pid_t> captures;
    for (Case& c : cases) {
        c.args.insert(c.args.end(), common.begin(), common.end());
        c.args.insert(c.args.end(), {"--out", c.name + ".pcapng"});
        captures.push_back(start_capture(c.args, c.name + ".err"));
    }
    int client = accept(slamming, nullptr, nullptr);
    ASSERT_GE(client, 0);
    char login[8 + 4 + 151];
    size_t got = 0;
    for (ssize_t n;
         got < sizeof login && (n = recv(client, login + got, sizeof login - got, 0)) > 0;)
        got += size_t(n);
    ASSERT_EQ(got, sizeof login);
    // Header (version 1, RspUserLogin, 89 body bytes, the login's request
    // id), then one RspInfo field: -7001 and its text.
    std::string refusal("\x01\x12\x59\x00", 4);
    refusal.append(login + 4, 4);
    refusal.append("\x01\x00\x55\x00\xa7\xe4\xff\xff", 8);
    std::string text = "go away";
    text.resize(81, '\0');
    refusal += text;
    ASSERT_EQ(send(client, refusal.data(), refusal.size(), 0), ssize_t(refusal.size()));
    close(client);
    for (pid_t capture : captures)
        EXPECT_EQ(wait_exit(capture), 0);
    EXPECT_EQ(wait_exit(simulator), 0);
    close(silent);
    close(slamming);

    for (const Case& c : cases) {
        File file = read(c.name + ".pcapng");
        std::string none = file.comment_starting("korv.query=");
        EXPECT_EQ(none.compare(0, 23 + c.reason.size(), "korv.query=none reason=" + c.reason), 0)
            << c.name << ": " << none;
        std::string err = sim_truth::read_file(c.name + ".err");
        EXPECT_NE(err.find("no query session (" + c.reason), std::string::npos) << err;
        EXPECT_EQ(file.interfaces, std::vector<std::string>{group}) << c.name;
        EXPECT_GT(capture_view::datagrams(file, 0).size(), 50u) << c.name;
        EXPECT_EQ(capture_view::datagrams(file, 0).size(), file.packets.size()) << c.name;
    }
    EXPECT_EQ(tshark("refused.pcapng", "udp").size(), read("refused.pcapng").packets.size());
}

TEST_F(CaptureSession, EachGroupHasItsInterfaceAndOnlyTheChosenTopicsAreQueried)
{
    const std::string first = "udpg://239.3.2.3:32301@127.0.0.1";
    const std::string second = "udpg://239.3.2.4:32301@127.0.0.1";
    std::vector<pid_t> simulators;
    // Three lines on one port: two joined, one not. The queried one loses
    // a burst longer than its server's history, a hole no gap reply fills.
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> args = {apps("korv_md_simulator"),
                                         "--listen",
                                         "tcp://127.0.0.1:3230" + std::to_string(7 + i),
                                         "--publish",
                                         "udpg://239.3.2." + std::to_string(3 + i) + ":32301",
                                         "--topic",
                                         std::to_string(3001 + i),
                                         "--drop",
                                         "0.05",
                                         "--duration",
                                         "1.5",
                                         "--linger",
                                         "1.5",
                                         "--heartbeat",
                                         "100"};
        if (i == 0)
            args.insert(args.end(), {"--history", "20", "--burst-loss", "60@0.8"});
        simulators.push_back(spawn(args, "sim" + std::to_string(i) + ".txt"));
    }
    usleep(300000);
    pid_t capture =
        start_capture({"--group", first, "--group", second, "--query", "tcp://127.0.0.1:32307",
                       "--participant", "P01", "--user", "U01", "--password", "secret", "--topics",
                       "3001", "--out", "two.pcapng", "--duration", "2"},
                      "two.err");
    EXPECT_EQ(wait_exit(capture), 0);
    for (pid_t simulator : simulators)
        EXPECT_EQ(wait_exit(simulator), 0);

    File file = read("two.pcapng");
    ASSERT_EQ(file.interfaces, (std::vector<std::string>{first, second, "tcp://127.0.0.1:32307"}));
    EXPECT_EQ(file.drops.size(), 2u);
    size_t recorded = 0;
    for (uint32_t line = 0; line < 2; ++line) {
        std::vector<Datagram> datagrams = capture_view::datagrams(file, line);
        EXPECT_GT(datagrams.size(), 50u) << line;
        recorded += datagrams.size();
        for (const Datagram& d : datagrams) {
            EXPECT_EQ(d.destination, inet_addr(line == 0 ? "239.3.2.3" : "239.3.2.4"));
            for (const MirpRef& m : mirp_packets(d.payload))
                EXPECT_EQ(m.topic, 3001 + line);
        }
    }
    std::vector<std::string> destinations = tshark("two.pcapng", "udp", "-e ip.dst");
    EXPECT_EQ(destinations.size(), recorded);
    for (const std::string& destination : destinations)
        EXPECT_TRUE(destination == "239.3.2.3" || destination == "239.3.2.4") << destination;

    Session session = session_of(file, 32307);
    EXPECT_TRUE(logged_in(session, "U01", "P01"));
    EXPECT_EQ(snapshot_topics(session), std::set<uint16_t>{3001});
    size_t gap_queries = 0;
    for (const Mdqp& p : session.sent)
        if (p.trans_id == REQ_SNAP || p.trans_id == REQ_GAP) {
            ASSERT_EQ(fields(p.body).size(), 1u);
            EXPECT_EQ(le16(fields(p.body)[0].second, 0), 3001);
            gap_queries += p.trans_id == REQ_GAP;
        }
    EXPECT_GT(gap_queries, 0u);
    // After each reply that left a hole open (the burst's at least), one
    // more snapshot.
    size_t snapshots = 0;
    for (const Mdqp& p : session.received)
        snapshots += p.trans_id == RSP_SNAP && (p.flag & 1) == 0;
    const std::string err = sim_truth::read_file("two.err");
    size_t at = err.rfind("(unfilled ");
    ASSERT_NE(at, std::string::npos) << err;
    size_t unfilled = std::stoul(err.substr(at + 10));
    EXPECT_GE(unfilled, 1u);
    EXPECT_EQ(snapshots, 1 + unfilled);
}

TEST_F(CaptureSession, TheKernelsDropsAreReportedInTheSummaryAndTheFile)
{
    const std::string group = "udpg://239.3.2.6:32401@127.0.0.1";
    pid_t simulator =
        spawn({apps("korv_md_simulator"), "--listen", "tcp://127.0.0.1:32407", "--publish",
               "udpg://239.3.2.6:32401", "--rate", "5000", "--duration", "1.5", "--linger", "0.3"},
              "sim.txt");
    usleep(300000);
    // A small buffer and a capture that stops reading for a while: the
    // kernel has to drop.
    pid_t capture = start_capture(
        {"--group", group, "--out", "drops.pcapng", "--duration", "1.5", "--rcvbuf", "65536"},
        "drops.err");
    usleep(300000);
    kill(capture, SIGSTOP);
    usleep(700000);
    kill(capture, SIGCONT);
    EXPECT_EQ(wait_exit(capture), 0);
    EXPECT_EQ(wait_exit(simulator), 0);

    File file = read("drops.pcapng");
    ASSERT_EQ(file.drops.count(0), 1u);
    EXPECT_GT(file.drops.at(0), 0u);
    EXPECT_EQ(file.comment_starting("korv.rcvbuf="), "korv.rcvbuf=65536");
    EXPECT_EQ(file.statistics_comments.at(0), "korv.rcvbuf=65536");
    std::string err = sim_truth::read_file("drops.err");
    EXPECT_NE(err.find("kernel drops " + std::to_string(file.drops.at(0)) + ","), std::string::npos)
        << err;
}

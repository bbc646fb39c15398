// The capture tools end to end, in a private network namespace: a capture
// of the simulator, replayed offline, ends with the simulator's truth, two
// replays print the same lines, and one that starts late asks for nothing
// before its start; the simulator publishes a capture again datagram for
// datagram. About 8 seconds.
#include "tests/ChildProcess.h"
#include "tests/SimTruth.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "apps/korv_md_capture/PcapDatagramWriter.h"
#include "apps/korv_md_replay/PcapDatagramReader.h"

using child_process::build_dir;
using child_process::spawn;
using child_process::wait_exit;

namespace {

std::vector<std::string> payloads(const std::string& path)
{
    std::vector<std::string> all;
    PcapDatagramReader reader;
    EXPECT_EQ(reader.open(path), 0) << reader.get_error();
    CapturedDatagram datagram;
    while (reader.next(datagram) == 1)
        all.emplace_back(reinterpret_cast<const char*>(datagram.payload), datagram.length);
    EXPECT_EQ(reader.get_skipped(), 0u);
    return all;
}

class CaptureReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mkdir("capture_replay", 0755);
        ASSERT_EQ(chdir("capture_replay"), 0);
    }
    static void TearDownTestSuite() { EXPECT_EQ(chdir(".."), 0); }

    // Captures the group while the simulator (started after the capture,
    // so that its first packet is in the file) runs with the arguments.
    static void capture(const std::string& file, const std::string& group,
                        std::vector<std::string> simulator)
    {
        const std::string apps = build_dir() + "/apps/";
        pid_t capture = spawn({apps + "korv_md_capture", "-w", file, group});
        usleep(300000);
        simulator.insert(simulator.begin(), apps + "korv_md_simulator");
        EXPECT_EQ(wait_exit(spawn(simulator, file + ".sim.txt")), 0);
        kill(capture, SIGTERM);
        EXPECT_EQ(wait_exit(capture), 0);
    }
};

}  // namespace

TEST_F(CaptureReplay, AReplayedCaptureEndsWithTheTruthAndPrintsTheSameLinesTwice)
{
    capture("feed.pcap", "udpg://239.3.0.7:30701@127.0.0.1",
            {"--listen", "tcp://127.0.0.1:30707", "--publish", "udpg://239.3.0.7:30701",
             "--duration", "2", "--linger", "0.3", "--heartbeat", "100", "--instruments", "12",
             "--seed", "7", "--truth", "truth.txt"});
    const std::string replay = build_dir() + "/apps/korv_md_replay";
    for (const char* out : {"first.txt", "second.txt"})
        EXPECT_EQ(
            wait_exit(spawn({replay, "--instruments", "12", "--seed", "7", "feed.pcap"}, out)), 0);

    std::map<std::string, std::string> want;
    for (const auto& entry : sim_truth::read_truth("truth.txt"))
        want[entry.first] = sim_truth::market_line(entry.second);
    const std::string first = sim_truth::read_file("first.txt");
    EXPECT_EQ(want.size(), 12u);
    EXPECT_EQ(sim_truth::last_application_lines(first), want);
    EXPECT_EQ(sim_truth::read_file("second.txt"), first);

    // The same feed joined late: the replay takes it from its first packet
    // on and asks for none before it.
    PcapDatagramReader reader;
    PcapDatagramWriter writer;
    ASSERT_EQ(reader.open("feed.pcap"), 0);
    ASSERT_EQ(writer.open("late.pcap"), 0);
    CapturedDatagram datagram;
    for (int n = 0; reader.next(datagram) == 1; ++n)
        if (n >= 50)
            writer.write(datagram);
    ASSERT_EQ(writer.close(), 0);
    EXPECT_EQ(wait_exit(spawn(
                  {"/bin/sh", "-c", replay + " --verbose --instruments 12 --seed 7 late.pcap 2>&1"},
                  "late.txt")),
              0);
    const std::string late = sim_truth::read_file("late.txt");
    EXPECT_EQ(late.find("qry_topic_gap"), std::string::npos) << late;
    EXPECT_EQ(late.find("packets missing"), std::string::npos) << late;
    EXPECT_EQ(sim_truth::last_application_lines(late).size(), 12u);
}

TEST_F(CaptureReplay, TheSimulatorPublishesACaptureDatagramForDatagram)
{
    capture("original.pcap", "udpg://239.3.0.8:30801@127.0.0.1",
            {"--listen", "tcp://127.0.0.1:30807", "--publish", "udpg://239.3.0.8:30801",
             "--duration", "1", "--linger", "0.2"});
    capture("again.pcap", "udpg://239.3.0.9:30901@127.0.0.1",
            {"--listen", "tcp://127.0.0.1:30907", "--publish", "udpg://239.3.0.9:30901", "--replay",
             "original.pcap", "--linger", "0.2"});
    std::vector<std::string> original = payloads("original.pcap");
    EXPECT_GT(original.size(), 50u);
    EXPECT_EQ(payloads("again.pcap"), original);
}

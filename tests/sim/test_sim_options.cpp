#include "apps/korv_md_simulator/SimOptions.h"

#include <gtest/gtest.h>

#include <vector>

using KORV::SIM::SimOptions;

namespace {

int parse(SimOptions& options, std::vector<const char*> args)
{
    args.insert(args.begin(), "korv_md_simulator");
    return options.parse(int(args.size()), args.data());
}

std::string error_of(std::vector<const char*> args)
{
    SimOptions options;
    EXPECT_EQ(-1, parse(options, args));
    return options.get_error();
}

}  // namespace

TEST(SimOptions, DefaultsServeAndPublishInThePrivateNetwork)
{
    SimOptions options;
    ASSERT_EQ(0, parse(options, {}));
    EXPECT_EQ(std::vector<std::string>{"tcp://127.0.0.1:30007"}, options.m_listen_locations);
    EXPECT_EQ("udpg://239.3.0.1:30001", options.m_publish_location);
    EXPECT_EQ(std::vector<int>{1001}, options.m_topics);
    EXPECT_EQ(10, options.m_instruments);
    EXPECT_EQ(200, options.m_rate);
    EXPECT_EQ(10.0, options.m_duration_seconds);
    EXPECT_EQ(1u, options.m_seed);
    EXPECT_EQ(5, options.m_depth);
    EXPECT_EQ("P01", options.m_participant_id);
    EXPECT_EQ("U01", options.m_user_id);
    EXPECT_EQ("secret", options.m_password);
    EXPECT_TRUE(options.m_truth_path.empty());
    EXPECT_EQ(0.0, options.m_snapshot_mbit);
}

TEST(SimOptions, RepeatableAndFaultOptions)
{
    SimOptions options;
    ASSERT_EQ(0, parse(options, {"--listen",        "tcp://127.0.0.1:1",
                                 "--listen",        "tcp://127.0.0.1:2",
                                 "--topic",         "7",
                                 "--topic",         "65535",
                                 "--burst-loss",    "12@1.5",
                                 "--stop-serving",  "tcp://127.0.0.1:2@3",
                                 "--login-error",   "tcp://127.0.0.1:1",
                                 "--drop",          "0.25",
                                 "--reorder",       "4",
                                 "--snapshot-mbit", "100",
                                 "--publish",       "udpg://239.3.0.2:4000@127.0.0.1"}));
    EXPECT_EQ(2u, options.m_listen_locations.size());
    EXPECT_EQ((std::vector<int>{7, 65535}), options.m_topics);
    EXPECT_EQ(12, options.m_burst_count);
    EXPECT_EQ(1.5, options.m_burst_at_seconds);
    EXPECT_EQ("tcp://127.0.0.1:2", options.m_stop_location);
    EXPECT_EQ(3.0, options.m_stop_at_seconds);
    EXPECT_EQ(0.25, options.m_drop_fraction);
    EXPECT_EQ(4, options.m_reorder_window);
    EXPECT_EQ(100.0, options.m_snapshot_mbit);

    SimOptions help;
    EXPECT_EQ(1, parse(help, {"--depth", "3", "--help"}));
    EXPECT_NE(std::string::npos, SimOptions::usage_text("sim").find("example:\nsim --listen"));
}

TEST(SimOptions, BadCommandLinesSayWhatIsWrong)
{
    EXPECT_EQ("bad value '21' for --depth: expected 1..20", error_of({"--depth", "21"}));
    EXPECT_EQ("bad value '5x' for --rate: expected 0..100000", error_of({"--rate", "5x"}));
    EXPECT_EQ("option --seed needs a value", error_of({"--seed"}));
    EXPECT_EQ("bad value '0' for --snapshot-mbit: expected Mbit/s, 0.01..100000",
              error_of({"--snapshot-mbit", "0"}));
    EXPECT_EQ("unknown option --depht", error_of({"--depht", "3"}));
    EXPECT_EQ("unexpected argument 'extra'", error_of({"extra"}));
    EXPECT_EQ("bad value 'udp://1.2.3.4:5' for --listen: expected tcp://a.b.c.d:port",
              error_of({"--listen", "udp://1.2.3.4:5"}));
    EXPECT_NE(std::string::npos,
              error_of({"--publish", "udpg://10.0.0.1:30001"}).find("with a multicast group"));
    EXPECT_EQ("topic 9 given twice", error_of({"--topic", "9", "--topic", "9"}));
    EXPECT_EQ("bad value '1.5' for --drop: expected a fraction 0..1", error_of({"--drop", "1.5"}));
    EXPECT_EQ("bad value '12' for --burst-loss: expected COUNT@SECONDS",
              error_of({"--burst-loss", "12"}));
    EXPECT_EQ("--stop-serving names 'tcp://127.0.0.1:9', which is not a --listen location",
              error_of({"--stop-serving", "tcp://127.0.0.1:9@1"}));
    EXPECT_EQ("bad value 'abcdefghijk' for --participant: at most 10 characters",
              error_of({"--participant", "abcdefghijk"}));
    // The one value a refusal never shows.
    EXPECT_EQ("bad value for --password: at most 40 characters",
              error_of({"--password", "a-secret-of-forty-one-characters-too-long"}));
}

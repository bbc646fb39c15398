// Runs the built test application for its command-line check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct AppRun {
    std::string output;
    int status;
};

#ifdef KORV_USER_API_TEST_PATH
AppRun run_app(const std::string& arguments)
{
    // A program that wrongly goes on to run would wait for ever in join().
    const std::string command =
        std::string("timeout 10 ") + KORV_USER_API_TEST_PATH + " " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    AppRun run{"", -1};
    if (pipe == nullptr)
        return run;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.output.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
#endif

}  // namespace

TEST(AppUsage, WrongArgumentCountPrintsUsageAndExits255)
{
#ifndef KORV_USER_API_TEST_PATH
    GTEST_SKIP() << "the test application is not built until the engine is there";
#else
    const std::string program = KORV_USER_API_TEST_PATH;
    const std::string usage =
        "usage:\n" + program +
        " topic_id mdqp_location mirp_location participant_id user_id password\n\n"
        "example:\n" +
        program + " 1001 tcp://127.0.0.1:30007 udpg://239.3.0.1:30001@127.0.0.1 P01 U01 secret\n";
    for (const char* arguments : {"", "1 tcp://127.0.0.1:1 udpg://239.3.0.1:1 P U",
                                  "1 tcp://127.0.0.1:1 udpg://239.3.0.1:1 P U W extra"}) {
        const AppRun run = run_app(arguments);
        EXPECT_EQ(run.status, 255) << arguments;
        EXPECT_EQ(run.output, usage) << arguments;
    }
#endif
}

// The topic was read with atoi, so "abc" silently subscribed topic 0; a
// mistyped query server was accepted and the program waited for ever.
TEST(AppUsage, BadTopicIsAUsageErrorAndBadQueryServerEndsTheProgram)
{
#ifndef KORV_USER_API_TEST_PATH
    GTEST_SKIP() << "the test application is not built until the engine is there";
#else
    const std::string program = KORV_USER_API_TEST_PATH;
    const std::string rest = " tcp://127.0.0.1:1 udpg://239.3.0.1:1 P U W";
    for (const char* topic : {"abc", "12x", "", "-1", "65536", "99999999999"}) {
        const AppRun run = run_app(std::string("'") + topic + "'" + rest);
        EXPECT_EQ(run.status, 255) << topic;
        EXPECT_EQ(run.output.rfind("topic_id must be a number from 0 to 65535, not \"" +
                                       std::string(topic) + "\"\n\nusage:\n",
                                   0),
                  0u)
            << run.output;
    }
    const AppRun run = run_app("7 tcp:/127.0.0.1:5000 udpg://239.3.0.1:1 P U W");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output,
              "Bad location tcp:/127.0.0.1:5000, error -9\n"
              "mdqp_location \"tcp:/127.0.0.1:5000\" is not a query server location (error -9)\n");
#endif
}

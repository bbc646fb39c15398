#include "apps/korv_md_simulator/SimOptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "apps/korv_md_simulator/SimMarketModel.h"
#include "velta/source/protocol/ProtocolStack.h"
#include "velta/source/protocol/udpg/UdpgLocation.h"

namespace KORV {
namespace SIM {

namespace {

bool parse_long(const char* text, long long low, long long high, long long& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    value = strtoll(text, &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool parse_double(const char* text, double low, double high, double& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    value = strtod(text, &end);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool valid_tcp_location(const std::string& location)
{
    sockaddr_in addr;
    return sock_location_to_addr(addr, "tcp", location.c_str()) == 0;
}

bool valid_multicast_location(const std::string& location)
{
    sockaddr_in group;
    in_addr if_addr;
    in_addr source;
    if (location_to_addr(group, if_addr, source, "udpg", location.c_str()) != 0)
        return false;
    return IN_MULTICAST(ntohl(group.sin_addr.s_addr)) && group.sin_port != 0;
}

// "text@seconds" split at the last at-sign.
bool split_at_time(const char* value, std::string& text, double& seconds)
{
    const char* at = strrchr(value, '@');
    if (at == nullptr)
        return false;
    text.assign(value, size_t(at - value));
    return !text.empty() && parse_double(at + 1, 0, 1e9, seconds);
}

}  // namespace

SimOptions::SimOptions()
    : m_publish_location("udpg://239.3.0.1:30001"),
      m_instruments(10),
      m_rate(200),
      m_duration_seconds(10),
      m_linger_seconds(1),
      m_seed(1),
      m_depth(5),
      m_participant_id("P01"),
      m_user_id("U01"),
      m_password("secret"),
      m_history(10000),
      m_heartbeat_ms(500),
      m_snapshot_mbit(0),
      m_datagram_size(1472),
      m_replay_speed(1),
      m_replay_rounds(1),
      m_drop_fraction(0),
      m_duplicate_fraction(0),
      m_reorder_window(0),
      m_truncate_fraction(0),
      m_delay_fraction(0),
      m_burst_at_seconds(-1),
      m_burst_count(0),
      m_stop_at_seconds(-1)
{
}

std::string SimOptions::usage_text(const char* program)
{
    std::string p = program;
    return "usage: " + p +
           " [option...]\n"
           "Serves MDQP queries and publishes MIRP multicast for a simulated market.\n"
           "\n"
           "  --listen LOCATION      MDQP location to serve, repeatable (tcp://127.0.0.1:30007)\n"
           "  --publish LOCATION     multicast group to publish to (udpg://239.3.0.1:30001)\n"
           "  --topic ID             topic to simulate, repeatable, 1..65535 (1001)\n"
           "  --instruments N        instruments per topic, 1..100000 (10)\n"
           "  --rate N               market event packets per second, all topics, 0..100000 (200)\n"
           "  --duration SECONDS     how long to publish (10)\n"
           "  --linger SECONDS       keep serving and sending heartbeats afterwards (1)\n"
           "  --seed N               seed of the market's random walk (1)\n"
           "  --depth N              price levels per side, 1..20 (5)\n"
           "  --participant ID       accepted participant id, at most 10 characters (P01)\n"
           "  --user ID              accepted user id, at most 15 characters (U01)\n"
           "  --password TEXT        accepted password, at most 40 characters (secret)\n"
           "  --history N            packets kept per topic for gap queries, 1..1000000 (10000)\n"
           "  --heartbeat MS         idle time of a topic before a heartbeat, 10..60000 (500)\n"
           "  --datagram BYTES       largest datagram, 1232..65507 (1472)\n"
           "  --snapshot-mbit N      send query replies at most N Mbit/s per connection, as a\n"
           "                         slower link would, 0.01..100000 (unpaced)\n"
           "  --truth FILE           write the published state at exit\n"
           "  --replay FILE          publish the datagrams of a capture file at their recorded\n"
           "                         pace instead of the market (its packets, not the truth),\n"
           "                         and serve its login, snapshots and gap replies\n"
           "  --replay-speed X       publish the capture at X times its recorded pace (1)\n"
           "  --replay-loop N        publish the capture N times, 0 without end (1)\n"
           "Fault injection:\n"
           "  --drop FRACTION        drop this fraction of datagrams, 0..1 (0)\n"
           "  --duplicate FRACTION   send this fraction of datagrams twice, 0..1 (0)\n"
           "  --reorder N            shuffle datagrams within windows of N, 0..1000 (0)\n"
           "  --truncate FRACTION    cut this fraction of datagrams short, 0..1 (0)\n"
           "  --delay FRACTION       hold this fraction of datagrams back behind the next 8, 0..1 "
           "(0)\n"
           "  --burst-loss COUNT@SECONDS  lose COUNT datagrams in a row from that moment\n"
           "  --stop-serving LOCATION@SECONDS  stop serving that --listen location then\n"
           "  --login-error LOCATION answer the logins of that --listen location with an error\n"
           "  --help                 this text\n"
           "\n"
           "example:\n" +
           p +
           " --listen tcp://127.0.0.1:30007 --listen tcp://127.0.0.1:30008 --topic 1001 "
           "--rate 500 --duration 5 --drop 0.05 --truth truth.txt\n";
}

int SimOptions::fail(const std::string& text)
{
    m_error = text;
    return -1;
}

int SimOptions::parse(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h")
            return 1;
        if (name.compare(0, 2, "--") != 0)
            return fail("unexpected argument '" + name + "'");
        if (i + 1 >= argc)
            return fail("option " + name + " needs a value");
        if (parse_option(name, argv[++i]) != 0)
            return -1;
    }
    if (m_listen_locations.empty())
        m_listen_locations.push_back("tcp://127.0.0.1:30007");
    if (m_topics.empty())
        m_topics.push_back(1001);
    auto listened = [this](const std::string& location) {
        return std::find(m_listen_locations.begin(), m_listen_locations.end(), location) !=
               m_listen_locations.end();
    };
    if (!m_stop_location.empty() && !listened(m_stop_location))
        return fail("--stop-serving names '" + m_stop_location +
                    "', which is not a --listen location");
    if (!m_login_error_location.empty() && !listened(m_login_error_location))
        return fail("--login-error names '" + m_login_error_location +
                    "', which is not a --listen location");
    return 0;
}

int SimOptions::parse_option(const std::string& name, const char* value)
{
    long long n = 0;
    double d = 0;
    std::string text;
    // A refused password is not echoed: the message goes to standard error,
    // which scripts keep in their logs.
    std::string bad = name == "--password" ? "bad value for " + name
                                           : "bad value '" + std::string(value) + "' for " + name;
    if (name == "--listen") {
        if (!valid_tcp_location(value))
            return fail(bad + ": expected tcp://a.b.c.d:port");
        if (std::find(m_listen_locations.begin(), m_listen_locations.end(), value) !=
            m_listen_locations.end())
            return fail("location '" + std::string(value) + "' given twice");
        m_listen_locations.push_back(value);
    } else if (name == "--publish") {
        if (!valid_multicast_location(value))
            return fail(bad +
                        ": expected udpg://group:port[@interface][#source] with a multicast group");
        m_publish_location = value;
    } else if (name == "--topic") {
        if (!parse_long(value, 1, 65535, n))
            return fail(bad + ": expected 1..65535");
        if (std::find(m_topics.begin(), m_topics.end(), int(n)) != m_topics.end())
            return fail("topic " + std::string(value) + " given twice");
        m_topics.push_back(int(n));
    } else if (name == "--instruments") {
        if (!parse_long(value, 1, 100000, n))
            return fail(bad + ": expected 1..100000");
        m_instruments = int(n);
    } else if (name == "--rate") {
        if (!parse_long(value, 0, 100000, n))
            return fail(bad + ": expected 0..100000");
        m_rate = int(n);
    } else if (name == "--duration" || name == "--linger") {
        if (!parse_double(value, 0, 1e6, d))
            return fail(bad + ": expected seconds, 0..1000000");
        (name == "--duration" ? m_duration_seconds : m_linger_seconds) = d;
    } else if (name == "--seed") {
        if (!parse_long(value, 0, 0x7fffffffffffffffLL, n))
            return fail(bad + ": expected a non-negative number");
        m_seed = uint64_t(n);
    } else if (name == "--depth") {
        if (!parse_long(value, 1, SIM_MAX_DEPTH, n))
            return fail(bad + ": expected 1..20");
        m_depth = int(n);
    } else if (name == "--participant" || name == "--user" || name == "--password") {
        size_t limit = name == "--participant" ? 10 : name == "--user" ? 15 : 40;
        if (strlen(value) > limit)
            return fail(bad + ": at most " + std::to_string(limit) + " characters");
        (name == "--participant" ? m_participant_id
         : name == "--user"      ? m_user_id
                                 : m_password) = value;
    } else if (name == "--history") {
        if (!parse_long(value, 1, 1000000, n))
            return fail(bad + ": expected 1..1000000");
        m_history = int(n);
    } else if (name == "--heartbeat") {
        if (!parse_long(value, 10, 60000, n))
            return fail(bad + ": expected 10..60000");
        m_heartbeat_ms = int(n);
    } else if (name == "--snapshot-mbit") {
        if (!parse_double(value, 0.01, 100000, d))
            return fail(bad + ": expected Mbit/s, 0.01..100000");
        m_snapshot_mbit = d;
    } else if (name == "--datagram") {
        if (!parse_long(value, 1232, 65507, n))
            return fail(bad + ": expected 1232..65507");
        m_datagram_size = int(n);
    } else if (name == "--truth") {
        if (*value == '\0')
            return fail(bad + ": expected a file name");
        m_truth_path = value;
    } else if (name == "--replay") {
        if (*value == '\0')
            return fail(bad + ": expected a file name");
        m_replay_path = value;
    } else if (name == "--replay-speed") {
        if (!parse_double(value, 0.001, 1e6, d))
            return fail(bad + ": expected a factor 0.001..1000000");
        m_replay_speed = d;
    } else if (name == "--replay-loop") {
        if (!parse_long(value, 0, 1000000, n))
            return fail(bad + ": expected 0..1000000");
        m_replay_rounds = int(n);
    } else if (name == "--drop" || name == "--duplicate" || name == "--truncate" ||
               name == "--delay") {
        if (!parse_double(value, 0, 1, d))
            return fail(bad + ": expected a fraction 0..1");
        (name == "--drop"        ? m_drop_fraction
         : name == "--duplicate" ? m_duplicate_fraction
         : name == "--truncate"  ? m_truncate_fraction
                                 : m_delay_fraction) = d;
    } else if (name == "--reorder") {
        if (!parse_long(value, 0, 1000, n))
            return fail(bad + ": expected 0..1000");
        m_reorder_window = int(n);
    } else if (name == "--burst-loss") {
        if (!split_at_time(value, text, m_burst_at_seconds) ||
            !parse_long(text.c_str(), 1, 1000000, n))
            return fail(bad + ": expected COUNT@SECONDS");
        m_burst_count = int(n);
    } else if (name == "--stop-serving") {
        if (!split_at_time(value, m_stop_location, m_stop_at_seconds))
            return fail(bad + ": expected LOCATION@SECONDS");
    } else if (name == "--login-error") {
        m_login_error_location = value;
    } else {
        return fail("unknown option " + name);
    }
    return 0;
}

}  // namespace SIM
}  // namespace KORV

#include "source/korv_capture/CaptureOptions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "source/korv_capture/CaptureText.h"

namespace {

bool parse_number(const char* text, double low, double high, double& out)
{
    char* end = nullptr;
    out = strtod(text, &end);
    return end != text && *end == '\0' && out >= low && out <= high;
}

// "1001,1002": false for anything but topic numbers 1..65535.
bool parse_topics(const std::string& text, std::vector<uint16_t>& out)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        double value;
        if (!parse_number(item.c_str(), 1, 65535, value) || value != double(int(value)))
            return false;
        out.push_back(uint16_t(value));
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

std::string CaptureOptions::usage(const char* program)
{
    std::string p = program;
    return "usage: " + p +
           " --group LOCATION [--group LOCATION...] --out FILE [option...]\n"
           "Records the datagrams of multicast groups, and a query session of its own (login,\n"
           "a snapshot of each captured topic, the gaps its lines lose), into one pcapng file\n"
           "that a replay needs nothing else for.\n"
           "\n"
           "  --group LOCATION       multicast group to join, repeatable:\n"
           "                         udpg://group:port[@interface][#source] (also as a bare\n"
           "                         argument); only these groups' datagrams are recorded\n"
           "  --out FILE, -w FILE    the capture file (pcapng)\n"
           "  --query LOCATION       query server, tcp://address:port\n"
           "  --participant ID       participant id of the login\n"
           "  --user ID              user id of the login\n"
           "  --password TEXT        password of the login\n"
           "  --no-login             record the multicast alone (the file says it is not\n"
           "                         self-contained)\n"
           "  --topics ID[,ID...]    topics to snapshot and query (every topic seen)\n"
           "  --rotate-size MB       start a new file after this many megabytes (1 MB = 2^20)\n"
           "  --rotate-seconds S     start a new file after this many seconds\n"
           "                         (with rotation the files are FILE-0001.ext, "
           "FILE-0002.ext...,\n"
           "                         each with its own login and snapshots)\n"
           "  --duration S           stop after this many seconds (until SIGINT/SIGTERM)\n"
           "  --count N              stop after N datagrams\n"
           "  --rcvbuf BYTES         receive buffer to ask for per group (16777216); the one\n"
           "                         the kernel grants is reported and written into the file\n"
           "  --help                 this text\n"
           "\n"
           "Without a query server, with --no-login, or when the server refuses the login or\n"
           "cannot be reached, the capture goes on with the multicast alone, says so on\n"
           "standard error and marks the file korv.query=none.\n"
           "\n"
           "example:\n" +
           p +
           " --group udpg://239.3.0.1:30001@127.0.0.1 --query tcp://127.0.0.1:30007 "
           "--participant P01 --user U01 --password secret --out feed.pcapng --duration 60\n";
}

int CaptureOptions::parse(int argc, char** argv, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h")
            return 1;
        if (name == "--no-login") {
            no_login = true;
            continue;
        }
        if (name.compare(0, 7, "udpg://") == 0) {
            groups.push_back(name);
            continue;
        }
        if (name.compare(0, 1, "-") != 0 || i + 1 >= argc) {
            error = capture_text::format(capture_text::BAD_ARGUMENT, name.c_str());
            return -1;
        }
        const char* value = argv[++i];
        double number = 0;
        bool good = true;
        if (name == "--group")
            groups.push_back(value);
        else if (name == "--out" || name == "-w" || name == "--write")
            out = value;
        else if (name == "--query")
            query = value;
        else if (name == "--participant")
            credentials.participant_id = value;
        else if (name == "--user")
            credentials.user_id = value;
        else if (name == "--password")
            credentials.password = value;
        else if (name == "--topics")
            good = parse_topics(value, topics);
        else if (name == "--rotate-size")
            good = parse_number(value, 1e-6, 1e9, number) &&
                   (rotate_bytes = uint64_t(number * 1024 * 1024)) > 0;
        else if (name == "--rotate-seconds")
            good = parse_number(value, 1e-3, 1e9, rotate_seconds);
        else if (name == "--duration")
            good = parse_number(value, 0, 1e9, duration_seconds);
        else if (name == "--count")
            good = parse_number(value, 0, 1e18, number) && (count = uint64_t(number), true);
        else if (name == "--rcvbuf")
            good = parse_number(value, 1, 1 << 30, number) && (rcvbuf_bytes = int(number), true);
        else {
            error = capture_text::format(capture_text::UNKNOWN_OPTION, name.c_str());
            return -1;
        }
        if (!good) {
            error = capture_text::format(capture_text::BAD_VALUE, name.c_str(), value);
            return -1;
        }
    }
    if (out.empty() || groups.empty()) {
        error = capture_text::NEED_OUT_AND_GROUP;
        return -1;
    }
    if (!query.empty() && !no_login &&
        (credentials.participant_id.empty() || credentials.user_id.empty())) {
        error = capture_text::NEED_CREDENTIALS;
        return -1;
    }
    return 0;
}

bool CaptureOptions::selects(uint16_t topic) const
{
    return topics.empty() || std::find(topics.begin(), topics.end(), topic) != topics.end();
}

std::string CaptureOptions::file_path(unsigned index) const
{
    if (rotate_bytes == 0 && rotate_seconds == 0)
        return out;
    size_t slash = out.rfind('/');
    size_t dot = out.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        dot = out.size();
    char number[16];
    snprintf(number, sizeof number, "-%04u", index);
    return out.substr(0, dot) + number + out.substr(dot);
}

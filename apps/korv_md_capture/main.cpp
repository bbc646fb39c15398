// korv_md_capture: records the datagrams of one or more multicast groups to
// a capture file, with their receive time, source and group.
//
//   korv_md_capture -w FILE [--count N] [--duration SECONDS] LOCATION...
//
// Each LOCATION is a "udpg" location as the library takes it. The capture
// ends on SIGINT or SIGTERM, after N datagrams or after the duration; a
// progress line goes to standard error each second, a summary at the end.
// The file is flushed each second, so a capture that is killed still reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/korv_md_capture/CaptureCounters.h"
#include "apps/korv_md_capture/PcapDatagramWriter.h"
#include "velta/source/base/SocketFunctions.h"
#include "velta/source/protocol/udpg/UdpgLocation.h"

namespace {

const char* const USAGE =
    "usage: %s -w FILE [--count N] [--duration SECONDS] LOCATION...\n"
    "Writes every datagram of the multicast LOCATIONs (udpg://group:port[@interface][#source])\n"
    "to a capture file, until SIGINT/SIGTERM, N datagrams or the duration.\n"
    "\n"
    "example:\n"
    "%s -w feed.pcap --duration 60 udpg://239.3.0.1:30001@127.0.0.1\n";

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int)
{
    g_stop = 1;
}

double monotonic_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Group {
    std::string location;
    sockaddr_in group;
    int fd;
};

// A socket on the group's port that receives the group's datagrams only
// (not those of other groups this host joined on the same port), with the
// destination address and the kernel's receive time of each.
int open_group(Group& g, std::string& error)
{
    in_addr if_addr;
    in_addr source;
    if (location_to_addr(g.group, if_addr, source, "udpg", g.location.c_str()) != 0) {
        error =
            "bad location '" + g.location + "': expected udpg://group:port[@interface][#source]";
        return -1;
    }
    int on = 1;
    int off = 0;
    in_addr local_if{get_subnet_if_addr(if_addr.s_addr)};
    if ((g.fd = udp_create()) < 0 || socket_set_reuseaddr(g.fd) != 0 ||
        socket_set_nonblocking(g.fd) != 0 || socket_set_rcvbuf(g.fd, 16 * 1024 * 1024) != 0 ||
        setsockopt(g.fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 ||
        setsockopt(g.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        setsockopt(g.fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0 ||
        socket_bind(g.fd, INADDR_ANY, ntohs(g.group.sin_port)) != 0 ||
        socket_join_multicast_group(g.fd, g.group.sin_addr, local_if, source) != 0) {
        error = "cannot join " + g.location + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

// Reads what the socket holds: 0, or -1 once the wanted count is reached.
int drain(const Group& g, PcapDatagramWriter& writer, CaptureCounters& counters,
          uint64_t count_limit, std::vector<uint8_t>& buffer)
{
    for (;;) {
        sockaddr_in from{};
        iovec io{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[256];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t length = recvmsg(g.fd, &message, 0);
        if (length < 0)
            return 0;  // nothing more now; a real error shows again on the next poll
        CapturedDatagram datagram;
        datagram.source_addr = from.sin_addr.s_addr;
        datagram.source_port = ntohs(from.sin_port);
        datagram.group_addr = g.group.sin_addr.s_addr;
        datagram.group_port = ntohs(g.group.sin_port);
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        datagram.time_us = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof info);
                datagram.group_addr = info.ipi_addr.s_addr;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                timeval stamp;
                memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                datagram.time_us = int64_t(stamp.tv_sec) * 1000000 + stamp.tv_usec;
            }
        }
        datagram.payload = buffer.data();
        datagram.length = size_t(length);
        writer.write(datagram);
        counters.count(datagram.payload, datagram.length);
        if (count_limit != 0 && counters.get_datagrams() >= count_limit)
            return -1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string path;
    uint64_t count_limit = 0;
    double duration = 0;
    std::vector<Group> groups;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        char* end = nullptr;
        if (arg == "--help" || arg == "-h") {
            printf(USAGE, argv[0], argv[0]);
            return 0;
        } else if ((arg == "-w" || arg == "--write") && i + 1 < argc) {
            path = argv[++i];
        } else if (arg == "--count" && i + 1 < argc) {
            count_limit = strtoull(argv[++i], &end, 10);
        } else if (arg == "--duration" && i + 1 < argc) {
            duration = strtod(argv[++i], &end);
        } else if (arg.compare(0, 7, "udpg://") == 0) {
            groups.push_back(Group{arg, sockaddr_in{}, -1});
        } else {
            end = argv[i];
        }
        if (end != nullptr && (*end != '\0' || duration < 0)) {
            fprintf(stderr, "%s: bad argument '%s'\nTry '%s --help'.\n", argv[0], argv[i], argv[0]);
            return 2;
        }
    }
    if (path.empty() || groups.empty()) {
        fprintf(stderr, "%s: give -w FILE and at least one udpg:// location\nTry '%s --help'.\n",
                argv[0], argv[0]);
        return 2;
    }

    std::string error;
    std::vector<pollfd> fds;
    for (Group& g : groups) {
        if (open_group(g, error) != 0) {
            fprintf(stderr, "korv_md_capture: %s\n", error.c_str());
            return 1;
        }
        fds.push_back(pollfd{g.fd, POLLIN, 0});
    }
    PcapDatagramWriter writer;
    if (writer.open(path) != 0) {
        fprintf(stderr, "korv_md_capture: %s\n", writer.get_error().c_str());
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    CaptureCounters counters;
    std::vector<uint8_t> buffer(65536);
    const double started = monotonic_seconds();
    double next_report = started + 1;
    bool done = false;
    while (!done && !g_stop) {
        double now = monotonic_seconds();
        if (duration > 0 && now - started >= duration)
            break;
        if (now >= next_report) {
            fprintf(stderr, "korv_md_capture: %.0f s, %s\n", now - started,
                    counters.line().c_str());
            writer.flush();
            next_report += 1;
        }
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;  // a signal, or a quiet tenth of a second
        for (size_t i = 0; i < fds.size() && !done; ++i)
            if ((fds[i].revents & POLLIN) != 0)
                done = drain(groups[i], writer, counters, count_limit, buffer) != 0;
    }
    int status = writer.close() == 0 ? 0 : 1;
    if (status != 0)
        fprintf(stderr, "korv_md_capture: %s\n", writer.get_error().c_str());
    fprintf(stderr, "korv_md_capture: %s: %.1f s, %s\n", path.c_str(),
            monotonic_seconds() - started, counters.line().c_str());
    return status;
}

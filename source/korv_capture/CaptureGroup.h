// Internal to the capture: one joined multicast group, read on a socket of
// its own that receives that group's datagrams only (not those of other
// groups the host joined on the same port), each with its nanosecond
// receive time, its real source and the kernel's running count of datagrams
// this socket dropped for want of buffer room.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "source/korv_capture/Ipv4Frame.h"

struct ReceivedDatagram {
    int64_t time_ns = 0;  // CLOCK_REALTIME
    Ipv4Endpoint source;
    const uint8_t* payload = nullptr;  // into the buffer given to receive()
    size_t length = 0;
};

class CaptureGroup {
public:
    // location: "udpg://group:port[@interface][#source]", as the library
    // takes it.
    explicit CaptureGroup(const std::string& location);
    ~CaptureGroup();
    CaptureGroup(const CaptureGroup&) = delete;
    CaptureGroup& operator=(const CaptureGroup&) = delete;

    // Parses the location, opens the socket with a receive buffer of
    // rcvbuf_bytes (or what the kernel grants) and joins: 0, or -1 with the
    // reason in error.
    int open(int rcvbuf_bytes, std::string& error);
    // 1 with a datagram (its payload in buffer), 0 when none is waiting,
    // -1 on a receive error.
    int receive(std::vector<uint8_t>& buffer, ReceivedDatagram& out);

    int get_fd() const { return m_fd; }
    const std::string& get_location() const { return m_location; }
    // The group and its port, where the datagrams were sent.
    const Ipv4Endpoint& get_group() const { return m_group; }
    // The receive buffer the kernel really gave the socket, in bytes as the
    // request counts them (half of what SO_RCVBUF reads back).
    int get_rcvbuf() const { return m_rcvbuf; }
    // Whether the kernel reports its drops, and their count so far.
    bool drops_known() const { return m_drops_known; }
    uint64_t get_drops() const { return m_drops; }

private:
    std::string m_location;
    Ipv4Endpoint m_group;
    int m_fd = -1;
    int m_rcvbuf = 0;
    bool m_drops_known = false;
    uint64_t m_drops = 0;
};

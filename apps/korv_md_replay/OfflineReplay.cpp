#include "apps/korv_md_replay/OfflineReplay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "apps/korv_md_simulator/SimPublisher.h"
#include "apps/korv_md_simulator/SimServer.h"
#include "apps/korv_md_simulator/SimTopic.h"
#include "source/korv_user/KorvUserMdqpStub.h"
#include "source/korv_user/KorvUserMirpDemuxer.h"
#include "source/korv_user/KorvUserSubscriber.h"
#include "source/korv_user/KorvUserTopicNotifier.h"
#include "velta/source/base/ErrorCode.h"
#include "velta/source/base/Packet.h"

using KORV::USER::KorvUserSubscriber;

namespace {

// The group the demultiplexer is made for; it is never joined.
const char* const UNJOINED_LOCATION = "udpg://239.255.0.1:30001@127.0.0.1";
// Login and snapshot over 127.0.0.1 take milliseconds; this is a hang.
constexpr unsigned START_TIMEOUT_MS = 5000;

uint64_t monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// A TCP port of 127.0.0.1 that nothing listens on right now.
int free_local_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

}  // namespace

OfflineReplay::OfflineReplay(int topic_id, const KORV::SIM::SimOptions& market,
                             BRAX::KORV_USER_API::KorvMarketDataHandler* handler)
    : m_demuxer(new KORV::USER::KorvUserMirpDemuxer(&m_reactor, UNJOINED_LOCATION)),
      m_market(market),
      m_topic_id(topic_id),
      m_publisher(nullptr),
      m_sim_topic(nullptr),
      m_server(nullptr),
      m_stub(nullptr),
      m_topic(int16_t(topic_id)),
      m_notifier(nullptr),
      m_refused(0)
{
    // The demultiplexer's only task so far is its join.
    m_reactor.discard_ready();
    m_stub = new KORV::USER::KorvUserMdqpStub(&m_reactor);
    m_notifier = new KorvUserTopicNotifier(&m_reactor, topic_id, &m_topic, handler);
    m_demuxer->subscribe(short(topic_id), &m_topic, m_stub);
}

OfflineReplay::~OfflineReplay()
{
    // Subscribers first: they refer to the stub and the book.
    delete m_demuxer;
    delete m_notifier;
    delete m_stub;
    delete m_server;
    delete m_sim_topic;
    delete m_publisher;
}

KorvUserSubscriber* OfflineReplay::get_subscriber() const
{
    return m_demuxer->find_subscriber(uint16_t(m_topic_id));
}

int OfflineReplay::start(unsigned seconds, unsigned millisec, uint32_t first_packet_no,
                         std::string& error)
{
    int port = free_local_port();
    if (port < 0) {
        error = "no free TCP port on 127.0.0.1 for the query side";
        return EC_ERROR;
    }
    std::string location = "tcp://127.0.0.1:" + std::to_string(port);
    m_market.m_listen_locations = {location};
    m_market.m_topics = {m_topic_id};
    m_market.m_login_error_location.clear();
    m_market.m_stop_location.clear();
    // Never publishes: the publisher has no session.
    m_publisher =
        new KORV::SIM::SimPublisher(nullptr, m_market.m_datagram_size, KORV::SIM::SimFaults(), 0);
    m_sim_topic = new KORV::SIM::SimTopic(m_topic_id, m_market.m_instruments, m_market.m_depth,
                                          m_market.m_seed, m_market.m_history, m_publisher, seconds,
                                          millisec);
    m_sim_topic->seek(long(first_packet_no - 1), SEEK_SET);
    m_server = new KORV::SIM::SimServer(&m_reactor, m_market, {m_sim_topic});
    std::string failed;
    if (m_server->start(failed) != 0) {
        error = "the query side cannot listen on " + failed;
        return EC_ERROR;
    }
    m_stub->reg_server(location.c_str());
    m_stub->set_authentication(m_market.m_participant_id.c_str(), m_market.m_user_id.c_str(),
                               m_market.m_password.c_str());
    uint64_t deadline = monotonic_ms() + START_TIMEOUT_MS;
    while (get_subscriber()->get_state() != KorvUserSubscriber::SID_Live) {
        if (monotonic_ms() > deadline) {
            error = "no snapshot from the query side within " + std::to_string(START_TIMEOUT_MS) +
                    " ms (subscriber state " + std::to_string(int(get_subscriber()->get_state())) +
                    ")";
            return EC_TIMEOUT;
        }
        m_reactor.wake_up();
    }
    return EC_NONE;
}

int OfflineReplay::feed(const uint8_t* payload, size_t length)
{
    // The transport hands the demultiplexer a buffer of its own, which the
    // packets may be cut from in place.
    m_buffer.assign(payload, payload + length);
    Packet datagram(m_buffer.data(), int(m_buffer.size()));
    int result = m_demuxer->handle_packet(nullptr, nullptr, &datagram);
    if (result != EC_NONE)
        ++m_refused;
    return result;
}

bool OfflineReplay::settle(unsigned timeout_ms)
{
    uint64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        KorvUserSubscriber* subscriber = get_subscriber();
        if (subscriber->get_state() == KorvUserSubscriber::SID_Live &&
            subscriber->get_cached_count() == 0 && subscriber->get_held_count() == 0)
            return true;
        if (monotonic_ms() > deadline)
            return false;
        m_reactor.wake_up();
    }
}

#include "source/korv_replay/ReplayEngine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "source/korv_replay/ReplayQueryServer.h"
#include "source/korv_replay/ReplayText.h"
#include "source/korv_user/KorvUserMdqpStub.h"
#include "source/korv_user/KorvUserMirpDemuxer.h"
#include "source/korv_user/KorvUserSubscriber.h"
#include "source/korv_user/KorvUserTopicNotifier.h"
#include "source/mirp_protocol/MirpHeader.h"
#include "velta/source/base/ErrorCode.h"
#include "velta/source/base/Packet.h"

using KORV::USER::KorvUserMirpDemuxer;
using KORV::USER::KorvUserSubscriber;

namespace {

// The group each demultiplexer is made for; it is never joined.
const char* const UNJOINED_LOCATION = "udpg://239.255.0.1:30001@127.0.0.1";
// Login and the first queries over 127.0.0.1 take milliseconds; this is a hang.
constexpr unsigned START_TIMEOUT_MS = 5000;
// Datagrams fed between two steps of the loop at full speed.
constexpr uint64_t FEEDS_PER_POLL = 64;

double monotonic_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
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

std::string ReplayEngine::free_local_location()
{
    return "tcp://127.0.0.1:" + std::to_string(free_local_port());
}

namespace {

std::string group_text(const ReplayLine& line)
{
    in_addr address;
    address.s_addr = line.group;
    return std::string(inet_ntoa(address)) + ":" + std::to_string(line.port);
}

}  // namespace

ReplayEngine::ReplayEngine(const ReplayCapture& capture,
                           BRAX::KORV_USER_API::KorvMarketDataHandler* handler,
                           const Options& options)
    : m_capture(capture), m_handler(handler), m_options(options)
{
    // The demultiplexers first: their only tasks so far are their joins,
    // which the replay withholds.
    for (const ReplayLine& line : capture.get_lines()) {
        m_demuxers.push_back(line_chosen(line) ? new KorvUserMirpDemuxer(&m_reactor,
                                                                         UNJOINED_LOCATION)
                                               : nullptr);
        m_reactor.discard_ready();
    }
    if (!capture.get_datagrams().empty())
        m_time_ns = capture.get_datagrams().front().time_ns;
}

ReplayEngine::~ReplayEngine()
{
    // Subscribers first: they refer to the stub and the books.
    for (KorvUserMirpDemuxer* demuxer : m_demuxers)
        delete demuxer;
    for (ReplayTopic& topic : m_topics)
        delete topic.notifier;
    delete m_stub;
    m_server.reset();
}

void ReplayEngine::TopicHandler::handle_market_data(
    const BRAX::KORV_USER_API::TopicSettlementSession* session,
    const BRAX::KORV_USER_API::TopicSnapTime* snap_time,
    const BRAX::KORV_USER_API::TopicMarketData* market_data,
    const BRAX::KORV_USER_API::TopicPriceEntry* bids,
    const BRAX::KORV_USER_API::TopicPriceEntry* asks)
{
    m_engine->m_delivering_topic = m_topic_id;
    m_engine->m_handler->handle_market_data(session, snap_time, market_data, bids, asks);
}

bool ReplayEngine::line_chosen(const ReplayLine& line) const
{
    if (m_options.lines.empty())
        return true;
    for (const std::string& chosen : m_options.lines)
        if (chosen == line.name || chosen == group_text(line))
            return true;
    return false;
}

const KorvUserSubscriber* ReplayEngine::get_subscriber(int topic_id) const
{
    for (KorvUserMirpDemuxer* demuxer : m_demuxers)
        if (demuxer != nullptr)
            if (KorvUserSubscriber* subscriber = demuxer->find_subscriber(uint16_t(topic_id)))
                return subscriber;
    return nullptr;
}

const KORV::USER::KorvUserTopic* ReplayEngine::get_book(int topic_id) const
{
    for (const ReplayTopic& topic : m_topics)
        if (topic.topic_id == topic_id)
            return topic.book.get();
    return nullptr;
}

void ReplayEngine::plan_topics()
{
    std::vector<int> wanted = m_options.topics;
    if (wanted.empty())
        for (const auto& topic : m_capture.get_topics())
            wanted.push_back(topic.first);
    for (int topic_id : wanted) {
        ReplayTopic topic;
        topic.topic_id = topic_id;
        topic.plan = m_capture.plan(topic_id);
        if (!m_query_location.empty()) {
            // The caller's query side claims the packet before the first.
            uint32_t assumed = topic.plan.first_packet_no - 1;
            topic.plan = m_capture.plan(topic_id, &assumed);
        }
        if (topic.plan.touched_by_loss) {
            m_reports.push_back(replay_text::topic_touched_by_loss(topic_id));
            continue;
        }
        if (!topic.plan.has_snapshot) {
            m_reports.push_back(replay_text::topic_no_snapshot(topic_id));
            continue;
        }
        if (topic.plan.has_hole()) {
            m_reports.push_back(replay_text::topic_hole(topic_id, topic.plan.hole_begin,
                                                        topic.plan.hole_end));
            topic.stop = topic.plan.hole_begin;
            m_filtered = true;
        }
        m_topic_ids.push_back(topic_id);
        m_topics.push_back(std::move(topic));
    }
}

int ReplayEngine::start(std::string& error)
{
    if (std::all_of(m_demuxers.begin(), m_demuxers.end(),
                    [](KorvUserMirpDemuxer* demuxer) { return demuxer == nullptr; })) {
        error = replay_text::no_line(m_capture.get_name());
        return EC_NOENT;
    }
    if (m_query_location.empty() && !m_capture.has_query_side()) {
        error = replay_text::no_query_side(m_capture.get_name(), m_capture.get_query_note());
        return EC_NOENT;
    }
    plan_topics();
    if (m_topics.empty()) {
        error = m_reports.empty() ? replay_text::no_topic(m_capture.get_name()) : m_reports.front();
        return EC_NOENT;
    }
    std::string location = m_query_location;
    if (location.empty()) {
        location = free_local_location();
        m_server.reset(new ReplayQueryServer(&m_reactor, m_capture, {location}));
        std::string failed;
        if (m_server->start(failed) != 0) {
            error = replay_text::cannot_listen(location);
            return EC_ERROR;
        }
        for (const ReplayTopic& topic : m_topics)
            m_server->set_limit(topic.topic_id,
                                topic.stop != 0 ? topic.stop : topic.plan.last_packet_no + 1);
    }
    m_stub = new KORV::USER::KorvUserMdqpStub(&m_reactor);
    m_stub->reg_server(location.c_str());
    m_stub->set_authentication(m_credentials[0].c_str(), m_credentials[1].c_str(),
                               m_credentials[2].c_str());
    for (ReplayTopic& topic : m_topics) {
        topic.book.reset(new KORV::USER::KorvUserTopic(int16_t(topic.topic_id)));
        topic.handler.reset(new TopicHandler(this, topic.topic_id));
        topic.notifier = new KorvUserTopicNotifier(&m_reactor, topic.topic_id, topic.book.get(),
                                                   topic.handler.get());
        KorvUserSubscriber* subscriber = nullptr;
        for (KorvUserMirpDemuxer* demuxer : m_demuxers) {
            if (demuxer == nullptr)
                continue;
            if (subscriber == nullptr) {
                demuxer->subscribe(short(topic.topic_id), topic.book.get(), m_stub);
                subscriber = demuxer->find_subscriber(uint16_t(topic.topic_id));
            } else {
                demuxer->attach(short(topic.topic_id), subscriber);
            }
        }
    }
    if (!steps_until(&ReplayEngine::all_asked, START_TIMEOUT_MS)) {
        error = replay_text::no_login(location, START_TIMEOUT_MS);
        return EC_TIMEOUT;
    }
    m_started = monotonic_seconds();
    return EC_NONE;
}

bool ReplayEngine::all_asked() const
{
    if (m_server) {
        // Every topic's first snapshot query has reached the server, so the
        // first one it answers is the first in the file.
        const ReplayQueryCounters& counters = m_server->get_counters();
        return counters.snapshots + counters.held_snapshots >= m_topics.size();
    }
    for (const ReplayTopic& topic : m_topics) {
        const KorvUserSubscriber* subscriber = get_subscriber(topic.topic_id);
        if (subscriber != nullptr && subscriber->get_state() != KorvUserSubscriber::SID_Live)
            return false;
    }
    return true;
}

bool ReplayEngine::steps_until(bool (ReplayEngine::*done)() const, unsigned timeout_ms)
{
    double deadline = monotonic_seconds() + timeout_ms / 1000.0;
    while (!(this->*done)()) {
        if (monotonic_seconds() > deadline)
            return false;
        m_reactor.wake_up();
    }
    return true;
}

int ReplayEngine::step()
{
    const std::vector<ReplayDatagram>& datagrams = m_capture.get_datagrams();
    while (m_next < datagrams.size()) {
        const ReplayDatagram& datagram = datagrams[m_next++];
        KorvUserMirpDemuxer* demuxer = m_demuxers[size_t(datagram.line)];
        if (demuxer == nullptr) {
            if (m_server)
                m_server->set_point(m_next);
            continue;
        }
        if (m_options.speed > 0) {
            // At the recorded pace the loop keeps turning while it waits, so
            // timers and the query side behave as they did live.
            double due = double(datagram.time_ns - datagrams.front().time_ns) / 1e9 /
                         m_options.speed;
            for (double wait; (wait = due - (monotonic_seconds() - m_started)) > 0;) {
                m_reactor.poll_once();
                usleep(useconds_t(wait > 0.001 ? 1000 : wait * 1e6));
            }
        }
        m_time_ns = datagram.time_ns;
        if (feed(datagram) != EC_NONE)
            ++m_refused;
        if (m_server)
            m_server->set_point(m_next);
        ++m_fed;
        m_bytes += datagram.length;
        if (m_options.speed > 0 || m_fed % FEEDS_PER_POLL == 0)
            m_reactor.poll_once();
        return 1;
    }
    return 0;
}

int ReplayEngine::feed(const ReplayDatagram& datagram)
{
    const uint8_t* payload = m_capture.payload(datagram);
    // The transport hands the demultiplexer a buffer of its own, which the
    // packets may be cut from in place.
    if (!m_filtered) {
        m_buffer.assign(payload, payload + datagram.length);
    } else {
        // Packets past a topic's hole stay out: the book stops where the
        // file stops vouching for it.
        m_buffer.clear();
        size_t at = 0;
        while (datagram.length - at >= size_t(MIRP_HLEN)) {
            MirpHeader header;
            memcpy(&header, payload + at, sizeof header);
            size_t whole = size_t(MIRP_HLEN) + header.ContentLength;
            if (whole > datagram.length - at)
                break;
            bool kept = true;
            for (const ReplayTopic& topic : m_topics)
                if (topic.topic_id == header.TopicID && topic.stop != 0)
                    kept = header.TransId == BRAX::KORV::MIRP_TYPE_Heartbeat
                               ? int32_t(header.PacketNo - topic.stop) <= 0
                               : int32_t(header.PacketNo - topic.stop) < 0;
            if (kept)
                m_buffer.insert(m_buffer.end(), payload + at, payload + at + whole);
            at += whole;
        }
        // A cut last packet goes on, for the library to refuse as it would.
        m_buffer.insert(m_buffer.end(), payload + at, payload + datagram.length);
    }
    Packet packet(m_buffer.data(), int(m_buffer.size()));
    return m_demuxers[size_t(datagram.line)]->handle_packet(nullptr, nullptr, &packet);
}

bool ReplayEngine::settled() const
{
    for (const ReplayTopic& topic : m_topics) {
        const KorvUserSubscriber* subscriber = get_subscriber(topic.topic_id);
        if (subscriber == nullptr)
            continue;
        uint32_t end = topic.stop != 0 ? topic.stop - 1 : topic.plan.last_packet_no;
        if (subscriber->get_state() != KorvUserSubscriber::SID_Live ||
            subscriber->get_cached_count() != 0 || int32_t(subscriber->get_packet_no() - end) < 0)
            return false;
    }
    return true;
}

void ReplayEngine::finish(unsigned timeout_ms)
{
    if (m_server)
        m_server->set_point(m_capture.get_datagrams().size());
    steps_until(&ReplayEngine::settled, timeout_ms);
    for (const ReplayTopic& topic : m_topics) {
        const KorvUserSubscriber* subscriber = get_subscriber(topic.topic_id);
        uint32_t end = topic.stop != 0 ? topic.stop - 1 : topic.plan.last_packet_no;
        if (subscriber == nullptr) {
            m_reports.push_back(replay_text::topic_not_settled(topic.topic_id, 0));
        } else if (subscriber->get_state() != KorvUserSubscriber::SID_Live ||
                   int32_t(subscriber->get_packet_no() - end) < 0) {
            m_reports.push_back(
                replay_text::topic_not_settled(topic.topic_id, subscriber->get_packet_no()));
        }
    }
}

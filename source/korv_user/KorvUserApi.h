// Public: the interface of the market data subscriber library.
//
// An application obtains a KorvUserApi from create_instance, configures it
// (log file, query servers, multicast sources, credentials, topics), calls
// start, and then receives one handle_market_data call per changed
// instrument of each subscribed topic. All configuration comes before start,
// from one thread; close destroys the object.
#pragma once

#include "KorvUserApiStruct.h"

namespace BRAX {
namespace KORV_USER_API {

// Implemented by the application, which owns it; it must stay valid as long
// as the API object it is subscribed on.
class KorvMarketDataHandler {
public:
    // Called on the library's event-loop thread, once per changed instrument,
    // after every complete batch of changes; the handler delays all other
    // network work while it runs. All pointers are valid only during the
    // call: settlement_session and snap_time are the topic's own current
    // records, bids and asks arrays of TOPIC_PRICE_ENTRY_COUNT entries that
    // end with an end mark.
    virtual void handle_market_data(const TopicSettlementSession* settlement_session,
                                    const TopicSnapTime* snap_time,
                                    const TopicMarketData* market_data, const TopicPriceEntry* bids,
                                    const TopicPriceEntry* asks) = 0;
    virtual ~KorvMarketDataHandler() {}
};

// The topic's packet number at the delivery under way on the calling thread,
// for a handler that keeps or forwards updates and must tell which state of
// the feed an update shows. During handle_market_data it stores in
// *packet_no the number of the last multicast packet of the sequence whose
// commit delivered the update, or, for the updates a snapshot delivered,
// the packet number the snapshot was taken at; all updates of one batch
// share it.
// 0 then; -5 (and *packet_no untouched) outside a handler call; -13 for a
// null pointer. Call it from the handler itself, on the library's thread.
int get_delivery_packet_no(unsigned int* packet_no);

class KorvUserApi {
public:
    // A new API object, owned by the caller; end it with close. Thread rules:
    // the configuration operations below (set_log_file, reg_*_location,
    // set_authentication, subscribe_topic) are called from one application
    // thread before start; none of them may be called from a handler.
    static KorvUserApi* create_instance();

    // Starts the event-loop thread; true on success or if it already runs.
    // Application thread, after configuration.
    virtual bool start() = 0;
    // Destroys this object; the pointer is invalid afterwards. Any
    // application thread, also while another waits in join (which then
    // returns); never from a handler. Stops and joins the event-loop thread
    // first, so no handler runs after it returns.
    virtual void close() = 0;
    // Waits for the event-loop thread to end; true on success or if no thread
    // was started. Application thread; the loop ends only through close.
    virtual bool join() = 0;
    // Accepted and ignored; returns 0.
    virtual int reg_fens_location(const char* location) = 0;
    // Adds a query server, "tcp://host:port"; servers are tried in turn.
    // 0, or a negative code for a location that does not parse (nothing is
    // added then).
    virtual int reg_mdqp_location(const char* location) = 0;
    // Adds a multicast source, "udpg://group:port[@interface][#source]", and
    // subscribes every topic already subscribed on it.
    virtual int reg_mirp_location(const char* location) = 0;
    // Keeps at most 10, 15 and 40 characters; never written to any log.
    virtual int set_authentication(const char* participant_id, const char* user_id,
                                   const char* password) = 0;
    // 0, -12 if the topic is already subscribed (the first handler stays),
    // -13 for a null handler.
    virtual int subscribe_topic(int topic_id, KorvMarketDataHandler* handler) = 0;
    // Directs the library's event log to the file (appended to). 0; -13 for
    // a null path; -3 if the file cannot be opened, the log then staying
    // where it was.
    virtual int set_log_file(const char* path) = 0;
    // How the event-loop thread waits for datagrams; before start. By
    // default (spin false) it sleeps in the system until a socket is ready
    // or a timer is due, and each datagram pays the scheduler's wake-up.
    // With spin true it never sleeps: it reads the multicast sockets
    // without waiting, runs ready work and due timers in a tight loop, and
    // keeps one CPU busy at 100 % for as long as it runs; heartbeats,
    // keep-alive and query time-outs keep their periods. cpu >= 0 pins the
    // thread to that CPU (either mode; a CPU the system refuses is logged
    // on standard output and the thread runs unpinned), -1 leaves it to
    // the system. 0; -13 for a cpu below -1; -5 once started.
    virtual int set_receive_mode(bool spin, int cpu) = 0;
    virtual ~KorvUserApi() {}
};

}  // namespace KORV_USER_API
}  // namespace BRAX

// The reference client of the library: subscribes one topic and prints every
// delivered instrument as one comma-separated line on standard output, after
// a "!<time>.<millisec>" line whenever the topic's snap time moves.
//
// Built with KORV_USER_API_TEST_NO_MAIN, this file yields only the handler
// and print_float, for the tests that check the printed lines.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "source/korv_user/KorvUserApi.h"

using namespace BRAX::KORV_USER_API;

// Prints nothing for the absent value, so that the column stays empty.
void print_float(double value)
{
    if (value == UFBaseFloatType::NULL_VALUE)
        return;
    printf("%.12g", value);
}

class TestMarketDataHandler : public KorvMarketDataHandler {
public:
    TestMarketDataHandler() { memset(&m_snap_time, 0, sizeof m_snap_time); }

    void handle_market_data(const TopicSettlementSession* settlement_session,
                            const TopicSnapTime* snap_time, const TopicMarketData* market_data,
                            const TopicPriceEntry* bids, const TopicPriceEntry* asks) override;

private:
    // The snap time last announced on the output; touched only on the
    // library's event-loop thread.
    TopicSnapTime m_snap_time;
};

namespace {

// Text fields are printed bounded by their array, so that a record whose
// text fills its field without a terminator cannot make the line read on.
#define TEXT_FIELD(field) static_cast<int>(sizeof(field)), (field)

// One price level of one side. Once a side has met its end mark it prints
// empty levels and reads no further entry.
void print_level(const TopicPriceEntry* side, int level, bool& ended)
{
    if (!ended && side[level].Price == UFBaseFloatType::NULL_VALUE)
        ended = true;
    if (ended) {
        printf(",0,");
        return;
    }
    print_float(side[level].Price);
    printf(",%d,", side[level].Volume);
}

}  // namespace

void TestMarketDataHandler::handle_market_data(const TopicSettlementSession* settlement_session,
                                               const TopicSnapTime* snap_time,
                                               const TopicMarketData* market_data,
                                               const TopicPriceEntry* bids,
                                               const TopicPriceEntry* asks)
{
    if (strncmp(snap_time->SnapTime, m_snap_time.SnapTime, sizeof m_snap_time.SnapTime) != 0 ||
        snap_time->SnapMillisec != m_snap_time.SnapMillisec) {
        m_snap_time = *snap_time;
        printf("!%.*s.%d\n", TEXT_FIELD(m_snap_time.SnapTime), m_snap_time.SnapMillisec);
        fflush(stdout);
    }

    printf("%.*s,", TEXT_FIELD(settlement_session->SessionDay));
    printf("%.*s,", TEXT_FIELD(settlement_session->SessionCode));
    printf("%d,", settlement_session->SessionNo);
    const double leading[] = {market_data->LastPrice,  market_data->LevelBasePrice,
                              market_data->SnapValue1, market_data->SnapValue2,
                              market_data->OpenPrice,  market_data->HighPrice,
                              market_data->LowPrice};
    for (double value : leading) {
        print_float(value);
        printf(",");
    }
    printf("%d,", market_data->Volume);
    const double trailing[] = {market_data->Turnover,        market_data->OpenInterest,
                               market_data->ClosePrice,      market_data->SettlementPrice,
                               market_data->UpperLimitPrice, market_data->LowerLimitPrice,
                               market_data->SnapValue3,      market_data->Delta};
    for (double value : trailing) {
        print_float(value);
        printf(",");
    }
    printf("%.*s,", TEXT_FIELD(market_data->UpdateTime));
    printf("%d,", market_data->UpdateMillisec);
    printf("%.*s,", TEXT_FIELD(market_data->InstrumentID));

    bool bids_ended = false;
    bool asks_ended = false;
    for (int level = 0; level < 5; ++level) {
        print_level(bids, level, bids_ended);
        print_level(asks, level, asks_ended);
    }
    printf("%.*s\n", TEXT_FIELD(market_data->UpdateDate));
    fflush(stdout);
}

#ifndef KORV_USER_API_TEST_NO_MAIN
namespace {

// Topics are numbered in 16 bits on the wire.
constexpr long MAX_TOPIC_ID = 65535;

void print_usage(const char* program)
{
    printf("usage:\n%s topic_id mdqp_location mirp_location participant_id user_id password\n\n",
           program);
    printf("example:\n");
    printf("%s 1001 tcp://127.0.0.1:30007 udpg://239.3.0.1:30001@127.0.0.1 P01 U01 secret\n",
           program);
}

// The whole text must be a decimal number of a topic; false otherwise.
bool parse_topic_id(const char* text, int& topic_id)
{
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > MAX_TOPIC_ID)
        return false;
    topic_id = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    // A caller may exec without any argument, not even the program name.
    const char* program = argc > 0 ? argv[0] : "korv_user_api_test";
    if (argc != 7) {
        print_usage(program);
        return -1;
    }
    int topic_id = 0;
    if (!parse_topic_id(argv[1], topic_id)) {
        printf("topic_id must be a number from 0 to %ld, not \"%s\"\n\n", MAX_TOPIC_ID, argv[1]);
        print_usage(program);
        return -1;
    }

    TestMarketDataHandler handler;
    KorvUserApi* api = KorvUserApi::create_instance();
    api->set_log_file("Syslog.log");
    // A query server that is never reached would leave the program waiting
    // for ever without a word.
    int ret = api->reg_mdqp_location(argv[2]);
    if (ret != 0) {
        printf("mdqp_location \"%s\" is not a query server location (error %d)\n", argv[2], ret);
        fflush(stdout);
        api->close();
        return EXIT_FAILURE;
    }
    api->reg_mirp_location(argv[3]);
    api->set_authentication(argv[4], argv[5], argv[6]);
    api->subscribe_topic(topic_id, &handler);
    api->start();
    api->join();
    return 0;
}
#endif

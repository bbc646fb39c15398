#include "velta/source/protocol/udpg/UdpgLocation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "velta/source/protocol/udpg/UdpgProtocolKey.h"

namespace {

struct Parsed {
    int result;
    sockaddr_in group;
    in_addr if_addr;
    in_addr source;
};

Parsed parse(const char* location)
{
    Parsed parsed{};
    parsed.result = location_to_addr(parsed.group, parsed.if_addr, parsed.source, "udpg", location);
    return parsed;
}

UdpgProtocolKey key_of(const char* location)
{
    Parsed parsed = parse(location);
    EXPECT_EQ(parsed.result, 0) << location;
    return UdpgProtocolKey(parsed.group, parsed.if_addr, parsed.source);
}

}  // namespace

TEST(UdpgLocation, OptionalSelectorAndSource)
{
    Parsed plain = parse("udpg://239.1.2.3:7000");
    ASSERT_EQ(plain.result, 0);
    EXPECT_EQ(plain.group.sin_family, AF_INET);
    EXPECT_EQ(plain.group.sin_addr.s_addr, inet_addr("239.1.2.3"));
    EXPECT_EQ(plain.group.sin_port, htons(7000));
    EXPECT_EQ(plain.if_addr.s_addr, 0u);
    EXPECT_EQ(plain.source.s_addr, 0u);

    Parsed selected = parse("udpg://239.1.2.3:7000@10.0.0.255");
    ASSERT_EQ(selected.result, 0);
    EXPECT_EQ(selected.if_addr.s_addr, inet_addr("10.0.0.255"));
    EXPECT_EQ(selected.source.s_addr, 0u);

    Parsed specific = parse("udpg://232.1.1.1:*@10.0.0.255#10.0.0.7");
    ASSERT_EQ(specific.result, 0);
    EXPECT_EQ(specific.group.sin_port, 0);
    EXPECT_EQ(specific.source.s_addr, inet_addr("10.0.0.7"));

    // A source without a selector: the port ends at the hash sign.
    Parsed source_only = parse("udpg://232.1.1.1:7000#10.0.0.7");
    ASSERT_EQ(source_only.result, 0);
    EXPECT_EQ(source_only.group.sin_port, htons(7000));
    EXPECT_EQ(source_only.if_addr.s_addr, 0u);
    EXPECT_EQ(source_only.source.s_addr, inet_addr("10.0.0.7"));

    Parsed empty_parts = parse("udpg://232.1.1.1:7000@#");
    ASSERT_EQ(empty_parts.result, 0);
    EXPECT_EQ(empty_parts.if_addr.s_addr, 0u);
    EXPECT_EQ(empty_parts.source.s_addr, 0u);
}

TEST(UdpgLocation, RefusesMalformedLocations)
{
    EXPECT_EQ(parse("tcp://127.0.0.1:80").result, -EFAULT);
    for (const char* bad :
         {"udpg:/239.1.2.3:7000", "udpg://239.1.2.3", "udpg://:7000", "udpg://239.1.2.3:70000",
          "udpg://239.1.2.3:7000#10.0.0.1@10.0.0.255", "udpg://239.1.2.3:7000@eth0",
          "udpg://239.1.2.3:7000@10.0.0.255#host", "udpg://group:7000"})
        EXPECT_EQ(parse(bad).result, -EBADF) << bad;
}

TEST(UdpgProtocolKey, OrderIgnoresTheSource)
{
    std::map<UdpgProtocolKey, int> channels;
    channels[key_of("udpg://239.1.2.3:7000@127.255.255.255#127.0.0.1")] = 1;
    channels[key_of("udpg://239.1.2.3:7000@127.255.255.255#127.0.0.2")] = 2;
    EXPECT_EQ(channels.size(), 1u);
    channels[key_of("udpg://239.1.2.3:7000")] = 3;
    channels[key_of("udpg://239.1.2.3:7001@127.255.255.255")] = 4;
    channels[key_of("udpg://239.1.2.4:7000@127.255.255.255")] = 5;
    EXPECT_EQ(channels.size(), 4u);
    EXPECT_EQ(key_of("udpg://239.1.2.3:7000").key_length(), 32);
}

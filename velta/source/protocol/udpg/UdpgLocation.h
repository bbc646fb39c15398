// Internal: the parser of multicast group locations,
//     "udpg://group:port[@interface_selector][#source]"
// The selector picks the local interface (see get_subnet_if_addr); both it
// and the source default to 0.0.0.0 (any interface, any source).
#pragma once

#include <netinet/in.h>

#include "velta/source/protocol/ProtocolStack.h"

class UdpgLocation : public ProtocolLocation {
public:
    // Servers and clients read alike: both name the group to join.
    int push_server(ProtocolStackKey& key, const char* location) override;
    int push_client(ProtocolStackKey& key, const char* location) override;
};

extern UdpgLocation g_udpg_location;

// -EFAULT for another scheme, -EBADF for a malformed group, port, selector
// or source.
int location_to_addr(sockaddr_in& group, in_addr& if_addr, in_addr& source, const char* scheme,
                     const char* location);
